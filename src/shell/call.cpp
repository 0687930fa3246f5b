/*
 * Answers one page call once through the stored send function. resolve and reject wrap the value
 * or error in an envelope tagged with the call id, and the destructor sends a dropped error if
 * neither ran.
 */
#include "shell/call.h"

#include "shell/protocol.h"

namespace shell::detail {

BridgeCall::BridgeCall(int64_t id, std::string command, core::OrderedJson args, bool bytes, std::string window_label,
                       std::string page_url, Send send)
    : m_id(id),
      m_command(std::move(command)),
      m_args(std::move(args)),
      m_bytes(bytes),
      m_label(std::move(window_label)),
      m_url(std::move(page_url)),
      m_send(std::move(send)) {}

BridgeCall::~BridgeCall() {
    // exchange tests and marks in one atomic step, so a resolve racing destruction on another
    // thread sends only one answer.
    if (!m_answered.exchange(true)) m_send(envelope_error(m_id, dropped_text(m_command)));
}

void BridgeCall::resolve(core::OrderedJson value) {
    if (m_answered.exchange(true)) return;
    m_send(envelope_ok(m_id, value));
}

void BridgeCall::reject(std::string error) {
    if (m_answered.exchange(true)) return;
    m_send(envelope_error(m_id, error));
}

}  // namespace shell::detail
