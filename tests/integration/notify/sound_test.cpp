// The sound player: which player the script picks (recording stand-ins on
// PATH), and real sound reaching a PulseAudio null sink.
#include <filesystem>
#include <optional>
#include <thread>

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/scoped_env.h"

#include "notify/sound_icon.h"
#include "peers.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using testing_support::TempDir;
using testing_support::wait_for;

namespace {

using ScopedEnv = testing_support::ScopedEnv;

// A folder of stand-ins that write their name and arguments to a log.
std::string make_bin(const TempDir& dir, const std::vector<std::string>& players) {
    std::string bin = dir.mkdir("bin");
    std::filesystem::create_symlink("/bin/sh", bin + "/sh");
    for (const auto& p : players) {
        std::string path = dir.write("bin/" + p, "#!/bin/sh\necho \"" + p + " $*\" >> " + dir.path() + "/log\n");
        ::chmod(path.c_str(), 0755);
    }
    return bin;
}

}  // namespace

TEST(Sound, ScriptPicksTheFirstInstalledPlayer) {
    struct Case {
        std::vector<std::string> players;
        std::string sound;
        std::string want;  // the log
    };
    const std::string warning = "/usr/share/sounds/freedesktop/stereo/dialog-warning.oga";
    ASSERT_TRUE(std::filesystem::exists(warning));
    const Case cases[] = {
        {{"canberra-gtk-play", "paplay", "pw-play"},
         "dialog-warning",
         "canberra-gtk-play -i dialog-warning -d quelt\n"},
        {{"paplay", "pw-play"}, "dialog-warning", "paplay " + warning + "\n"},
        {{"pw-play"}, "dialog-warning", "pw-play " + warning + "\n"},
        {{}, "dialog-warning", ""},
        // paplay needs the file to be there; canberra plays by name.
        {{"paplay", "pw-play"}, "no-such-sound", ""},
        {{"canberra-gtk-play"}, "no-such-sound", "canberra-gtk-play -i no-such-sound -d quelt\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        TempDir dir;
        ScopedEnv path("PATH", make_bin(dir, c.players));
        notify::play_notification_sound(c.sound);
        EXPECT_EQ(testing_support::read_file(dir / "log"), c.want);
    }
}

TEST(Sound, ShellMissingDoesNothing) {
    // Players are there but no shell to run the script: the call returns and
    // no player runs.
    TempDir dir;
    std::string bin = make_bin(dir, {"canberra-gtk-play", "paplay", "pw-play"});
    std::filesystem::remove(bin + "/sh");
    ScopedEnv path("PATH", bin);
    notify::play_notification_sound("dialog-warning");
    EXPECT_FALSE(std::filesystem::exists(dir / "log"));
}

namespace {

// A PulseAudio server with one null sink "nul", private to the test.
class NullSink {
public:
    NullSink() {
        m_runtime = m_dir.mkdir("runtime");
        ::chmod(m_runtime.c_str(), 0700);
        m_server = "unix:" + m_runtime + "/pulse/native";
        // A bus of its own: with none, the sound server and the player would
        // each start a session bus through the X display and leave it behind.
        m_env = {"XDG_RUNTIME_DIR=" + m_runtime, "HOME=" + m_dir.path(), "PULSE_SERVER=" + m_server, m_bus.env(),
                 "NO_AT_BRIDGE=1"};
        m_daemon = std::make_unique<notify_test::Child>(
            std::vector<std::string>{"pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1",
                                     "--load=module-native-protocol-unix", "--load=module-null-sink sink_name=nul"},
            m_env);
        m_ready = wait_for([&] { return notify_test::run({"pactl", "info"}, m_env).first == 0; });
    }
    bool ready() const { return m_ready; }
    const std::vector<std::string>& env() const { return m_env; }
    const std::string& server() const { return m_server; }
    const std::string& bus_address() const { return m_bus.address(); }
    std::string record_path() const { return m_dir / "rec.raw"; }

private:
    TempDir m_dir;
    notify_test::PrivateBus m_bus;
    std::string m_runtime;
    std::string m_server;
    std::vector<std::string> m_env;
    std::unique_ptr<notify_test::Child> m_daemon;
    bool m_ready = false;
};

// The loudest sample of a raw 16-bit little-endian recording.
int peak(const std::string& raw) {
    int best = 0;
    for (size_t i = 0; i + 1 < raw.size(); i += 2) {
        int v = static_cast<int16_t>(static_cast<uint8_t>(raw[i]) | (static_cast<uint8_t>(raw[i + 1]) << 8));
        best = std::max(best, std::abs(v));
    }
    return best;
}

}  // namespace

TEST(Sound, PlaysIntoANullSink) {
    // With the machine's own PATH the script takes canberra-gtk-play, which
    // opens the display and plays the theme sound through PulseAudio.
    notify_test::XServer x;
    ASSERT_TRUE(x.ok());
    ScopedEnv display("DISPLAY", x.display());
    auto sink = std::make_unique<NullSink>();
    ASSERT_TRUE(sink->ready());
    ScopedEnv server("PULSE_SERVER", sink->server());
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", sink->bus_address());
    ScopedEnv no_a11y("NO_AT_BRIDGE", "1");
    std::string rec = sink->record_path();
    notify_test::Child recorder({"parecord", "--device=nul.monitor", "--raw", "--format=s16le", "--rate=22050",
                                 "--channels=1", "--latency-msec=20", rec},
                                sink->env());
    // Recording has begun once the server lists the recorder's stream.
    ASSERT_TRUE(wait_for([&] {
        return !notify_test::run({"pactl", "list", "short", "source-outputs"}, sink->env()).second.empty();
    }));
    std::thread player([] { notify::play_notification_sound("dialog-warning"); });
    EXPECT_TRUE(wait_for([&] { return peak(testing_support::read_file(rec)) > 20; }))
        << "peak " << peak(testing_support::read_file(rec));
    // Ending the sound server ends the player without waiting for the rest
    // of the sound.
    recorder.kill();
    sink.reset();
    player.join();
}
