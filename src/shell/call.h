#pragma once
// One page command call as the dispatcher sees it. The answer goes out
// through `send` (the bridge hands it to the main thread); the first
// resolve/reject wins and a call dropped unanswered answers "Command {} was
// dropped" from its destructor.
//
// THREAD-SAFETY: resolve/reject/destruction may happen on any thread;
// `send` must accept that.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "shell/shell.h"

namespace shell::detail {

class BridgeCall final : public PageCall {
public:
    using Send = std::function<void(std::string envelope)>;

    BridgeCall(int64_t id, std::string command, core::OrderedJson args, bool bytes, std::string window_label,
               std::string page_url, Send send);
    ~BridgeCall() override;

    const std::string& command() const override { return m_command; }
    const core::OrderedJson& args() const override { return m_args; }
    bool is_bytes_payload() const override { return m_bytes; }
    const std::string& window_label() const override { return m_label; }
    const std::string& page_url() const override { return m_url; }
    void resolve(core::OrderedJson value) override;
    void reject(std::string error) override;

    bool answered() const { return m_answered.load(); }

private:
    int64_t m_id;
    std::string m_command;
    core::OrderedJson m_args;
    bool m_bytes;
    std::string m_label;
    std::string m_url;
    Send m_send;
    std::atomic<bool> m_answered{false};
};

}  // namespace shell::detail
