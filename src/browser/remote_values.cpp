/*
 * Turns DevTools JSON replies into plain text for reports, and text into script literals, without
 * throwing on unexpected shapes. Two local readers, member and string_member, give a null pointer
 * for a missing member, a member of the wrong kind or a non-object; each describer is built on
 * them. browser_describe_exception ends its text with browser_exception_location. browser_cut_text
 * counts code points rather than bytes. browser_js_string and browser_number_text produce text
 * that scripts and reports can embed.
 */
#include "browser/remote_values.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"

namespace browser {

namespace {

using nlohmann::json;

// Returning null for a non-object lets chained lookups into nested members need only a null check
// at each step.
const json* member(const json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

const std::string* string_member(const json& object, const char* name) {
    const json* m = member(object, name);
    return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

// Dumps the value on one line. error_handler_t::replace swaps invalid UTF-8 for the replacement
// character instead of throwing.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

std::string browser_describe_value(const json& remote) {
    if (!remote.is_object()) return {};
    // A present "value" wins even when it is JSON null or false, which print as "null" and
    // "false".
    if (const json* value = member(remote, "value"))
        return value->is_string() ? value->get<std::string>() : compact(*value);
    // Example: an array subtype whose preview has the properties name "0" value "1" and name "1"
    // value "2" gives "[0: 1, 1: 2]". A property without a string name or value shows an empty
    // side.
    if (const json* preview = member(remote, "preview"); preview && preview->is_object()) {
        if (const json* props = member(*preview, "properties"); props && props->is_array()) {
            const std::string* subtype = string_member(remote, "subtype");
            bool array = subtype && *subtype == "array";
            std::string out = array ? "[" : "{";
            bool first = true;
            for (const json& p : *props) {
                if (!first) out += ", ";
                first = false;
                const std::string* name = string_member(p, "name");
                const std::string* value = string_member(p, "value");
                out += name ? *name : "";
                out += ": ";
                out += value ? *value : "";
            }
            out += array ? "]" : "}";
            return out;
        }
    }
    const json* description = member(remote, "description");
    if (description && description->is_string()) return description->get<std::string>();
    // unserializableValue is used only when there is no description at all. A description of
    // another kind falls through to the type.
    if (!description) {
        if (const std::string* unser = string_member(remote, "unserializableValue")) return *unser;
    }
    if (const std::string* type = string_member(remote, "type")) return *type;
    return {};
}

std::string browser_exception_location(const json& url, const json& line_number) {
    if (!url.is_string() || url.get_ref<const std::string&>().empty()) return {};
    const auto& u = url.get_ref<const std::string&>();
    // Only integer lines are shown, and an unsigned line above the int64 maximum is left out. One
    // is added to the line number. At the int64 maximum the addition is done in uint64, so
    // 9223372036854775807 prints as 9223372036854775808 instead of overflowing.
    if (line_number.is_number_integer()) {
        bool fits = line_number.is_number_unsigned()
                        ? line_number.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                        : true;
        if (fits) {
            int64_t n = line_number.get<int64_t>();
            if (n == std::numeric_limits<int64_t>::max())
                return fmt::format(" ({}:{})", u, static_cast<uint64_t>(n) + 1);
            return fmt::format(" ({}:{})", u, n + 1);
        }
    }
    return fmt::format(" ({})", u);
}

std::string browser_describe_exception(const json& details) {
    // The location is built only on the paths that use it. When a stack frame line is found, no
    // location is added.
    auto location = [&] {
        const json* url = member(details, "url");
        const json* line = member(details, "lineNumber");
        return browser_exception_location(url ? *url : json(), line ? *line : json());
    };
    std::optional<std::string> message;
    // The exception's description is preferred. Without one, its value is used, as a string or as
    // compact JSON.
    if (const json* exception = member(details, "exception")) {
        if (const std::string* d = string_member(*exception, "description")) {
            message = *d;
        } else if (const json* value = member(*exception, "value")) {
            message = value->is_string() ? value->get<std::string>() : compact(*value);
        }
    }
    if (!message) {
        const std::string* text = string_member(details, "text");
        return (text ? *text : std::string("Uncaught exception")) + location();
    }

    // Lines end at a line feed; a carriage return before it is dropped.
    std::vector<std::string_view> lines;
    std::string_view rest = *message;
    // Example: "Error: x\r\n    at f (a.js:1:2)" splits into "Error: x" and "at f (a.js:1:2)"
    // after trimming, and the result is "Uncaught Error: x at f (a.js:1:2)". The loop always adds
    // at least one line, so lines.front() exists even for an empty message, which gives "Uncaught
    // ".
    for (;;) {
        size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(core::trim(line));
        if (lf == std::string_view::npos) break;
        rest = rest.substr(lf + 1);
    }
    std::string_view first = lines.front();
    std::string head = first.size() >= 8 && first.starts_with("Uncaught") ? std::string(first)
                                                                          : fmt::format("Uncaught {}", first);
    // Only the first "at " line after the first line is used, and it replaces the location.
    for (size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].size() >= 3 && lines[i].starts_with("at ")) return fmt::format("{} {}", head, lines[i]);
    }
    return head + location();
}

std::string browser_cut_text(std::string_view text, size_t max_chars) {
    size_t pos = 0, count = 0;
    while (pos < text.size()) {
        // Example: "héllo" with max_chars 2 gives "hé …", the cut landing after the two-byte é.
        // Non-empty text with max_chars 0 gives just " …".
        if (count == max_chars) return std::string(text.substr(0, pos)) + " \u2026";
        core::next_code_point(text, pos);
        ++count;
    }
    return std::string(text);
}

const json& browser_member(const json& object, const char* key) {
    static const json missing;
    if (!object.is_object()) return missing;
    auto it = object.find(key);
    return it == object.end() ? missing : *it;
}

std::string browser_string_or(const json& value, std::string_view fallback) {
    return value.is_string() ? value.get<std::string>() : std::string(fallback);
}

std::string browser_js_string(std::string_view text) {
    try {
        // dump uses the throwing error handler, so invalid UTF-8 ends here and gives the empty
        // literal.
        return json(std::string(text)).dump();
    } catch (const json::exception&) {
        return "\"\"";
    }
}

std::string browser_number_text(double value) {
    // NaN, the infinities and -0 all print as "0".
    if (!std::isfinite(value)) return "0";
    if (value == 0) return "0";  // also -0
    char buf[400];
    // Fixed format without a precision gives the shortest digits that read back as the same value.
    // Any finite double's fixed form fits the 400 bytes. If it ever does not, fmt's own form is
    // used.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (ec != std::errc()) return fmt::format("{}", value);
    return std::string(buf, end);
}

}  // namespace browser
