// The page's query text against a small index, and paths against the
// folding scorer: no crash, hits stay within the limit and within the path
// in UTF-16 units, ranges ascending and apart; the search's first pass
// scores as the full scorer, and it never skips a path that scores above
// its floor.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "mention/score.h"
#include "mention/search.h"

namespace {

mention::IndexState& fixture() {
    static mention::IndexState* state = [] {
        auto* s = new mention::IndexState;
        std::vector<mention::IndexEntry> entries;
        const char* paths[] = {"README.md",   "src",
                               "src/main.rs", "src/\u06a9\u062a\u0627\u0628\u200c\u0647\u0627.md",
                               "docs",        "docs/\U0001F600 notes.txt",
                               "a",           "a/b",
                               "a/b/c.txt",   "x\u0640y\u064e.md"};
        for (const char* p : paths) {
            std::string path(p);
            bool folder = path == "src" || path == "docs" || path == "a" || path == "a/b";
            entries.push_back(mention::mention_entry_new(path, 1700000000, folder));
        }
        std::sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) { return x.path < y.path; });
        s->entries = entries;
        s->picked = {"src/main.rs", "gone"};
        s->pending_entries.push_back(mention::mention_entry_new("pending/\u0641\u0627\u06cc\u0644.txt", 0, false));
        return s;
    }();
    return *state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint64_t limit = data[0];
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::atomic<uint64_t> counter{0};
    auto out = mention::mention_search(fixture(), text, limit, mention::SearchTicket{&counter, 0});
    if (auto* hits = std::get_if<mention::SearchHits>(&out)) {
        if (hits->hits.size() > mention::mention_clamp_limit(limit)) std::abort();
        for (const auto& h : hits->hits) {
            uint64_t units = mention::mention_utf16_length(h.path);
            if (h.name_at > units) std::abort();
            uint64_t last_end = 0;
            for (size_t i = 0; i < h.ranges.size(); ++i) {
                auto [s, e] = h.ranges[i];
                if (s >= e || e > units || (i > 0 && s <= last_end)) std::abort();
                last_end = e;
            }
        }
    } else if (std::holds_alternative<mention::SearchStale>(out)) {
        std::abort();  // the counter never moves
    }

    // The text as a path, scored against a query made of its first bytes.
    std::string path = core::lossy_utf8(text);
    if (path.empty()) return 0;
    auto query = mention::mention_fold_query(path.substr(0, std::min<size_t>(path.size(), 8)));
    if (query.empty()) return 0;
    mention::ScoreScratch scratch;
    mention::ScoreContext ctx;
    const auto entry = mention::mention_entry_new(path, 0, false);
    auto r = mention::mention_score_path(entry, 0, 0, query, ctx, scratch);
    // The search's first pass scores the same as the full scorer.
    const auto matcher = mention::detail::mention_byte_matcher(query);
    auto quick = mention::detail::mention_score_only(entry, 0, 0, query, matcher, ctx, scratch);
    if (quick.matched != r.matched || (r.matched && quick.score != r.score)) std::abort();
    // The search never skips a path that scores above its floor.
    if (r.matched && !mention::detail::mention_may_score_above(entry, 0, query, matcher, ctx, 0, r.score - 1))
        std::abort();
    return 0;
}
