#pragma once
// What a notification is about, and the fixed texts of each kind in each
// language.
//
// THREAD-SAFETY: constants and pure functions; any thread.
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/expected.h"
#include "core/json.h"

namespace notify {

// What a notification is about; the codes are stable.
enum class NotifyKind : uint8_t {
    Done = 0,
    Failed = 1,
    Network = 2,
    Approval = 3,
    Offline = 4,
    Online = 5,
    Unlinked = 6,
    Test = 7,
};

// "done", "failed", "network", "approval", "offline", "online", "unlinked",
// "test".
std::string_view kind_name(NotifyKind kind);
// Exact, case-sensitive.
std::optional<NotifyKind> kind_from_name(std::string_view name);
// Reads the kind's name, or an object {"name": null} with exactly that one
// member. Errors are the JSON reader's texts, listing the eight names.
core::Expected<NotifyKind> read_kind(const core::OrderedJson& value);
// The kind's name as a JSON string.
core::OrderedJson kind_to_json(NotifyKind kind);

enum class Lang : uint8_t { Fa = 0, En = 1 };

struct FixedText {
    std::string_view title;
    std::string_view body;
};
// The fixed title and body of a kind in a language.
FixedText notify_fixed_text(NotifyKind kind, Lang lang);

}  // namespace notify
