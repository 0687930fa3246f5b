/*
 * Tests the helpers that find and start a browser: searching a colon-separated path for a program,
 * choosing one from QUELT_AGENT_BROWSER or that search, the argument list, the no-sandbox rule,
 * numbered profile folders and reading their owner back, the major version from a product string,
 * and spotting a profile in a process command line. Environment variables are set through
 * ScopedEnv objects for the span of each test or loop pass.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "browser/launch.h"
#include "browser/processes.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;

// The file gets no execute bit, so the expectations below hold for plain files that are not
// executable.
void touch(const fs::path& p) { std::ofstream(p) << "#!/bin/sh\n"; }

TEST(BrowserProgram, SearchOrderNamesFirstThenPath) {
    testing_support::TempDir tmp;
    fs::path first = fs::path(tmp.path()) / "first", last = fs::path(tmp.path()) / "last",
             other = fs::path(tmp.path()) / "other";
    for (auto& d : {first, last, other}) fs::create_directories(d);
    touch(first / "chromium");
    touch(last / "google-chrome");
    fs::create_directories(first / "brave-browser");  // a folder is no program
    fs::create_symlink(last / "google-chrome", other / "microsoft-edge");
    // The path lists first, then other, then last, so a name found in more than one folder
    // resolves to the earliest.
    std::string path = first.string() + ":" + other.string() + ":" + last.string();

    // The search is names first: google-chrome, found only in the last folder, wins over chromium
    // in the first, so it comes before chromium and microsoft-edge in the candidate list.
    EXPECT_EQ(browser::browser_find_program(browser::kBrowserCandidates, path), (last / "google-chrome").string());
    EXPECT_EQ(browser::browser_find_program({"chromium"}, path), (first / "chromium").string());
    // A link to a program counts and is reported at the link's own path, not its target.
    EXPECT_EQ(browser::browser_find_program({"microsoft-edge"}, path), (other / "microsoft-edge").string());
    // A folder named like a program is passed over, and nothing else matches.
    EXPECT_EQ(browser::browser_find_program({"brave-browser"}, path), std::nullopt);
    // With no path at all there is nothing to search.
    EXPECT_EQ(browser::browser_find_program({"chromium"}, std::nullopt), std::nullopt);
}

TEST(BrowserProgram, TheVariableWinsOrFailsQuotingItsValue) {
    testing_support::TempDir tmp;
    touch(fs::path(tmp.path()) / "mybrowser");
    touch(fs::path(tmp.path()) / "chromium");
    ScopedEnv path("PATH", fs::path(tmp.path()).string());
    struct Case {
        std::optional<std::string> value;
        std::string expect;  // the program, or the error
    };
    const std::string missing = (fs::path(tmp.path()) / "nothing").string();
    // An unset or blank value falls back to the path search; spaces around a value are dropped for
    // the lookup, and a bare name is looked up on the path. The error quotes the value as given,
    // so " " + missing shows two spaces after "to".
    const std::vector<Case> cases = {
        {std::nullopt, (fs::path(tmp.path()) / "chromium").string()},
        {"   ", (fs::path(tmp.path()) / "chromium").string()},
        {" mybrowser ", (fs::path(tmp.path()) / "mybrowser").string()},
        {(fs::path(tmp.path()) / "mybrowser").string(), (fs::path(tmp.path()) / "mybrowser").string()},
        {" " + missing, "QUELT_AGENT_BROWSER is set to  " + missing + ", but no browser program was found there."},
        {fs::path(tmp.path()).string(), "QUELT_AGENT_BROWSER is set to " + fs::path(tmp.path()).string() +
                                            ", but no browser program was found there."},
    };
    for (const auto& c : cases) {
        ScopedEnv var("QUELT_AGENT_BROWSER", c.value);
        auto chosen = browser::browser_choose_program();
        EXPECT_EQ(chosen ? *chosen : chosen.error(), c.expect) << c.value.value_or("<unset>");
    }
    ScopedEnv var("QUELT_AGENT_BROWSER", std::nullopt);
    // PATH names a folder that does not exist, so the fallback search finds nothing.
    ScopedEnv empty_path("PATH", (fs::path(tmp.path()) / "none").string());
    auto none = browser::browser_choose_program();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(),
              "No Chrome-family browser was found on this computer. Install Google Chrome or Microsoft Edge, or set "
              "QUELT_AGENT_BROWSER to the path of a Chrome, Chromium, Edge or Brave program.");
}

TEST(BrowserProgram, ArgumentsInOrderEndingWithTheBlankPage) {
    auto args = browser::browser_arguments("/tmp/p", true);
    const std::vector<std::string> expected = {"--headless=new",
                                               "--remote-debugging-pipe",
                                               "--no-first-run",
                                               "--no-default-browser-check",
                                               "--disable-extensions",
                                               "--hide-scrollbars",
                                               "--mute-audio",
                                               "--disable-crash-reporter",
                                               "--window-size=1280,800",
                                               "--user-data-dir=/tmp/p",
                                               "--crash-dumps-dir=/tmp/p/crashes",
                                               "--no-sandbox",
                                               "about:blank"};
    EXPECT_EQ(args, expected);
    auto sandboxed = browser::browser_arguments("/tmp/p", false);
    // Without the no-sandbox request only "--no-sandbox" goes, and the blank page stays last.
    EXPECT_EQ(sandboxed.size(), expected.size() - 1);
    EXPECT_EQ(sandboxed.back(), "about:blank");
    // The script's length is pinned, so any edit to it must change this number.
    EXPECT_EQ(browser::kNewWindowScript.size(), 224u);
}

TEST(BrowserProgram, NoSandboxRule) {
    // Only the exact value "1" turns the rule on; " 1", "true" and "yes" do not, while a process
    // running as root gets it whatever the value.
    for (const char* value : {"1", "true", " 1", "yes"}) {
        ScopedEnv var("QUELT_AGENT_BROWSER_NO_SANDBOX", value);
        bool expected = geteuid() == 0 || std::string(value) == "1";
        EXPECT_EQ(browser::browser_wants_no_sandbox(), expected) << value;
    }
}

TEST(BrowserProgram, ProfileFoldersCountUpUnderTmpdir) {
    testing_support::TempDir tmp;
    ScopedEnv var("TMPDIR", fs::path(tmp.path()).string());
    auto a = browser::browser_next_profile_folder();
    auto b = browser::browser_next_profile_folder();
    // Folders are named TMPDIR/quelt-agent-browser-<pid>-<n>, with n counting up on each call.
    std::string prefix = (fs::path(tmp.path()) / ("quelt-agent-browser-" + std::to_string(getpid()) + "-")).string();
    ASSERT_TRUE(a.starts_with(prefix)) << a;
    ASSERT_TRUE(b.starts_with(prefix)) << b;
    EXPECT_EQ(std::stoull(b.substr(prefix.size())), std::stoull(a.substr(prefix.size())) + 1);
    EXPECT_EQ(browser::browser_profile_owner(fs::path(a).filename()), getpid());
    // The owner is also read from the short temporary names: "quelt-agent-tmp-12-3" gives 12.
    EXPECT_EQ(browser::browser_profile_owner("quelt-agent-tmp-12-3"), 12);
    // The browser's temporary folder stays short whatever TMPDIR is: its
    // singleton socket's path must fit in 107 bytes.
    EXPECT_EQ(browser::browser_private_temp(a),
              "/tmp/quelt-agent-tmp-" + std::to_string(getpid()) + "-" + a.substr(prefix.size()));
    // Each is refused: no counter, a negative or signed pid, a counter that is not digits or is
    // empty, a foreign prefix, and a temporary name without a counter.
    for (const char* name : {"quelt-agent-browser-12", "quelt-agent-browser--1", "quelt-agent-browser-1-x",
                             "quelt-agent-browser-1-", "other-1-2", "quelt-agent-browser-+1-2", "quelt-agent-tmp-1"})
        EXPECT_EQ(browser::browser_profile_owner(name), std::nullopt) << name;
}

TEST(BrowserProgram, MajorVersion) {
    using nlohmann::json;
    // The major version is the digits after the first slash up to a dot; with no slash, or a
    // product that is not a string, it falls back to "130".
    const std::vector<std::pair<json, std::string>> cases = {
        {"HeadlessChrome/131.0.6778.85", "131"},
        {"HeadlessChrome", "130"},
        {json(), "130"},
        {json(5), "130"},
        {"Chrome/120", "120"},
        {"A/99.1/x", "99"},
    };
    for (const auto& [product, major] : cases) EXPECT_EQ(browser::browser_major_version(product), major) << product;
}

TEST(BrowserLeftovers, OnlyTheExactProfileArgumentMatches) {
    using namespace std::string_literals;
    const std::string p = "/tmp/quelt-agent-browser-4242-1";
    struct Case {
        std::string cmdline;
        bool match;
    };
    // An argument matches only when whole, ended by a NUL, a space or the end of the line; a
    // longer pid number, a subfolder, another flag naming the folder, or the bare path do not. A
    // later argument that matches still counts.
    const std::vector<Case> cases = {
        {"chromium\0--user-data-dir=/tmp/quelt-agent-browser-4242-1\0about:blank\0"s, true},
        {"chromium\0--user-data-dir=/tmp/quelt-agent-browser-4242-1"s, true},
        {"/usr/lib/chromium/chromium --type=renderer --user-data-dir=/tmp/quelt-agent-browser-4242-1 --x"s, true},
        {"chromium\0--user-data-dir=/tmp/quelt-agent-browser-4242-10\0"s, false},
        {"chromium\0--user-data-dir=/tmp/quelt-agent-browser-4242-1/sub\0"s, false},
        {"chromium\0--crash-dumps-dir=/tmp/quelt-agent-browser-4242-1/crashes\0"s, false},
        {"vim\0/tmp/quelt-agent-browser-4242-1\0"s, false},
        {"x\0--user-data-dir=/tmp/quelt-agent-browser-4242-10\0--user-data-dir=/tmp/quelt-agent-browser-4242-1\0"s,
         true},
    };
    for (const auto& c : cases) EXPECT_EQ(browser::cmdline_names_profile(c.cmdline, p), c.match) << c.cmdline;
}

}  // namespace
