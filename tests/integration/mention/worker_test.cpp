// Index workers on real folders with real inotify, on a manual clock.
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>

#include "fixture.h"
#include "mention/commands.h"
#include "mention/worker.h"

using namespace mention_test;

TEST_F(MentionsTest, FullWalkIsAnnouncedAndSavedAfterTenSeconds) {
    ws.write("src/main.rs", "x");
    ws.write("node_modules/x/index.js", "x");
    const auto start = clock.now();
    auto idx = open(root);
    ASSERT_TRUE(ready(idx));
    EXPECT_TRUE(has(idx, "src/main.rs"));
    EXPECT_FALSE(has(idx, "node_modules"));
    auto list = event_list();
    ASSERT_GE(list.size(), 2u);
    EXPECT_EQ(list.front().first, mention_root_text(root));
    for (size_t i = 1; i < list.size(); ++i) EXPECT_GE(list[i].second, list[i - 1].second);

    const std::string file = index_file(mention_root_text(root));
    // The worker sleeps until the save is due, ten seconds after the open.
    ASSERT_TRUE(clock.await_deadline(start + SAVE_DELAY));
    clock.advance(9s);
    EXPECT_FALSE(exists(file));
    clock.advance(1s);
    // Saving flushes to the disk, which may take a while in real time.
    EXPECT_TRUE(wait_for([&] { return exists(file); }));
    auto loaded = mention_index_load(file, mention_root_text(root));
    ASSERT_TRUE(std::holds_alternative<LoadedIndex>(loaded));
    EXPECT_EQ(std::get<LoadedIndex>(loaded).entries.size(), 2u);  // src, src/main.rs
    EXPECT_TRUE(wait_for([&] {
        std::shared_lock lock(idx.state->lock);
        return !idx.state->dirty;
    }));
}

TEST_F(MentionsTest, WatchedChangesAreApplied) {
    ws.write("d/existing.txt", "x");
    ws.write("gone/deep/f.txt", "x");
    ws.write("swap", "a file for now");
    ws.write("x/keep.log", "x");
    auto idx = open(root);
    ASSERT_TRUE(ready(idx));
    ASSERT_TRUE(settle(idx));

    // A new file: its folder is rescanned after the quiet time.
    size_t before = events();
    ws.write("d/new.txt", "x");
    EXPECT_TRUE(close_batches([&] { return has(idx, "d/new.txt"); }));
    EXPECT_TRUE(wait_for([&] { return events() > before; }));

    // A write to an indexed file updates its time.
    timespec times[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/d/existing.txt").c_str(), times, 0), 0);
    EXPECT_TRUE(close_batches([&] {
        std::shared_lock lock(idx.state->lock);
        auto& e = idx.state->entries;
        size_t i = mention_index_find(e, "d/existing.txt");
        return i < e.size() && e[i].mtime == 1000;
    }));

    // A deleted folder goes with everything below it.
    std::filesystem::remove_all(ws / "gone");
    EXPECT_TRUE(close_batches([&] { return !has(idx, "gone") && !has(idx, "gone/deep/f.txt"); }));

    // A file replaced by a folder of the same name.
    std::filesystem::remove(ws / "swap");
    ws.write("swap/inside.txt", "x");
    EXPECT_TRUE(close_batches([&] { return has(idx, "swap/inside.txt"); }));

    // A .gitignore saved in x re-walks x.
    ws.write("x/.gitignore", "*.log\n");
    EXPECT_TRUE(close_batches([&] { return has(idx, "x/.gitignore") && !has(idx, "x/keep.log"); }));
    ws.write("x/.gitignore", "# nothing\n");
    EXPECT_TRUE(close_batches([&] { return has(idx, "x/keep.log"); }));
}

// The start phase's last announcement comes after every folder was read and
// before the worker's loop runs; a file made right then must still arrive,
// whether the index was walked or loaded from its file.
TEST_F(MentionsTest, AChangeRightAfterTheOpenIsApplied) {
    ws.write("d/existing.txt", "x");
    const std::string file = index_file(mention_root_text(root));
    for (bool from_file : {false, true}) {
        SCOPED_TRACE(from_file ? "loaded from its file" : "walked");
        // The first worker saves its index as it ends; the second loads it.
        ASSERT_EQ(exists(file), from_file);
        const std::string name = from_file ? "d/after-load.txt" : "d/after-walk.txt";
        // No other worker runs: this one's second announcement ends its
        // start phase.
        auto announced = std::make_shared<std::atomic<int>>(0);
        on_event = [this, announced, name] {
            if (++*announced == 2) ws.write(name, "x");
        };
        auto idx = open(root);
        ASSERT_TRUE(ready(idx));
        EXPECT_TRUE(close_batches([&] { return has(idx, name); }));
        auto h = handle(idx.root_text);
        ws_index_close(*mentions, root);
        ASSERT_TRUE(wait_for([&] { return !h->alive->load(); }));
        on_event = nullptr;
    }
}

TEST_F(MentionsTest, ManyEventsCloseABatchAtOnce) {
    auto idx = open(root);
    ASSERT_TRUE(ready(idx));
    ASSERT_TRUE(settle(idx));
    size_t before = events();
    auto h = handle(idx.root_text);
    ASSERT_TRUE(h);
    WatchResult nothing;
    nothing.event.kind = WatchKind::Other;
    for (size_t i = 0; i < BATCH_MAX_EVENTS; ++i) ASSERT_TRUE(h->sender.send(WorkerMessage(nothing)));
    // No fake time passes: only the count can have closed the batch.
    EXPECT_TRUE(wait_for([&] { return events() == before + 1; }));
}

TEST_F(MentionsTest, LostEventsLeadToARescan) {
    ws.mkdir("d");
    auto idx = open(root);
    ASSERT_TRUE(ready(idx));
    ASSERT_TRUE(settle(idx));
    // Make a change the watcher cannot report: an entry the index lost.
    {
        std::unique_lock lock(idx.state->lock);
        mention_index_remove_subtree(*idx.state, "d");
    }
    auto h = handle(idx.root_text);
    WatchResult overflow;
    overflow.event.kind = WatchKind::EventsLost;
    ASSERT_TRUE(h->sender.send(WorkerMessage(overflow)));
    EXPECT_TRUE(close_batches([&] { return has(idx, "d"); }));
    WatchResult error;
    error.error = "the file watcher failed";
    {
        std::unique_lock lock(idx.state->lock);
        mention_index_remove_subtree(*idx.state, "d");
    }
    ASSERT_TRUE(h->sender.send(WorkerMessage(error)));
    EXPECT_TRUE(close_batches([&] { return has(idx, "d"); }));
}

TEST_F(MentionsTest, FailedSavesWaitLonger) {
    data.write("blocked", "a file where the index folder should be");
    make_registry(data.path() + "/blocked/index");
    const auto start = clock.now();
    auto idx = open(root);
    ASSERT_TRUE(ready(idx));
    // The first try, at 10 s, fails; the folder can be made from 18 s on.
    ASSERT_TRUE(clock.await_deadline(start + SAVE_DELAY));
    clock.advance(SAVE_DELAY);
    // The retry waits 20 s after the failure.
    ASSERT_TRUE(clock.await_deadline(start + 30s));
    std::filesystem::remove(data / "blocked");
    clock.advance(20s);
    const std::string file = data.path() + "/blocked/index/" + mention_index_file_name(mention_root_text(root));
    EXPECT_TRUE(wait_for([&] { return exists(file); }));
}

TEST_F(MentionsTest, PicksSurviveReopening) {
    ws.write("src/main.md", "x");
    auto idx = open(root);
    ASSERT_TRUE(ready(idx));
    // A stop before the worker's loop runs never saves: let the loop run.
    ASSERT_TRUE(settle(idx));
    ASSERT_TRUE(ws_mention_picked_blocking(*mentions, root, "src/main.md"));
    auto h = handle(idx.root_text);
    ws_index_close(*mentions, root + "/");
    EXPECT_EQ(mentions->size(), 0u);
    // The worker saves on its way out.
    ASSERT_TRUE(wait_for([&] { return !h->alive->load(); }));
    ASSERT_TRUE(exists(index_file(idx.root_text)));

    auto again = open(root);
    EXPECT_NE(again.state, idx.state);
    ASSERT_TRUE(ready(again));
    std::shared_lock lock(again.state->lock);
    EXPECT_EQ(again.state->picked, std::vector<std::string>{"src/main.md"});
    EXPECT_TRUE(mention_index_contains(again.state->entries, "src/main.md"));
}

TEST_F(MentionsTest, StopDuringTheFullWalk) {
    for (int i = 0; i < 50; ++i) ws.write(std::string("f").append(std::to_string(i)), "x");
    // Closed at the first notification, which comes before the walk starts.
    // The hook owns what it writes, so it may outlive the test's body.
    struct Closed {
        std::mutex m;
        std::optional<IndexHandle> handle;
    };
    auto closed = std::make_shared<Closed>();
    on_event = [this, closed] {
        auto h = mentions->take(mention_root_text(root));
        if (!h) return;
        mention_handle_close(*h);
        track(h->alive);
        std::lock_guard lock(closed->m);
        closed->handle = h;
    };
    auto idx = open(root);
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard lock(closed->m);
        return closed->handle && !closed->handle->alive->load();
    }));
    std::shared_lock lock(idx.state->lock);
    EXPECT_FALSE(idx.state->indexing);
    EXPECT_TRUE(idx.state->entries.empty());
    EXPECT_TRUE(idx.state->dirty);
    EXPECT_FALSE(exists(index_file(idx.root_text)));  // a stopped start phase never saves
}

TEST_F(MentionsTest, IdleIndexEndsAndReopensFromItsFile) {
    ws.write("a.txt", "x");
    auto idx = open(root);
    ASSERT_TRUE(ready(idx));
    auto h = handle(idx.root_text);
    clock.advance(19min);
    // Once it sleeps again the worker has had its look at the idle time.
    ASSERT_TRUE(clock.await_parked(1));
    EXPECT_TRUE(h->alive->load());
    clock.advance(1min);
    ASSERT_TRUE(wait_for([&] { return !h->alive->load(); }));
    EXPECT_TRUE(exists(index_file(idx.root_text)));

    // The next open drops the ended entry and starts a new worker.
    auto again = open(root);
    EXPECT_NE(again.state, idx.state);
    EXPECT_TRUE(ready(again));
    EXPECT_TRUE(has(again, "a.txt"));
}

namespace {

std::vector<std::string> picked_in(const std::string& file, const std::string& root_text) {
    auto loaded = mention_index_load(file, root_text);
    if (!std::holds_alternative<LoadedIndex>(loaded)) return {"(no index file)"};
    return std::get<LoadedIndex>(loaded).picked;
}

}  // namespace

TEST_F(MentionsTest, APickSchedulesItsSaveLikeAnyChange) {
    ws.write("src/main.md", "x");
    auto idx = open(root);
    ASSERT_TRUE(ready(idx));
    ASSERT_TRUE(settle(idx));
    const std::string file = index_file(idx.root_text);
    auto dirty = [&] {
        std::shared_lock lock(idx.state->lock);
        return idx.state->dirty;
    };
    // The start phase's own save; afterwards the worker waits up to a minute.
    ASSERT_TRUE(clock.run_until([&] { return exists(file) && !dirty(); }, 15s));
    ASSERT_TRUE(settle(idx));

    const auto picked_at = clock.now();
    ASSERT_TRUE(ws_mention_picked_blocking(*mentions, root, "src/main.md"));
    ASSERT_TRUE(clock.await_deadline(picked_at + SAVE_DELAY));
    clock.advance(SAVE_DELAY);
    EXPECT_TRUE(wait_for([&] { return !dirty(); }));
    EXPECT_EQ(picked_in(file, idx.root_text), std::vector<std::string>{"src/main.md"});
}

TEST_F(MentionsTest, ExitWaitsForTheFinalSaves) {
    ws.write("a.txt", "x");
    auto idx = open(root);
    ASSERT_TRUE(ready(idx));
    ASSERT_TRUE(settle(idx));
    ASSERT_TRUE(ws_mention_picked_blocking(*mentions, root, "a.txt"));
    auto h = handle(idx.root_text);
    // Fake time stands still: only the end of the worker lets this return.
    mention_close_all(*mentions);
    EXPECT_EQ(mentions->size(), 0u);
    EXPECT_FALSE(h->alive->load());
    EXPECT_EQ(picked_in(index_file(idx.root_text), idx.root_text), std::vector<std::string>{"a.txt"});
}

TEST_F(MentionsTest, TheExitWaitIsBounded) {
    // A worker held inside its first announcement cannot end. The hook
    // owns its gate, and the gate opens however the test ends.
    auto gate = std::make_shared<testing_support::Gate>();
    on_event = [gate] { gate->pass(); };
    testing_support::ScopeExit open_gate([&] { gate->open(); });
    auto idx = open(root);
    auto h = handle(idx.root_text);
    ASSERT_TRUE(gate->await_held());
    const auto start = clock.now();
    testing_support::Background<void> exiting([&] { mention_close_all(*mentions, 2s); }, [&] { gate->open(); });
    ASSERT_TRUE(clock.await_deadline(start + 2s));
    EXPECT_FALSE(exiting.ready());
    clock.advance(2s);
    EXPECT_TRUE(exiting.wait());
    gate->open();
    EXPECT_TRUE(wait_for([&] { return !h->alive->load(); }));
}

TEST(MentionWorker, SaveDelays) {
    using namespace std::chrono_literals;
    uint32_t fails[] = {0, 1, 2, 3, 6, 7, UINT32_MAX};
    std::chrono::seconds want[] = {10s, 20s, 40s, 80s, 640s, 640s, 640s};
    for (size_t i = 0; i < std::size(fails); ++i) EXPECT_EQ(mention::mention_save_delay(fails[i]), want[i]);
}
