/*
 * Tests the probe that learns the login shell's PATH. Judging by what the tests expect,
 * login_shell_path runs the shell with "-lc" and a printf of "$PATH", with empty input, and keeps
 * its trimmed standard output only when the shell exits with status 0 and the output holds a
 * slash. It gives up after four seconds of the clock it is handed. login_shell_program picks the
 * shell from SHELL, and adopt_login_path sets PATH from the probe only when the probe succeeds.
 */
#include "app/path_probe.h"

#include <cstdlib>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using testing_support::TempDir;

// The probe on the real clock, with a limit that only bounds a hang: a
// loaded machine can take seconds to start a shell.
std::optional<std::string> probe(const std::string& shell) {
    // kWaitLimit only bounds a hang. The four-second limit itself is checked on a manual clock
    // further down.
    return app::login_shell_path(shell, core::real_clock(), testing_support::kWaitLimit);
}

// Writes an executable stand-in for the login shell.
std::string stand_in(const TempDir& dir, const std::string& name, const std::string& body) {
    // Mode 0755 lets the probe run the script directly, so its "#!/bin/sh" line picks the
    // interpreter.
    auto path = dir.write(name, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
    return path;
}

// Saves one environment variable on construction and puts it back on destruction: the old value if
// it had one, otherwise the variable is unset. This keeps later tests from seeing a changed SHELL
// or PATH.
class EnvGuard {
public:
    explicit EnvGuard(const char* name) : m_name(name) {
        if (const char* v = std::getenv(name)) m_old = v;
    }
    ~EnvGuard() {
        if (m_old)
            setenv(m_name, m_old->c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    // Only the pointer is kept, so the name must outlive the guard. Every use here passes a string
    // literal.
    const char* m_name;
    std::optional<std::string> m_old;
};

TEST(LoginShellPath, OutcomesOfTheShell) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> path;
    } cases[] = {
        {"plain", R"(printf %s "/usr/local/bin:/usr/bin")", "/usr/local/bin:/usr/bin"},
        {"banner before the path", R"(echo "Welcome back"; printf %s "/opt/bin:/bin")", "Welcome back\n/opt/bin:/bin"},
        {"white space around", R"(printf '  /a/bin:/b/bin\n')", "/a/bin:/b/bin"},
        {"status 1", R"(printf %s "/usr/bin"; exit 1)", std::nullopt},
        {"no slash", R"(printf %s "bin:sbin")", std::nullopt},
        {"empty", "exit 0", std::nullopt},
        {"only white space", "printf '  \\n'", std::nullopt},
        {"killed by a signal", R"(printf %s "/usr/bin"; kill -9 $$)", std::nullopt},
        {"error output is not captured", R"(echo /not/this >&2; printf %s "/yes")", "/yes"},
        {"invalid UTF-8 is replaced", R"(printf '/bin:/\377x')", "/bin:/\xEF\xBF\xBDx"},
    };
    // The cases read as rules. A banner is kept together with the PATH because the whole output
    // contains a slash. A nonzero status, a signal, output without a slash, and output that trims
    // to nothing all give no result. Only standard output is read, and invalid UTF-8 bytes become
    // U+FFFD.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case's index in the array (0 to 9) goes into the script name, so every case runs
        // its own file.
        auto shell = stand_in(dir, std::string("sh-") + std::to_string(&c - cases), c.body);
        EXPECT_EQ(probe(shell), c.path);
    }
}

TEST(LoginShellPath, ShellGetsLoginCommandAndNullInput) {
    TempDir dir;
    auto args = dir / "args";
    auto shell = stand_in(dir, "record",
                          "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + args +
                              "'; done\nread line; printf 'stdin=%s' \"$line\" >> '" + args + "'\nprintf %s /x");
    EXPECT_EQ(probe(shell), "/x");
    // The recorded lines show two arguments, "-lc" and the command. They also show that stdin is
    // at end of file: `read` gets nothing, so "stdin=" is followed by nothing.
    EXPECT_EQ(testing_support::read_file(args), "-lc\nprintf %s \"$PATH\"\nstdin=");
}

TEST(LoginShellPath, MissingOrEmptyProgramChangesNothing) {
    EXPECT_EQ(probe("/nonexistent/shell"), std::nullopt);
    // An empty program name fails like a missing one, without an error.
    EXPECT_EQ(probe(""), std::nullopt);
}

TEST(LoginShellPath, ProgramWithoutSlashIsSearchedInPath) {
    // "sh" is found through PATH like any program name.
    auto path = probe("sh");
    ASSERT_TRUE(path);
    EXPECT_NE(path->find('/'), std::string::npos);
}

TEST(LoginShellPath, SlowShellTimesOutAfterFourSeconds) {
    TempDir dir;
    // Would give a PATH after a minute; the probe must not wait for it.
    auto shell = stand_in(dir, "slow", R"(sleep 60; printf %s "/late/bin")");
    core::ManualClock clock;
    const auto start = clock.now();
    testing_support::Background<std::optional<std::string>> result([&] { return app::login_shell_path(shell, clock); },
                                                                   [&] { clock.advance(std::chrono::hours(1)); });
    // await_deadline returns once the probe has armed a wait ending four seconds after start.
    // Advancing by exactly that much must end the probe with no result, even though the script
    // still sleeps.
    ASSERT_TRUE(clock.await_deadline(start + std::chrono::seconds(4)));
    clock.advance(std::chrono::seconds(4));
    EXPECT_EQ(result.get(), std::nullopt);
}

TEST(LoginShellProgram, ShellVariableRules) {
    EnvGuard guard("SHELL");
    unsetenv("SHELL");
    EXPECT_EQ(app::login_shell_program(), "/bin/sh");
    setenv("SHELL", "/usr/bin/zsh", 1);
    EXPECT_EQ(app::login_shell_program(), "/usr/bin/zsh");
    setenv("SHELL", "", 1);
    // An empty SHELL is returned as it is, and probing "" gives no result, so adopt_login_path
    // would change nothing.
    EXPECT_EQ(app::login_shell_program(), "");
    setenv("SHELL", "/bin/\xff", 1);
    // A SHELL value that is not valid UTF-8 falls back to "/bin/sh", the same as an unset one.
    EXPECT_EQ(app::login_shell_program(), "/bin/sh");
}

TEST(AdoptLoginPath, ReplacesPathOnlyOnSuccess) {
    TempDir dir;
    EnvGuard shell_guard("SHELL");
    EnvGuard path_guard("PATH");
    setenv("PATH", "/original", 1);

    // This shell prints a path but exits 1, so PATH must keep "/original".
    setenv("SHELL", stand_in(dir, "fails", R"(printf %s "/usr/bin"; exit 1)").c_str(), 1);
    app::adopt_login_path(testing_support::kWaitLimit);
    EXPECT_STREQ(std::getenv("PATH"), "/original");

    // Here the output gets trimmed of its spaces and newline before it replaces PATH.
    setenv("SHELL", stand_in(dir, "works", R"(printf '  /login/bin:/usr/bin\n')").c_str(), 1);
    app::adopt_login_path(testing_support::kWaitLimit);
    EXPECT_STREQ(std::getenv("PATH"), "/login/bin:/usr/bin");
}

}  // namespace
