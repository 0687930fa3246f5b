/*
 * Checks the helpers that turn os-release text into a version string and an id, build and
 * serialize the agent info record, report the machine architecture, and derive a device name from
 * the host name. The parsing cases are a table, each pairing raw text with the expected version
 * and id.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include "bridge/agent_info.h"
#include "bridge/device_link.h"

namespace {

TEST(OsRelease, ValuesAndCleaning) {
    struct Case {
        std::string text, version, id;
    } cases[] = {
        {"NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\nID=ubuntu\n", "Ubuntu 22.04", "ubuntu"},
        {"NAME=\"Arch Linux\"\nID=arch\n", "Arch Linux", "arch"},
        {"VERSION_ID=12\nID=debian\n", "", "debian"},
        {"NAME='Debian GNU/Linux'\nID=Rocky\n", "Debian GNULinux", "rocky"},
        {"NAME=\"Pop!_OS\"\nVERSION_ID=22.04\n", "Pop_OS 22.04", ""},
        {"ID_LIKE=debian\nID=ubuntu\n", "", "ubuntu"},
        {"NAME=First\nNAME=Second\n", "First", ""},
        {"NAME=Win\r\nVERSION_ID=1\r\nID=x\r\n", "Win 1", "x"},
        {"NAME_EXTRA=no\n NAME=indented\n", "", ""},
        {"NAME=\nNAME=later\n", "", ""},
    };
    // The version joins NAME and VERSION_ID with a space. Quotes are stripped, characters such as
    // '/' and '!' are dropped and ID is lowercased. Only the first NAME counts, even an empty one.
    // ID_LIKE and NAME_EXTRA are not taken for ID or NAME, indented keys are ignored, and a
    // trailing carriage return is removed.
    for (auto& c : cases) {
        EXPECT_EQ(bridge::os_version_of(c.text), c.version) << c.text;
        EXPECT_EQ(bridge::os_id_of(c.text), c.id) << c.text;
    }
    EXPECT_EQ(bridge::os_version_of(std::nullopt), "");
    // Cleaning caps a value at 64 characters. For example, 63 'a' plus " b" is 65 long; it is cut
    // to 63 'a' and a space, and the trailing space is then trimmed.
    EXPECT_EQ(bridge::os_release_clean(std::string(80, 'a')), std::string(64, 'a'));
    EXPECT_EQ(bridge::os_release_clean(std::string(63, 'a') + " b"), std::string(63, 'a'));
}

TEST(AgentInfo, JsonShape) {
    auto info = bridge::agent_info_build(std::nullopt, false);
    auto j = bridge::agent_info_json(info);
    std::vector<std::string> keys;
    // The key order is part of the expected shape, so the record must serialize in insertion
    // order.
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "os", "os_version", "os_id", "os_build", "arch", "device",
                                              "connected"}));
    EXPECT_EQ(j["version"], "0.6.3");
    EXPECT_TRUE(j["device"].is_null());
    // A linked device is written as an object with id and name. Without one the field is null.
    auto linked = bridge::agent_info_json(bridge::agent_info_build(bridge::Device{"42", "box"}, true));
    EXPECT_EQ(linked["device"].dump(), R"({"id":"42","name":"box"})");
    EXPECT_EQ(linked["connected"], true);
}

TEST(AgentInfo, ArchIsTheRunningSystems) {
    gchar* out = nullptr;
    gint status = -1;
    // The expected value comes from uname -m run through GLib, with its trailing newlines removed
    // before the comparison.
    ASSERT_TRUE(g_spawn_command_line_sync("uname -m", &out, nullptr, &status, nullptr));
    std::string machine = out ? out : "";
    g_free(out);
    ASSERT_EQ(status, 0);
    while (!machine.empty() && machine.back() == '\n') machine.pop_back();
    ASSERT_FALSE(machine.empty());
    EXPECT_EQ(bridge::agent_info_build(std::nullopt, false).arch, machine);
}

TEST(DeviceName, FromHostName) {
    // A blank host name falls back to "linux"; any other name is trimmed.
    EXPECT_EQ(bridge::device_name_from("  \n"), "linux");
    EXPECT_EQ(bridge::device_name_from(" box \n"), "box");
    // An invalid byte becomes the UTF-8 replacement character, which is three bytes long.
    EXPECT_EQ(bridge::device_name_from("a\xFFz"), "a\xEF\xBF\xBDz");
    std::string long_name;
    for (int i = 0; i < 100; ++i) long_name += "\xD8\xA8";  // Arabic beh, 2 bytes
    // 100 two-byte characters (200 bytes) are cut to 160 bytes, which is 80 whole characters.
    EXPECT_EQ(bridge::device_name_from(long_name).size(), 160u);
}

}  // namespace
