// The import's page commands through the dispatcher: their arguments are
// read in order and checked before anything runs.
#include <gtest/gtest.h>

#include "chatgpt/commands.h"
#include "commands/table.h"
#include "support/fake_call.h"

namespace {

// The table is built from the import's page commands, given a local address and a client with
// default options.
TEST(ImportCommands, ArgumentsBeforeAnyWork) {
    commands::Table table;
    table.add_all(
        chatgpt::page_commands({"http://127.0.0.1:9", std::make_shared<core::http::Client>(core::http::Options{})}));
    EXPECT_TRUE(table.contains("chatgpt_pick_export"));
    struct Case {
        const char* args;
        const char* want;
    } cases[] = {
        {R"({})", "error: command chatgpt_import missing required key path"},
        {R"({"token":"t"})", "error: command chatgpt_import missing required key path"},
        {R"({"path":"/x.zip"})", "error: command chatgpt_import missing required key token"},
        {R"({"path":5,"token":"t"})",
         "error: invalid args `path` for command `chatgpt_import`: invalid type: integer `5`, expected a string"},
        {R"({"path":"/x.zip","token":null})",
         "error: invalid args `token` for command `chatgpt_import`: invalid type: null, expected a string"},
        {R"({"path":"/nowhere/x.zip","token":"a\r\nb"})", "error: invalid token"},
        {R"({"path":"/nowhere/x.zip","token":"t"})", "error: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        // The arguments are parsed keeping their key order, which sets which missing key is
        // reported first.
        auto call = std::make_shared<testing_support::FakeCall>("chatgpt_import", *core::parse_json_ordered(c.args));
        // A true result means the command was taken. Its answer arrives later through wait.
        ASSERT_TRUE(table.dispatch(call));
        auto answer = call->wait();
        ASSERT_TRUE(answer);
        // A success is shown as "ok: " and compact JSON, and a failure as "error: " and its
        // message, so one string compares either outcome.
        EXPECT_EQ(*answer ? "ok: " + core::dump_compact(**answer) : "error: " + answer->error(), c.want);
    }
}

}  // namespace
