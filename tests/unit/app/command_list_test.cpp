// The dispatcher's table and the grant's list of page commands name the
// same commands.
#include "app/command_list.h"

#include <algorithm>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "app/grant.h"
#include "commands/page_commands.h"

namespace {

TEST(CommandList, TableAndGrantNameTheSameCommands) {
    commands::Table table;
    app::States states;
    app::register_all_commands(table, states);

    const std::set<std::string> granted(commands::PAGE_COMMANDS.begin(), commands::PAGE_COMMANDS.end());
    for (const auto& name : table.names()) EXPECT_TRUE(granted.contains(name)) << name << " is not granted";

    for (const auto& name : granted) EXPECT_TRUE(table.contains(name)) << name << " is granted but not a command";

    // Every granted command has its allow and deny permission.
    EXPECT_EQ(app::permission_catalogue().size(), 2 * granted.size());
}

}  // namespace
