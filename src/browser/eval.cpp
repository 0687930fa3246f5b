#include "browser/eval.h"

#include <fmt/format.h>

#include "browser/page_call.h"
#include "browser/remote_values.h"
#include "browser/session.h"

namespace browser {

using nlohmann::json;

namespace {

// Objects of the assistant's REPL evaluations, released after each one.
constexpr std::string_view EVAL_GROUP = "quelt-eval";

const std::string* string_at(const json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

json browser_eval_params(std::string_view script, ReplMode repl) {
    return {{"expression", script},
            {"awaitPromise", true},
            {"returnByValue", true},
            {"userGesture", true},
            {"replMode", repl == ReplMode::On}};
}

core::Expected<json> browser_eval_reply(const json& reply) {
    if (reply.is_object()) {
        if (auto it = reply.find("exceptionDetails"); it != reply.end())
            return core::fail(browser_describe_exception(*it));
        if (auto it = reply.find("result"); it != reply.end()) return *it;
    }
    return json();
}

core::Expected<json> browser_eval(BrowserSession& session, std::string_view script, ReplMode repl,
                                  std::stop_token stop) {
    if (repl == ReplMode::Off)
        return browser_eval_reply(
            TRY(browser_page_call(session, "Runtime.evaluate", browser_eval_params(script, repl), stop)));

    // REPL mode hands back the script's completion value without awaiting it,
    // and by value a promise is an empty object. Take a reference first, then
    // await a promise or read any other object by value.
    json params = browser_eval_params(script, repl);
    params["returnByValue"] = false;
    params["objectGroup"] = EVAL_GROUP;
    auto first = browser_page_call(session, "Runtime.evaluate", std::move(params), stop);
    core::Expected<json> outcome = first ? browser_eval_reply(*first) : core::Expected<json>(first.failure());
    if (outcome && outcome->is_object()) {
        const std::string* object_id = string_at(*outcome, "objectId");
        const std::string* subtype = string_at(*outcome, "subtype");
        if (object_id && subtype && *subtype == "promise") {
            auto reply = browser_page_call(session, "Runtime.awaitPromise",
                                           {{"promiseObjectId", *object_id}, {"returnByValue", true}}, stop);
            outcome = reply ? browser_eval_reply(*reply) : core::Expected<json>(reply.failure());
        } else if (object_id) {
            auto reply = browser_page_call(session, "Runtime.callFunctionOn",
                                           {{"functionDeclaration", "function() { 'use strict'; return this; }"},
                                            {"objectId", *object_id},
                                            {"returnByValue", true}},
                                           stop);
            // Reading by value is still the evaluation's part: its failure
            // (a cyclic object, say) reads as the evaluation's own.
            if (reply.failed_as(CdpFailure::Failed))
                outcome = core::fail(CdpFailure::Failed,
                                     "Runtime.evaluate" +
                                         reply.error().substr(std::string_view("Runtime.callFunctionOn").size()));
            else
                outcome = reply ? browser_eval_reply(*reply) : core::Expected<json>(reply.failure());
        }
    }
    cdp_send(*session.connection, "Runtime.releaseObjectGroup", session.page_session_id, {{"objectGroup", EVAL_GROUP}});
    return outcome;
}

core::Expected<json> browser_eval_value(BrowserSession& session, std::string_view script, std::stop_token stop) {
    ScriptEnd end = TRY(browser_eval_script(session, script, stop));
    if (end.threw) return core::fail(std::move(*end.threw));
    return std::move(end.value);
}

core::Expected<ScriptEnd> browser_eval_script(BrowserSession& session, std::string_view script, std::stop_token stop) {
    return browser_script_end(
        TRY(browser_page_call(session, "Runtime.evaluate", browser_eval_params(script, ReplMode::Off), stop)));
}

ScriptEnd browser_script_end(const json& reply) {
    if (!reply.is_object()) return ScriptEnd{json(), std::nullopt};
    if (auto it = reply.find("exceptionDetails"); it != reply.end())
        return ScriptEnd{json(), browser_describe_exception(*it)};
    if (auto remote = reply.find("result"); remote != reply.end() && remote->is_object())
        if (auto it = remote->find("value"); it != remote->end()) return ScriptEnd{*it, std::nullopt};
    return ScriptEnd{json(), std::nullopt};
}

bool browser_needs_function_wrap(const json& compile_reply) {
    if (!compile_reply.is_object()) return false;
    auto details = compile_reply.find("exceptionDetails");
    if (details == compile_reply.end() || !details->is_object()) return false;
    const std::string* text = nullptr;
    if (auto ex = details->find("exception"); ex != details->end()) text = string_at(*ex, "description");
    if (!text) text = string_at(*details, "text");
    return text && text->find("Illegal return statement") != std::string::npos;
}

std::string browser_eval_result_text(const json& remote) {
    std::string text;
    const std::string* type = string_at(remote, "type");
    if (remote.is_object() && remote.contains("value")) {
        text = remote["value"].dump(2, ' ', false, json::error_handler_t::replace);
    } else if (type && *type == "undefined") {
        text = "undefined";
    } else {
        text = browser_describe_value(remote);
    }
    return browser_cut_text(text, 20000);
}

core::Expected<std::string> browser_eval_action(BrowserSession& session, std::string_view script,
                                                std::stop_token stop) {
    json check = TRY(browser_page_call(session, "Runtime.compileScript",
                                       {{"expression", script}, {"sourceURL", ""}, {"persistScript", false}}, stop));
    core::Expected<json> remote =
        browser_needs_function_wrap(check)
            ? browser_eval(session, fmt::format("(async () => {{\n{}\n}})()", script), ReplMode::Off, stop)
            : browser_eval(session, script, ReplMode::On, stop);
    if (!remote) return core::fail(fmt::format("The script failed: {}", remote.error()));
    return fmt::format("Result:\n{}", browser_eval_result_text(*remote));
}

}  // namespace browser
