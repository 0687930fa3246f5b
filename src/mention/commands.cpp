/*
 * Serves the page's mention commands. The three task handlers read their arguments, take the
 * Mentions from the registry handle, run a *_blocking body on the blocking pool and turn its
 * result into JSON; ws_index_close only tells the registry. A search runs mention_search on the
 * shared index and acts on its outcome: plain hits get an extra exact-name folder hit, a stale
 * outcome is flagged, and a folder the index does not hold is read from the disk. Cleaning
 * relative paths and resolving them with realpath keep listed and picked paths inside the root.
 */
#include "mention/commands.h"

#include <cstdlib>
#include <exception>
#include <mutex>
#include <shared_mutex>

#include <dirent.h>

#include <fmt/format.h>

#include "core/dir_stream.h"
#include "core/file_stat.h"
#include "core/runtime.h"
#include "core/text.h"
#include "mention/refresh.h"
#include "mention/walk.h"
#include "workspace/paths.h"

namespace mention {

namespace {

// Hits returned when the request carries no "limit".
constexpr uint64_t DEFAULT_LIMIT = 50;
// Caps the records read from one folder; the cap is counted before the UTF-8 and stat filters, so
// skipped records use it up too.
constexpr size_t LISTING_RECORDS = 5000;

// A task on the blocking pool that threw, described in words.
std::string blocking_failed(const char* what) {
    // what may be null, and then only the generic sentence is given.
    return what ? fmt::format("the blocking task failed: {}", what) : std::string("the blocking task failed");
}

// core::run_on_pool, a throw explained by blocking_failed.
template <class F>
auto run_on_pool_explained(F&& fn) {
    return core::run_on_pool(std::forward<F>(fn), blocking_failed);
}

bool is_folder(const std::string& path) { return core::is_directory(path); }

// A folder that the built-in rules leave out can still be mentioned by
// typing its exact name.
void add_top_level_folder_hit(const std::string& root, std::string_view query, uint64_t limit,
                              std::vector<MentionHit>& hits) {
    // The query is trimmed first, so " src " is treated as "src"; empty, "." and ".." name no
    // folder of their own.
    const std::string_view t = core::trim(query);
    if (t.empty() || t == "." || t == "..") return;
    // The view is built with an explicit length of 4 so the NUL is one of the rejected characters;
    // a plain literal would stop before it.
    if (t.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) return;
    const std::string full = mention_join(root, t);
    // Only a real folder that mention_rule_dir_skips reports as left out is added, so folders the
    // search can already find are not doubled.
    if (!is_folder(full) || !mention_rule_dir_skips(t, t, full)) return;
    for (const auto& h : hits)
        if (h.path == t) return;
    MentionHit hit;
    hit.path = std::string(t);
    hit.is_dir = true;
    hit.name_at = 0;
    // One range over the whole name in UTF-16 units: "build" gives {0, 5}.
    hit.ranges = {{0, mention_utf16_length(t)}};
    // Put first, then trimmed to the clamped limit: 50 search hits plus this one with limit 50
    // drops the last search hit.
    hits.insert(hits.begin(), std::move(hit));
    if (hits.size() > mention_clamp_limit(limit)) hits.resize(mention_clamp_limit(limit));
}

// A folder the index does not hold, read from the disk: every record,
// whatever the rules and ignore files say.
std::vector<MentionHit> disk_listing(const std::string& root, const FolderNotIndexed& where, uint64_t limit_in,
                                     core::Clock& clock) {
    const uint64_t limit = mention_clamp_limit(limit_in);
    // The folder must clean to a relative path and resolve inside the root, else the listing is
    // empty.
    auto folder = mention_clean_rel_path(where.folder);
    if (!folder) return {};
    auto resolved = mention_resolve_inside(root, *folder);
    if (!resolved) return {};
    auto dir = core::DirStream::open(resolved->c_str());
    if (!dir) return {};
    std::vector<IndexEntry> entries;
    size_t records = 0;
    while (records < LISTING_RECORDS) {
        errno = 0;
        struct dirent* d = dir.next();
        if (!d) break;
        std::string_view name(d->d_name);
        // "." and ".." are skipped before counting, so they never use up LISTING_RECORDS.
        if (name == "." || name == "..") continue;
        ++records;
        if (!core::is_valid_utf8(name)) continue;
        auto st = core::file_stat(*resolved + "/" + std::string(name));
        if (!st) continue;
        // Paths are built from the cleaned folder relative to the root, not from the resolved
        // absolute path, so they match the index's form.
        entries.push_back(mention_entry_new(*folder + "/" + std::string(name), mention_mtime_secs(st->modified),
                                            st->kind == core::FileKind::Directory));
    }
    std::sort(entries.begin(), entries.end(), [](const IndexEntry& a, const IndexEntry& b) { return a.path < b.path; });

    if (!where.name.empty()) {
        // With a name to match, the listing becomes a throwaway IndexState and is scored by the
        // same search as the index.
        IndexState listing;
        listing.entries = std::move(entries);
        // Nothing else sees this counter, so it stays at the ticket's 0 for the whole search.
        const std::atomic<uint64_t> unchanging{0};
        auto outcome = mention_search(listing, where.name, limit, SearchTicket{&unchanging, 0}, clock);
        if (auto* hits = std::get_if<SearchHits>(&outcome)) return std::move(hits->hits);
        // Any outcome other than hits yields an empty listing.
        return {};
    }
    // Without a name, the first `limit` records are returned in mention_sort_listing order.
    std::vector<EntryView> sorted(entries.begin(), entries.end());
    mention_sort_listing(sorted);
    std::vector<MentionHit> hits;
    for (size_t i = 0; i < sorted.size() && hits.size() < limit; ++i) hits.push_back(mention_hit_new(sorted[i]));
    return hits;
}

core::Expected<core::OrderedJson> ws_index_close_command(const core::Handle<Mentions>& registry,
                                                         const commands::Args& args) {
    auto root = TRY(args.string("root"));
    // A missing registry is not an error here: the reply is still null.
    if (auto mentions = registry.get()) ws_index_close(*mentions, root);
    return core::OrderedJson(nullptr);
}

core::Expected<core::OrderedJson> ws_index_open_command(const core::Handle<Mentions>& registry,
                                                        const commands::Args& args) {
    auto root = TRY(args.string("root"));
    auto mentions = registry.get();
    // Answered while the index can announce nothing: every announcement
    // after the read goes out after the answer.
    auto status = run_on_pool_explained([mentions, root, &args]() -> core::Expected<IndexStatus> {
        // The missing-registry check runs inside the pool task, so it surfaces through the inner
        // Expected.
        if (!mentions) return core::fail("index unavailable");
        auto resolved = TRY(mention_resolve_root(root));
        return ws_index_open_blocking(*mentions, resolved,
                                      [&args](const IndexStatus& read) { args.resolve_now(to_json(read)); });
    });
    // The outer Expected fails only when the pool task threw; the body's own failure is unwrapped
    // by the TRY below.
    if (!status) return core::fail(fmt::format("Opening the index failed: {}", status.error()));
    auto reply = TRY(std::move(*status));
    return to_json(reply);
}

core::Expected<core::OrderedJson> ws_search_command(const core::Handle<Mentions>& registry,
                                                    const commands::Args& args) {
    auto root = TRY(args.string("root"));
    auto query = TRY(args.string("query"));
    auto limit = TRY(args.opt_u64("limit")).value_or(DEFAULT_LIMIT);
    auto resolved = TRY(mention_resolve_root(root));
    auto mentions = registry.get();
    // Checked before the pool is involved, so a missing registry costs no pool task.
    if (!mentions) return core::fail("Search failed: the index registry is missing");
    auto reply = run_on_pool_explained(
        [mentions, resolved, query, limit] { return ws_search_blocking(*mentions, resolved, query, limit); });
    if (!reply) return core::fail(fmt::format("Search failed: {}", reply.error()));
    return to_json(*reply);
}

core::Expected<core::OrderedJson> ws_mention_picked_command(const core::Handle<Mentions>& registry,
                                                            const commands::Args& args) {
    auto root = TRY(args.string("root"));
    auto path = TRY(args.string("path"));
    auto resolved = TRY(mention_resolve_root(root));
    auto rel = mention_clean_rel_path(path);
    // A path that does not clean to a plain relative path, such as "../x" or "./a", is refused
    // before anything touches the disk.
    if (!rel) return core::fail("invalid path");
    auto mentions = registry.get();
    if (!mentions) return core::fail("Saving the pick failed: the index registry is missing");
    auto done = run_on_pool_explained(
        [mentions, resolved, rel = *rel] { return ws_mention_picked_blocking(*mentions, resolved, rel); });
    if (!done) return core::fail(fmt::format("Saving the pick failed: {}", done.error()));
    TRY(std::move(*done));
    return core::OrderedJson(nullptr);
}

}  // namespace

core::OrderedJson to_json(const MentionHit& hit) {
    core::OrderedJson ranges = core::OrderedJson::array();
    // Each range becomes a two-element array: {{0, 3}} serialises as [[0,3]].
    for (const auto& [s, e] : hit.ranges) ranges.push_back(core::OrderedJson::array({s, e}));
    core::OrderedJson j = core::OrderedJson::object();
    j["path"] = hit.path;
    j["is_dir"] = hit.is_dir;
    j["name_at"] = hit.name_at;
    j["ranges"] = std::move(ranges);
    return j;
}

core::OrderedJson to_json(const IndexStatus& status) {
    core::OrderedJson j = core::OrderedJson::object();
    j["root"] = status.root;
    j["indexing"] = status.indexing;
    j["count"] = status.count;
    j["revision"] = status.revision;
    j["truncated"] = status.truncated;
    return j;
}

core::OrderedJson to_json(const SearchReply& reply) {
    core::OrderedJson hits = core::OrderedJson::array();
    for (const auto& h : reply.hits) hits.push_back(to_json(h));
    core::OrderedJson j = core::OrderedJson::object();
    j["hits"] = std::move(hits);
    j["indexing"] = reply.indexing;
    j["count"] = reply.count;
    j["revision"] = reply.revision;
    j["stale"] = reply.stale;
    return j;
}

std::optional<std::string> mention_clean_rel_path(std::string_view text) {
    std::string s(text);
    // Tracing "\src\.\a//b/": backslashes make "/src/./a//b/", trimming the slashes gives
    // "src/./a//b", and the parts src, ., a, empty and b join to "src/a/b".
    std::replace(s.begin(), s.end(), '\\', '/');
    size_t a = s.find_first_not_of('/');
    if (a == std::string::npos) return std::nullopt;
    // find_last_not_of cannot fail here, since a non-slash character was already found at a.
    s = s.substr(a, s.find_last_not_of('/') - a + 1);
    if (s.find(':') != std::string::npos || s.find('\0') != std::string::npos) return std::nullopt;
    std::string out;
    size_t pos = 0;
    bool first = true;
    // The test is <= so the part after the last slash is read; pos then moves one past the end and
    // the loop stops.
    while (pos <= s.size()) {
        size_t end = s.find('/', pos);
        if (end == std::string::npos) end = s.size();
        std::string_view part(s.data() + pos, end - pos);
        pos = end + 1;
        // ".." is refused anywhere, "." only as the first part; a later "." is simply dropped.
        if (part == ".." || (first && part == ".")) return std::nullopt;
        first = false;
        if (part.empty() || part == ".") continue;
        if (!out.empty()) out.push_back('/');
        out.append(part);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<std::string> mention_resolve_inside(const std::string& root, std::string_view rel) {
    // realpath follows symbolic links and fails when the path does not exist, so a link leading
    // out of the root is caught by the prefix check below.
    char* resolved = ::realpath(mention_join(root, rel).c_str(), nullptr);
    if (!resolved) return std::nullopt;
    std::string path(resolved);
    // realpath with a null buffer allocates the result with malloc, hence free.
    std::free(resolved);
    if (!workspace::path_starts_with(path, root)) return std::nullopt;
    return path;
}

core::Expected<IndexStatus> ws_index_open_blocking(Mentions& mentions, const std::string& root,
                                                   const std::function<void(const IndexStatus&)>& answer) {
    (void)mentions.open(root);
    const std::string root_text = mention_root_text(root);
    // Nothing is announced from the read until the answer has gone out.
    std::unique_lock<std::mutex> announcing;
    auto status = mentions.with_map([&](std::map<std::string, IndexHandle>& map) -> core::Expected<IndexStatus> {
        auto it = map.find(root_text);
        if (it == map.end()) return core::fail("index unavailable");
        IndexState& s = *it->second.state;
        // The announcing lock is moved out of the lambda, so it stays held after with_map returns,
        // through the answer call, until this function returns.
        announcing = std::unique_lock(s.announcing);
        std::shared_lock lock(s.lock);
        return IndexStatus{root_text, s.indexing, s.count(), s.revision, s.truncated};
    });
    // The answer runs while announcements are still held back, which is why it must not wait.
    if (status && answer) answer(*status);
    return status;
}

SearchReply ws_search_blocking(Mentions& mentions, const std::string& root, std::string_view query, uint64_t limit) {
    OpenIndex index = mentions.open(root);
    // fetch_add returns the old value, so with the counter at 4 this search expects 5; a later
    // search moving the counter to 6 lets mention_search detect, through the ticket, that a newer
    // search has started.
    const uint64_t expected = index.search_counter->fetch_add(1) + 1;
    const SearchTicket ticket{index.search_counter.get(), expected};
    SearchOutcome outcome;
    {
        std::shared_lock lock(index.state->lock);
        outcome = mention_search(*index.state, query, limit, ticket, mentions.clock());
    }
    SearchReply reply;
    {
        // The status is read under a second, separate shared lock after the search, so it can
        // describe a newer state than the hits.
        std::shared_lock lock(index.state->lock);
        reply.indexing = index.state->indexing;
        reply.count = index.state->count();
        reply.revision = index.state->revision;
    }
    if (auto* hits = std::get_if<SearchHits>(&outcome)) {
        reply.hits = std::move(hits->hits);
        add_top_level_folder_hit(root, query, limit, reply.hits);
    } else if (std::holds_alternative<SearchStale>(outcome)) {
        reply.stale = true;
    } else {
        reply.hits = disk_listing(root, std::get<FolderNotIndexed>(outcome), limit, mentions.clock());
    }
    return reply;
}

core::Expected<void> ws_mention_picked_blocking(Mentions& mentions, const std::string& root, const std::string& rel) {
    bool inside = true;
    // A path with no slash has the root as its parent and needs no check; otherwise the parent
    // folder must resolve inside the root.
    if (size_t slash = rel.rfind('/'); slash != std::string::npos)
        inside = mention_resolve_inside(root, std::string_view(rel).substr(0, slash)).has_value();
    if (!inside || !core::path_exists(mention_join(root, rel)))
        return core::fail("that path is not inside the workspace");
    OpenIndex index = mentions.open(root);
    {
        // An exclusive lock, because recording the pick changes the index state that searches read
        // under shared locks.
        std::unique_lock lock(index.state->lock);
        mention_index_pick(*index.state, rel);
    }
    // The worker may be waiting a minute or more; it schedules the save now.
    (void)index.sender.send(WorkerMessage(WorkerPicked{}));
    return core::ok();
}

std::vector<commands::Command> page_commands(const MentionStates& states) {
    using commands::RunMode;
    using commands::with_state;
    // ws_index_close runs inline; the other three run as tasks.
    return {
        {"ws_index_close", RunMode::Inline, with_state(states.mentions, ws_index_close_command)},
        {"ws_index_open", RunMode::Task, with_state(states.mentions, ws_index_open_command)},
        {"ws_mention_picked", RunMode::Task, with_state(states.mentions, ws_mention_picked_command)},
        {"ws_search", RunMode::Task, with_state(states.mentions, ws_search_command)},
    };
}

}  // namespace mention
