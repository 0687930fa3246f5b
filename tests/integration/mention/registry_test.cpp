// The registry of open indexes and the page commands' bodies on real folders.
#include <filesystem>

#include <unistd.h>
#include <fmt/format.h>

#include "app/setup.h"
#include "fixture.h"
#include "mention/commands.h"
#include "support/scoped_env.h"

using namespace mention_test;

namespace {

std::vector<std::string> hit_paths(const SearchReply& r) {
    std::vector<std::string> out;
    for (const auto& h : r.hits) out.push_back(h.path);
    return out;
}

}  // namespace

TEST(MentionResolveRoot, Errors) {
    TempDir tmp;
    tmp.write("file", "x");
    EXPECT_EQ(mention_resolve_root(" \t\u00a0").error(), "No workspace folder is selected.");
    EXPECT_EQ(mention_resolve_root(tmp / "missing").error(),
              "Cannot open the workspace folder: No such file or directory (os error 2)");
    EXPECT_EQ(mention_resolve_root(tmp / "file").error(), "The workspace is not a folder.");
    EXPECT_EQ(*mention_resolve_root("  " + tmp.path() + "/ "), real(tmp.path()));
}

TEST(MentionIndexPath, DataFolderOrTemporaryFolder) {
    EXPECT_EQ(mention_index_path(std::string("/data"), "a"), "/data/mention-index/af63dc4c8601ec8c.idx");
    EXPECT_TRUE(mention_index_path(std::nullopt, "a").ends_with("/quelt-mention/none.idx"));
    EXPECT_EQ(mention_updated_payload("/w", 7).dump(), R"({"revision":7,"root":"/w"})");
}

TEST_F(MentionsTest, IndexFilesLiveInTheDataFolder) {
    testing_support::ScopedEnv data_home("XDG_DATA_HOME", data / "share");
    testing_support::ScopedEnv config_home("XDG_CONFIG_HOME", data / "config");
    EXPECT_EQ(app::app_data_folder(), data / "share/ir.dorvenika.agent");
    ws.write("a.txt", "x");
    const std::string root_text = mention_root_text(root);
    // An index in the configuration folder, where older versions kept it, is
    // not read: its picked path never shows up.
    const std::string old_file =
        data / ("config/ir.dorvenika.agent/mention-index/" + mention_index_file_name(root_text));
    data.write("config/ir.dorvenika.agent/mention-index/" + mention_index_file_name(root_text),
               mention_index_serialize(root_text, {"a.txt"}, {mention_entry_new("a.txt", 1, false)}));

    make_registry(std::nullopt, app::app_data_folder);
    auto idx = open(root);
    ASSERT_TRUE(ready(idx));
    ASSERT_TRUE(settle(idx));
    {
        std::shared_lock lock(idx.state->lock);
        EXPECT_TRUE(idx.state->picked.empty());
    }
    mention_close_all(*mentions);
    const std::string new_file =
        data / ("share/ir.dorvenika.agent/mention-index/" + mention_index_file_name(root_text));
    EXPECT_TRUE(std::holds_alternative<LoadedIndex>(mention_index_load(new_file, root_text)));
    EXPECT_TRUE(exists(old_file));  // left alone
}

TEST(AppDataFolder, HomeWhenNoAbsoluteDataHome) {
    testing_support::ScopedEnv data_home("XDG_DATA_HOME", "relative/share");
    testing_support::ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(app::app_data_folder(), "/home/someone/.local/share/ir.dorvenika.agent");
}

TEST_F(MentionsTest, TwoSpellingsShareOneEntry) {
    ASSERT_EQ(::symlink(root.c_str(), (data / "link").c_str()), 0);
    auto a = open(*mention_resolve_root(root + "/"));
    auto b = open(*mention_resolve_root(data / "link"));
    EXPECT_EQ(a.state, b.state);
    EXPECT_EQ(mentions->size(), 1u);
    EXPECT_EQ(a.root_text, root);
}

TEST_F(MentionsTest, AFourthWorkspaceClosesTheLeastRecentlyUsed) {
    TempDir w1, w2, w3, w4;
    auto a = open(real(w1.path()));
    clock.advance(1s);
    auto b = open(real(w2.path()));
    clock.advance(1s);
    open(real(w3.path()));
    clock.advance(1s);
    open(real(w1.path()));  // used again: w2 is now the oldest
    auto hb = handle(b.root_text);
    open(real(w4.path()));
    EXPECT_EQ(mentions->size(), 3u);
    EXPECT_FALSE(handle(b.root_text));
    EXPECT_TRUE(handle(a.root_text));
    EXPECT_TRUE(hb->stop_flag->load());
    EXPECT_TRUE(wait_for([&] { return !hb->alive->load(); }));
}

TEST_F(MentionsTest, AnEndedWorkerMakesRoomWithoutClosingOthers) {
    TempDir w1, w2, w3, w4;
    auto a = open(real(w1.path()));
    auto b = open(real(w2.path()));
    auto c = open(real(w3.path()));
    auto hb = handle(b.root_text);
    ASSERT_TRUE(hb->sender.send(WorkerMessage(WorkerStop{})));  // ends without leaving the map
    ASSERT_TRUE(wait_for([&] { return !hb->alive->load(); }));
    open(real(w4.path()));
    EXPECT_EQ(mentions->size(), 3u);
    EXPECT_FALSE(handle(b.root_text));
    EXPECT_FALSE(handle(a.root_text)->stop_flag->load());
    EXPECT_FALSE(handle(c.root_text)->stop_flag->load());
}

TEST_F(MentionsTest, IndexOpenReportsTheStatus) {
    ws.write("a/b.txt", "x");
    auto status = ws_index_open_blocking(*mentions, root);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->root, root);
    auto idx = open(root);
    ASSERT_TRUE(ready(idx));
    status = ws_index_open_blocking(*mentions, root);
    EXPECT_FALSE(status->indexing);
    EXPECT_EQ(status->count, 2u);
    EXPECT_FALSE(status->truncated);
    EXPECT_GE(status->revision, 2u);
    EXPECT_EQ(to_json(*status).dump(),
              fmt::format(R"({{"root":"{}","indexing":false,"count":2,"revision":{},"truncated":false}})", root,
                          status->revision));
}

TEST_F(MentionsTest, SearchRepliesWithHitsAndListings) {
    ws.write("src/main.rs", "x");
    ws.write("node_modules/react/index.js", "x");
    ws.write("node_modules/.bin/tool", "x");
    ws.write("node_modules/readme.md", "x");
    ws.write("node_modules/Zed/z", "x");
    ASSERT_TRUE(ready(open(root)));

    auto main = ws_search_blocking(*mentions, root, "main", 50);
    EXPECT_EQ(hit_paths(main), std::vector<std::string>{"src/main.rs"});
    EXPECT_FALSE(main.stale);
    EXPECT_EQ(main.count, 2u);
    EXPECT_EQ(to_json(main).dump(),
              fmt::format(R"({{"hits":[{{"path":"src/main.rs","is_dir":false,"name_at":4,"ranges":[[4,8]]}}],)"
                          R"("indexing":false,"count":2,"revision":{},"stale":false}})",
                          main.revision));

    // A top-level folder that the rules leave out, by its exact name.
    auto nm = ws_search_blocking(*mentions, root, " node_modules ", 50);
    ASSERT_FALSE(nm.hits.empty());
    EXPECT_EQ(nm.hits[0], (MentionHit{"node_modules", true, 0, {{0, 12}}}));
    // An indexed folder gets no extra hit.
    EXPECT_EQ(hit_paths(ws_search_blocking(*mentions, root, "src", 50)),
              (std::vector<std::string>{"src", "src/main.rs"}));

    // Its contents come from the disk, hidden entries too.
    auto listed = ws_search_blocking(*mentions, root, "node_modules/", 50);
    EXPECT_EQ(hit_paths(listed), (std::vector<std::string>{"node_modules/.bin", "node_modules/react",
                                                           "node_modules/Zed", "node_modules/readme.md"}));
    EXPECT_EQ(listed.hits[0].name_at, 13u);
    EXPECT_TRUE(listed.hits[0].ranges.empty());
    auto rea = ws_search_blocking(*mentions, root, "node_modules/rea", 50);
    EXPECT_EQ(hit_paths(rea), (std::vector<std::string>{"node_modules/react", "node_modules/readme.md"}));
    EXPECT_EQ(ws_search_blocking(*mentions, root, "node_modules/", 0).hits.size(), 1u);
}

TEST_F(MentionsTest, SearchNeverListsOutsideTheWorkspace) {
    TempDir outside;
    outside.write("secret.txt", "x");
    ASSERT_EQ(::symlink(outside.path().c_str(), (ws / "out").c_str()), 0);
    ws.write("in/a.txt", "x");
    ASSERT_TRUE(ready(open(root)));
    for (const char* q : {"out/", "out/sec", "../", "in/../../", "/etc/", "nosuch/"}) {
        SCOPED_TRACE(q);
        auto r = ws_search_blocking(*mentions, root, q, 50);
        EXPECT_TRUE(r.hits.empty());
        EXPECT_FALSE(r.stale);
    }
}

TEST_F(MentionsTest, Picks) {
    ws.write("src/main.md", "x");
    ws.write("a", "x");
    TempDir outside;
    outside.write("x.txt", "x");
    ASSERT_EQ(::symlink(outside.path().c_str(), (ws / "link").c_str()), 0);

    struct Case {
        const char* path;
        std::optional<std::string> cleaned;
    } cleaning[] = {
        {"\\src\\main.md", "src/main.md"},
        {"src//./main.md/", "src/main.md"},
        {"../x", std::nullopt},
        {"a/../b", std::nullopt},
        {"a:b", std::nullopt},
        {"", std::nullopt},
        {"./a", std::nullopt},
        {"///", std::nullopt},
        {".env", ".env"},
    };
    for (const auto& c : cleaning) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(mention_clean_rel_path(c.path), c.cleaned);
    }

    EXPECT_TRUE(ws_mention_picked_blocking(*mentions, root, "src/main.md"));
    EXPECT_TRUE(ws_mention_picked_blocking(*mentions, root, "a"));
    EXPECT_TRUE(ws_mention_picked_blocking(*mentions, root, "src/main.md"));
    for (const char* bad : {"missing.md", "link/x.txt"}) {
        auto r = ws_mention_picked_blocking(*mentions, root, bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "that path is not inside the workspace");
    }
    auto idx = open(root);
    std::shared_lock lock(idx.state->lock);
    EXPECT_EQ(idx.state->picked, (std::vector<std::string>{"src/main.md", "a"}));
}
