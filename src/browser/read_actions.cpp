// The actions that read the page and its logs: text, eval, wait, console
// and network.
#include <algorithm>
#include <chrono>
#include <compare>

#include <fmt/format.h>

#include "browser/action_steps.h"
#include "browser/eval.h"
#include "browser/page_report.h"
#include "browser/remote_values.h"
#include "browser/screenshot.h"
#include "browser/session.h"

namespace browser {

using nlohmann::json;
using namespace std::chrono_literals;

// Evaluates the page-summary script to get a JSON value, turns it into text with
// browser_page_report and hands that to the common report. If the evaluation fails, TRY ends the
// action with that error and no report is made.
ActionResult browser_text(const ActionContext& ctx) {
    json summary = TRY(browser_eval_value(ctx.session, BROWSER_PAGE_SUMMARY_SCRIPT, ctx.stop));
    return browser_finish_report(ctx.session, browser_page_report(summary), std::nullopt, ctx.stop);
}

// browser_eval_action runs the request's script and returns its text, which becomes the action's
// part of the report, under the page's address line.
ActionResult browser_eval_step(const ActionContext& ctx) {
    std::string text = TRY(browser_eval_action(ctx.session, ctx.request.script, ctx.stop));
    return browser_finish_report(ctx.session, text, std::nullopt, ctx.stop);
}

ActionResult browser_wait(const ActionContext& ctx) {
    const auto& r = ctx.request;
    core::Clock& clock = *ctx.session.clock;
    // Without wait_ms the limit is 10 seconds. browser_parse_request has already capped a given
    // value at 30000 for this action.
    auto limit = std::chrono::milliseconds(r.wait_ms.value_or(10000));
    auto start = clock.now();
    std::string script, description;
    // A selector wins over text: when both are given, only the selector is looked for. The element
    // counts as found only when its box has a width and a height and its style is neither
    // visibility hidden nor display none.
    if (!r.selector.empty()) {
        script = fmt::format(
            "(selector => {{ const e = document.querySelector(selector); if (!e) return false; const r = "
            "e.getBoundingClientRect(); const s = getComputedStyle(e); return r.width > 0 && r.height > 0 && "
            "s.visibility !== 'hidden' && s.display !== 'none'; }})({})",
            browser_js_string(r.selector));
        description = r.selector;
    } else {
        // browser_js_string turns the text into a JSON string literal, so quotes or backslashes in
        // it cannot break the script.
        script = fmt::format("!!document.body && document.body.innerText.includes({})", browser_js_string(r.text));
        description = fmt::format("\"{}\"", browser_cut_text(r.text, 100));
    }
    auto elapsed_ms = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
    };
    // Each round evaluates, returns on a true result, stops on a thrown selector and only then
    // checks the limit. So the page is asked at least once even with wait_ms 0. With the default
    // 10000 ms the page is asked about every 200 ms, plus the time each evaluation takes.
    for (;;) {
        auto end = browser_eval_script(ctx.session, script, ctx.stop);
        if (end && end->value.is_boolean() && end->value.get<bool>())
            return browser_finish_report(ctx.session, fmt::format("Found {} after {} ms.", description, elapsed_ms()),
                                         std::nullopt, ctx.stop);
        // Only querySelector throws in the selector's script: the page
        // refused the selector, and asking again cannot help.
        if (end && end->threw && !r.selector.empty())
            return core::fail(fmt::format("The selector {} did not work: {}", r.selector, *end->threw));
        if (clock.now() - start >= limit) {
            // On timeout a screenshot goes with the report so the page can be seen. If the
            // screenshot fails, the whole action fails.
            auto shot = TRY(browser_screenshot(ctx.session, "", false, ctx.stop));
            return browser_finish_report(ctx.session,
                                         fmt::format("Still not there after {} ms: {}.", elapsed_ms(), description),
                                         std::move(shot), ctx.stop);
        }
        // sleep_for returns false when the stop token fires, and the wait then ends as an
        // abandoned call.
        if (!clock.sleep_for(200ms, ctx.stop)) return cdp_abandoned();
    }
}

ActionResult browser_console(const ActionContext& ctx) {
    std::vector<LogEntry> entries;
    {
        PageEvents& events = *ctx.session.events;
        std::lock_guard lock(events.mutex);
        // Its warn and error lines are copies of console lines: not twice.
        events.problems.clear();
        // The lines are moved out and the queue cleared while the lock is held. Each console line
        // is therefore reported once, and lines that arrive later wait for the next check.
        entries.assign(std::make_move_iterator(events.console.begin()), std::make_move_iterator(events.console.end()));
        events.console.clear();
    }
    // browser_format_log keeps the newest 200 lines and puts a count of the earlier ones in front.
    std::string text = entries.empty() ? std::string("No console messages since the last check.")
                                       : fmt::format("Console since the last check (every level):\n{}",
                                                     browser_format_log(entries, 200));
    return browser_finish_report(ctx.session, text, std::nullopt, ctx.stop);
}

ActionResult browser_network(const ActionContext& ctx) {
    std::vector<NetworkEntry> list;
    size_t left_out = 0;
    {
        PageEvents& events = *ctx.session.events;
        std::lock_guard lock(events.mutex);
        std::vector<const RequestRecord*> pending;
        pending.reserve(events.requests.size());
        // request_order may still list ids that are no longer in the map; those are skipped.
        for (const auto& id : events.request_order)
            if (auto it = events.requests.find(id); it != events.requests.end()) pending.push_back(&it->second);
        // The requests are sorted by start time. stable_sort keeps the request_order sequence
        // among requests with equal start times.
        std::stable_sort(pending.begin(), pending.end(), [](const RequestRecord* a, const RequestRecord* b) {
            return std::strong_order(a->start, b->start) < 0;
        });
        list.assign(std::make_move_iterator(events.network.begin()), std::make_move_iterator(events.network.end()));
        events.network.clear();
        // The requests in flight stay in the map: only those the listing
        // shows are copied, the newest ones.
        left_out = pending.size() > kRequestListMax ? pending.size() - kRequestListMax : 0;
        for (auto it = pending.begin() + ptrdiff_t(left_out); it != pending.end(); ++it)
            list.push_back(NetworkEntry{(*it)->status, std::nullopt, (*it)->method, (*it)->type, (*it)->url, ""});
    }
    std::string text = list.empty()
                           ? std::string("No requests since the last check.")
                           : fmt::format("Requests since the last check (method, status, type, url, time):\n{}",
                                         browser_format_requests(list, left_out));
    return browser_finish_report(ctx.session, text, std::nullopt, ctx.stop);
}

}  // namespace browser
