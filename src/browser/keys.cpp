#include "browser/keys.h"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "core/unicode.h"

namespace browser {

namespace {

struct NamedKey {
    std::string_view key, code;
    uint32_t vk;
    std::string_view text;
};

constexpr std::array<NamedKey, 15> NAMED_KEYS = {{
    {"Enter", "Enter", 13, "\r"},
    {"Tab", "Tab", 9, ""},
    {"Escape", "Escape", 27, ""},
    {"Backspace", "Backspace", 8, ""},
    {"Delete", "Delete", 46, ""},
    {"ArrowUp", "ArrowUp", 38, ""},
    {"ArrowDown", "ArrowDown", 40, ""},
    {"ArrowLeft", "ArrowLeft", 37, ""},
    {"ArrowRight", "ArrowRight", 39, ""},
    {"Home", "Home", 36, ""},
    {"End", "End", 35, ""},
    {"PageUp", "PageUp", 33, ""},
    {"PageDown", "PageDown", 34, ""},
    {"Insert", "Insert", 45, ""},
    {" ", "Space", 32, " "},
}};

uint32_t modifier_bit(const std::string& lower) {
    if (lower == "alt" || lower == "option") return KEY_MOD_ALT;
    if (lower == "ctrl" || lower == "control") return KEY_MOD_CONTROL;
    if (lower == "meta" || lower == "cmd" || lower == "command" || lower == "super") return KEY_MOD_META;
    if (lower == "shift") return KEY_MOD_SHIFT;
    return 0;
}

std::string resolve_alias(std::string name) {
    if (name == "up" || name == "down" || name == "left" || name == "right") return "arrow" + name;
    if (name == "esc") return "escape";
    if (name == "del") return "delete";
    if (name == "return") return "enter";
    if (name == "space" || name == "spacebar") return " ";
    return name;
}

// 1 to 12 from "f1".."f12" (leading zeros allowed), else 0.
uint32_t function_key(std::string_view name) {
    if (name.size() < 2 || name[0] != 'f') return 0;
    uint32_t n = 0;
    for (char c : name.substr(1)) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + static_cast<uint32_t>(c - '0');
        if (n > 12) return 0;
    }
    return n >= 1 ? n : 0;
}

bool is_single_char(std::string_view text) {
    if (text.empty()) return false;
    size_t pos = 0;
    core::next_code_point(text, pos);
    return pos == text.size();
}

}  // namespace

core::Expected<KeyCombo> browser_parse_keys(std::string_view key) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t plus = key.find('+', start);
        if (plus == std::string_view::npos) {
            parts.push_back(key.substr(start));
            break;
        }
        parts.push_back(key.substr(start, plus - start));
        start = plus + 1;
    }
    std::string_view key_part;
    size_t modifier_count;
    if (parts.size() > 1 && parts.back().empty()) {
        // A trailing "+" is the "+" key itself: "ctrl++", "+".
        key_part = "+";
        modifier_count = parts.size() - 2;
    } else {
        key_part = parts.back();
        modifier_count = parts.size() - 1;
    }

    KeyCombo combo;
    for (size_t i = 0; i < modifier_count; ++i) {
        uint32_t bit = modifier_bit(core::unicode::to_lower(parts[i]));
        if (bit == 0)
            return core::fail(
                fmt::format("Unknown modifier {} in key {}; use Alt, Control, Meta or Shift.", parts[i], key));
        combo.modifiers |= bit;
    }

    std::string name = resolve_alias(core::unicode::to_lower(key_part));
    bool found = false;
    for (const auto& row : NAMED_KEYS) {
        if (core::ascii_lower(row.key) == name) {
            combo.key = row.key;
            combo.code = row.code;
            combo.windows_virtual_key_code = row.vk;
            combo.text = row.text;
            found = true;
            break;
        }
    }
    if (!found) {
        if (uint32_t f = function_key(name)) {
            combo.key = combo.code = fmt::format("F{}", f);
            combo.windows_virtual_key_code = 111 + f;
        } else if (is_single_char(key_part)) {
            char c = key_part.size() == 1 ? key_part[0] : '\0';
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
                char upper = static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c);
                combo.code = fmt::format("Key{}", upper);
                combo.windows_virtual_key_code = static_cast<uint32_t>(upper);
            } else if (c >= '0' && c <= '9') {
                combo.code = fmt::format("Digit{}", c);
                combo.windows_virtual_key_code = static_cast<uint32_t>(c);
            }
            combo.key = std::string(key_part);
            if ((combo.modifiers & KEY_MOD_SHIFT) && c >= 'a' && c <= 'z')
                combo.key = std::string(1, static_cast<char>(c - 'a' + 'A'));
            combo.text = combo.key;
        } else {
            return core::fail(
                fmt::format("Unknown key {}; use a single character or Enter, Tab, Escape, Backspace, Delete, ArrowUp, "
                            "ArrowDown, ArrowLeft, ArrowRight, Home, End, PageUp, PageDown, Space or F1 to F12.",
                            key_part));
        }
    }
    if (combo.modifiers & (KEY_MOD_ALT | KEY_MOD_CONTROL | KEY_MOD_META)) combo.text.clear();
    return combo;
}

}  // namespace browser
