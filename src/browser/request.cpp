// The checks of a browser call's arguments and its approval-card texts.
#include "browser/request.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "browser/check_url.h"
#include "browser/keys.h"
#include "core/text.h"
#include "workspace/args.h"
#include "workspace/resolve.h"
#include "workspace/summary.h"

namespace browser {

namespace {

using workspace::arg_bool;
using workspace::arg_f64;
using workspace::arg_pixels;
using workspace::arg_string;
using workspace::arg_u64;

// Rust-style debug quoting of the action word for the error text.
std::string quote_debug(std::string_view text) {
    std::string out = "\"";
    size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp = core::next_code_point(text, pos);
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0))
                    out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
                else
                    core::append_utf8(out, cp);
        }
    }
    return out + "\"";
}

// The first `n` Unicode scalar values of valid UTF-8 text.
std::string_view first_chars(std::string_view text, size_t n) {
    // Used to cut the session name to 64 characters without splitting a multi-byte character.
    size_t pos = 0;
    for (size_t i = 0; i < n && pos < text.size(); ++i) core::next_code_point(text, pos);
    return text.substr(0, pos);
}

// Every accepted word with its action; synonyms such as goto and navigate share Open. The argument
// is trimmed and ASCII-lowercased first, so " GoTo " matches.
constexpr std::array<std::pair<std::string_view, BrowserAction>, 22> ACTION_WORDS = {{
    {"open", BrowserAction::Open},        {"goto", BrowserAction::Open},
    {"navigate", BrowserAction::Open},    {"screenshot", BrowserAction::Screenshot},
    {"click", BrowserAction::Click},      {"type", BrowserAction::Type},
    {"fill", BrowserAction::Type},        {"press", BrowserAction::Press},
    {"scroll", BrowserAction::Scroll},    {"eval", BrowserAction::Eval},
    {"evaluate", BrowserAction::Eval},    {"text", BrowserAction::Text},
    {"console", BrowserAction::Console},  {"network", BrowserAction::Network},
    {"requests", BrowserAction::Network}, {"hover", BrowserAction::Hover},
    {"select", BrowserAction::Select},    {"wait", BrowserAction::Wait},
    {"reload", BrowserAction::Reload},    {"refresh", BrowserAction::Reload},
    {"back", BrowserAction::Back},        {"close", BrowserAction::Close},
}};

// A file page outside the chat's folders must be approved like any other
// read outside them; an address whose path cannot be told counts as outside.
bool file_page_outside(const workspace::WorkspaceFolders& folders, const std::string& url) {
    // Only file: addresses, in any letter case, are checked; every other address is never outside
    // by this rule.
    if (!core::starts_with_ci(url, "file:")) return false;
    std::string path = browser_file_url_path(url);
    if (path.empty()) return true;
    return !workspace::tools_resolve_path(folders, path).inside;
}

}  // namespace

// The name is looked up by the enum's numeric value. at() throws std::out_of_range for a value
// past the 16th.
std::string_view browser_action_name(BrowserAction action) {
    static constexpr std::array<std::string_view, 16> NAMES = {
        "open",    "screenshot", "click", "type",   "press", "scroll", "eval", "text",
        "console", "network",    "hover", "select", "wait",  "reload", "back", "close"};
    return NAMES.at(static_cast<size_t>(action));
}

core::Expected<ParsedRequest> browser_parse_request(const core::OrderedJson& args, std::string_view chat,
                                                    const workspace::WorkspaceFolders& folders) {
    ParsedRequest out;
    BrowserRequest req;
    std::string action_arg = arg_string(args, "action");
    std::string word = core::ascii_lower(core::trim(action_arg));
    bool known = false;
    for (const auto& [name, action] : ACTION_WORDS) {
        if (name == word) {
            req.action = action;
            known = true;
            break;
        }
    }
    // The error quotes the argument as given, before trimming and lowercasing.
    if (!known)
        return core::fail(fmt::format("Unknown browser action {}; use open, screenshot, click, type, press, scroll, "
                                      "eval, text, console, network, hover, select, wait, reload, back or close.",
                                      quote_debug(action_arg)));

    std::string session_arg = arg_string(args, "session");
    // The name is trimmed and cut to 64 characters. Example: chat "c1" with session "login" gives
    // the key "c1#login"; an empty name uses just "c1".
    std::string_view session = first_chars(core::trim(session_arg), 64);
    req.session_key = session.empty() ? chat : fmt::format("{}#{}", chat, session);
    req.folders = folders;

    req.selector = std::string(core::trim(arg_string(args, "selector")));
    req.text = arg_string(args, "text");
    req.key = std::string(core::trim(arg_string(args, "key")));
    req.script = arg_string(args, "script");
    req.x = arg_f64(args, "x");
    req.y = arg_f64(args, "y");
    req.full_page = arg_bool(args, "full_page");
    // arg_pixels can reject the value, and TRY then returns its error.
    req.width = TRY(arg_pixels(args, "width"));
    req.height = TRY(arg_pixels(args, "height"));
    // wait_ms is capped at 30000 for wait and at 15000 for every other action. Example: 60000
    // becomes 30000 for wait and 15000 for click.
    if (auto wait = arg_u64(args, "wait_ms"))
        req.wait_ms = std::min<uint64_t>(*wait, req.action == BrowserAction::Wait ? 30000 : 15000);
    // Values below 6 become 5 and values above 120 become 120. Example: 3 gives 5, 6 stays 6, 500
    // gives 120.
    if (auto t = arg_u64(args, "timeout")) req.timeout = *t < 6 ? 5 : std::min<uint64_t>(*t, 120);

    // A point needs both coordinates; x without y counts as no point.
    bool has_point = req.x.has_value() && req.y.has_value();
    switch (req.action) {
        case BrowserAction::Open: {
            // browser_check_url can reject the address, and the action then fails. A file page
            // outside the folders is marked for approval.
            req.url = TRY(browser_check_url(arg_string(args, "url"), folders));
            out.outside = file_page_outside(folders, req.url);
            break;
        }
        case BrowserAction::Click:
        case BrowserAction::Hover:
            if (req.selector.empty() && !has_point)
                return core::fail(
                    fmt::format("{} needs a selector, or both x and y.", browser_action_name(req.action)));
            break;
        case BrowserAction::Type:
            // Type accepts a key without text. Text made only of spaces passes here, since this
            // check does not trim.
            if (req.text.empty() && req.key.empty()) return core::fail("type needs text.");
            break;
        case BrowserAction::Press:
            if (req.key.empty()) return core::fail("press needs key, for example Enter.");
            break;
        case BrowserAction::Eval:
            if (core::trim(req.script).empty()) return core::fail("eval needs script.");
            break;
        case BrowserAction::Select:
            if (req.selector.empty()) return core::fail("select needs the selector of a <select> element.");
            // Select and wait reject text made only of whitespace.
            if (core::trim(req.text).empty())
                return core::fail("select needs text: the option's value or visible text.");
            break;
        case BrowserAction::Wait:
            if (req.selector.empty() && core::trim(req.text).empty())
                return core::fail("wait needs a selector, or text to look for on the page.");
            break;
        default: break;
    }
    // A given key is parsed for every action, so a bad key fails the request even for an action
    // that does not use it.
    if (!req.key.empty()) TRY(browser_parse_keys(req.key));

    out.request = std::move(req);
    return out;
}

CallSummary browser_call_summary(const BrowserRequest& r) {
    constexpr size_t N = 160;
    // A missing coordinate shows as 0, although only click and hover use a point, and only when
    // there is no selector.
    auto point = [&] {
        return fmt::format("{}, {}", core::format_number(r.x.value_or(0)), core::format_number(r.y.value_or(0)));
    };
    const std::string& sel = r.selector;
    CallSummary out;
    std::string text;
    switch (r.action) {
        case BrowserAction::Open: text = fmt::format("browser open {}", r.url); break;
        case BrowserAction::Screenshot:
            text = !sel.empty()  ? fmt::format("browser screenshot {}", sel)
                   : r.full_page ? "browser screenshot (full page)"
                                 : "browser screenshot";
            break;
        case BrowserAction::Click:
            text = !sel.empty() ? fmt::format("browser click {}", sel) : fmt::format("browser click at {}", point());
            break;
        case BrowserAction::Type:
            text = !sel.empty() ? fmt::format("browser type into {}", sel) : "browser type";
            // Typed text and eval scripts go to the card's detail in full. The summary line shows
            // only the action, with the script trimmed for eval.
            out.detail = r.text;
            break;
        case BrowserAction::Press: text = fmt::format("browser press {}", r.key); break;
        case BrowserAction::Scroll:
            text = !sel.empty() ? fmt::format("browser scroll to {}", sel) : "browser scroll";
            break;
        case BrowserAction::Eval:
            text = fmt::format("browser eval {}", core::trim(r.script));
            out.detail = r.script;
            out.lang = "javascript";
            break;
        case BrowserAction::Text: text = "browser text"; break;
        case BrowserAction::Console: text = "browser console"; break;
        case BrowserAction::Network: text = "browser network"; break;
        case BrowserAction::Hover:
            text = !sel.empty() ? fmt::format("browser hover {}", sel) : fmt::format("browser hover at {}", point());
            break;
        case BrowserAction::Select: text = fmt::format("browser select {} in {}", core::trim(r.text), sel); break;
        case BrowserAction::Wait:
            text = !sel.empty() ? fmt::format("browser wait for {}", sel)
                                : fmt::format("browser wait for text \"{}\"", core::trim(r.text));
            break;
        case BrowserAction::Reload: text = "browser reload"; break;
        case BrowserAction::Back: text = "browser back"; break;
        case BrowserAction::Close: text = "browser close"; break;
    }
    // summary_line makes the single summary line from the text with the limit of 160.
    out.summary = workspace::summary_line(text, N);
    return out;
}

}  // namespace browser
