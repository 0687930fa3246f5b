#pragma once
// The scripts the shell puts into every web view: the page API in the
// page's own world (every frame) and the relay in an isolated world (top
// frame only), which alone can reach the program's message handler.
#include <string_view>

namespace shell::detail {

// Name of the script-message handler and of the isolated world it lives in.
inline constexpr const char* BRIDGE_HANDLER = "quelt";
inline constexpr const char* BRIDGE_WORLD = "quelt-bridge";

// window.__QUELT_INTERNALS__ = { invoke, listen }.
std::string_view page_api_script();
// Forwards the top frame's requests to the handler with its name for the
// document and the document's own address, hands answers back, and delivers
// granted events, each batch after the answers sent before it.
std::string_view relay_script();

}  // namespace shell::detail
