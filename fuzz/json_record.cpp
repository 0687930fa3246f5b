// Feeds arbitrary text to the JSON parser and the record reader: no crash,
// no hang, and a record that reads back writes out and reads again the same.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"

namespace {

// The defaults hold until a field reader runs and replaces them.
struct Rec {
    bool flag = true;
    std::string name = "x";
    uint64_t count = 0;
};

core::Expected<Rec> read_rec(const core::OrderedJson& v) {
    Rec r;
    static constexpr std::string_view names[] = {"fa", "en", "x"};
    // Each reader writes into r through its reference capture; an error from a read_* call leaves
    // the lambda early through TRY.
    core::Field fields[] = {
        {"flag",
         [&](const core::OrderedJson& j) -> core::Expected<void> {
             r.flag = TRY(core::read_bool(j));
             return {};
         }},
        {"name",
         [&](const core::OrderedJson& j) -> core::Expected<void> {
             r.name = TRY(core::read_choice(j, names));
             return {};
         }},
        {"count",
         [&](const core::OrderedJson& j) -> core::Expected<void> {
             r.count = TRY(core::read_u64(j));
             return {};
         }},
    };
    TRY(core::read_record(v, "Rec", fields));
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // Duplicate keys are refused, so each field of one object is read at most once.
    auto parsed = core::parse_json_ordered(text, core::DuplicateKeys::Error);
    if (!parsed) return 0;
    (void)core::describe_value(*parsed);
    auto rec = read_rec(*parsed);
    if (!rec) return 0;
    // The record is written out from its fields, dumped and read again. Any field that comes back
    // different traps.
    core::OrderedJson out;
    out["flag"] = rec->flag;
    out["name"] = rec->name;
    out["count"] = rec->count;
    auto again = read_rec(*core::parse_json_ordered(core::dump_compact(out)));
    if (!again || again->flag != rec->flag || again->name != rec->name || again->count != rec->count) __builtin_trap();
    return 0;
}
