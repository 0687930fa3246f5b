// An index reopened from its file finds what changed while it was closed,
// whatever the folders' times say; and the first answer of an opening never
// tells of an older state than the announcements made before it.
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>

#include <future>

#include "commands/table.h"
#include "fixture.h"
#include "mention/commands.h"

using namespace mention_test;

namespace {

timespec modified(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mtim;
}

// touch -r: the folder's times put back exactly.
void put_back(const std::string& path, timespec when) {
    timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A page's ws_index_open call whose answer runs `at_answer` first, on the
// thread that gives it.
class OpenCall final : public shell::PageCall {
public:
    OpenCall(const std::string& root, std::function<void(const core::OrderedJson&)> at_answer)
        : m_args({{"root", root}}), m_at_answer(std::move(at_answer)) {}

    const std::string& command() const override { return m_command; }
    const core::OrderedJson& args() const override { return m_args; }
    bool is_bytes_payload() const override { return false; }
    const std::string& window_label() const override { return m_window; }
    const std::string& page_url() const override { return m_url; }
    void resolve(core::OrderedJson value) override { answer(std::move(value)); }
    void reject(std::string error) override { answer(core::fail(std::move(error))); }

    std::optional<core::Expected<core::OrderedJson>> wait() {
        if (m_future.wait_for(testing_support::kWaitLimit) != std::future_status::ready) return std::nullopt;
        return m_future.get();
    }

private:
    void answer(core::Expected<core::OrderedJson> a) {
        if (m_answered.exchange(true)) return;
        if (a) m_at_answer(*a);
        m_answer.set_value(std::move(a));
    }

    std::string m_command = "ws_index_open";
    core::OrderedJson m_args;
    std::string m_window = "main";
    std::string m_url = "quelt://localhost/index.html";
    std::function<void(const core::OrderedJson&)> m_at_answer;
    std::atomic<bool> m_answered{false};
    std::promise<core::Expected<core::OrderedJson>> m_answer;
    std::future<core::Expected<core::OrderedJson>> m_future = m_answer.get_future();
};

// Whether the worker could announce now: the index's announcing lock is
// free. Asked from a thread of its own, as the asking thread may hold it.
bool could_announce(IndexState& state) {
    return std::async(std::launch::async,
                      [&state] {
                          std::unique_lock lock(state.announcing, std::try_to_lock);
                          return lock.owns_lock();
                      })
        .get();
}

}  // namespace

// Files made right before the index ends, in the second its folder last
// changed as the index saw it (the batch that would report them is dropped
// at the end): closed by the page, or by the program's exit and started
// again (a new registry reading the same file). Several rounds, as a round
// that crosses into the next second proves nothing.
TEST_F(MentionsTest, FilesMadeJustBeforeTheEndAreFoundAtTheReopen) {
    for (bool restart : {false, true}) {
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE((restart ? "exit and restart, round " : "closed, round ") + std::to_string(round));
            // A folder of its own, made a moment before: the index sees it
            // in the second the files below are made.
            const std::string d = (restart ? "r" : "c") + std::to_string(round);
            ws.write(d + "/base.txt", "x");
            auto idx = open(root);
            ASSERT_TRUE(ready(idx));
            ASSERT_TRUE(settle(idx));
            for (int i = 0; i < 20; ++i) ws.write(d + "/f" + std::to_string(i), "x");
            if (restart) {
                mention_close_all(*mentions);
                make_registry(data.path());
            } else {
                ASSERT_TRUE(close_and_wait(root));
            }
            ASSERT_TRUE(exists(index_file(idx.root_text)));

            // The opening alone finds them: nothing changes after it.
            auto again = open(root);
            ASSERT_TRUE(ready(again));
            EXPECT_EQ(difference(again, on_disk(root)), "");
            ASSERT_TRUE(close_and_wait(root));
        }
    }
}

// A folder whose time is put back after files were made in it while the
// index was closed (touch -r, rsync -a, tar x and cp -a do so).
TEST_F(MentionsTest, AFolderTimePutBackWhileClosedHidesNothing) {
    ws.write("d/old.txt", "x");
    ws.write("d/deep/old.txt", "x");
    {
        auto idx = open(root);
        ASSERT_TRUE(ready(idx));
        ASSERT_TRUE(settle(idx));
        ASSERT_TRUE(close_and_wait(root));
    }
    const timespec d = modified(root + "/d"), deep = modified(root + "/d/deep");
    for (int i = 0; i < 20; ++i) ws.write("d/new" + std::to_string(i) + ".txt", "x");
    ws.write("d/made/inside.txt", "x");
    ws.write("d/deep/new.txt", "x");
    std::filesystem::remove(root + "/d/old.txt");
    put_back(root + "/d/deep", deep);
    put_back(root + "/d", d);

    auto idx = open(root);
    ASSERT_TRUE(ready(idx));
    EXPECT_EQ(difference(idx, on_disk(root)), "");
}

// The page's first answer for a workspace: while its first walk or load
// runs it says so, and it is never older than an announcement made before
// it. Walked and loaded openings, several rounds each, as the worker runs
// beside the answer.
TEST_F(MentionsTest, TheFirstAnswerIsNeverOlderThanTheAnnouncementsBeforeIt) {
    for (bool from_file : {false, true}) {
        for (int round = 0; round < 8; ++round) {
            SCOPED_TRACE((from_file ? "loaded, round " : "walked, round ") + std::to_string(round));
            const std::string name = (from_file ? "l" : "w") + std::to_string(round);
            const std::string r = real(ws.mkdir(name));
            for (int i = 0; i < 50; ++i) ws.write(name + "/f" + std::to_string(i % 5) + "/" + std::to_string(i), "x");
            const size_t on_disk_count = on_disk(r).size();
            if (from_file) {
                auto first = open(r);
                ASSERT_TRUE(ready(first));
                ASSERT_TRUE(settle(first));
                ASSERT_TRUE(close_and_wait(r));
            }
            const size_t seen_before = events();
            // Counted where the answer goes out: announcements wait until
            // then, and any after it may well be newer.
            size_t seen_at_answer = 0;
            auto status = ws_index_open_blocking(*mentions, r, [&](const IndexStatus&) { seen_at_answer = events(); });
            ASSERT_TRUE(status) << status.error();
            if (auto h = handle(status->root)) track(h->alive);
            uint64_t newest = 0;
            auto list = event_list();
            for (size_t i = seen_before; i < std::min(seen_at_answer, list.size()); ++i)
                if (list[i].first == status->root) newest = std::max(newest, list[i].second);
            EXPECT_GE(status->revision, newest);
            if (!status->indexing) {
                EXPECT_EQ(status->count, on_disk_count);
            }
            ASSERT_TRUE(close_and_wait(r));
        }
    }
}

// The open's answer as the page gets it, through the command table: between
// its read and its send the worker announces a newer state whenever it can
// (a change that a moment later could go out first), and no announcement
// made before the answer went out may be newer than it. Walked and loaded
// openings.
TEST_F(MentionsTest, NoAnnouncementNewerThanTheOpensAnswerGoesOutBeforeIt) {
    const core::Handle<Mentions> registry(mentions);
    commands::Table table;
    table.add_all(page_commands({registry}));
    for (bool from_file : {false, true}) {
        SCOPED_TRACE(from_file ? "loaded" : "walked");
        const std::string name = from_file ? "loaded" : "walked";
        const std::string r = real(ws.mkdir(name));
        for (int i = 0; i < 20; ++i) ws.write(name + "/f" + std::to_string(i % 4) + "/" + std::to_string(i), "x");
        if (from_file) {
            auto first = open(r);
            ASSERT_TRUE(ready(first));
            ASSERT_TRUE(settle(first));
            ASSERT_TRUE(close_and_wait(r));
        }
        const std::string root_text = mention_root_text(r);
        auto newest_announced = [&](size_t from, size_t to) {
            uint64_t newest = 0;
            auto list = event_list();
            for (size_t i = from; i < std::min(to, list.size()); ++i)
                if (list[i].first == root_text) newest = std::max(newest, list[i].second);
            return newest;
        };
        const size_t seen_before = events();
        std::atomic<size_t> seen_at_answer{0};
        auto call = std::make_shared<OpenCall>(r, [&](const core::OrderedJson& status) {
            const uint64_t revision = status["revision"].get<uint64_t>();
            auto h = handle(root_text);
            if (h && could_announce(*h->state)) {
                OpenIndex idx{h->state, h->search_counter, root_text, h->sender};
                EXPECT_TRUE(ready(idx));
                if (newest_announced(seen_before, SIZE_MAX) <= revision) {
                    ws.write(name + "/later.txt", "x");
                    EXPECT_TRUE(close_batches([&] { return newest_announced(seen_before, SIZE_MAX) > revision; }));
                }
            }
            seen_at_answer = events();
        });
        ASSERT_TRUE(table.dispatch(call));
        auto answer = call->wait();
        if (auto h = handle(root_text)) track(h->alive);
        ASSERT_TRUE(answer && answer->has_value());
        const core::OrderedJson& status = **answer;
        EXPECT_LE(newest_announced(seen_before, seen_at_answer), status["revision"].get<uint64_t>()) << status;
        ASSERT_TRUE(close_and_wait(r));
    }
}
