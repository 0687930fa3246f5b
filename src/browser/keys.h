#pragma once
// Key combinations as the assistant writes them (Enter, ctrl+a, shift+Tab)
// parsed into DevTools key-event fields. Pure; any thread.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/expected.h"

namespace browser {

// DevTools modifier bits.
inline constexpr uint32_t KEY_MOD_ALT = 1;
inline constexpr uint32_t KEY_MOD_CONTROL = 2;
inline constexpr uint32_t KEY_MOD_META = 4;
inline constexpr uint32_t KEY_MOD_SHIFT = 8;

struct KeyCombo {
    std::string key;   // DevTools key value
    std::string code;  // physical key code, may be empty
    std::string text;  // produced text; empty while Alt, Control or Meta is held
    uint32_t windows_virtual_key_code = 0;
    uint32_t modifiers = 0;
    bool operator==(const KeyCombo&) const = default;
};

// Modifiers and a key joined by "+" ("ctrl++" is Control with "+"). The text
// is used as it stands. Errors: "Unknown modifier {} in key {}; use Alt,
// Control, Meta or Shift." and "Unknown key {}; use a single character or
// Enter, Tab, ... or F1 to F12.".
core::Expected<KeyCombo> browser_parse_keys(std::string_view key);

}  // namespace browser
