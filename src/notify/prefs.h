#pragma once
// The user's notification preferences ("notifications.json") and their
// JSON forms.
//
// THREAD-SAFETY: pure functions; any thread.
#include <string>
#include <string_view>

#include "core/expected.h"
#include "core/json.h"
#include "notify/kinds.h"

namespace notify {

// The user's notification preferences ("notifications.json").
struct Prefs {
    bool enabled = true;
    bool sound = true;
    bool preview = true;
    Lang lang = Lang::Fa;
    bool operator==(const Prefs&) const = default;
};

// Reads a Prefs record: an object whose four keys are all optional (missing
// ones take the defaults, unknown keys skipped, a repeated key "duplicate
// field `x`"), or an array of up to four values in field order. Errors are
// the record reader's texts.
core::Expected<Prefs> read_prefs(const core::OrderedJson& value);
// Reads the whole text of "notifications.json": one Prefs value with nothing
// but white space around it.
core::Expected<Prefs> prefs_from_json(std::string_view text);
// {"enabled":..,"sound":..,"preview":..,"lang":".."} in that key order.
core::OrderedJson prefs_to_ordered_json(const Prefs& prefs);
// The same, written compact without white space.
std::string prefs_to_json(const Prefs& prefs);

}  // namespace notify
