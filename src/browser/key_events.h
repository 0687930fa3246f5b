#pragma once
// Sending a key combination to the page as two DevTools key events: a key
// down (with the produced text, if any) and a key up. No separate character
// event, no events for the modifier keys themselves.
#include <stop_token>
#include <string_view>

#include <nlohmann/json.hpp>

#include "browser/keys.h"
#include "core/expected.h"

namespace browser {

struct BrowserSession;

struct KeyEventParams {
    nlohmann::json down;  // "keyDown" with text, else "rawKeyDown"
    nlohmann::json up;    // "keyUp", no text members
};

// The params of the two "Input.dispatchKeyEvent" commands. Pure.
KeyEventParams browser_key_event_params(const KeyCombo& combo);

// Parses `key` (browser_parse_keys) and sends the key down, then the key up,
// each waiting for its reply. Fails with the parser's text or the first
// failing command's text (a failed key down sends no key up). Blocks.
core::Expected<void> browser_press_keys(BrowserSession& session, std::string_view key, std::stop_token stop = {});

}  // namespace browser
