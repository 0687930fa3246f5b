#pragma once
// A browser call of the assistant: its action, its checked arguments and the
// texts of its approval card. This is the one header the tools include from
// the browser.
//
// THREAD-SAFETY: no state; any thread. browser_parse_request reads the file
// system (the address check of "open") and blocks briefly.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.h"
#include "core/json.h"
#include "workspace/paths.h"

namespace browser {

enum class BrowserAction : uint8_t {
    Open = 0,
    Screenshot,
    Click,
    Type,
    Press,
    Scroll,
    Eval,
    Text,
    Console,
    Network,
    Hover,
    Select,
    Wait,
    Reload,
    Back,
    Close,
};
// The action's first word ("open", "type", "network", ...).
std::string_view browser_action_name(BrowserAction action);

// The checked arguments of one browser call.
struct BrowserRequest {
    BrowserAction action = BrowserAction::Open;
    std::string session_key;     // chat id, or "{chat}#{session}"
    std::string url;             // open: the checked address; else ""
    std::string selector;        // trimmed
    std::string text;            // unchanged
    std::string key;             // trimmed
    std::string script;          // unchanged
    std::optional<double> x, y;  // finite
    bool full_page = false;
    std::optional<uint32_t> width, height;  // 100 to 4000
    std::optional<uint64_t> wait_ms;        // <= 30000 for wait, <= 15000 otherwise
    uint64_t timeout = 30;                  // seconds, 5 to 120
    // The chat's folders: the files its pages may load (file_loads.h).
    workspace::WorkspaceFolders folders;
    bool operator==(const BrowserRequest&) const = default;
};

struct ParsedRequest {
    BrowserRequest request;
    // A file page outside the chat's folders (or one whose path cannot be
    // told): approved like any other read outside them.
    bool outside = false;
};

// Checks a browser call's arguments in a fixed order and stops at the first
// failure, whose text is the sentence the assistant is shown. `chat` names
// the default session. Blocks briefly (file system).
core::Expected<ParsedRequest> browser_parse_request(const core::OrderedJson& args, std::string_view chat,
                                                    const workspace::WorkspaceFolders& folders);

struct CallSummary {
    std::string summary, detail, lang;
    bool operator==(const CallSummary&) const = default;
};
// The approval-card texts of a browser call; summaries are cut at 160
// characters. Pure.
CallSummary browser_call_summary(const BrowserRequest& request);

}  // namespace browser
