#pragma once
// The registered shared states, made at start-up in this order: Approvals,
// Status, Watchers, Watchdog, Mentions; then DeviceStore and Notifier by the
// setup hook. Each state guards its own data.
//
// THREAD-SAFETY: states() may be read from any thread once start-up has
// registered them; the pointers never change afterwards.
#include <memory>

namespace bridge {
class Approvals;
struct Status;
class DeviceStore;
}  // namespace bridge
namespace notify {
class Notifier;
class Watchers;
}  // namespace notify
namespace mention {
class Mentions;
}
namespace app {
class Watchdog;

struct States {
    std::shared_ptr<bridge::Approvals> approvals;
    std::shared_ptr<bridge::Status> status;
    std::shared_ptr<notify::Watchers> watchers;
    std::shared_ptr<app::Watchdog> watchdog;
    std::shared_ptr<mention::Mentions> mentions;
    std::shared_ptr<bridge::DeviceStore> device_store;
    std::shared_ptr<notify::Notifier> notifier;
};

// The process's states. Tests fill the fields they need.
States& states();

}  // namespace app
