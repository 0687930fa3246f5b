// A folder of the workspace swapped with a link to a folder outside it after
// the check: what a call judged inside reads, lists, shows on its card or
// writes is inside, or the call fails; nothing of the outside folder is ever
// used.
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/json.h"
#include "helpers.h"
#include "tools/parse.h"
#include "tools/run.h"

namespace {

using files_test::real;
using testing_support::TempDir;

// Every outside file and name holds this; nothing inside does.
constexpr std::string_view MARK = "OUTSIDE";

// A workspace whose folder "sub" has a twin outside it, reached by the link
// "swap": the same names, the outside ones marked.
struct Twins {
    TempDir tmp;
    std::string base = real(tmp.path());
    std::string root = base + "/ws";
    std::string outside = base + "/outside";

    Twins() {
        tmp.write("ws/sub/file.txt", "token inside\n");
        tmp.write("ws/sub/deeper/more.txt", "token inside deeper\n");
        tmp.write("ws/sub/inside-name", "");
        tmp.write("outside/file.txt", "token OUTSIDE secret\n");
        tmp.write("outside/deeper/more.txt", "token OUTSIDE deeper\n");
        tmp.write("outside/OUTSIDE-name", "");
        EXPECT_EQ(::symlink(outside.c_str(), (root + "/swap").c_str()), 0);
        // The program's own memory folder, with its outside twin.
        tmp.write("ws/.quelt-agent/memory/notes.md", "---\ntitle: Notes\n---\n\ninside\n");
        tmp.write("outside/memory/notes.md", "---\ntitle: OUTSIDE\n---\n\nOUTSIDE secret\n");
        EXPECT_EQ(::symlink((outside + "/memory").c_str(), (root + "/.quelt-agent/swap").c_str()), 0);
    }

    workspace::WorkspaceFolders folders() const { return {root, {}}; }

    // Every file below the outside folder with its bytes.
    std::map<std::string, std::string> outside_files() const {
        std::map<std::string, std::string> out;
        for (const auto& e : std::filesystem::recursive_directory_iterator(outside))
            if (e.is_regular_file())
                out[e.path().string().substr(outside.size())] = testing_support::read_file(e.path().string());
        return out;
    }
};

// Exchanges `a` and `b` (renameat2 RENAME_EXCHANGE) in a tight loop on a
// thread of its own until it goes out of scope: a failed assertion that ends
// the test early stops and joins it too.
class Swapper {
public:
    Swapper(std::string a, std::string b) : m_a(std::move(a)), m_b(std::move(b)), m_thread([this] { run(); }) {}
    ~Swapper() {
        m_stop.store(true);
        m_thread.join();
    }
    Swapper(const Swapper&) = delete;
    Swapper& operator=(const Swapper&) = delete;

    uint64_t swaps() const { return m_swaps.load(); }

private:
    void run() {
        while (!m_stop.load(std::memory_order_relaxed))
            if (::renameat2(AT_FDCWD, m_a.c_str(), AT_FDCWD, m_b.c_str(), RENAME_EXCHANGE) == 0) ++m_swaps;
    }

    const std::string m_a, m_b;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_swaps{0};
    std::thread m_thread;  // last: started once the rest is in place
};

// The same swap once, between the check and the use: the call fails saying
// why, or uses only what is inside.
TEST(SwappedAfterTheCheck, ReadsListsAndSearchesFailOrStayInside) {
    const std::string why = "changed after it was checked: a symbolic link now stands on its way, so Quelt Agent "
                            "will not {} it.";
    struct Case {
        const char* tool;
        const char* args;
        std::string want;  // "{root}" stands for the root
    } cases[] = {
        {"read_file", R"({"path":"sub/file.txt"})",
         "error: {root}/sub/file.txt " + fmt::format(fmt::runtime(why), "read")},
        {"list_dir", R"({"path":"sub"})", "error: {root}/sub " + fmt::format(fmt::runtime(why), "list")},
        {"list_dir", R"({"path":"sub/deeper"})", "error: {root}/sub/deeper " + fmt::format(fmt::runtime(why), "list")},
        {"grep", R"({"path":"sub","pattern":"token"})",
         "error: {root}/sub " + fmt::format(fmt::runtime(why), "search")},
        {"glob", R"({"path":"sub","pattern":"*"})", "error: {root}/sub " + fmt::format(fmt::runtime(why), "search")},
        {"grep", R"({"path":"sub/file.txt","pattern":"token"})",
         "error: {root}/sub/file.txt " + fmt::format(fmt::runtime(why), "search")},
        // The walk meets "sub" as the link it now is, and the folder under its new name.
        {"grep", R"({"path":".","pattern":"token"})",
         "ok: moved/deeper/more.txt:1: token inside deeper\nmoved/file.txt:1: token inside"},
    };
    tools::MemoryLocks locks;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.args);
        Twins ws;
        tools::ToolCall call{"id", c.tool, *core::parse_json_ordered(c.args), "chat", ws.root, "", false};
        auto parsed = tools::tools_parse_call(call, ws.folders());
        ASSERT_TRUE(parsed) << parsed.error();
        ASSERT_FALSE(parsed->view.outside);
        ASSERT_EQ(::rename((ws.root + "/sub").c_str(), (ws.root + "/moved").c_str()), 0);
        ASSERT_EQ(::symlink(ws.outside.c_str(), (ws.root + "/sub").c_str()), 0);
        auto result = files_test::run_file_request(locks, ws.root, parsed->request);
        std::string got = (result.ok ? "ok: " : "error: ") + result.output;
        std::string want = c.want;
        for (size_t at; (at = want.find("{root}")) != std::string::npos;) want.replace(at, 6, ws.root);
        if (std::string_view(c.tool) == "grep" && result.ok) {
            // Walk order is the folder's: compare the lines as a set.
            std::vector<std::string> lines;
            for (size_t pos = 4; pos <= got.size();) {
                size_t nl = got.find('\n', pos);
                lines.push_back(got.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
                pos = nl == std::string::npos ? got.size() + 1 : nl + 1;
            }
            std::sort(lines.begin(), lines.end());
            got = "ok: " + fmt::format("{}", fmt::join(lines, "\n"));
        }
        EXPECT_EQ(got, want);
    }
}

struct RaceCase {
    const char* tool;
    std::string args;
    const char* swapped = "sub";  // exchanged with "swap" in the same folder
};

void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.tool << " " << c.args; }

class SwapRace : public ::testing::TestWithParam<RaceCase> {};

// 200 calls of one tool while "sub" and "swap" are exchanged: each call is
// parsed and, when the check judged it inside (so no one would be asked),
// run at once as the runner runs it in mode auto.
TEST_P(SwapRace, NothingOutsideIsReadListedOrWritten) {
    constexpr int CALLS = 200;
    const RaceCase& c = GetParam();
    Twins ws;
    const auto outside_before = ws.outside_files();
    tools::MemoryLocks locks;
    const auto args = core::parse_json_ordered(c.args);
    ASSERT_TRUE(args);

    int asked = 0, ran = 0, refused = 0, leaked = 0;
    std::string first_leak;
    {
        const std::string swapped = ws.root + "/" + c.swapped;
        Swapper swapper(swapped, swapped.substr(0, swapped.rfind('/')) + "/swap");
        for (int i = 0; i < CALLS; ++i) {
            // The swapper runs while the call does, whatever the load.
            const uint64_t seen = swapper.swaps();
            ASSERT_TRUE(testing_support::wait_for([&] { return swapper.swaps() > seen; }));
            tools::ToolCall call{"id", c.tool, *args, "chat", ws.root, "", false};
            auto parsed = tools::tools_parse_call(call, ws.folders());
            if (!parsed) {
                ++refused;
                continue;
            }
            if (parsed->view.outside) {
                ++asked;  // the user would be asked first
                continue;
            }
            auto result = files_test::run_file_request(locks, ws.root, parsed->request);
            ++ran;
            for (const std::string& shown : {parsed->view.detail, result.output}) {
                if (shown.find(MARK) == std::string::npos) continue;
                if (leaked++ == 0) first_leak = shown;
                break;
            }
        }
    }
    EXPECT_EQ(leaked, 0) << "of " << ran << " calls run; the first: " << first_leak;
    EXPECT_EQ(ws.outside_files(), outside_before);
    EXPECT_GT(ran, 0) << asked << " asked, " << refused << " refused";
}

INSTANTIATE_TEST_SUITE_P(
    Tools, SwapRace,
    ::testing::Values(RaceCase{"read_file", R"({"path":"sub/file.txt"})"}, RaceCase{"list_dir", R"({"path":"sub"})"},
                      RaceCase{"grep", R"({"path":"sub","pattern":"token"})"},
                      RaceCase{"grep", R"({"path":".","pattern":"token"})"},
                      RaceCase{"glob", R"({"path":"sub","pattern":"**/*"})"},
                      RaceCase{"write_file", R"({"path":"sub/file.txt","content":"written\n"})"},
                      RaceCase{"edit_file", R"({"path":"sub/file.txt","old_text":"token","new_text":"token+"})"},
                      RaceCase{"save_memory", R"({"slug":"notes","title":"Notes","content":"again"})",
                               ".quelt-agent/memory"}),
    [](const ::testing::TestParamInfo<RaceCase>& info) { return fmt::format("{}_{}", info.param.tool, info.index); });

}  // namespace
