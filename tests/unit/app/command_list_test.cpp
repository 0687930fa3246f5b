// The dispatcher's table and the grant's list of page commands name the
// same commands, each in the family the list gives it.
#include "app/command_list.h"

#include <map>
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

    std::set<std::string> granted;
    for (const auto& command : commands::PAGE_COMMANDS) granted.insert(std::string(command.name));
    EXPECT_EQ(granted.size(), commands::PAGE_COMMANDS.size()) << "a name is listed twice";
    for (const auto& name : table.names()) EXPECT_TRUE(granted.contains(name)) << name << " is not granted";

    for (const auto& name : granted) EXPECT_TRUE(table.contains(name)) << name << " is granted but not a command";

    // Every granted command has its allow and deny permission.
    EXPECT_EQ(app::permission_catalogue().size(), 2 * granted.size());
}

// A reader who looks a command up in the list finds its row in the family's
// file: each family hands out exactly the commands the list gives it.
TEST(CommandList, EachCommandComesFromTheFamilyTheListNames) {
    app::States states;
    std::map<std::string, std::string> family_of;
    for (const auto& command : commands::PAGE_COMMANDS)
        family_of[std::string(command.name)] = std::string(command.family);

    std::map<std::string, std::string> found;
    for (const auto& family : app::command_families(states)) {
        for (const auto& row : family.rows) {
            EXPECT_EQ(family_of[row.name], family.name) << row.name;
            EXPECT_TRUE(found.emplace(row.name, family.name).second) << row.name << " comes from two families";
        }
    }
    EXPECT_EQ(found, family_of);
}

}  // namespace
