// The import's page commands through the dispatcher: their arguments are
// read in order and checked before anything runs.
#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "chatgpt/commands.h"
#include "commands/table.h"

using namespace std::chrono_literals;

namespace {

class FakeCall final : public shell::Call {
public:
    FakeCall(std::string command, core::OrderedJson args) : m_command(std::move(command)), m_args(std::move(args)) {}
    const std::string& command() const override { return m_command; }
    const core::OrderedJson& args() const override { return m_args; }
    bool is_bytes_payload() const override { return false; }
    const std::string& window_label() const override { return m_label; }
    const std::string& page_url() const override { return m_url; }
    void resolve(core::OrderedJson value) override { settle("ok: " + core::dump_compact(value)); }
    void reject(std::string error) override { settle("error: " + error); }
    std::string answer() {
        if (m_future.wait_for(10s) != std::future_status::ready) return "no answer";
        return m_future.get();
    }

private:
    void settle(std::string text) {
        if (!m_settled.exchange(true)) m_promise.set_value(std::move(text));
    }
    std::string m_command;
    core::OrderedJson m_args;
    std::string m_label = "main";
    std::string m_url = "quelt://localhost/index.html";
    std::atomic<bool> m_settled{false};
    std::promise<std::string> m_promise;
    std::future<std::string> m_future = m_promise.get_future();
};

TEST(ImportCommands, ArgumentsBeforeAnyWork) {
    commands::Table table;
    chatgpt::register_commands(table, {"http://127.0.0.1:9", std::make_shared<core::http::Client>(core::http::Options{})});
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
        auto call = std::make_shared<FakeCall>("chatgpt_import", *core::parse_json_ordered(c.args));
        ASSERT_TRUE(table.dispatch(call));
        EXPECT_EQ(call->answer(), c.want);
    }
}

}  // namespace
