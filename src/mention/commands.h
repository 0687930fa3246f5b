#pragma once
// The mention family: the page's mention commands. ws_index_open, ws_search
// and ws_mention_picked run as tasks, their *_blocking bodies on the blocking
// pool (in place when the task already runs there); ws_index_close runs
// inline.
//
// The *_blocking bodies block on the file system and take the registry's
// and the index's locks briefly; any thread but the main one.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command.h"
#include "core/expected.h"
#include "core/handle.h"
#include "core/json.h"
#include "mention/registry.h"
#include "mention/search.h"

namespace mention {

// The reply of ws_index_open.
struct IndexStatus {
    std::string root;
    bool indexing = false;
    uint64_t count = 0;
    uint64_t revision = 0;
    bool truncated = false;
};

// The reply of ws_search.
struct SearchReply {
    std::vector<MentionHit> hits;
    bool indexing = false;
    uint64_t count = 0;
    uint64_t revision = 0;
    bool stale = false;
};

core::OrderedJson to_json(const IndexStatus& status);
core::OrderedJson to_json(const SearchReply& reply);
core::OrderedJson to_json(const MentionHit& hit);

// A relative path as the page wrote it: backslashes made "/", "/" trimmed,
// empty and "." steps dropped; none when empty, with ":", NUL or "..", or
// starting with ".".
std::optional<std::string> mention_clean_rel_path(std::string_view text);
// The canonical path of root/rel when it exists and stays inside root.
std::optional<std::string> mention_resolve_inside(const std::string& root, std::string_view rel);

// The bodies on the blocking pool; `root` is the canonical root.
// ws_index_open_blocking calls `answer` with the status it returns while the
// index announces nothing: an answer sent from there goes out before any
// announcement newer than it. `answer` must not wait.
core::Expected<IndexStatus> ws_index_open_blocking(Mentions& mentions, const std::string& root,
                                                   const std::function<void(const IndexStatus&)>& answer = {});
SearchReply ws_search_blocking(Mentions& mentions, const std::string& root, std::string_view query, uint64_t limit);
core::Expected<void> ws_mention_picked_blocking(Mentions& mentions, const std::string& root, const std::string& rel);

// The program's shared state the mention commands read when they run.
struct MentionStates {
    core::Handle<Mentions> mentions;
};

// ws_index_close, ws_index_open, ws_mention_picked and ws_search.
std::vector<commands::Command> page_commands(const MentionStates& states);

}  // namespace mention
