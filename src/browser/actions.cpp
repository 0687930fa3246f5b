/*
 * Carries out one browser request on a session: browser_run_action applies any new viewport size,
 * takes the page's load counter, holds a DialogHold for the action's whole run and dispatches on
 * the action code. Open, reload, back and screenshot are done here; the other actions go to the
 * step functions with the same context. A navigation resets the page's event state and holds the
 * page before it is sent, then releases it at the next commit inside the load limit that the load
 * wait also draws on.
 */
#include "browser/actions.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "browser/action_steps.h"
#include "browser/dialogs.h"
#include "browser/emulation.h"
#include "browser/page_call.h"
#include "browser/page_waits.h"
#include "browser/session.h"

namespace browser {

using nlohmann::json;
using std::chrono::milliseconds;

namespace {

// The request's own wait when it gives one, else the action's fallback, in milliseconds.
milliseconds wait_or(const BrowserRequest& request, uint64_t fallback_ms) {
    return milliseconds(request.wait_ms.value_or(fallback_ms));
}

// The load wait of a navigation away from a page that may be held: the page
// is released at the next document's commit, within the same limit.
void wait_load_releasing(const ActionContext& ctx) {
    BrowserSession& session = ctx.session;
    const auto limit = std::chrono::duration_cast<milliseconds>(session.page_limits.navigation_load);
    const auto start = session.clock->now();
    ctx.dialogs.release_page_after_commit(limit, ctx.stop);
    // The load wait gets what the release left of the limit: with a 10000 ms limit and 3000 ms
    // spent, 7000 ms; when the release used it all, zero, never negative.
    auto spent = std::chrono::duration_cast<milliseconds>(session.clock->now() - start);
    browser_wait_load(session, std::max(limit - spent, milliseconds(0)), ctx.stop);
}

ActionResult open(const ActionContext& ctx) {
    BrowserSession& session = ctx.session;
    browser_reset_page(*session.events);
    // The hold starts before the navigation is sent; each branch below ends it.
    ctx.dialogs.hold_page(ctx.stop);
    json reply = TRY(browser_page_call(session, "Page.navigate", {{"url", ctx.request.url}}, ctx.stop));
    if (reply.is_object()) {
        // A non-empty errorText fails the action with the URL and that text, before any load wait.
        auto error = reply.find("errorText");
        if (error != reply.end() && error->is_string() && !error->get_ref<const std::string&>().empty())
            return core::fail(fmt::format("Could not open {}: {}.", ctx.request.url, error->get<std::string>()));
    }
    auto loader = reply.is_object() ? reply.find("loaderId") : reply.end();
    // A loaderId marks a new document, which is waited for while releasing the page.
    if (reply.is_object() && loader != reply.end() && loader->is_string()) {
        wait_load_releasing(ctx);
    } else {
        ctx.dialogs.release_page();
        browser_mark_loaded(*session.events);  // same document: nothing loads
    }
    // Then up to 1500 ms, or the request's own wait, for the page to go quiet before the
    // screenshot.
    browser_wait_quiet(session, wait_or(ctx.request, 1500), ctx.stop);
    return browser_screenshot_report(session, "", false, "", ctx.stop);
}

ActionResult reload(const ActionContext& ctx) {
    BrowserSession& session = ctx.session;
    browser_reset_page(*session.events);
    ctx.dialogs.hold_page(ctx.stop);
    TRY(browser_page_call(session, "Page.reload", json::object(), ctx.stop));
    wait_load_releasing(ctx);
    browser_wait_quiet(session, wait_or(ctx.request, 1500), ctx.stop);
    return browser_screenshot_report(session, "", false, "Reloaded.", ctx.stop);
}

ActionResult back(const ActionContext& ctx) {
    BrowserSession& session = ctx.session;
    json history = TRY(browser_page_call(session, "Page.getNavigationHistory", json::object(), ctx.stop));
    uint64_t index = 0;
    if (history.is_object()) {
        auto it = history.find("currentIndex");
        // A missing, non-integer or zero currentIndex leaves index at 0: nothing to go back to.
        // With currentIndex 2 the entry taken is entries[1].
        if (it != history.end() && it->is_number_integer() && it->get<int64_t>() >= 1) index = it->get<uint64_t>();
    }
    if (index == 0) return core::fail("There is no earlier page in this tab's history.");
    json entry_id;
    auto entries = history.find("entries");
    // When entries lacks that slot, entry_id stays null and is sent as null.
    if (entries != history.end() && entries->is_array() && index - 1 < entries->size()) {
        const json& entry = (*entries)[index - 1];
        if (entry.is_object() && entry.contains("id")) entry_id = entry["id"];
    }
    // Counted before the history call, so the wait below sees the navigation it starts.
    const uint64_t navigations = browser_navigation_count(*session.events);
    TRY(browser_page_call(session, "Page.navigateToHistoryEntry", {{"entryId", entry_id}}, ctx.stop));
    // A step back in history is no move the page asked for, which the
    // settling would know of at once: on a busy machine its load starts
    // after the settling has looked. Its document, or its move within the
    // document, comes first.
    browser_wait_navigated(session, navigations,
                           std::chrono::duration_cast<milliseconds>(session.page_limits.action_load), ctx.stop);
    browser_settle(session, ctx.load_counter, wait_or(ctx.request, 1500), ctx.stop);
    return browser_finish_report(session, "Went back one page.", std::nullopt, ctx.stop);
}

ActionResult screenshot(const ActionContext& ctx) {
    return browser_screenshot_report(ctx.session, ctx.request.selector, ctx.request.full_page, "", ctx.stop);
}

}  // namespace

core::Expected<BrowserOutput> browser_run_action(BrowserSession& session, const BrowserRequest& request,
                                                 std::stop_token stop) {
    // A new width or height is emulated before anything else; the dimension not given keeps its
    // value.
    if (request.width || request.height) {
        if (request.width) session.width = *request.width;
        if (request.height) session.height = *request.height;
        TRY(browser_emulate_device(session, stop));
    }
    // Taken once before the action runs; every step compares against it through the context.
    const uint64_t load_counter = browser_load_generation(*session.events);
    // Whatever the action, its page may be left by it.
    DialogHold dialogs(session, stop);
    ActionContext ctx{session, request, load_counter, stop, dialogs};
    switch (request.action) {
        case BrowserAction::Open: return open(ctx);
        case BrowserAction::Screenshot: return screenshot(ctx);
        case BrowserAction::Click: return browser_click(ctx);
        case BrowserAction::Type: return browser_type(ctx);
        case BrowserAction::Press: return browser_press(ctx);
        case BrowserAction::Scroll: return browser_scroll(ctx);
        case BrowserAction::Eval: return browser_eval_step(ctx);
        case BrowserAction::Text: return browser_text(ctx);
        case BrowserAction::Console: return browser_console(ctx);
        case BrowserAction::Network: return browser_network(ctx);
        case BrowserAction::Hover: return browser_hover(ctx);
        case BrowserAction::Select: return browser_select(ctx);
        case BrowserAction::Wait: return browser_wait(ctx);
        case BrowserAction::Reload: return reload(ctx);
        case BrowserAction::Back: return back(ctx);
        case BrowserAction::Close: break;
    }
    return core::fail("close is handled before the browser starts.");
}

}  // namespace browser
