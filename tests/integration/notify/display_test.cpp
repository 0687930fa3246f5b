// The D-Bus display against a notification server written for the tests, on
// a private session bus.
#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "notify/display.h"
#include "peers.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using notify::NotifyKind;
using notify_test::NotifyMode;
using testing_support::wait_for;

namespace {

// Fixture owning a private bus, an optional test server and one display built on demand; the
// callbacks it hands the display record clicks and played sounds so tests can check them from the
// test thread.
class DisplayTest : public ::testing::Test {
protected:
    // Starts the fake notification service with the given capability list; with caps_fail set, its
    // GetCapabilities call returns a D-Bus error instead. Returns only once the bus reports the
    // well-known name owned, so a show() that follows cannot race the name request.
    void start_server(std::vector<std::string> caps, bool caps_fail = false) {
        server = std::make_unique<notify_test::TestServer>(bus.address(), std::move(caps), caps_fail);
        ASSERT_TRUE(wait_for([&] { return bus.has_owner("org.freedesktop.Notifications"); }));
    }

    // Builds the display on first use and reuses it afterwards, so max_waiters and call_timeout
    // only take effect if set before the first call in a test.
    notify::DbusDisplay& display(size_t max_waiters = 256) {
        if (!m_display) {
            notify::DisplayOptions o;
            o.bus_address = bus.address();
            o.call_timeout = call_timeout;
            o.max_waiters = max_waiters;
            // Counts clicks; atomic because the display may run this from its own thread while the
            // test polls the count.
            o.on_action = [this] { ++actions; };
            // Guarded by mutex, since sounds() reads the list from the test thread.
            o.play_sound = [this](std::string_view name) {
                std::lock_guard lock(mutex);
                played.emplace_back(name);
            };
            // The path holds a byte that is not valid UTF-8; NotifyCarriesExactArguments checks
            // that the server receives U+FFFD in its place rather than the call failing.
            o.icon_path = [] { return std::optional<std::string>("/icons/bad\xff-icon.png"); };
            m_display = std::make_unique<notify::DbusDisplay>(o);
        }
        return *m_display;
    }

    // Returns a copy taken under the lock, so callers never see the list change under them.
    std::vector<std::string> sounds() {
        std::lock_guard lock(mutex);
        return played;
    }

    // A bus that answers is never given up on, however busy the machine.
    std::chrono::milliseconds call_timeout = testing_support::kWaitLimit;
    notify_test::PrivateBus bus;
    std::unique_ptr<notify_test::TestServer> server;
    std::atomic<int> actions{0};
    std::mutex mutex;
    std::vector<std::string> played;
    // Declared last so it is destroyed first: the display goes before the members its callbacks
    // touch and before the bus it is connected to.
    std::unique_ptr<notify::DbusDisplay> m_display;
};

}  // namespace

TEST_F(DisplayTest, NotifyCarriesExactArguments) {
    ASSERT_FALSE(bus.address().empty());
    start_server({"actions", "body", "sound"});
    ASSERT_TRUE(display().show(NotifyKind::Approval, "Waiting for your approval", "rm -rf build", true));
    auto calls = server->calls();
    ASSERT_EQ(calls.size(), 1u);
    const auto& c = calls[0];
    EXPECT_EQ(c.app_name, "Quelt Agent");
    EXPECT_EQ(c.replaces_id, 0u);
    EXPECT_EQ(c.app_icon, "/icons/bad\uFFFD-icon.png");
    EXPECT_EQ(c.summary, "Waiting for your approval");
    EXPECT_EQ(c.body, "rm -rf build");
    EXPECT_EQ(c.actions, (std::vector<std::string>{"default", "Open"}));
    EXPECT_EQ(c.hint_keys, (std::vector<std::string>{"category", "sound-name"}));
    // Hint values are compared as g_variant_print output with type annotations, so strings appear
    // single-quoted and booleans bare, as with "true" below.
    EXPECT_EQ(c.hints.at("category"), "'im.received'");
    EXPECT_EQ(c.hints.at("sound-name"), "'dialog-warning'");
    // -1 leaves the expiry to the server, as the notification specification defines it.
    EXPECT_EQ(c.expire_timeout, -1);
    // The service plays the sound itself.
    EXPECT_TRUE(sounds().empty());

    // Sound off: the category and suppress-sound only.
    ASSERT_TRUE(display().show(NotifyKind::Offline, "t", "b", false));
    calls = server->calls();
    EXPECT_EQ(calls[1].hint_keys, (std::vector<std::string>{"category", "suppress-sound"}));
    EXPECT_EQ(calls[1].hints.at("category"), "'network.error'");
    EXPECT_EQ(calls[1].hints.at("suppress-sound"), "true");
    // Every notification goes over the one listening connection, and the
    // capabilities are asked once.
    EXPECT_EQ(calls[0].sender, calls[1].sender);
    // Two show() calls, one GetCapabilities: the answer is kept for later notifications.
    EXPECT_EQ(server->capability_calls(), 1);
}

TEST_F(DisplayTest, ProgramPlaysWhenTheServiceCannot) {
    // Near misses of "sound" do not count.
    start_server({"Sound", "sounds", "actions"});
    ASSERT_TRUE(display().show(NotifyKind::Test, "Notifications work", "b", true));
    // The server lacks the exact "sound" capability, yet the sound name still goes out as a hint,
    // and the program plays it itself as well.
    EXPECT_EQ(server->calls()[0].hints.at("sound-name"), "'message-new-instant'");
    EXPECT_EQ(sounds(), (std::vector<std::string>{"message-new-instant"}));
    ASSERT_TRUE(display().show(NotifyKind::Test, "Notifications work", "b", false));
    // With sound off nothing more is played, so the count stays at one from the first show.
    EXPECT_EQ(sounds().size(), 1u);
}

TEST_F(DisplayTest, FailedCapabilityProbeIsFinal) {
    start_server({"sound"}, /*caps_fail=*/true);
    // Each show still succeeds; the failed probe is not retried, so the display treats the service
    // as unable to play sound and plays "dialog-warning" itself every time.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(display().show(NotifyKind::Failed, "t", "b", true));
    EXPECT_EQ(sounds(), (std::vector<std::string>(3, "dialog-warning")));
    EXPECT_EQ(server->capability_calls(), 1);
}

TEST_F(DisplayTest, BodyIsEscapedOnlyForMarkupServices) {
    start_server({"body", "body-markup"});
    ASSERT_TRUE(display().show(NotifyKind::Approval, "a <b>", "cat a && echo <x> > y", false));
    // &, < and > become entities in the body only; the summary below goes through unchanged.
    EXPECT_EQ(server->calls()[0].body, "cat a &amp;&amp; echo &lt;x&gt; &gt; y");
    EXPECT_EQ(server->calls()[0].summary, "a <b>");
}

TEST_F(DisplayTest, PlainServicesGetTheBodyAsItIs) {
    start_server({"body"});
    ASSERT_TRUE(display().show(NotifyKind::Approval, "t", "a && <b>", false));
    EXPECT_EQ(server->calls()[0].body, "a && <b>");
}

// An error reply and a reply of the wrong signature must each yield an error whose text contains
// the needle, with no sound played and nothing left waiting for signals.
TEST_F(DisplayTest, FailuresReturnTheBusTextAndLeaveNothingBehind) {
    struct Case {
        NotifyMode mode;
        const char* needle;
    };
    const Case cases[] = {
        {NotifyMode::Error, "refused by the test server"},
        {NotifyMode::WrongType, "(s)"},
    };
    start_server({"actions"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.needle);
        server->set_mode(c.mode);
        auto got = display().show(NotifyKind::Test, "t", "b", true);
        ASSERT_FALSE(got);
        // For WrongType the needle "(s)" is the signature of the bogus reply, so the error must
        // name the type actually received.
        EXPECT_NE(got.error().find(c.needle), std::string::npos) << got.error();
        EXPECT_TRUE(sounds().empty());
        EXPECT_EQ(display().waiting(), 0u);
    }
}

TEST_F(DisplayTest, AServiceThatNeverAnswersCostsTheCallsTimeOut) {
    // Shortened from the fixture default so the test finishes quickly; it must be set before
    // display() first builds the display.
    call_timeout = 1s;
    start_server({"actions"});
    server->set_mode(NotifyMode::NoReply);
    auto started = std::chrono::steady_clock::now();
    auto got = display().show(NotifyKind::Test, "t", "b", true);
    ASSERT_FALSE(got);
    // "imeout" matches both "Timeout" and "timeout".
    EXPECT_NE(got.error().find("imeout"), std::string::npos) << got.error();
    // Bounded by the time-out, not by an answer that never comes; how much
    // later than the time-out it returns is the machine's business.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
    // kWaitLimit is the fixture's default call timeout, so returning sooner shows the 1s setting
    // was used.
    EXPECT_LT(std::chrono::steady_clock::now() - started, testing_support::kWaitLimit);
    EXPECT_TRUE(sounds().empty());
    EXPECT_EQ(display().waiting(), 0u);
}

// No start_server here, so nothing owns the name and the error text must mention it.
TEST_F(DisplayTest, MissingServiceIsAnError) {
    auto got = display().show(NotifyKind::Test, "t", "b", true);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().find("org.freedesktop.Notifications"), std::string::npos) << got.error();
    EXPECT_TRUE(sounds().empty());
    EXPECT_EQ(display().waiting(), 0u);
}

TEST_F(DisplayTest, NoBusIsAnError) {
    notify::DisplayOptions o;
    // A socket path that cannot exist, so connecting fails before any call; the fixture's bus
    // plays no part.
    o.bus_address = "unix:path=/nonexistent/bus";
    o.icon_path = [] { return std::optional<std::string>(); };
    notify::DbusDisplay nowhere(o);
    auto got = nowhere.show(NotifyKind::Test, "t", "b", false);
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().empty());
}

// Runs once with signals broadcast and once addressed to the display's connection only, so both
// delivery forms must be matched the same way.
TEST_F(DisplayTest, SignalsEndTheirOwnNotificationOnly) {
    start_server({"actions"});
    for (bool unicast : {false, true}) {
        SCOPED_TRACE(unicast ? "unicast" : "broadcast");
        actions = 0;
        ASSERT_TRUE(display().show(NotifyKind::Done, "t", "b", false));
        // The id the server gave this notification, used to aim the signals below.
        uint32_t id = server->calls().back().id;
        ASSERT_EQ(display().waiting(), 1u);

        // Signals for other ids, and a click on ours sent by another client,
        // are passed over; the close that follows them ends the wait.
        server->emit_closed(id + 100, 2, unicast);
        server->emit_action(id + 100, "default", unicast);
        // Same member and arguments as a real click on our id, but from a separate connection, so
        // only a check of the signal's sender can reject it.
        notify_test::emit_as_impostor(bus.address(), "ActionInvoked", g_variant_new("(us)", id, "default"));
        server->emit_closed(id, 1, unicast);
        ASSERT_TRUE(wait_for([&] { return display().waiting() == 0; }));
        // None of the stray or impostor signals counted as a click.
        EXPECT_EQ(actions.load(), 0);

        // A click brings the window forward and ends the wait.
        ASSERT_TRUE(display().show(NotifyKind::Done, "t", "b", false));
        server->emit_action(server->calls().back().id, "default", unicast);
        ASSERT_TRUE(wait_for([&] { return actions.load() == 1; }));
        EXPECT_EQ(display().waiting(), 0u);
    }
}

TEST_F(DisplayTest, SignalsSentBeforeTheReplyAreNotLost) {
    start_server({"actions"});
    // The server emits ActionInvoked for the new id before replying to Notify, so the display must
    // match a signal whose id it has not yet been told.
    server->set_mode(NotifyMode::ActionBeforeReply);
    ASSERT_TRUE(display().show(NotifyKind::Done, "t", "b", false));
    ASSERT_TRUE(wait_for([&] { return actions.load() == 1; }));
    EXPECT_TRUE(wait_for([&] { return display().waiting() == 0; }));

    // The close may be handled before or after the reply; either way the
    // wait ends.
    server->set_mode(NotifyMode::ClosedBeforeReply);
    ASSERT_TRUE(display().show(NotifyKind::Done, "t", "b", false));
    EXPECT_TRUE(wait_for([&] { return display().waiting() == 0; }));
    // Still one: the close in the second round ends the wait without counting as a click.
    EXPECT_EQ(actions.load(), 1);
}

TEST_F(DisplayTest, KeptNotificationsAreBounded) {
    start_server({"actions", "persistence"});
    auto& d = display(/*max_waiters=*/4);
    // Seven shows with room for four: the three oldest drop out of the waiting set.
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(d.show(NotifyKind::Done, "t", "b", false));
    EXPECT_EQ(d.waiting(), 4u);
    // The newest still answer their click.
    server->emit_action(server->calls().back().id, "default");
    ASSERT_TRUE(wait_for([&] { return actions.load() == 1; }));
    // The oldest was forgotten: its click is ignored.
    server->emit_action(server->calls().front().id, "default");
    // calls()[5] is the sixth show, still kept; closing it after the seventh was clicked leaves 4
    // - 2 = 2 waiting.
    server->emit_closed(server->calls()[5].id, 1);
    ASSERT_TRUE(wait_for([&] { return d.waiting() == 2; }));
    EXPECT_EQ(actions.load(), 1);
}

TEST_F(DisplayTest, NewServerOnTheSameBusIsHeard) {
    start_server({"actions"});
    ASSERT_TRUE(display().show(NotifyKind::Done, "t", "b", false));
    // Another process takes the name: our connection stays, and the new
    // owner's signals count.
    server.reset();
    // Resetting the old server first closes its connection and frees the name, so this server can
    // take it while the display keeps its own connection.
    start_server({"actions"});
    ASSERT_TRUE(display().show(NotifyKind::Done, "t", "b", false));
    server->emit_action(server->calls().back().id, "default");
    ASSERT_TRUE(wait_for([&] { return actions.load() == 1; }));
}
