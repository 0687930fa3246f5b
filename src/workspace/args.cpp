/*
 * Reads typed values out of a tool call's JSON argument object. Every reader first finds the key
 * through member() and then accepts only the JSON types it understands; anything else reads as
 * absent, empty or false. arg_pixels builds on arg_u64 and is the only reader that reports an
 * error.
 */
#include "workspace/args.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/text.h"

namespace workspace {

namespace {

using core::OrderedJson;

// The value of `key` in an object (the last one when a key repeats, as
// the API's own reader takes it); nullptr when absent.
const OrderedJson* member(const OrderedJson& args, std::string_view key) {
    // A non-object, such as an array, null or a scalar, has no members, so every reader sees the
    // key as absent.
    if (!args.is_object()) return nullptr;
    const OrderedJson* found = nullptr;
    // The loop runs to the end instead of returning at the first match, which is what lets a later
    // duplicate replace an earlier one.
    for (auto it = args.begin(); it != args.end(); ++it)
        if (it.key() == key) found = &it.value();
    return found;
}

}  // namespace

std::string arg_string(const OrderedJson& args, std::string_view key) {
    const OrderedJson* v = member(args, key);
    return v && v->is_string() ? v->get<std::string>() : std::string{};
}

std::optional<uint64_t> arg_u64(const OrderedJson& args, std::string_view key) {
    const OrderedJson* v = member(args, key);
    if (!v) return std::nullopt;
    // JSON integers arrive as either unsigned or signed. A signed one is taken only when it is not
    // negative, so -1 reads as absent instead of wrapping to a huge count.
    if (v->is_number_unsigned()) return v->get<uint64_t>();
    if (v->is_number_integer()) {
        int64_t i = v->get<int64_t>();
        if (i < 0) return std::nullopt;
        return static_cast<uint64_t>(i);
    }
    // Floating point numbers such as 3.0 fall through to here and are rejected: only integers and
    // digit strings count.
    if (!v->is_string()) return std::nullopt;
    const auto& s = v->get_ref<const std::string&>();
    std::string_view digits = s;
    // "+42" reads as 42. A lone "+" leaves nothing and is rejected. "++4" and " 4" fail in
    // from_chars, which accepts only digits here.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // An overflow past 2^64-1 (result_out_of_range) and trailing text such as "12px" both make the
    // value absent.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

std::optional<double> arg_f64(const OrderedJson& args, std::string_view key) {
    const OrderedJson* v = member(args, key);
    if (!v) return std::nullopt;
    double value;
    if (v->is_number()) {
        value = v->get<double>();
    } else if (v->is_string()) {
        std::string_view text = core::trim(v->get_ref<const std::string&>());
        // from_chars takes "-" but not "+"; one leading "+" is allowed too.
        if (text.starts_with('+')) {
            text.remove_prefix(1);
            // "+-1" is refused so that a sign appears at most once, while "-1.5" still parses.
            if (text.starts_with('-')) return std::nullopt;
        }
        const char* first = text.data();
        const char* last = text.data() + text.size();
        auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
        if (ec != std::errc() || end != last) return std::nullopt;
    } else {
        return std::nullopt;
    }
    // Strings such as "inf" or "nan" parse under chars_format::general, so this finite check is
    // what rejects them.
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

bool arg_bool(const OrderedJson& args, std::string_view key) {
    const OrderedJson* v = member(args, key);
    return v && v->is_boolean() && v->get<bool>();
}

std::optional<std::vector<std::string>> arg_string_list(const OrderedJson& args, std::string_view key) {
    const OrderedJson* v = member(args, key);
    if (!v || !v->is_array()) return std::nullopt;
    std::vector<std::string> list;
    for (const auto& item : *v)
        if (item.is_string()) list.push_back(item.get<std::string>());
    return list;
}

core::Expected<std::optional<uint32_t>> arg_pixels(const OrderedJson& args, std::string_view key) {
    auto v = arg_u64(args, key);
    // An absent or unreadable value is not an error: the result is success with no value, so the
    // caller keeps its default.
    if (!v) return std::optional<uint32_t>{};
    if (*v < 100 || *v > 4000)
        return core::fail(fmt::format("{} {} is out of range; use 100 to 4000 pixels.", key, *v));
    return std::optional<uint32_t>(static_cast<uint32_t>(*v));
}

}  // namespace workspace
