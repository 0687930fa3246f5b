#pragma once
// The link's connection status: made zeroed at start-up, changed only by the
// bridge loop, read by agent_info.
//
// THREAD-SAFETY: every field is atomic; `connected` and `offline_notified`
// change by exchange, `epoch` by add.
#include <atomic>
#include <cstdint>

namespace bridge {

struct Status {
    // Changes of `connected` so far; an offline timer is valid only while the
    // epoch is the one it started with.
    std::atomic<uint64_t> epoch{0};
    // The link is live.
    std::atomic<bool> connected{false};
    // The "offline" notification was raised and no "online" one followed.
    std::atomic<bool> offline_notified{false};

    // Sets `connected`; returns the previous value.
    bool exchange_connected(bool value) { return connected.exchange(value); }
};

}  // namespace bridge
