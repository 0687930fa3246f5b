// docs/page-api.md lists every page command with its arguments, where it
// runs and who may call it. The list is read here and held against the
// command table, the grant and the commands' own argument reading, so the
// page's documentation cannot drift from the program.
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/addresses.h"
#include "app/command_list.h"
#include "app/grant.h"
#include "bridge/device_store.h"
#include "commands/page_commands.h"
#include "support/temp_dir.h"

namespace {

struct DocArg {
    std::string key;
    std::string type;  // without "optional "
    bool optional = false;
};

struct DocCommand {
    std::vector<DocArg> args;
    std::string runs;
    std::string callers;
};

std::string read_doc() {
    std::ifstream in(QUELT_SOURCE_DIR "/docs/page-api.md");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Between the first two backticks of `text`, or "".
std::string backticked(std::string_view text) {
    const size_t open = text.find('`');
    const size_t close = open == std::string_view::npos ? open : text.find('`', open + 1);
    return close == std::string_view::npos ? "" : std::string(text.substr(open + 1, close - open - 1));
}

// "`key` (optional string)" pieces separated by "; ", or "none".
std::vector<DocArg> parse_args(std::string_view list) {
    std::vector<DocArg> args;
    if (list == "none") return args;
    while (!list.empty()) {
        const size_t end = list.find("; ");
        std::string_view item = list.substr(0, end);
        DocArg arg;
        arg.key = backticked(item);
        const size_t open = item.find(" ("), close = item.rfind(')');
        if (open != std::string_view::npos && close != std::string_view::npos && close > open)
            arg.type = std::string(item.substr(open + 2, close - open - 2));
        if (arg.type.starts_with("optional ")) {
            arg.optional = true;
            arg.type.erase(0, 9);
        }
        args.push_back(std::move(arg));
        list = end == std::string_view::npos ? "" : list.substr(end + 2);
    }
    return args;
}

// The entries of the section "The commands", by name.
std::map<std::string, DocCommand> doc_commands(const std::string& doc) {
    std::map<std::string, DocCommand> out;
    std::istringstream lines(doc);
    std::string line;
    bool inside = false;
    DocCommand* current = nullptr;
    auto field = [&line](std::string_view name) -> std::optional<std::string_view> {
        const std::string prefix = fmt::format("- {}: ", name);
        if (!line.starts_with(prefix)) return std::nullopt;
        return std::string_view(line).substr(prefix.size());
    };
    while (std::getline(lines, line)) {
        if (line.starts_with("## ")) inside = line == "## The commands";
        if (!inside) continue;
        if (line.starts_with("### ")) {
            current = &out[backticked(line)];
            continue;
        }
        if (!current) continue;
        if (auto v = field("arguments")) current->args = parse_args(*v);
        if (auto v = field("runs")) current->runs = std::string(v->substr(0, v->find(' ')));
        if (auto v = field("callers")) current->callers = std::string(*v);
    }
    return out;
}

// A value every reader of `type` accepts.
core::OrderedJson valid_value(const std::string& type) {
    if (type == "string") return "x";
    if (type == "integer" || type == "unsigned integer") return 1;
    if (type.starts_with("choice: ")) {
        const std::string first = backticked(type);  // "\"name\""
        return first.substr(1, first.size() - 2);
    }
    if (type.starts_with("preferences")) return core::OrderedJson::object();
    ADD_FAILURE() << "unknown argument type: " << type;
    return nullptr;
}

// What the grant lets call `command`, worded as the list words it.
std::string callers_of(const app::Grant& grant, const std::string& command) {
    auto it = grant.commands.find(command);
    if (it == grant.commands.end()) return "nobody";
    std::vector<std::string> parts;
    for (const auto& entry : it->second) {
        std::vector<std::string> windows;
        for (const auto& w : entry.windows) windows.push_back(fmt::format("`{}`", w));
        parts.push_back(fmt::format("{} in {}", entry.kind == app::OriginKind::Local ? "local pages" : "app origin",
                                    fmt::join(windows, ", ")));
    }
    return fmt::format("{}", fmt::join(parts, "; "));
}

class PageApiDoc : public ::testing::Test {
protected:
    void SetUp() override {
        // Commands that need the linked device wait for the store: a loaded,
        // empty one keeps a call that a wrong list lets through from waiting
        // for ever.
        states.device_store.set(std::make_shared<bridge::DeviceStore>(dir / "device.json", std::nullopt, std::nullopt));
        app::register_all_commands(table, states);
        doc = doc_commands(read_doc());
    }
    // The command's rejection, or "answered".
    static std::string error_of(const core::Expected<core::OrderedJson>& result) {
        return result ? std::string("answered") : result.error();
    }
    core::Expected<core::OrderedJson> call(const std::string& name, core::OrderedJson args, bool bytes = false) {
        auto command = table.find(name);
        if (!command) return core::fail("no command " + name);
        return command->body(commands::Args(name, std::move(args), bytes));
    }

    testing_support::TempDir dir;
    commands::Table table;
    app::States states;
    std::map<std::string, DocCommand> doc;
};

TEST_F(PageApiDoc, ListsEveryCommandWithItsRunModeAndCallers) {
    std::vector<std::string> listed;
    for (const auto& [name, entry] : doc) listed.push_back(name);
    EXPECT_EQ(listed, table.names());
    EXPECT_EQ(listed.size(), commands::PAGE_COMMANDS.size());

    const app::Grant grant = app::build_grant(app::app_origin(), "quelt");
    for (const auto& [name, entry] : doc) {
        SCOPED_TRACE(name);
        auto command = table.find(name);
        ASSERT_TRUE(command);
        EXPECT_EQ(entry.runs, command->mode == commands::RunMode::Inline ? "inline" : "task");
        EXPECT_EQ(entry.callers, callers_of(grant, name));
    }
}

// Each listed argument, in the listed order: valid values for those before
// it and a value no reader takes for it fails the call at that key; a
// required one left out fails as missing (the next one is spoilt, so that a
// key the code reads as optional cannot let the command run). Every command
// reads all its arguments before its work, so nothing of one runs.
TEST_F(PageApiDoc, ArgumentsAreReadInTheListedOrder) {
    const core::OrderedJson unreadable = core::OrderedJson::parse(R"([{}])");
    for (const auto& [name, entry] : doc) {
        SCOPED_TRACE(name);
        core::OrderedJson before = core::OrderedJson::object();
        for (size_t i = 0; i < entry.args.size(); ++i) {
            const DocArg& arg = entry.args[i];
            SCOPED_TRACE(arg.key);
            core::OrderedJson wrong = before;
            wrong[arg.key] = unreadable;
            const std::string refused = error_of(call(name, wrong));
            EXPECT_TRUE(refused.starts_with(fmt::format("invalid args `{}` for command `{}`: ", arg.key, name)))
                << refused;
            if (!arg.optional) {
                core::OrderedJson without = before;
                if (i + 1 < entry.args.size()) without[entry.args[i + 1].key] = unreadable;
                EXPECT_EQ(error_of(call(name, without)),
                          fmt::format("command {} missing required key {}", name, arg.key));
            }
            before[arg.key] = valid_value(arg.type);
        }
    }
}

// A bytes payload fails a command with arguments at its first one (an
// optional one too); a command without arguments never looks at it.
TEST_F(PageApiDoc, BytesPayloadFailsAtTheFirstArgumentOnly) {
    for (const auto& [name, entry] : doc) {
        if (entry.args.empty()) continue;
        SCOPED_TRACE(name);
        EXPECT_EQ(error_of(call(name, core::OrderedJson::object(), true)),
                  fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", name,
                              entry.args.front().key));
    }
    // Two commands without arguments whose work needs nothing outside this
    // process.
    for (const char* name : {"agent_alive", "agent_notify_prefs"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(doc.contains(name));
        EXPECT_TRUE(doc[name].args.empty());
        auto answered = call(name, core::OrderedJson::object(), true);
        EXPECT_TRUE(answered) << answered.error();
    }
}

}  // namespace
