#pragma once
// Viewport and device emulation: the session's width and height applied to
// its page, narrower than 501 pixels as a phone (touch, mobile user agent),
// else as a desktop browser with the session's own user agent.
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/expected.h"

namespace browser {

struct BrowserSession;

inline constexpr uint32_t BROWSER_DEFAULT_WIDTH = 1280;
inline constexpr uint32_t BROWSER_DEFAULT_HEIGHT = 800;

// The commands (method, params) that emulate a device of this size, in the
// order they are sent: device metrics, touch, and the user agent unless the
// chosen one is empty. Pure.
std::vector<std::pair<std::string, nlohmann::json>> browser_emulation_commands(uint32_t width, uint32_t height,
                                                                               std::string_view major_version,
                                                                               std::string_view user_agent);

// Sends browser_emulation_commands for the session's size, user agent and
// major version to its page, one after the other; the first failing command
// ends it with its text. The launch calls it once (1280 by 800), the actions
// whenever a call gives a width or a height. Blocks.
core::Expected<void> browser_emulate_device(BrowserSession& session, std::stop_token stop = {});

}  // namespace browser
