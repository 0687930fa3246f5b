/*
 * Builds the text and image of every action's report, and the console and network listings.
 * browser_finish_report and browser_screenshot_report send one Runtime.evaluate asking for
 * location.href and document.title without waiting for it. finish_report then waits for that
 * reply, takes the page state and the problems out of the session's events, fills ReportFacts and
 * renders them with browser_report_text. Sending the question first lets its answer arrive while
 * other work, such as the capture, is still running.
 */
#include "browser/report.h"

#include <chrono>
#include <string_view>

#include <fmt/format.h>

#include "browser/eval.h"
#include "browser/page_call.h"
#include "browser/remote_values.h"
#include "browser/session.h"
#include "core/text.h"

namespace browser {

using nlohmann::json;

std::string browser_format_log(const std::vector<LogEntry>& entries, size_t max) {
    std::string out;
    // Keeps the newest max entries. Example: with 230 entries and max 200, skip is 30, the header
    // reads "[... 30 earlier entries ...]" and entries 30 to 229 follow. Each message is cut to
    // kLogLineChars characters, and a count below 2 adds no suffix.
    size_t skip = entries.size() > max ? entries.size() - max : 0;
    if (skip > 0) out = fmt::format("[... {} earlier entries ...]", skip);
    for (size_t i = skip; i < entries.size(); ++i) {
        const auto& e = entries[i];
        if (!out.empty()) out += '\n';
        out += fmt::format("{}: {}", e.level, browser_cut_text(e.message, kLogLineChars));
        if (e.count >= 2) out += fmt::format(" (x{})", e.count);
    }
    return out;
}

std::string browser_format_requests(const std::vector<NetworkEntry>& entries, size_t left_out) {
    std::string out;
    size_t skip = entries.size() > kRequestListMax ? entries.size() - kRequestListMax : 0;
    // The header counts two kinds of left-out requests together: those the caller already dropped
    // (left_out) and those over kRequestListMax here.
    if (skip + left_out > 0) out = fmt::format("[... {} earlier requests ...]", skip + left_out);
    for (size_t i = skip; i < entries.size(); ++i) {
        const auto& e = entries[i];
        if (!out.empty()) out += '\n';
        // The status is chosen in this order: the known HTTP status, else "fail" when there is an
        // error, else "-" when a duration shows the request finished, else "pending".
        std::string status = e.status           ? fmt::format("{}", *e.status)
                             : !e.error.empty() ? "fail"
                             : e.duration_ms    ? "-"
                                                : "pending";
        out += fmt::format("{} {} {} {}", e.method, status, e.type, browser_cut_text(e.url, 200));
        if (e.duration_ms) out += fmt::format(" {}ms", *e.duration_ms);
        if (!e.error.empty()) out += fmt::format(" {}", e.error);
    }
    return out;
}

std::string browser_report_text(const ReportFacts& facts, const std::string& action_text,
                                const Screenshot* screenshot) {
    // The address line is the address, or about:blank when empty, then the main error in
    // parentheses. Only when there is no error is a positive status shown; 0 or below shows
    // nothing. The title follows, quoted and cut to 120 characters.
    std::string text = facts.address.empty() ? std::string("about:blank") : browser_cut_text(facts.address, 300);
    if (!facts.main_error.empty())
        text += fmt::format(" ({})", facts.main_error);
    else if (facts.main_status && *facts.main_status > 0)
        text += fmt::format(" ({})", *facts.main_status);
    text += fmt::format(" \"{}\"", browser_cut_text(facts.title, 120));
    if (!facts.loaded) text += " (still loading)";
    if (!action_text.empty()) text += "\n" + action_text;
    if (screenshot)
        text += fmt::format("\nScreenshot attached ({}x{} px, JPEG).", screenshot->width, screenshot->height);
    // At most the newest 30 problems are formatted. Each line of that text, the "earlier entries"
    // header included, gets a "- " in front. A message with a line break in it therefore shows as
    // two dashed lines.
    if (!facts.problems.empty()) {
        text += "\n\nProblems seen:\n";
        std::string lines = browser_format_log(facts.problems, 30);
        std::string_view rest = lines;
        bool first = true;
        for (;;) {
            size_t lf = rest.find('\n');
            if (!first) text += '\n';
            first = false;
            text += "- ";
            text.append(rest.substr(0, lf));
            if (lf == std::string_view::npos) break;
            rest = rest.substr(lf + 1);
        }
    }
    return text;
}

namespace {

PageCallAhead ask_address(BrowserSession& session, std::stop_token stop) {
    // The question is sent here and its answer is collected later by browser_page_wait in
    // finish_report.
    return browser_page_send(session, "Runtime.evaluate",
                             browser_eval_params("[location.href, document.title]", ReplMode::Off), stop);
}

BrowserOutput finish_report(BrowserSession& session, PageCallAhead& question, const std::string& action_text,
                            std::optional<Screenshot> screenshot, std::stop_token stop) {
    // Waits at most the session's report_answer. If the answer times out or fails, value stays
    // null: the address falls back to the tracked URL and the title stays empty, which is why this
    // step never fails.
    auto reply = browser_page_wait(
        session, question, std::chrono::duration_cast<std::chrono::milliseconds>(session.page_limits.report_answer),
        stop);
    const json value = reply ? browser_script_end(*reply).value : json();
    // Taking the state also removes the problems from their ring, so the next report shows only
    // new ones.
    PageReportState state = browser_take_report_state(*session.events);
    ReportFacts facts;
    facts.address = state.state.url;
    // The page's own href replaces the tracked URL whenever it came back as a non-empty array's
    // first string.
    if (value.is_array() && !value.empty() && value[0].is_string()) facts.address = value[0].get<std::string>();
    if (value.is_array() && value.size() > 1 && value[1].is_string())
        facts.title = std::string(core::trim(value[1].get_ref<const std::string&>()));
    facts.main_error = std::move(state.state.main_error);
    facts.main_status = state.state.main_status;
    facts.loaded = state.state.loaded;
    facts.problems = std::move(state.problems);

    BrowserOutput out;
    // The text is built before the screenshot's data is moved into the image, because it reads the
    // screenshot's width and height.
    out.text = browser_report_text(facts, action_text, screenshot ? &*screenshot : nullptr);
    if (screenshot) out.image = BrowserImage{std::move(screenshot->data), "image/jpeg"};
    return out;
}

}  // namespace

BrowserOutput browser_finish_report(BrowserSession& session, const std::string& action_text,
                                    std::optional<Screenshot> screenshot, std::stop_token stop) {
    PageCallAhead question = ask_address(session, stop);
    return finish_report(session, question, action_text, std::move(screenshot), stop);
}

core::Expected<BrowserOutput> browser_screenshot_report(BrowserSession& session, std::string_view selector,
                                                        bool full_page, const std::string& action_text,
                                                        std::stop_token stop) {
    // The capture goes first: nothing of the question stands before it.
    std::optional<PageCallAhead> question;
    // browser_screenshot calls the callback to send the address question during the capture. If it
    // never calls it, the question is sent after the capture instead.
    auto shot =
        TRY(browser_screenshot(session, selector, full_page, stop, [&] { question = ask_address(session, stop); }));
    if (!question) question = ask_address(session, stop);
    return finish_report(session, *question, action_text, std::move(shot), stop);
}

}  // namespace browser
