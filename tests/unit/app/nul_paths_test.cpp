// Page commands given a path with a NUL byte in it: the system would read
// only the part before the NUL, another path, so such a path names nothing
// and each command answers as it does for a path that does not exist.
#include <gtest/gtest.h>

#include "app/command_list.h"
#include "app/state.h"
#include "mention/registry.h"
#include "support/fake_call.h"
#include "support/temp_dir.h"

namespace {

using core::OrderedJson;
using namespace std::string_literals;

TEST(NulPaths, PageCommandsFindNothing) {
    testing_support::TempDir dir;
    dir.mkdir("ws");
    dir.write("ws/f.txt", "not a zip");
    const std::string ws = dir / "ws";
    const std::string cut = ws + "\0/zzz"s;  // the part before the NUL is the workspace

    app::States states;
    mention::MentionsOptions options;
    options.index_folder = dir.mkdir("index");
    options.on_changed = [](const std::string&, uint64_t) {};
    auto mentions = std::make_shared<mention::Mentions>(options);
    states.mentions.set(mentions);
    // Whatever a command opened is closed on every way out.
    struct CloseIndexes {
        mention::Mentions& mentions;
        ~CloseIndexes() {
            for (auto& handle : mentions.take_all()) mention::mention_handle_close(handle);
        }
    } close_indexes{*mentions};
    commands::Table table;
    app::register_all_commands(table, states);

    const std::string no_folder = "Cannot open the workspace folder: No such file or directory (os error 2)";
    struct Case {
        const char* command;
        OrderedJson args;
        std::string want;
    } cases[] = {
        {"ws_index_close", {{"root", cut}}, "ok: null"},
        {"agent_path_status", {{"path", cut}}, R"(ok: "missing")"},
        {"agent_project_context",
         {{"workspace", cut}},
         "error: The workspace folder " + cut + " does not exist on this computer."},
        {"ws_index_open", {{"root", cut}}, "error: " + no_folder},
        {"ws_search", {{"root", cut}, {"query", "f"}}, "error: " + no_folder},
        {"ws_mention_picked", {{"root", cut}, {"path", "f.txt"}}, "error: " + no_folder},
        {"chatgpt_import",
         {{"path", ws + "/f.txt\0.zip"s}, {"token", "t"}},
         "error: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto call = std::make_shared<testing_support::FakeCall>(c.command, c.args);
        ASSERT_TRUE(table.dispatch(call));
        auto answer = call->wait();
        ASSERT_TRUE(answer) << "no answer";
        EXPECT_EQ(*answer ? "ok: " + core::dump_compact(**answer) : "error: " + answer->error(), c.want);
    }
    EXPECT_EQ(mentions->size(), 0u) << "an index was opened";
}

}  // namespace
