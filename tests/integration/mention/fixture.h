#pragma once
// A registry on a manual clock with its index files in a temporary folder,
// recording every change notification. Every worker it started has ended
// when a test finishes.
#include <climits>
#include <cstdlib>
#include <functional>
#include <mutex>

#include <sys/stat.h>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "mention/index_file.h"
#include "mention/registry.h"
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
