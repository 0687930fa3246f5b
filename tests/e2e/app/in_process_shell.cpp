/*
 * Runs shell::run on a thread of its own and reaches its windows through shell::window_eval and
 * shell::window_navigate. start wraps the config's setup hook so a promise is set once setup
 * succeeds, and a second promise carries the run result back, so a shell that ended early can be
 * told apart from one still starting. eval wraps each script so its completion value returns as
 * JSON; wait_true polls eval, and load and invoke are built on both. invoke gives each call a
 * numbered slot in window.__e2eAnswers, so answers to separate calls never mix. stop does nothing
 * unless start left the thread running.
 */
#include "e2e/app/in_process_shell.h"

#include <algorithm>
#include <future>
#include <memory>

#include "support/temp_dir.h"

namespace testing_support {

core::Expected<void> InProcessShell::start(shell::AppConfig config, std::chrono::milliseconds limit) {
    auto ready = std::make_shared<std::promise<void>>();
    auto ready_future = ready->get_future();
    auto setup = std::move(config.setup);
    // If the caller's setup fails, TRY returns before ready is set, so start never sees readiness
    // and falls through to the check of the run result.
    config.setup = [ready, setup]() -> core::Expected<void> {
        if (setup) TRY(setup());
        ready->set_value();
        return core::ok();
    };
    auto result = std::make_shared<std::promise<shell::RunResult>>();
    auto result_future = result->get_future();
    // Both promises are shared with the thread, so they stay alive even if start returns before
    // run does.
    m_thread = std::thread([config = std::move(config), result]() mutable { result->set_value(shell::run(config)); });
    m_running = true;
    if (ready_future.wait_for(limit) == std::future_status::ready) return core::ok();
    // A zero wait only asks whether run already returned; if it has, its errors explain why
    // readiness never came.
    if (result_future.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
        auto r = result_future.get();
        m_thread.join();
        m_running = false;
        // start_error is preferred, then setup_error, then the text "no error".
        return core::fail("the shell ended: " + r.start_error.value_or(r.setup_error.value_or("no error")));
    }
    // The thread may still be starting; m_running stays true so stop, or the destructor, can still
    // quit and join it.
    return core::fail("the shell did not become ready");
}

void InProcessShell::stop() {
    if (!m_running) return;
    shell::quit();
    m_thread.join();
    m_running = false;
}

core::Expected<core::Json> InProcessShell::eval(const std::string& label, const std::string& script,
                                                std::chrono::milliseconds limit) {
    auto done = std::make_shared<std::promise<core::Expected<std::string>>>();
    auto future = done->get_future();
    // Statements are allowed (their completion value answers); undefined
    // reads as null.
    std::string wrapped =
        "(function(){ var v = eval(" + core::Json(script).dump() + "); return v === undefined ? null : v; })()";
    auto started = shell::window_eval(label, wrapped, [done](core::Expected<std::string> r) { done->set_value(r); });
    if (!started) return core::fail(started.error());
    // The callback may still fire after a timeout; it holds its own reference to the promise, so
    // that later set_value has somewhere to go.
    if (future.wait_for(limit) != std::future_status::ready) return core::fail("evaluation timed out: " + script);
    auto text = future.get();
    if (!text) return core::fail(text.error());
    auto parsed = core::parse_json(*text);
    if (!parsed) return core::fail("not JSON: " + *text);
    return parsed;
}

bool InProcessShell::wait_true(const std::string& label, const std::string& condition,
                               std::chrono::milliseconds limit) {
    // Each evaluation may take what is left of the limit: a busy machine
    // answers late, and one that always runs out would never see the
    // condition hold.
    const auto until = std::chrono::steady_clock::now() + limit;
    return wait_for(
        [&] {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            // Once the deadline has passed, left is negative and is clamped to zero; the check is
            // still made, but without waiting.
            auto v = eval(label, "!!(" + condition + ")", std::max(left, std::chrono::milliseconds(0)));
            // The condition is forced to a boolean by !!, so only a JSON true counts.
            return v && *v == true;
        },
        limit);
}

core::Expected<void> InProcessShell::load(const std::string& label, const std::string& url) {
    // The old document is marked, so that loading the address it already
    // shows waits for the new document.
    TRY(eval(label, "window.__e2eOld = true"));
    TRY(shell::window_navigate(label, url));
    const std::string quoted = core::Json(url).dump();
    if (!wait_true(label, "!window.__e2eOld && location.href === " + quoted + " && document.readyState === 'complete'"))
        return core::fail("the page did not load: " + url);
    return core::ok();
}

core::Expected<InProcessShell::Answer> InProcessShell::invoke(const std::string& label, const std::string& command,
                                                              const std::string& args_js) {
    // Ids start at 1 and grow for the life of this object, so each call has its own slot.
    const int id = m_next_call++;
    const std::string slot = "window.__e2eAnswers[" + std::to_string(id) + "]";
    // The wrapper returns 1 at once, so eval does not wait on the promise; the outcome is written
    // into the slot later, and a synchronous throw is recorded with a "threw: " prefix.
    std::string start = "(function(){ window.__e2eAnswers = window.__e2eAnswers || {}; try {"
                        " window.__QUELT_INTERNALS__.invoke(" +
                        core::Json(command).dump() + ", " + args_js + ").then(function (v) { " + slot +
                        " = {ok: true, value: v === undefined ? null : v}; },"
                        " function (e) { " +
                        slot +
                        " = {ok: false, error: String(e)}; });"
                        " } catch (e) { " +
                        slot + " = {ok: false, error: 'threw: ' + e}; } return 1; })()";
    TRY(eval(label, start));
    // The slot holds an object once settled, so it becomes truthy exactly when either handler, or
    // the catch, has written it.
    if (!wait_true(label, "window.__e2eAnswers && " + slot)) return core::fail("no answer to " + command);
    auto answer = TRY(eval(label, slot));
    Answer out;
    // A missing ok field reads as false.
    out.ok = answer.value("ok", false);
    if (out.ok)
        out.value = answer["value"];
    else
        out.error = answer.value("error", "");
    return out;
}

}  // namespace testing_support
