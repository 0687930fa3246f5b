#include "core/json.h"

#include <charconv>
#include <cmath>
#include <set>
#include <vector>

#include <fmt/format.h>

namespace core {

namespace {

struct DuplicateKey {
    std::string key;
};

template <class J>
std::string describe(const J& v) {
    switch (v.type()) {
        case J::value_t::null: return "null";
        case J::value_t::boolean: return fmt::format("boolean `{}`", v.template get<bool>() ? "true" : "false");
        case J::value_t::number_integer: return fmt::format("integer `{}`", v.template get<int64_t>());
        case J::value_t::number_unsigned: return fmt::format("integer `{}`", v.template get<uint64_t>());
        case J::value_t::number_float:
            return fmt::format("floating point `{}`", format_number(v.template get<double>()));
        case J::value_t::string: return fmt::format("string {}", J(v.template get<std::string>()).dump());
        case J::value_t::object: return "map";
        case J::value_t::array: return "sequence";
        default: return "value";
    }
}

}  // namespace

namespace {

struct TooDeep {};

// One parse for every reader of outside JSON: the depth is checked as each
// container opens, before anything below it is built, so a hostile document
// never reaches the recursive parts of the value type (copy, compare, dump).
template <class J>
Expected<J> parse_bounded(std::string_view text, DuplicateKeys dup) {
    std::vector<std::set<std::string>> seen;
    typename J::parser_callback_t cb = [&seen, dup](int depth, typename J::parse_event_t event, J& parsed) {
        using E = typename J::parse_event_t;
        switch (event) {
            case E::object_start:
            case E::array_start:
                if (depth >= int(MAX_JSON_DEPTH)) throw TooDeep{};
                if (event == E::object_start && dup == DuplicateKeys::Error) seen.emplace_back();
                break;
            case E::object_end:
                if (dup == DuplicateKeys::Error) seen.pop_back();
                break;
            case E::key:
                if (dup == DuplicateKeys::Error) {
                    auto key = parsed.template get<std::string>();
                    if (!seen.back().insert(key).second) throw DuplicateKey{key};
                }
                break;
            default: break;
        }
        return true;
    };
    try {
        return J::parse(text.begin(), text.end(), cb);
    } catch (const TooDeep&) {
        return fail(fmt::format("JSON nested deeper than {} levels", MAX_JSON_DEPTH));
    } catch (const DuplicateKey& d) {
        return fail(fmt::format("duplicate field `{}`", d.key));
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
}

}  // namespace

Expected<Json> parse_json(std::string_view text) { return parse_bounded<Json>(text, DuplicateKeys::LastWins); }

Expected<OrderedJson> parse_json_ordered(std::string_view text, DuplicateKeys dup) {
    return parse_bounded<OrderedJson>(text, dup);
}

std::string describe_value(const OrderedJson& v) { return describe(v); }
std::string describe_value(const Json& v) { return describe(v); }

std::string invalid_type(const OrderedJson& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_value(v), expected);
}

Expected<std::string> read_string(const OrderedJson& v) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    return v.get<std::string>();
}

Expected<bool> read_bool(const OrderedJson& v) {
    if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
    return v.get<bool>();
}

Expected<int64_t> read_i64(const OrderedJson& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(INT64_MAX))
            return fail(fmt::format("invalid value: integer `{}`, expected i64", u));
        return static_cast<int64_t>(u);
    }
    return fail(invalid_type(v, "i64"));
}

Expected<uint64_t> read_u64(const OrderedJson& v) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer()) {
        int64_t i = v.get<int64_t>();
        if (i < 0) return fail(fmt::format("invalid value: integer `{}`, expected u64", i));
        return static_cast<uint64_t>(i);
    }
    return fail(invalid_type(v, "u64"));
}

Expected<double> read_f64(const OrderedJson& v) {
    if (!v.is_number()) return fail(invalid_type(v, "f64"));
    return v.get<double>();
}

Expected<std::string> read_choice(const OrderedJson& v, std::span<const std::string_view> names) {
    auto known = [&](const std::string& s) {
        for (auto n : names)
            if (n == s) return true;
        return false;
    };
    auto unknown = [&](const std::string& s) {
        std::string list;
        for (size_t i = 0; i < names.size(); ++i) {
            if (i) list += names.size() == 2 ? " or " : ", ";
            list += fmt::format("`{}`", names[i]);
        }
        return fail(fmt::format("unknown variant `{}`, expected {}{}", s, names.size() == 2 ? "" : "one of ", list));
    };
    if (v.is_string()) {
        auto s = v.get<std::string>();
        if (!known(s)) return unknown(s);
        return s;
    }
    if (v.is_object()) {
        if (v.size() != 1) return fail(invalid_type(v, "map with a single key"));
        auto it = v.begin();
        if (!known(it.key())) return unknown(it.key());
        if (!it.value().is_null()) return fail(invalid_type(it.value(), "unit variant"));
        return it.key();
    }
    return fail(invalid_type(v, "variant identifier"));
}

Expected<void> read_record(const OrderedJson& v, std::string_view name, std::span<Field> fields) {
    if (v.is_object()) {
        std::vector<bool> seen(fields.size(), false);
        for (auto it = v.begin(); it != v.end(); ++it) {
            for (size_t i = 0; i < fields.size(); ++i) {
                if (fields[i].key != it.key()) continue;
                if (seen[i]) return fail(fmt::format("duplicate field `{}`", fields[i].key));
                seen[i] = true;
                TRY(fields[i].read(it.value()));
                break;
            }
        }
        for (size_t i = 0; i < fields.size(); ++i)
            if (fields[i].required && !seen[i]) return fail(fmt::format("missing field `{}`", fields[i].key));
        return ok();
    }
    if (v.is_array()) {
        if (v.size() > fields.size())
            return fail(
                fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), name, fields.size()));
        for (size_t i = 0; i < fields.size(); ++i) {
            if (i < v.size()) {
                TRY(fields[i].read(v[i]));
            } else if (fields[i].required) {
                return fail(fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), name,
                                        fields.size()));
            }
        }
        return ok();
    }
    return fail(invalid_type(v, fmt::format("struct {}", name)));
}

std::string dump_compact(const OrderedJson& v) { return v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }

std::string dump_pretty(const OrderedJson& v) { return v.dump(2, ' ', false, OrderedJson::error_handler_t::replace); }

std::string format_number(double v) {
    if (!std::isfinite(v)) return "null";
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string s(buf, res.ptr);
    if (s == "-0") s = "0";
    return s;
}

}  // namespace core
