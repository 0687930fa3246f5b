#pragma once
// Running JavaScript in the page: the evaluation call under every built-in
// script (values come back as JSON), and the eval action's handling of the
// assistant's own script.
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/expected.h"

namespace browser {

struct BrowserSession;

enum class ReplMode : bool { Off = false, On = true };

// The params of "Runtime.evaluate". Pure.
nlohmann::json browser_eval_params(std::string_view script, ReplMode repl);

// The remote object of an evaluation reply, or the describe text of its
// exception details. Pure.
core::Expected<nlohmann::json> browser_eval_reply(const nlohmann::json& reply);

// Evaluates `script` in the page and returns the remote object (its value
// included) or an error text: cdp_call's text, or the exception's text. In
// REPL mode a promise that the script leaves as its completion value is
// awaited too, so that its resolved value comes back and a rejection is the
// script's failure. Blocks.
core::Expected<nlohmann::json> browser_eval(BrowserSession& session, std::string_view script, ReplMode repl,
                                            std::stop_token stop = {});

// browser_eval with REPL mode off; the remote object's "value" (null when it
// has none). The built-in scripts go through this. Blocks.
core::Expected<nlohmann::json> browser_eval_value(BrowserSession& session, std::string_view script,
                                                  std::stop_token stop = {});

// A built-in script's end: its value, or the describe text of what it
// threw. A script that throws has still run; only a failed evaluation call
// is an error.
struct ScriptEnd {
    nlohmann::json value;              // as browser_eval_value gives it; null when it threw
    std::optional<std::string> threw;  // the exception's describe text
};
// browser_eval_value, with a thrown exception told apart. Blocks.
core::Expected<ScriptEnd> browser_eval_script(BrowserSession& session, std::string_view script,
                                              std::stop_token stop = {});
// The end of a built-in script from its evaluation reply. Pure.
ScriptEnd browser_script_end(const nlohmann::json& reply);

// Whether the assistant's script must run inside an async function: its
// syntax check said "Illegal return statement". Pure.
bool browser_needs_function_wrap(const nlohmann::json& compile_reply);

// The eval report's result text from the remote object: its value as JSON
// indented by two spaces, "undefined", or browser_describe_value; cut to
// 20,000 characters. Pure.
std::string browser_eval_result_text(const nlohmann::json& remote);

// The eval action: syntax check, evaluation (wrapped when the script
// returns at top level, else in REPL mode), "Result:\n{}". Fails with the
// syntax check command's text bare, or "The script failed: {}". Blocks.
core::Expected<std::string> browser_eval_action(BrowserSession& session, std::string_view script,
                                                std::stop_token stop = {});

}  // namespace browser
