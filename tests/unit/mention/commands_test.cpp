// The mention family's inline command through the dispatcher.
#include "mention/commands.h"

#include <gtest/gtest.h>

#include "commands/table.h"
#include "mention/registry.h"
#include "support/fake_call.h"
#include "support/temp_dir.h"

namespace {

using core::OrderedJson;

// Builds a Mentions registry behind a Handle, puts the page commands into a dispatch table, opens
// one root, then sends ws_index_close with roots that name nothing, blank text and other
// spellings.
TEST(MentionCommands, IndexCloseClosesTheResolvedRoot) {
    testing_support::TempDir dir;
    mention::MentionsOptions options;
    options.index_folder = dir.mkdir("index");
    options.on_changed = [](const std::string&, uint64_t) {};
    const core::Handle<mention::Mentions> registry;
    registry.set(std::make_shared<mention::Mentions>(options));
    commands::Table table;
    table.add_all(mention::page_commands({registry}));

    // Dispatches a FakeCall named ws_index_close and waits for its answer; when none comes, a
    // failure is returned so the comparisons below still run.
    auto call = [&](const OrderedJson& args) -> core::Expected<OrderedJson> {
        auto c = std::make_shared<testing_support::FakeCall>("ws_index_close", args);
        EXPECT_TRUE(table.dispatch(c));
        auto answer = c->wait();
        EXPECT_TRUE(answer);
        return answer ? *answer : core::Expected<OrderedJson>(core::fail("no answer"));
    };

    auto& mentions = *registry.get();
    auto root = dir.mkdir("ws");
    auto open = mentions.open(*mention::mention_resolve_root(root));
    // The stop flag is copied out of the map entry now, so it can still be checked after closing
    // removes the entry.
    auto stop_flag = mentions.with_map([&](auto& map) { return map.at(open.root_text).stop_flag; });

    // A missing folder and a blank root both answer null and leave the open entry and its stop
    // flag alone.
    EXPECT_EQ(*call(OrderedJson{{"root", dir / "missing"}}), nullptr);
    EXPECT_EQ(*call(OrderedJson{{"root", "   "}}), nullptr);
    EXPECT_EQ(mentions.size(), 1u);
    EXPECT_FALSE(stop_flag->load());
    // Another spelling of the same folder reaches the same entry.
    EXPECT_EQ(*call(OrderedJson{{"root", "  " + root + "/  "}}), nullptr);
    // Closing removes the entry and sets its stop flag; closing the same root again still answers
    // null.
    EXPECT_EQ(mentions.size(), 0u);
    EXPECT_TRUE(stop_flag->load());
    EXPECT_EQ(*call(OrderedJson{{"root", root}}), nullptr);
    // Without a root key the dispatcher refuses the call, naming the command and the key.
    EXPECT_EQ(call(OrderedJson::object()).error(), "command ws_index_close missing required key root");
}

}  // namespace
