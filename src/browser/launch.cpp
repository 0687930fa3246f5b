#include "browser/launch.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "browser/dialogs.h"
#include "browser/emulation.h"
#include "browser/file_loads.h"
#include "browser/leftovers.h"
#include "browser/page_events.h"
#include "browser/pipe.h"
#include "browser/processes.h"
#include "core/fd.h"
#include "core/file_stat.h"
#include "core/folder_owner.h"
#include "core/fs.h"
#include "core/group_guard.h"
#include "core/text.h"

extern char** environ;

namespace browser {

using json = nlohmann::json;
using namespace std::chrono_literals;

const std::vector<std::string> kBrowserCandidates = {
    "google-chrome",  "google-chrome-stable",  "chromium",      "chromium-browser",
    "microsoft-edge", "microsoft-edge-stable", "brave-browser",
};

const std::vector<std::string> kBrowserFixedArgs = {
    "--headless=new",         "--remote-debugging-pipe", "--no-first-run", "--no-default-browser-check",
    "--disable-extensions",   "--hide-scrollbars",       "--mute-audio",   "--disable-crash-reporter",
    "--window-size=1280,800",
};

const std::string kNewWindowScript =
    "document.addEventListener('click', e => { const a = e.target && e.target.closest && "
    "e.target.closest('a[target]'); if (a) a.removeAttribute('target'); }, true); window.open = u => { if (u) "
    "location.assign(u); return null; };";

namespace {

constexpr auto kExitPoll = 100ms;

std::atomic<uint64_t> g_profile_counter{0};

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !core::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

// The folder made, and held (core/folder_owner.h) where the file system
// lets it be: without the hold the times alone tell a sweep it is ours.
core::Expected<core::UniqueFd> make_profile_folder(const std::string& folder) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);  // an earlier process's, or a planted link: never followed
    std::filesystem::create_directories(std::filesystem::path(folder).parent_path(), ec);
    // Exclusive and private: mkdir fails on anything already there,
    // including a link put in place since the removal.
    if (mkdir(folder.c_str(), 0700) != 0)
        return core::fail(fmt::format("Could not create a browser profile folder: {}", core::last_os_error()));
    return core::hold_folder(folder);
}

// The browser's temporary folder, removed with its profile. The browser
// puts its singleton socket in there, and a socket's path holds at most 107
// bytes, so it is a short one of its own rather than anything under TMPDIR;
// the profile folder serves when it cannot be made. Held in `hold` as the
// profile is.
std::string browser_make_private_temp(const std::string& profile, core::UniqueFd& hold) {
    const std::string temp = browser_private_temp(profile);
    std::error_code ec;
    std::filesystem::remove_all(temp, ec);  // a dead run's, or a planted link: never followed
    if (mkdir(temp.c_str(), 0700) != 0) return profile;
    hold = core::hold_folder(temp);
    return temp;
}

std::string read_log(const std::string& path) {
    auto [read, why] = core::read_regular_file(path, 1 << 20);
    (void)why;
    return read ? read->bytes : std::string();
}

}  // namespace

std::vector<std::string> browser_environment(const std::string& profile, const std::string& temp) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        if (entry.starts_with("TMPDIR=") || entry.starts_with("XDG_CONFIG_HOME=") ||
            entry.starts_with("XDG_CACHE_HOME="))
            continue;
        env.emplace_back(entry);
    }
    env.push_back("TMPDIR=" + temp);
    // The browser's crash handler keeps its reports and settings under the
    // config folder whatever its flags say, and it caches under the cache
    // folder: inside the profile, they go with it.
    env.push_back("XDG_CONFIG_HOME=" + (std::filesystem::path(profile) / "config").string());
    env.push_back("XDG_CACHE_HOME=" + (std::filesystem::path(profile) / "cache").string());
    return env;
}

std::optional<pid_t> browser_profile_owner(const std::string& name) {
    constexpr std::string_view profile_prefix = "quelt-agent-browser-";
    constexpr std::string_view temp_prefix = "quelt-agent-tmp-";
    std::string_view prefix = name.starts_with(profile_prefix) ? profile_prefix : temp_prefix;
    if (!name.starts_with(prefix)) return std::nullopt;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    size_t dash = rest.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) return std::nullopt;
    auto digits = [](std::string_view t) {
        return !t.empty() && t.size() <= 20 &&
               std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    std::string_view pid_text = rest.substr(0, dash);
    if (!digits(pid_text) || !digits(rest.substr(dash + 1)) || pid_text.size() > 9) return std::nullopt;
    return pid_t(std::stol(std::string(pid_text)));
}

std::optional<std::string> browser_find_program(const std::vector<std::string>& names,
                                                const std::optional<std::string>& path_env) {
    if (!path_env) return std::nullopt;
    std::vector<std::string> dirs;
    size_t start = 0;
    for (;;) {
        size_t colon = path_env->find(':', start);
        // An empty entry is the working folder, as the shell reads PATH.
        std::string dir = path_env->substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        dirs.push_back(dir.empty() ? "." : dir);
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    for (const auto& name : names)
        for (const auto& dir : dirs) {
            std::string candidate = dir + "/" + name;
            if (core::is_regular_file(candidate)) return candidate;
        }
    return std::nullopt;
}

core::Expected<std::string> browser_choose_program() {
    auto path = env_text("PATH");
    auto chosen = env_text("QUELT_AGENT_BROWSER");
    if (chosen) {
        std::string trimmed(core::trim(*chosen));
        if (!trimmed.empty()) {
            if (core::is_regular_file(trimmed)) return trimmed;
            if (auto found = browser_find_program({trimmed}, path)) return *found;
            return core::fail(
                fmt::format("QUELT_AGENT_BROWSER is set to {}, but no browser program was found there.", *chosen));
        }
    }
    if (auto found = browser_find_program(kBrowserCandidates, path)) return *found;
    return core::fail(
        "No Chrome-family browser was found on this computer. Install Google Chrome or Microsoft Edge, or set "
        "QUELT_AGENT_BROWSER to the path of a Chrome, Chromium, Edge or Brave program.");
}

bool browser_wants_no_sandbox() {
    if (geteuid() == 0) return true;
    const char* v = std::getenv("QUELT_AGENT_BROWSER_NO_SANDBOX");
    return v && std::string_view(v) == "1";
}

std::vector<std::string> browser_arguments(const std::string& profile, bool no_sandbox) {
    std::vector<std::string> args = kBrowserFixedArgs;
    args.push_back("--user-data-dir=" + profile);
    args.push_back("--crash-dumps-dir=" + (std::filesystem::path(profile) / "crashes").string());
    if (no_sandbox) args.push_back("--no-sandbox");
    args.push_back("about:blank");
    return args;
}

std::string browser_next_profile_folder() {
    uint64_t n = g_profile_counter.fetch_add(1);
    return (std::filesystem::path(core::temp_dir()) / fmt::format("quelt-agent-browser-{}-{}", getpid(), n)).string();
}

std::string browser_major_version(const json& product) {
    if (!product.is_string()) return "130";
    const std::string& p = product.get_ref<const std::string&>();
    size_t slash = p.find('/');
    if (slash == std::string::npos) return "130";
    std::string version = p.substr(slash + 1);
    version = version.substr(0, version.find('/'));
    return version.substr(0, version.find('.'));
}

namespace {

// The launch's steps, in order. Each takes what the one before made and
// hands on what it makes itself; a failure ends the launch, and whatever
// was started ends with what holds it.

// The browser started with its DevTools pipe, listed in `processes`; its
// error output goes to `log_path`.
struct StartedBrowser {
    BrowserProcess process;
    core::UniqueFd replies;   // this program reads replies and events here
    core::UniqueFd commands;  // and writes its commands here
};

core::Expected<StartedBrowser> start_browser(const std::string& program, const std::string& profile,
                                             BrowserFolderHolds holds, const std::string& log_path,
                                             std::shared_ptr<BrowserProcesses> processes, core::Clock& clock) {
    core::UniqueFd log(open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    // The DevTools pipe: the browser reads `commands` and writes `replies`.
    auto commands = core::make_pipe();
    auto replies = commands ? core::make_pipe() : std::nullopt;
    core::GuardedStart started;
    if (!commands || !replies) {
        started.error = errno;
    } else {
        core::SpawnOptions options;
        options.program = program;
        options.args = browser_arguments(profile, browser_wants_no_sandbox());
        options.env = browser_environment(profile, browser_make_private_temp(profile, holds.temp));
        options.stderr_fd = log.get();
        // A crashing browser process dumps its core into its working folder:
        // the profile, removed with the browser, never the user's folder.
        options.cwd = profile;
        // Descriptor 3: it reads commands there; 4: it writes replies and events.
        options.extra_fds = {commands->read.get(), replies->write.get()};
        started = core::start_guarded(options);
        // The browser's ends belong to it alone: once it exits, reading sees
        // the end of the pipe.
        commands->read.reset();
        replies->write.reset();
    }
    log.reset();
    if (!started.process) {
        browser_remove_private_temp(profile);
        browser_remove_profile(profile, clock);
        return core::fail(fmt::format("Could not start the browser {}: {}", program, core::os_error(started.error)));
    }
    std::shared_ptr<core::GuardedProcess> guarded = std::move(started.process);
    if (processes) processes->insert(guarded->pid(), profile, guarded);
    return StartedBrowser{BrowserProcess(std::move(guarded), profile, std::move(processes), std::move(holds)),
                          std::move(replies->read), std::move(commands->write)};
}

// The connection over the browser's pipe, its events kept in `events`,
// which get the secret of the page's dialogs (dialogs.h) first.
core::Expected<std::shared_ptr<CdpConnection>> open_connection(StartedBrowser& browser,
                                                               const std::shared_ptr<PageEvents>& events,
                                                               core::Clock& clock, const BrowserLimits& limits) {
    events->dialogs.secret = TRY(browser_dialog_secret());
    auto pipe = std::make_shared<CdpPipe>(browser.replies.release(), browser.commands.release());
    return cdp_open(std::move(pipe), browser_event_handler(events), clock, limits.reply);
}

// The browser's first answer, a new blank page, which is the sign that it
// has started; a browser that cannot start ends its side of the pipe, and
// its error output tells why.
core::Expected<json> first_page(CdpConnection& connection, BrowserProcess& process, const std::string& program,
                                const std::string& log_path, core::Clock& clock, core::Clock::Time start,
                                const BrowserLimits& limits, std::stop_token stop) {
    auto first = [&]() -> core::Expected<json> {
        auto sent = TRY(cdp_start(connection, "Target.createTarget", std::nullopt, json{{"url", "about:blank"}}));
        return cdp_wait(connection, "Target.createTarget", sent, clock, start + limits.start, stop);
    }();
    if (first || first.failed_as(CdpFailure::Abandoned)) return first;
    for (;;) {
        if (process.poll() == BrowserProcess::State::Exited) {
            if (read_log(log_path).find("No usable sandbox") != std::string::npos)
                return core::fail(fmt::format(
                    "The browser {} cannot start its sandbox on this computer (Ubuntu and some other Linux "
                    "systems block it for browsers that are not installed as a package). Install Google Chrome "
                    "or Chromium from a package, or set QUELT_AGENT_BROWSER_NO_SANDBOX=1 to run it without the "
                    "sandbox.",
                    program));
            return core::fail(
                fmt::format("The browser {} stopped right after starting ({}).", program, process.exit_text()));
        }
        // A browser that answered, even with an error, has started.
        if (!connection.closed.load() && !first.failed_as(CdpFailure::TimedOut)) return first.failure();
        if (clock.now() - start >= limits.start)
            return core::fail(fmt::format("The browser {} did not start within {} seconds.", program,
                                          std::chrono::duration_cast<std::chrono::seconds>(limits.start).count()));
        if (!clock.sleep_for(kExitPoll, stop)) return cdp_abandoned();
    }
}

// The page's session: attached to the page `target` names; it, the page's
// target and its main frame are noted in `events`.
core::Expected<std::string> attach_page(CdpConnection& connection, PageEvents& events, const json& target,
                                        std::stop_token stop) {
    const json& target_id = target.is_object() && target.contains("targetId") ? target["targetId"] : json();
    json attached = TRY(cdp_call(
        connection, "Target.attachToTarget", std::nullopt,
        json{{"targetId", target_id.is_string() ? target_id.get<std::string>() : std::string()}, {"flatten", true}},
        stop));
    std::string page_session;
    if (attached.is_object() && attached.contains("sessionId") && attached["sessionId"].is_string())
        page_session = attached["sessionId"].get<std::string>();
    if (page_session.empty()) return core::fail("The browser did not open a page.");
    {
        std::lock_guard lock(events.mutex);
        events.page_session_id = page_session;
        if (target_id.is_string()) events.target_id = target_id.get<std::string>();
    }
    json tree = TRY(cdp_call(connection, "Page.getFrameTree", page_session, json::object(), stop));
    const json* id = &tree;
    for (const char* key : {"frameTree", "frame", "id"}) {
        if (!id->is_object() || !id->contains(key)) {
            id = nullptr;
            break;
        }
        id = &(*id)[key];
    }
    std::lock_guard lock(events.mutex);
    events.main_frame_id = id && id->is_string() ? id->get<std::string>() : std::string();
    return page_session;
}

// The page's events turned on, its scripts and the browser's rules for
// downloads and file loads in place; the browser's version.
core::Expected<json> prepare_page(CdpConnection& connection, PageEvents& events, const std::string& page_session,
                                  std::stop_token stop) {
    // None of these depends on another's reply: sent together, they cost
    // one round trip instead of eleven. Failures are still taken in order.
    std::vector<CdpCommand> preparing = {
        {"Page.enable", page_session, json::object()},
        {"Runtime.enable", page_session, json::object()},
        {"Log.enable", page_session, json::object()},
        {"Network.enable", page_session, json::object()},
        {"Page.addScriptToEvaluateOnNewDocument", page_session, json{{"source", kNewWindowScript}}},
    };
    // Dialogs answer themselves in every document (dialogs.h).
    for (auto& c : browser_dialog_install(events.dialogs, page_session)) preparing.push_back(std::move(c));
    // Nothing a page starts is saved in the user's folders.
    preparing.push_back({"Browser.setDownloadBehavior", std::nullopt, json{{"behavior", "deny"}}});
    // Every file a page loads is judged first (file_loads.h).
    preparing.push_back({"Fetch.enable", std::nullopt, browser_file_load_patterns()});
    preparing.push_back({"Browser.getVersion", std::nullopt, json::object()});
    auto prepared = TRY(cdp_call_all(connection, preparing, stop));
    return std::move(prepared.back());
}

// The session that holds all of it, with what the browser's version says.
std::unique_ptr<BrowserSession> make_session(BrowserProcess process, std::shared_ptr<CdpConnection> connection,
                                             std::shared_ptr<PageEvents> events, std::string page_session,
                                             const json& version, core::Clock& clock, const BrowserLimits& limits) {
    auto session = std::make_unique<BrowserSession>();
    session->process = std::move(process);
    session->page_session_id = std::move(page_session);
    session->page_limits = limits.page;
    std::string agent;
    if (version.is_object() && version.contains("userAgent") && version["userAgent"].is_string())
        agent = version["userAgent"].get<std::string>();
    for (size_t at = 0; (at = agent.find("HeadlessChrome", at)) != std::string::npos; at += 6)
        agent.replace(at, 14, "Chrome");
    session->user_agent = agent;
    session->major_version =
        browser_major_version(version.is_object() && version.contains("product") ? version["product"] : json());
    session->connection = std::move(connection);
    session->events = std::move(events);
    session->width = 1280;
    session->height = 800;
    session->clock = &clock;
    return session;
}

}  // namespace

core::Expected<std::unique_ptr<BrowserSession>> browser_launch(std::shared_ptr<BrowserProcesses> processes,
                                                               std::stop_token stop, core::Clock& clock,
                                                               const BrowserLimits& limits) {
    const std::string program = TRY(browser_choose_program());
    browser_remove_leftovers();
    const std::string profile = browser_next_profile_folder();
    BrowserFolderHolds holds;
    holds.profile = TRY(make_profile_folder(profile));
    const std::string log_path = (std::filesystem::path(profile) / "browser-errors.log").string();
    StartedBrowser browser =
        TRY(start_browser(program, profile, std::move(holds), log_path, std::move(processes), clock));

    const auto start = clock.now();
    auto events = std::make_shared<PageEvents>(clock);
    auto opened = open_connection(browser, events, clock, limits);
    if (!opened) return core::fail(fmt::format("Could not start the browser {}: {}", program, opened.error()));
    std::shared_ptr<CdpConnection> connection = std::move(*opened);
    json target = TRY(first_page(*connection, browser.process, program, log_path, clock, start, limits, stop));
    std::string page_session = TRY(attach_page(*connection, *events, target, stop));
    json version = TRY(prepare_page(*connection, *events, page_session, stop));

    auto session = make_session(std::move(browser.process), std::move(connection), std::move(events),
                                std::move(page_session), version, clock, limits);
    TRY(browser_emulate_device(*session, stop));
    return session;
}

}  // namespace browser
