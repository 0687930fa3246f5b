#pragma once
// A registry on a manual clock with its index files in a temporary folder,
// recording every change notification. Every worker it started has ended
// when a test finishes.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>

#include <sys/stat.h>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "mention/index_file.h"
#include "mention/registry.h"
#include "mention/walk.h"
#include "mention/worker.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace mention_test {

using namespace mention;
using namespace std::chrono_literals;
using testing_support::TempDir;
using testing_support::wait_for;

inline std::string real(const std::string& p) {
    char buf[PATH_MAX];
    return ::realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

inline bool exists(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// What a full walk of `root` finds now, sorted.
inline std::vector<IndexEntry> on_disk(const std::string& root) {
    std::atomic<bool> stop{false};
    std::vector<IndexEntry> all;
    mention_walk(root, "", false, stop, INDEX_ENTRY_LIMIT, [&](IndexEntry e) { all.push_back(std::move(e)); });
    std::sort(all.begin(), all.end(), [](const IndexEntry& a, const IndexEntry& b) { return a.path < b.path; });
    return all;
}

// How `held` differs from `disk` (a few paths of each kind); empty when it
// holds exactly those entries with those times.
inline std::string difference(const std::vector<IndexEntry>& held, const std::vector<IndexEntry>& disk) {
    if (held == disk) return {};
    std::ostringstream out;
    size_t missing = 0, extra = 0, stale = 0, i = 0, j = 0;
    auto note = [&](size_t& count, const char* what, const IndexEntry& e) {
        if (++count <= 3) out << what << ' ' << e.path << " (" << e.mtime << ")\n";
    };
    while (i < disk.size() || j < held.size()) {
        if (j == held.size() || (i < disk.size() && disk[i].path < held[j].path)) {
            note(missing, "missing", disk[i++]);
        } else if (i == disk.size() || held[j].path < disk[i].path) {
            note(extra, "extra", held[j++]);
        } else {
            if (!(disk[i] == held[j])) note(stale, "stale", held[j]);
            ++i, ++j;
        }
    }
    out << missing << " missing, " << extra << " extra, " << stale << " stale of " << disk.size();
    return out.str();
}

// The same for an open index, which must have ended its start phase.
inline std::string difference(const OpenIndex& idx, const std::vector<IndexEntry>& disk) {
    std::vector<IndexEntry> held;
    {
        std::shared_lock lock(idx.state->lock);
        if (idx.state->indexing) return "still indexing";
        held = idx.state->entries.to_vector();
    }
    return difference(held, disk);
}

class MentionsTest : public testing::Test {
protected:
    void SetUp() override {
        root = real(ws.path());
        make_registry(data.path());
    }
    void TearDown() override {
        for (auto& h : mentions->take_all()) mention_handle_close(h);
        std::vector<std::shared_ptr<std::atomic<bool>>> alive;
        {
            std::lock_guard lock(m_mutex);
            alive = m_alive;
        }
        for (auto& a : alive) EXPECT_TRUE(wait_for([&] { return !a->load(); }));
    }

    // No folder: the index files go where the program puts them, in the
    // application data folder that `data_folder` names.
    void make_registry(std::optional<std::string> index_folder,
                       std::function<std::optional<std::string>()> data_folder = {}) {
        MentionsOptions o;
        o.clock = &clock;
        o.index_folder = index_folder;
        o.data_folder = std::move(data_folder);
        o.on_changed = [this](const std::string& root_text, uint64_t revision) {
            std::function<void()> hook;
            {
                std::lock_guard lock(m_mutex);
                m_events.emplace_back(root_text, revision);
                hook = on_event;
            }
            if (hook) hook();
        };
        mentions = std::make_shared<Mentions>(std::move(o));
    }

    OpenIndex open(const std::string& r) {
        OpenIndex idx = mentions->open(r);
        if (auto h = handle(idx.root_text)) track(h->alive);
        return idx;
    }
    // Teardown waits for this worker too.
    void track(std::shared_ptr<std::atomic<bool>> alive) {
        std::lock_guard lock(m_mutex);
        m_alive.push_back(std::move(alive));
    }
    std::optional<IndexHandle> handle(const std::string& root_text) {
        return mentions->with_map([&](std::map<std::string, IndexHandle>& map) -> std::optional<IndexHandle> {
            auto it = map.find(root_text);
            if (it == map.end()) return std::nullopt;
            return it->second;
        });
    }
    // The start phase has ended (the walk or the load and its check) and
    // its last announcement has been recorded: the state changes a moment
    // before it is announced, and a test that counts announcements from
    // then on must not count that one.
    bool ready(const OpenIndex& idx) {
        return wait_for([&] {
            uint64_t revision = 0;
            {
                std::shared_lock lock(idx.state->lock);
                if (idx.state->indexing || idx.state->revision < 2) return false;
                revision = idx.state->revision;
            }
            for (const auto& [root_text, announced] : event_list())
                if (root_text == idx.root_text && announced >= revision) return true;
            return false;
        });
    }
    size_t events() {
        std::lock_guard lock(m_mutex);
        return m_events.size();
    }
    std::vector<std::pair<std::string, uint64_t>> event_list() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    // Sends the worker an event that changes nothing and lets its batch
    // close: once that batch is announced the worker is in its loop with
    // every watch in place.
    bool settle(const OpenIndex& idx) {
        auto h = handle(idx.root_text);
        if (!h) return false;
        size_t before = events();
        WatchResult nothing;
        nothing.event.kind = WatchKind::Other;
        if (!h->sender.send(WorkerMessage(nothing))) return false;
        return close_batches([&] { return events() > before; });
    }
    // Closes the worker's batches of events until `cond` holds: each time a
    // worker waits for a batch's quiet time (a deadline no further than that
    // away), time moves to that deadline. Events of real inotify arrive when
    // they do; the wait for them is bounded in real time only to end a
    // failure. False after `limit` of fake time.
    bool close_batches(const std::function<bool()>& cond, core::Clock::Duration limit = 5s) {
        const auto end = clock.now() + limit;
        for (;;) {
            core::Clock::Time due = core::Clock::Time::max();
            auto batch_waits = [&](const std::vector<core::ManualClock::Sleeper>& sleepers) {
                const auto now = clock.now();
                due = core::Clock::Time::max();
                for (const auto& s : sleepers)
                    if (s.deadline <= now + BATCH_QUIET) due = std::min(due, s.deadline);
                return due != core::Clock::Time::max() || cond();
            };
            if (!clock.await(batch_waits) || cond()) return cond();
            if (clock.now() >= end) return false;
            clock.advance(due - clock.now());
        }
    }
    bool has(const OpenIndex& idx, std::string_view path) {
        std::shared_lock lock(idx.state->lock);
        return mention_index_contains(idx.state->entries, path);
    }
    // Closes the index of `r` as the page does and waits for its worker's
    // end (its final save done).
    bool close_and_wait(const std::string& r) {
        auto h = handle(mention_root_text(r));
        if (!h) return false;
        ws_index_close(*mentions, r);
        return wait_for([&] { return !h->alive->load(); });
    }
    const std::string index_file(const std::string& root_text) {
        return data.path() + "/" + mention_index_file_name(root_text);
    }

    core::ManualClock clock;
    TempDir data;
    TempDir ws;
    std::string root;
    std::shared_ptr<Mentions> mentions;
    std::function<void()> on_event;  // runs on the worker after each notification

private:
    std::mutex m_mutex;
    std::vector<std::pair<std::string, uint64_t>> m_events;
    std::vector<std::shared_ptr<std::atomic<bool>>> m_alive;
};

}  // namespace mention_test
