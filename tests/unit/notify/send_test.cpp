// The decision rules of notify_send, run on a manual clock against a
// recording desktop.
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "notify/send.h"

using namespace std::chrono_literals;
using notify::Attention;
using notify::NotifyKind;
using notify::NotifyOutcome;
using notify::Prefs;

namespace {

// Shown and Skipped are successful results of notify_send_with; Error is a failed result.
enum class Want { Shown, Skipped, Error };
// None means the step must add no attention request. Critical and Info map to Attention::Critical
// and Attention::Informational.
enum class Att { None, Critical, Info };

// One request in a scenario. The clock advance is added to the earlier ones, so steps with after_s
// 0 then 3 are 3 seconds apart.
struct Step {
    int after_s;  // fake seconds to advance before the request
    NotifyKind kind;
    std::string chat;
    // Empty means the request carries no message id, so only the throttle can skip it as a repeat.
    std::optional<int64_t> mid;
    Want want;
    Att attention;
    bool focused = false;        // the user looks at window "main"
    bool display_fails = false;  // the notification service refuses
};

// enabled becomes Prefs.enabled, and main_exists holds for every step of the scenario.
struct Scenario {
    const char* name;
    bool enabled;
    bool main_exists;
    std::vector<Step> steps;
};

// A desktop that records what notify_send asks of it.
struct FakeDesktop {
    // The clock moves only through advance, so throttle windows are measured exactly.
    core::ManualClock clock;
    // These flags are atomic because the threaded test calls the callbacks from several threads at
    // once.
    std::atomic<bool> main_exists{true};
    std::atomic<bool> focused{false};
    std::atomic<bool> fail{false};
    std::atomic<bool> throw_in_show{false};
    // Counts calls to window_allows. The disabled-kinds test uses it to show that the enabled
    // check comes before any window query.
    std::atomic<int> window_queries{0};
    // Guards both record vectors, which concurrent requests may append to.
    std::mutex mutex;
    std::vector<Attention> attention;
    // Records kind, title, body and the sound flag, exactly as show received them.
    std::vector<std::tuple<NotifyKind, std::string, std::string, bool>> shown;

    // Every callback captures this, so the FakeDesktop must outlive the Desktop it returns.
    notify::Desktop desktop() {
        notify::Desktop d;
        d.clock = &clock;
        d.main_exists = [this] { return main_exists.load(); };
        // Refuses only when the main window exists and is focused. With no main window, every kind
        // is allowed.
        d.window_allows = [this] {
            ++window_queries;
            return !(main_exists && focused);
        };
        d.request_attention = [this](Attention a) {
            std::lock_guard lock(mutex);
            attention.push_back(a);
        };
        d.show = [this](NotifyKind kind, const std::string& title, const std::string& body,
                        bool sound) -> core::Expected<void> {
            // The throw is checked before the failure flag, so a throwing call records nothing.
            // The FailedTaskKeepsTheId test expects the message text back as the error.
            if (throw_in_show) throw std::runtime_error("task failed");
            // This is the same error text that Want::Error steps compare against.
            if (fail) return core::fail("GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: no server");
            std::lock_guard lock(mutex);
            shown.emplace_back(kind, title, body, sound);
            return core::ok();
        };
        return d;
    }
};

}  // namespace

// Each scenario starts with a fresh fake and notifier, so message ids and throttle entries carry
// over only between the steps of one scenario.
TEST(NotifySend, RulesInOrderOnTheClock) {
    // The rows show Approval and Failed asking for Critical attention, while Done, Offline and
    // Test ask for Informational.
    const auto A = NotifyKind::Approval;
    // A message id stays claimed once shown or skipped by the window rule, and is released after a
    // display error. The throttle per kind and chat skips a repeat 3 seconds later but not 4. Test
    // ignores disabled and focus and records no id. A disabled Approval still asks for attention
    // once.
    const Scenario scenarios[] = {
        {"same mid twice",
         true,
         true,
         {{0, NotifyKind::Done, "c", 7, Want::Shown, Att::Info},
          {10, NotifyKind::Done, "c", 7, Want::Skipped, Att::None}}},
        {"mid kept when the window rule skipped it",
         true,
         true,
         {{0, NotifyKind::Done, "c", 8, Want::Skipped, Att::None, true},
          {10, NotifyKind::Done, "c", 8, Want::Skipped, Att::None}}},
        {"mid released after a display failure",
         true,
         true,
         {{0, NotifyKind::Done, "c", 9, Want::Error, Att::Info, false, true},
          {10, NotifyKind::Done, "c", 9, Want::Shown, Att::Info}}},
        {"throttle: 3 seconds apart",
         true,
         true,
         {{0, A, "", {}, Want::Shown, Att::Critical}, {3, A, "", {}, Want::Skipped, Att::None}}},
        {"throttle: 4 seconds apart",
         true,
         true,
         {{0, A, "", {}, Want::Shown, Att::Critical}, {4, A, "", {}, Want::Shown, Att::Critical}}},
        {"throttle: entry stays after a display failure",
         true,
         true,
         {{0, A, "", {}, Want::Error, Att::Critical, false, true}, {1, A, "", {}, Want::Skipped, Att::None}}},
        {"throttle is per kind",
         true,
         true,
         {{0, A, "", {}, Want::Shown, Att::Critical}, {0, NotifyKind::Offline, "", {}, Want::Shown, Att::Info}}},
        {"throttle key is the untrimmed chat",
         true,
         true,
         {{0, NotifyKind::Failed, "a", {}, Want::Shown, Att::Critical},
          {0, NotifyKind::Failed, "a ", {}, Want::Shown, Att::Critical},
          {1, NotifyKind::Failed, "a", {}, Want::Skipped, Att::None}}},
        {"test while focused and disabled",
         false,
         true,
         {{0, NotifyKind::Test, "", 5, Want::Shown, Att::Info, true},
          {0, NotifyKind::Test, "", 5, Want::Shown, Att::Info, true}}},
        {"test with a mid records nothing",
         true,
         true,
         {{0, NotifyKind::Test, "", 6, Want::Shown, Att::Info}, {0, NotifyKind::Done, "", 6, Want::Shown, Att::Info}}},
        {"approval while disabled asks for attention only",
         false,
         true,
         {{0, A, "", {}, Want::Skipped, Att::Critical}, {1, A, "", {}, Want::Skipped, Att::None}}},
        {"other kinds while disabled",
         false,
         true,
         {{0, NotifyKind::Done, "", 11, Want::Skipped, Att::None},
          {0, NotifyKind::Online, "", {}, Want::Skipped, Att::None}}},
        {"focused window skips every kind but test",
         true,
         true,
         {{0, NotifyKind::Done, "", {}, Want::Skipped, Att::None, true},
          {0, A, "", {}, Want::Skipped, Att::None, true},
          {0, NotifyKind::Unlinked, "", {}, Want::Skipped, Att::None, true}}},
        {"no main window",
         true,
         false,
         {{0, NotifyKind::Done, "", {}, Want::Shown, Att::None}, {0, A, "", {}, Want::Shown, Att::None}}},
    };
    for (const auto& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        FakeDesktop fake;
        fake.main_exists = scenario.main_exists;
        // The notifier is built directly with sound and preview on and English, without reading
        // any file.
        notify::Notifier notifier("/nonexistent/notifications.json",
                                  Prefs{scenario.enabled, true, true, notify::Lang::En});
        // One Desktop serves all steps of the scenario, sharing the fake's clock and records.
        auto desktop = fake.desktop();
        int index = 0;
        for (const auto& step : scenario.steps) {
            SCOPED_TRACE(index++);
            // Focus and failure are set per step, so each flag applies only to that step's
            // request.
            fake.clock.advance(std::chrono::seconds(step.after_s));
            fake.focused = step.focused;
            fake.fail = step.display_fails;
            // Sizes are taken before the call so the checks compare what this one request added.
            size_t attention_before = fake.attention.size();
            size_t shown_before = fake.shown.size();
            auto got = notify::notify_send_with(notifier, {step.kind, step.chat, "text", step.mid}, desktop);
            switch (step.want) {
                case Want::Shown:
                    ASSERT_TRUE(got) << got.error();
                    EXPECT_EQ(*got, NotifyOutcome::Shown);
                    EXPECT_EQ(fake.shown.size(), shown_before + 1);
                    break;
                case Want::Skipped:
                    ASSERT_TRUE(got) << got.error();
                    EXPECT_EQ(*got, NotifyOutcome::Skipped);
                    EXPECT_EQ(fake.shown.size(), shown_before);
                    break;
                case Want::Error:
                    ASSERT_FALSE(got);
                    EXPECT_EQ(got.error(), "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: no server");
                    break;
            }
            // Attention is checked whatever the outcome: Error steps in the table still expect a
            // request, so attention is asked before the display is called.
            if (step.attention == Att::None) {
                EXPECT_EQ(fake.attention.size(), attention_before);
            } else {
                ASSERT_EQ(fake.attention.size(), attention_before + 1);
                EXPECT_EQ(fake.attention.back(),
                          step.attention == Att::Critical ? Attention::Critical : Attention::Informational);
            }
        }
    }
}

// A disabled Done is skipped without asking the window, and leaves no throttle entry behind.
TEST(NotifySend, DisabledKindsSkipBeforeAnyWindowQuery) {
    FakeDesktop fake;
    notify::Notifier notifier("/nonexistent/n.json", Prefs{false, true, true, notify::Lang::En});
    auto got = notify::notify_send_with(notifier, {NotifyKind::Done, "c", "t", 1}, fake.desktop());
    EXPECT_EQ(*got, NotifyOutcome::Skipped);
    EXPECT_EQ(fake.window_queries, 0);
    // The throttle saw nothing: an enabled request for the same pair passes.
    notifier.set_prefs_in_memory(Prefs{true, true, true, notify::Lang::En});
    // The clock has not moved, so a throttle entry from the skipped request would have made this a
    // Skipped.
    EXPECT_EQ(*notify::notify_send_with(notifier, {NotifyKind::Done, "c", "t", 2}, fake.desktop()),
              NotifyOutcome::Shown);
}

// Prefs with sound off pass false to show. The chat is trimmed and becomes the body's first line
// above the message text, so " Trip plan " plus "Rate limit reached" gives "Trip plan\nRate limit
// reached". The title is the fixed English text for Failed.
TEST(NotifySend, HandsComposedTextsAndSoundToTheDisplay) {
    FakeDesktop fake;
    notify::Notifier notifier("/nonexistent/n.json", Prefs{true, false, true, notify::Lang::En});
    ASSERT_TRUE(notify::notify_send_with(notifier, {NotifyKind::Failed, " Trip plan ", "Rate limit reached", {}},
                                         fake.desktop()));
    ASSERT_EQ(fake.shown.size(), 1u);
    EXPECT_EQ(fake.shown[0], std::make_tuple(NotifyKind::Failed, std::string("The reply failed"),
                                             std::string("Trip plan\nRate limit reached"), false));
}

// The id set may hold 1,024 ids untouched. A check that finds more empties it before recording the
// new id, so the count drops from 1,025 to 1.
TEST(NotifySend, FullSetOfIdsIsEmptiedByTheNextCheck) {
    FakeDesktop fake;
    notify::Notifier notifier("/nonexistent/n.json");
    // claim_message returns true for an id not already held.
    for (int64_t id = 1; id <= 1024; ++id) ASSERT_TRUE(notifier.claim_message(id));
    EXPECT_EQ(notifier.notified_count(), 1024u);
    // 1,024 ids: still kept; a repeat is skipped.
    EXPECT_EQ(*notify::notify_send_with(notifier, {NotifyKind::Done, "", "", 3}, fake.desktop()),
              NotifyOutcome::Skipped);
    EXPECT_TRUE(notifier.claim_message(5000));
    EXPECT_EQ(notifier.notified_count(), 1025u);
    // 1,025 ids: emptied, then the new id alone.
    EXPECT_EQ(*notify::notify_send_with(notifier, {NotifyKind::Done, "", "", 3}, fake.desktop()), NotifyOutcome::Shown);
    EXPECT_EQ(notifier.notified_count(), 1u);
}

// An exception thrown in show becomes an error carrying its message. Unlike a display failure, it
// leaves the id claimed, so after 10 seconds, past the throttle, the same id is still skipped.
TEST(NotifySend, FailedTaskKeepsTheId) {
    FakeDesktop fake;
    fake.throw_in_show = true;
    notify::Notifier notifier("/nonexistent/n.json");
    auto got = notify::notify_send_with(notifier, {NotifyKind::Done, "", "", 42}, fake.desktop());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "task failed");
    fake.throw_in_show = false;
    fake.clock.advance(10s);
    EXPECT_EQ(*notify::notify_send_with(notifier, {NotifyKind::Done, "", "", 42}, fake.desktop()),
              NotifyOutcome::Skipped);
}

TEST(NotifySend, SimultaneousRequestsForOneMessageLetOneThrough) {
    FakeDesktop fake;
    notify::Notifier notifier("/nonexistent/n.json");
    auto desktop = fake.desktop();
    // Atomic, because the eight threads increment it concurrently.
    std::atomic<int> shown{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // Each thread gets its own i, and with it its own chat.
        threads.emplace_back([&, i] {
            // Different chats, so only the message-id rule can stop them.
            auto got = notify::notify_send_with(notifier, {NotifyKind::Done, std::to_string(i), "", 77}, desktop);
            if (got && *got == NotifyOutcome::Shown) ++shown;
        });
    }
    // All threads are joined before the count is read.
    for (auto& t : threads) t.join();
    EXPECT_EQ(shown, 1);
}

// The program's display is a state it hands in: an empty one (the program
// ending) refuses to show instead of reaching for a display of its own.
TEST(NotifySend, EmptyDisplayHandleRefusesToShow) {
    // A default-constructed handle holds no display. show must return an error, not open a display
    // of its own.
    core::Handle<notify::DbusDisplay> empty;
    auto shown = notify::real_desktop(empty).show(NotifyKind::Test, "title", "body", false);
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error(), "notifications are not ready");
}
