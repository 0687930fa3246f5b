#pragma once
// Starts one headless browser for a session and makes it ready for page
// actions: program, fresh private profile folder, start with its DevTools
// pipe, the browser's first answer, one attached page with its event domains, the new-window
// script, the user agent and the default viewport.
//
// THREAD-SAFETY: thread-safe; launches for different keys run side by side
// and never share a folder.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/session.h"
#include "core/clock.h"
#include "core/expected.h"

namespace browser {

// Program names tried when QUELT_AGENT_BROWSER is not set, in this order.
extern const std::vector<std::string> kBrowserCandidates;
// The fixed arguments, in order.
extern const std::vector<std::string> kBrowserFixedArgs;
// Installed on every new document: links with a target and window.open stay
// on the one page.
extern const std::string kNewWindowScript;

// The first "<dir>/<name>" that is a regular file (links followed), names
// in list order, PATH directories in order within a name. No PATH: none.
std::optional<std::string> browser_find_program(const std::vector<std::string>& names,
                                                const std::optional<std::string>& path_env);
// QUELT_AGENT_BROWSER or the candidates; the failure sentences otherwise.
core::Expected<std::string> browser_choose_program();
// Effective user 0, or QUELT_AGENT_BROWSER_NO_SANDBOX exactly "1".
bool browser_wants_no_sandbox();
// The whole argument list after the program.
std::vector<std::string> browser_arguments(const std::string& profile, bool no_sandbox);
// The program's environment with TMPDIR set to `temp` and the XDG config
// and cache folders inside the profile.
std::vector<std::string> browser_environment(const std::string& profile, const std::string& temp);
// "<tmp>/quelt-agent-browser-<pid>-<n>", n from the process-wide counter.
std::string browser_next_profile_folder();
// The process id in a profile folder's name "quelt-agent-browser-<pid>-<n>"
// or in its temporary folder's "quelt-agent-tmp-<pid>-<n>".
std::optional<pid_t> browser_profile_owner(const std::string& name);
// "131" from "HeadlessChrome/131.0.6778.85"; "130" when unknown.
std::string browser_major_version(const nlohmann::json& product);

// The limits of a launch, of its session's DevTools commands and of its
// actions' waits for the page. The program keeps the defaults; tests on a
// busy machine give a browser longer.
struct BrowserLimits {
    core::Clock::Duration start = std::chrono::seconds(20);  // until the browser's first answer
    core::Clock::Duration reply = kCdpReplyLimit;            // for each command's reply
    PageLimits page;                                         // the session's
};

// The whole launch; the browser is listed in `processes` until it ends
// (nowhere when that is null: the program is ending). A stop request
// abandons it at its next wait; whatever was started then ends. Blocks.
core::Expected<std::unique_ptr<BrowserSession>> browser_launch(std::shared_ptr<BrowserProcesses> processes,
                                                               std::stop_token stop = {},
                                                               core::Clock& clock = core::real_clock(),
                                                               const BrowserLimits& limits = {});

}  // namespace browser
