// What a page or another local user could make of the browser the tool
// starts: files saved into the user's folders, a DevTools port anyone on the
// computer can reach, and a TMPDIR too long for the browser's own socket.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "support/http_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_browser.h"
#include "tool_calls.h"

namespace {

namespace fs = std::filesystem;
using namespace browser_test;
using namespace std::chrono_literals;
using testing_support::ScopedEnv;

// The inodes of the TCP sockets in the listening state.
std::set<std::string> listening_inodes() {
    // Reads both the IPv4 and the IPv6 table, so a browser port bound on either kind of address is
    // caught; a table that cannot be opened adds nothing.
    std::set<std::string> out;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        // Skipped so the column heading is not parsed as a socket row.
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            // Each token is read whole: "queues" holds tx:rx and "timer" holds tr:when as single
            // fields, which keeps the inode in the tenth position.
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            // State 0A is the kernel's listening state; connected and closing sockets are left
            // out, so only a socket that accepts connections can fail the test.
            if (state == "0A") out.insert(inode);
        }
    }
    return out;
}

// The socket inodes a process holds open.
std::set<std::string> socket_inodes(pid_t pid) {
    // A process that has exited or whose fd folder cannot be read gives an empty set instead of
    // throwing, because every step reports through ec.
    std::set<std::string> out;
    std::error_code ec;
    for (auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::string target = fs::read_symlink(fd.path(), ec).string();
        // A socket link reads like "socket:[4711]": dropping the 8-character prefix and the
        // closing bracket leaves "4711", matching the inode column of the /proc tables. A failed
        // read_symlink gives an empty path and is skipped.
        if (target.starts_with("socket:[")) out.insert(target.substr(8, target.size() - 9));
    }
    return out;
}

// The page is opened and screenshotted, so the tool reaches the browser without any listening
// port.
TEST(BrowserIsolation, NoPortListensAndTheToolStillWorks) {
    testing_support::ScopedTestBrowser wrapper;
    testing_support::HttpServer site;
    site.serve_text("GET", "/page.html", testing_support::fixture_page("Piped", "<h1>over the pipe</h1>"), "text/html");
    ToolCalls tool;
    auto opened = tool.open(site.url("/page.html"));
    ASSERT_TRUE(opened) << opened.error();
    // The result text begins with the address, the status in parentheses and the quoted title,
    // e.g. "<url> (200) \"Piped\"".
    EXPECT_TRUE(opened->text.starts_with(site.url("/page.html") + " (200) \"Piped\"")) << opened->text;
    EXPECT_TRUE(opened->image);

    ASSERT_NE(tool.session(), nullptr);
    auto processes = browser_processes_of(*tool.session());
    ASSERT_FALSE(processes.empty());
    // Taken after the page loaded, when every browser process the session lists has started.
    const auto listening = listening_inodes();
    // Any socket inode shared by a browser process and the listening set fails the test and names
    // that process.
    for (pid_t pid : processes)
        for (const auto& inode : socket_inodes(pid))
            EXPECT_EQ(listening.count(inode), 0u) << "process " << pid << " listens on socket " << inode;
}

TEST(BrowserIsolation, APageSavesNothingIntoTheUsersFolders) {
    testing_support::TempDir home;
    // With HOME on a temporary folder and XDG_CONFIG_HOME unset, any folder the browser derives
    // from the user's settings falls inside the folder scanned below.
    ScopedEnv home_env("HOME", home.path());
    ScopedEnv config_env("XDG_CONFIG_HOME", std::nullopt);
    testing_support::ScopedTestBrowser wrapper;
    testing_support::HttpServer site;
    site.serve_text("GET", "/payload.bin", "#!/bin/sh\necho owned\n", "application/octet-stream");
    site.serve_text("GET", "/page.html",
                    testing_support::fixture_page("Saver", R"(<a id="d" href="/payload.bin" download="evil.sh">get</a>
<script>document.getElementById('d').click();</script>)"),
                    "text/html");
    site.serve_text("GET", "/after.html", testing_support::fixture_page("After", "<p>after</p>"), "text/html");
    {
        ToolCalls tool;
        ASSERT_TRUE(tool.open(site.url("/page.html")));
        // The page's script clicks the download link on load; seeing the request proves the
        // browser really fetched the file it was told to save.
        ASSERT_TRUE(site.wait_for_request([](const auto& r) { return r.path == "/payload.bin"; }));
        // An address that answers with a file to save (the open itself may
        // fail: nothing is shown).
        (void)tool.open(site.url("/payload.bin"));
        // Exactly two fetches, one from the click and one from the direct open, so both ways of
        // starting a download were tried.
        ASSERT_EQ(site.count([](const auto& r) { return r.path == "/payload.bin"; }), 2u);
        // Time for the browser to finish whatever it does with them.
        ASSERT_TRUE(tool.open(site.url("/after.html")));
    }
    std::vector<std::string> saved;
    // Matches any name containing either word, so a partly written or renamed copy counts as saved
    // too.
    for (auto& entry : fs::recursive_directory_iterator(home.path())) {
        const std::string name = entry.path().filename();
        if (name.find("evil") != std::string::npos || name.find("payload") != std::string::npos)
            saved.push_back(entry.path());
    }
    // gtest streams the message only when the expectation fails, so front() is called only on a
    // non-empty list.
    EXPECT_TRUE(saved.empty()) << saved.front();
}

TEST(BrowserIsolation, ALongTmpdirStillStartsTheBrowser) {
    testing_support::TempDir base;
    std::string tmpdir = base.path() + "/";
    // Pads the path with 't' to 90 characters, or adds at least one when the base is already that
    // long: a base of "/tmp/abc" gives "/tmp/abc/" plus 81 't's.
    tmpdir += std::string(std::max<size_t>(1, 90 - tmpdir.size()), 't');
    ASSERT_GE(tmpdir.size(), 80u);
    fs::create_directories(tmpdir);
    // Set before the browser wrapper and the launch so the started browser inherits it.
    ScopedEnv tmpdir_env("TMPDIR", tmpdir);
    testing_support::ScopedTestBrowser wrapper;
    testing_support::HttpServer site;
    site.serve_text("GET", "/page.html", testing_support::fixture_page("Long", "<p>long TMPDIR</p>"), "text/html");
    ToolCalls tool;
    auto opened = tool.open(site.url("/page.html"));
    ASSERT_TRUE(opened) << opened.error();
    // A screenshot shows the browser got past its start despite the long folder.
    EXPECT_TRUE(opened->image);
}

}  // namespace
