// A soak of the whole program, not a test: the loopback build on a private
// desktop, against fake services on its two loopback addresses, with a page
// (page.js) that keeps up a long session's mix of page calls, quiet spells,
// events, held import parts and tool calls. Every run of the program is
// watched; one that dies is recorded and the program started again until the
// time is up. Deaths are counted from each run's exit status and from the
// kernel log's crash lines of the program's processes.
//
//   quelt-soak [--minutes M]      (scripts/soak builds it and runs it)
//
// Exits 0 when no run died, 1 when one did, 2 when the soak itself could not
// run.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "support/e2e_env.h"
#include "support/fake_api.h"
#include "support/loopback_program.h"
#include "support/temp_dir.h"
#include "support/test_browser.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace ts = testing_support;

constexpr std::string_view kChat = "chat-soak";
constexpr int kImportId = 41;
// How long the program gets to end after SIGTERM before it counts as hung.
constexpr auto kExitLimit = 60s;

// Words the workspace's names are made of; the page types them as mentions.
const std::vector<std::string> kWords = {"alpha",   "bridge", "cache",   "delta",    "engine",  "filter",  "gateway",
                                         "handler", "index",  "journal", "kernel",   "ledger",  "mention", "network",
                                         "options", "parser", "queue",   "renderer", "scanner", "tracker"};

std::string now_text(Clock::time_point start) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    return fmt::format("{}:{:02}", s / 60, s % 60);
}

void say(Clock::time_point start, const std::string& text) {
    std::printf("==> [%s] %s\n", now_text(start).c_str(), text.c_str());
    std::fflush(stdout);
}

// Thousands of files under long folder and file names, so that a search
// answer of 100 hits runs to tens of KB.
size_t make_workspace(const ts::TempDir& dir, std::mt19937& random) {
    size_t files = 0;
    for (int d = 0; d < 40; ++d) {
        std::string folder = fmt::format("{}-{}-{}-subsystem-with-a-rather-long-descriptive-folder-name-{:02}",
                                         kWords[d % kWords.size()], kWords[(d * 7 + 3) % kWords.size()],
                                         kWords[(d * 3 + 1) % kWords.size()], d);
        for (int f = 0; f < 80; ++f) {
            std::string name = fmt::format(
                "{}/{}-{}-{}-implementation-details-and-helpers-for-the-{}-part-of-the-system-number-{:03}.ts", folder,
                kWords[random() % kWords.size()], kWords[random() % kWords.size()], kWords[random() % kWords.size()],
                kWords[random() % kWords.size()], f);
            dir.write("src/" + name, fmt::format("export const n = {};\n", f));
            ++files;
        }
    }
    return files;
}

// An instructions file at the size the program reads at most, and a memory
// index, so that the project context answer is about 50 KB.
void make_context_workspace(const ts::TempDir& dir) {
    std::string instructions = "# Working on this project\n\n";
    for (int line = 0; instructions.size() < 40000; ++line)
        instructions += fmt::format("- Rule {}: keep the {} and the {} apart; test both before a change.\n", line,
                                    kWords[line % kWords.size()], kWords[(line * 5 + 2) % kWords.size()]);
    dir.write("AGENTS.md", instructions);
}

// An export of several MB, so that an import has more than one part to hold.
std::optional<std::string> make_export(ts::E2eEnv& env, const ts::TempDir& dir) {
    core::Json conversations = core::Json::array();
    std::string filler;
    for (int i = 0; filler.size() < 2000; ++i) filler += kWords[i % kWords.size()] + " ";
    for (int i = 0; i < 3500; ++i)
        conversations.push_back({{"id", fmt::format("c{}", i)},
                                 {"title", fmt::format("conversation {}", i)},
                                 {"mapping", {{"m", {{"text", filler}}}}}});
    dir.write("export/conversations.json", conversations.dump());
    dir.write("export/memory.json", R"({"memories":["tea"]})");
    auto zipped = env.run({"zip", "-q", "-r", dir / "export.zip", "."}, 120s, {dir / "export", {}});
    if (zipped.status != 0) {
        std::fprintf(stderr, "could not make the export: %s\n", zipped.err.c_str());
        return std::nullopt;
    }
    return dir / "export.zip";
}

std::string read_text(const std::string& path) { return ts::read_file(path); }

std::string serve_page(const core::Json& config) {
    return "<!doctype html><html><body><script>\nconst CONFIG = " + config.dump() + ";\n" +
           read_text(QUELT_SOURCE_DIR "/tests/soak/page.js") + "</script></body></html>";
}

// The kernel log's lines now, or nullopt (with why) when it cannot be read.
std::optional<std::vector<std::string>> kernel_log(ts::E2eEnv& env, std::string* why) {
    auto out = env.run({"dmesg"}, 30s);
    if (out.status != 0) {
        *why = out.err.empty() ? "dmesg failed" : out.err;
        return std::nullopt;
    }
    return out.out;
}

// The process ids in process group `group` now.
void collect_group(pid_t group, std::set<pid_t>& pids) {
    std::error_code ec;
    for (auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // The fields after the command's closing parenthesis: state, ppid, pgrp.
        const std::string stat = read_text(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0, pgrp = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == group)
            pids.insert(std::stoi(name));
    }
}

// The last `n` lines of `text`.
std::string last_lines(const std::string& text, size_t n) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    std::string tail;
    for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) tail += lines[i] + "\n";
    return tail;
}

std::string exit_text(int status) {
    if (status >= 0) return fmt::format("exit status {}", status);
    return fmt::format("signal {} ({})", -status, sigabbrev_np(-status) ? sigabbrev_np(-status) : "?");
}

struct Run {
    pid_t pid = 0;
    Clock::time_point started, ended;
    std::optional<int> status;  // nullopt: still running at the end and hung on SIGTERM
    bool ended_by_soak = false;
    std::string stderr_tail;
    std::string page_phase;  // the page's last report before the end
};

// A run fails when it ended before the soak ended it, or did not end cleanly
// when it was asked to.
bool ended_badly(const Run& run) { return !run.ended_by_soak || !run.status || *run.status != 0; }

struct Options {
    double minutes = 20;
};

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--minutes" && i + 1 < argc) {
            char* end = nullptr;
            options.minutes = std::strtod(argv[++i], &end);
            if (*end != '\0' || options.minutes <= 0) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    return options;
}

// The fake service's replies to an import's start: most small, some of
// several MB, as answers to the page.
std::vector<ts::FakeResponse> start_replies(std::mt19937& random, int count) {
    static const size_t sizes[] = {20, 2000, 200000, 1u << 20, 3u << 20, 8u << 20};
    std::vector<ts::FakeResponse> replies;
    for (int i = 0; i < count; ++i) {
        const size_t size = sizes[random() % std::size(sizes)];
        replies.push_back({202, fmt::format(R"({{"status":"queued","notes":"{}"}})", std::string(size, 'n'))});
    }
    return replies;
}

// Part uploads held 3 to 25 s, each.
std::vector<ts::FakeResponse> part_replies(std::mt19937& random, int count) {
    std::vector<ts::FakeResponse> replies;
    for (int i = 0; i < count; ++i)
        replies.push_back({200, "{}", "application/json", std::chrono::milliseconds(3000 + random() % 22000)});
    return replies;
}

// A shell call whose output streams as output events: a few lines to a few
// hundred KB, some of it spread over seconds.
core::Json shell_args(std::mt19937& random) {
    const int lines = int(5 + random() % 4000);
    return {{"command", fmt::format("for i in $(seq 1 {}); do echo \"line $i of the soak's call output, padded to "
                                    "look like a build log\"; [ $((i % 1000)) -eq 0 ] && sleep 1; done; true",
                                    lines)}};
}

class Soak {
public:
    Soak(ts::E2eEnv& env, Options options) : m_env(env), m_options(options) {}

    int run() {
        m_start = Clock::now();
        const auto until = m_start + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double, std::ratio<60>>(m_options.minutes));
        say(m_start, "making the workspaces and the export");
        const size_t files = make_workspace(m_workspace, m_random);
        make_context_workspace(m_context);
        auto zip = make_export(m_env, m_files);
        if (!zip) return 2;
        m_browser_page = m_files.write("browser/shown.html", ts::fixture_page("Soak page", "<h1>Soak</h1>"));
        say(m_start, fmt::format("workspace: {} files in {}", files, m_workspace.path()));

        if (!ts::port_free(ts::kLoopbackAppPort) || !ts::port_free(ts::kLoopbackApiPort)) {
            say(m_start, "waiting for the loopback ports");
            if (!ts::wait_for([] { return ts::port_free(ts::kLoopbackAppPort) && ts::port_free(ts::kLoopbackApiPort); },
                              ts::kPortWait)) {
                std::fprintf(stderr, "the loopback ports stayed taken\n");
                return 2;
            }
        }
        ts::FakeApi app(ts::kLoopbackAppPort);
        ts::FakeApi api(ts::kLoopbackApiPort);
        core::Json config = {{"workspace", m_workspace.path()},
                             {"context_workspace", m_context.path()},
                             {"export_zip", *zip},
                             {"chat", kChat},
                             {"words", kWords},
                             {"burst_min", 20},
                             {"burst_max", 120},
                             {"quiet_min_ms", 10000},
                             {"quiet_max_ms", 40000},
                             {"import_chance", 0.5}};
        app.set_default("GET", "/", {200, serve_page(config), "text/html"});
        app.set_default("POST", "/report/*", {204, ""});
        api.set_default("POST", "/bridge/devices", {201, R"({"device":{"id":"dev-1"},"secret":"dev-secret"})"});
        api.set_default("POST", "/bridge/result", {200, "{}"});
        // A poll held a while, as the service holds it; a call handed out
        // goes with the next one. Nothing here releases held requests, so
        // that part uploads stay held for as long as scripted.
        api.set_default("GET", "/bridge/poll", {204, "", "text/plain", 15s});
        api.set_default("POST", "/imports/chatgpt",
                        {200, fmt::format(R"({{"import":{{"id":{},"have":[]}}}})", kImportId)});
        const std::string parts = fmt::format("/imports/chatgpt/{}/parts/*", kImportId);
        const std::string start = fmt::format("/imports/chatgpt/{}/start", kImportId);
        api.set_default("PUT", parts, {200, "{}", "application/json", 10s});
        api.set_default("POST", start, {202, R"({"status":"queued"})"});

        std::string why;
        auto log_before = kernel_log(m_env, &why);
        if (!log_before) say(m_start, "the kernel log cannot be read (" + why + "); only exit statuses count");

        while (Clock::now() < until) {
            if (!run_once(app, api, until)) return 2;
        }
        app.stop();
        api.stop();

        std::vector<std::string> crash_lines;
        if (log_before) {
            auto log_after = kernel_log(m_env, &why);
            if (!log_after)
                m_kernel_note = "the kernel log could not be read at the end (" + why + ")";
            else
                crash_lines = new_crash_lines(*log_before, *log_after);
        } else {
            m_kernel_note =
                "the kernel log could not be read (" + why + "); deaths are counted from exit statuses only";
        }
        return summary(crash_lines);
    }

private:
    // One run of the program, until it ends or the time is up. False when
    // it cannot be started at all.
    bool run_once(ts::FakeApi& app, ts::FakeApi& api, Clock::time_point until) {
        app.forget_requests();
        ts::SpawnOptions spawn;
        spawn.env["QUELT_AGENT_BROWSER"] = ts::test_browser_wrapper();
        auto started = m_env.spawn({QUELT_BINARY_DIR "/quelt-agent-loopback"}, spawn);
        if (!started) {
            std::fprintf(stderr, "the program could not start: %s\n", started.error().c_str());
            return false;
        }
        auto program = std::move(*started);
        Run run;
        run.pid = program->pid();
        run.started = Clock::now();
        say(m_start, fmt::format("run {}: program started (pid {})", m_runs.size() + 1, run.pid));

        auto next_refill = Clock::now();
        auto next_change = Clock::now() + 5s;
        auto next_shell = Clock::now() + 20s;
        auto next_browser = Clock::now() + 90s;
        auto next_progress = Clock::now() + 60s;
        std::optional<int> status;
        while (Clock::now() < until) {
            status = program->wait_exit(1s);
            if (status) break;
            collect_group(run.pid, m_pids);
            const auto now = Clock::now();
            if (now >= next_refill) {
                // Scripted replies are used one per request; a few more than
                // a minute can use keeps the mix going.
                api.script("POST", fmt::format("/imports/chatgpt/{}/start", kImportId), start_replies(m_random, 2));
                api.script("PUT", fmt::format("/imports/chatgpt/{}/parts/*", kImportId), part_replies(m_random, 4));
                api.forget_requests();
                next_refill = now + 60s;
            }
            if (now >= next_change) {
                change_a_file();
                next_change = now + std::chrono::milliseconds(3000 + m_random() % 12000);
            }
            if (now >= next_shell) {
                hand_out(api, "shell", shell_args(m_random));
                next_shell = now + std::chrono::milliseconds(20000 + m_random() % 40000);
            }
            if (now >= next_browser) {
                hand_out(api, "browser", {{"action", "open"}, {"url", "file://" + m_browser_page}});
                next_browser = now + std::chrono::milliseconds(180000 + m_random() % 120000);
            }
            if (now >= next_progress) {
                say(m_start, "run " + std::to_string(m_runs.size() + 1) + ": " + page_state(app));
                next_progress = now + 60s;
            }
        }
        if (!status) {
            // Time is up: end it as the desktop would and watch that end too.
            run.ended_by_soak = true;
            ::kill(run.pid, SIGTERM);
            status = program->wait_exit(kExitLimit);
        }
        run.ended = Clock::now();
        run.status = status;
        run.stderr_tail = last_lines(program->stderr_text(), 25);
        run.page_phase = page_state(app);
        program->stop();  // what is left of its process group
        const bool died = ended_badly(run);
        say(m_start, fmt::format("run {}: {} after {} s; {}", m_runs.size() + 1,
                                 run.status ? exit_text(*run.status) : "still running 60 s after SIGTERM",
                                 std::chrono::duration_cast<std::chrono::seconds>(run.ended - run.started).count(),
                                 run.page_phase));
        if (died) std::printf("%s\n", run.stderr_tail.c_str());
        m_runs.push_back(std::move(run));
        return true;
    }

    void hand_out(ts::FakeApi& api, const std::string& tool, core::Json args) {
        const std::string id = fmt::format("soak-{}", ++m_calls);
        core::Json call = {
            {"id", id}, {"tool", tool}, {"args", std::move(args)}, {"chat", kChat}, {"workspace", m_calls_ws.path()}};
        api.script("GET", "/bridge/poll", {{200, core::Json{{"call", std::move(call)}}.dump()}});
    }

    // A file added, changed or removed in the watched workspace.
    void change_a_file() {
        const std::string rel =
            fmt::format("src/churn/{}-note-{}.md", kWords[m_random() % kWords.size()], m_random() % 30);
        std::error_code ec;
        if (m_random() % 3 == 0)
            std::filesystem::remove(m_workspace / rel, ec);
        else
            m_workspace.write(rel, fmt::format("changed {}\n", m_random()));
    }

    // The page's last report, in words.
    std::string page_state(ts::FakeApi& app) {
        auto reports = app.requests("POST", "/report/*");
        if (reports.empty()) return "the page has not reported yet";
        const auto& last = reports.back();
        auto parsed = core::parse_json(last.body);
        if (!parsed || !parsed->is_object()) return "the page's last report is unreadable";
        const core::Json& s = *parsed;
        if (last.path == "/report/page-failed") return "the page failed: " + s.value("error", std::string());
        return fmt::format("page {} round {}, {}: {} calls ({} rejected), {:.1f} MB answered (largest {:.1f} MB, "
                           "{:.1f} MB this round), {} events, imports {} started/{} done, {} reloads",
                           s.value("page", std::string("?")), s.value("round", 0), s.value("phase", std::string()),
                           s.value("calls", 0), s.value("rejected", 0), s.value("answer_bytes", 0.0) / 1e6,
                           s.value("largest_answer", 0.0) / 1e6, s.value("round_bytes", 0.0) / 1e6,
                           s.value("events", 0), s.value("imports_started", 0), s.value("imports_done", 0),
                           s.value("reloads", 0));
    }

    // Crash lines the kernel wrote since `before` about the program's
    // processes (the program and any process of its group).
    std::vector<std::string> new_crash_lines(const std::vector<std::string>& before,
                                             const std::vector<std::string>& after) {
        const std::set<std::string> old(before.begin(), before.end());
        static const std::regex crash(R"(segfault|general protection|trap|fatal signal)");
        static const std::regex who(R"(([^\s\[\]]+)\[(\d+)\])");
        std::vector<std::string> ours;
        for (const auto& line : after) {
            if (old.count(line) || !std::regex_search(line, crash)) continue;
            std::smatch m;
            if (std::regex_search(line, m, who) && m_pids.count(std::stoi(m[2].str())))
                ours.push_back(line);
            else
                m_other_crash_lines.push_back(line);
        }
        return ours;
    }

    int summary(const std::vector<std::string>& crash_lines) {
        const double minutes = std::chrono::duration<double, std::ratio<60>>(Clock::now() - m_start).count();
        size_t deaths = 0;
        std::printf("\n==== soak summary ====\n");
        std::printf("%zu program run(s) in %.1f minutes\n", m_runs.size(), minutes);
        for (size_t i = 0; i < m_runs.size(); ++i) {
            const Run& r = m_runs[i];
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(r.ended - r.started).count();
            const bool died = ended_badly(r);
            std::printf("run %zu (pid %d, %lld s): %s%s\n", i + 1, r.pid, static_cast<long long>(seconds),
                        r.status ? exit_text(*r.status).c_str() : "hung: still running 60 s after SIGTERM",
                        r.ended_by_soak ? " after the soak's SIGTERM" : "");
            if (!died) continue;
            ++deaths;
            std::printf("  page: %s\n  last lines of its standard error:\n", r.page_phase.c_str());
            std::string tail = r.stderr_tail.empty() ? "(none)" : r.stderr_tail;
            for (size_t at = 0; at < tail.size();) {
                size_t end = tail.find('\n', at);
                if (end == std::string::npos) end = tail.size();
                std::printf("    %s\n", tail.substr(at, end - at).c_str());
                at = end + 1;
            }
        }
        if (!m_kernel_note.empty()) std::printf("kernel log: %s\n", m_kernel_note.c_str());
        std::printf("kernel crash lines of the program's processes: %zu\n", crash_lines.size());
        for (const auto& line : crash_lines) std::printf("  %s\n", line.c_str());
        if (!m_other_crash_lines.empty()) {
            std::printf("other crash lines in the kernel log meanwhile (other processes of this machine): %zu\n",
                        m_other_crash_lines.size());
            for (const auto& line : m_other_crash_lines) std::printf("  %s\n", line.c_str());
        }
        const bool failed = deaths > 0 || !crash_lines.empty();
        std::printf("deaths and bad ends: %zu of %zu runs; %s\n", deaths, m_runs.size(), failed ? "FAILED" : "passed");
        return failed ? 1 : 0;
    }

    ts::E2eEnv& m_env;
    Options m_options;
    Clock::time_point m_start;
    std::mt19937 m_random{std::random_device{}()};
    ts::TempDir m_workspace, m_context, m_calls_ws, m_files;
    std::string m_browser_page;
    int m_calls = 0;
    std::set<pid_t> m_pids;
    std::vector<Run> m_runs;
    std::string m_kernel_note;
    std::vector<std::string> m_other_crash_lines;
};

}  // namespace

int main(int argc, char** argv) {
    auto options = parse(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: quelt-soak [--minutes M]\n");
        return 2;
    }
    // Started here rather than on the first test's use: there is no test.
    // Another desktop starting at the same moment can take the display
    // Xvfb chose; a second try picks another.
    auto env = ts::E2eEnv::start();
    for (int attempt = 1; !env && attempt < 3; ++attempt) env = ts::E2eEnv::start();
    if (!env) {
        std::fprintf(stderr, "the private desktop could not start: %s\n", env.error().c_str());
        return 2;
    }
    auto keyring =
        (*env)->run({"sh", "-c", "printf soak | gnome-keyring-daemon --daemonize --unlock --components=secrets"}, 30s);
    if (keyring.status != 0) {
        std::fprintf(stderr, "the keyring did not unlock: %s\n", keyring.err.c_str());
        return 2;
    }
    // A browser's screenshot or a killed child must not end the driver.
    std::signal(SIGPIPE, SIG_IGN);
    return Soak(**env, *options).run();
}
