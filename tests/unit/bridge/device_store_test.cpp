/*
 * Tests how a saved device record is read and how a DeviceStore is loaded from disk. read_saved
 * turns text into Saved (id, name, secret) or an error. device_store_load reads the file at a
 * path, asks a keyring callback when the file holds no secret, and writes one line to stderr when
 * a file exists but cannot be used. In these cases a device is current only when the record yields
 * both a name and a secret, and device_token and device_current follow that. Under TMPDIR, the
 * fallback folder is trusted only when it is a real folder owned by the user running the tests
 * that nobody else can write to.
 */
#include "bridge/device_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using bridge::Saved;
using testing_support::TempDir;

// Two forms are accepted. One is an object whose members are strings or null, with unknown members
// skipped and duplicate members, number values or trailing text rejected. The other is an array of
// exactly three elements: id, name, secret.
TEST(ReadSaved, Rules) {
    struct Case {
        const char* name;
        const char* text;
        std::optional<Saved> saved;  // nullopt: a bad file
    } cases[] = {
        {"all three", R"({"device_id":"d1","device_name":"box","secret":"s"})", Saved{"d1", "box", "s"}},
        {"null secret", "{\n  \"device_id\": \"d1\",\n  \"device_name\": \"box\",\n  \"secret\": null\n}",
         Saved{"d1", "box", std::nullopt}},
        {"members optional, others skipped", R"({"extra":{"a":[1]},"device_id":"d1"})", Saved{"d1", {}, {}}},
        {"white space around", " \n{}\n\t", Saved{}},
        {"array of three", R"(["d1",null,"s"])", Saved{"d1", std::nullopt, "s"}},
        {"array of two", R"(["d1","box"])", std::nullopt},
        {"array of four", R"(["d1","box","s",null])", std::nullopt},
        {"member given twice", R"({"device_id":"a","device_id":"b"})", std::nullopt},
        {"number member", R"({"device_id":42})", std::nullopt},
        {"text after the object", R"({"device_id":"d1"} x)", std::nullopt},
        {"not JSON", "device", std::nullopt},
        {"a string", R"("d1")", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // On failure got holds an error, and its text is printed when an expected record is not
        // produced.
        auto got = bridge::read_saved(c.text);
        if (c.saved) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, *c.saved);
        } else {
            EXPECT_FALSE(got.has_value());
        }
    }
}

TEST(DeviceStoreLoad, SecretSourcesAndLinkedState) {
    TempDir dir;
    struct Case {
        const char* name;
        // keyring is the value the callback returns, and keyring_asked says whether load is
        // expected to call it at all.
        std::optional<std::string> file;  // nullopt: no file
        std::optional<std::string> keyring;
        bool keyring_asked;
        std::optional<bridge::Device> device;
        std::optional<std::string> secret;
    } cases[] = {
        {"secret in the file wins", R"({"device_id":"d","device_name":"n","secret":"file"})", "ring", false,
         bridge::Device{"d", "n"}, "file"},
        {"secret from the keyring", R"({"device_id":"d","device_name":"n","secret":null})", "ring", true,
         bridge::Device{"d", "n"}, "ring"},
        {"no secret anywhere", R"({"device_id":"d","device_name":"n"})", std::nullopt, true, std::nullopt,
         std::nullopt},
        {"no name: unlinked, secret kept", R"({"device_id":"d","secret":"s"})", "ring", false, std::nullopt, "s"},
        {"no file", std::nullopt, std::nullopt, true, std::nullopt, std::nullopt},
        {"bad file: keyring asked, unlinked", "not json", "ring", true, std::nullopt, "ring"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own file name, so a file written by an earlier case cannot affect a
        // later one.
        std::string path = dir / (std::string(c.name) + ".json");
        if (c.file) dir.write(std::string(c.name) + ".json", *c.file);
        bool asked = false;
        // The callback records that it was asked and returns the case's keyring value.
        auto store = bridge::device_store_load(path, [&] {
            asked = true;
            return c.keyring;
        });
        EXPECT_EQ(store->path(), path);
        EXPECT_EQ(asked, c.keyring_asked);
        EXPECT_EQ(store->device(), c.device);
        EXPECT_EQ(store->secret(), c.secret);
        // A token is present exactly when a device is current; in the "no name" case the secret
        // "s" is known but no token is given.
        EXPECT_EQ(bridge::device_token(*store).has_value(), c.device.has_value());
        EXPECT_EQ(bridge::device_current(*store), c.device);
    }
}

// A file that is there but cannot be used leaves the computer unlinked, and
// one line of the log says so, without the file's content; a missing file
// is no news.
TEST(DeviceStoreLoad, UnusableFileIsNamedInTheLog) {
    TempDir dir;
    // The record breaks off inside the secret's value; its beginning, "s3cr", is searched for in
    // the log below to show the content is never echoed.
    const std::string truncated = R"({"device_id":"d1","device_name":"box","secret":"s3cr)";
    // The last case writes (1 << 20) + 1 = 1048577 spaces, one byte over the 1048576-byte limit
    // named in the log line.
    struct Case {
        const char* name;
        std::optional<std::string> file;  // nullopt: no file
        const char* line;                 // "" for none; {} is the path
    } cases[] = {
        {"no file", std::nullopt, ""},
        {"a good file", R"({"device_id":"d1","device_name":"box","secret":"s"})", ""},
        {"cut short", truncated, "{} is not a device record; this computer counts as not linked\n"},
        {"array of two", R"(["d1","s3cr"])", "{} is not a device record; this computer counts as not linked\n"},
        {"larger than any record", std::string((1 << 20) + 1, ' '),
         "{} is larger than 1048576 bytes; this computer counts as not linked\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir / (std::string(c.name) + ".json");
        if (c.file) dir.write(std::string(c.name) + ".json", *c.file);
        // CaptureStderr collects everything load writes to stderr until GetCapturedStderr is
        // called.
        testing::internal::CaptureStderr();
        auto store = bridge::device_store_load(path, [] { return std::optional<std::string>("ring"); });
        std::string log = testing::internal::GetCapturedStderr();
        // fmt::runtime is needed because the format string is not a compile-time constant; an
        // empty line expects an empty log, and otherwise {} becomes the path.
        EXPECT_EQ(log, fmt::format(fmt::runtime(c.line), path));
        EXPECT_EQ(log.find("s3cr"), std::string::npos);
        EXPECT_EQ(store->device().has_value(), std::string(c.name) == "a good file");
    }
    // A folder named device.json exists but is not a regular file, so load logs its own "cannot be
    // read" message for it.
    auto folder = dir.mkdir("device.json");
    testing::internal::CaptureStderr();
    bridge::device_store_load(folder, [] { return std::optional<std::string>(); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              folder + " cannot be read: not a regular file; this computer counts as not linked\n");
}

TEST(DeviceStoreLoad, FolderInPlaceOfTheFileCountsAsMissing) {
    TempDir dir;
    auto path = dir.mkdir("device.json");
    // A folder in the file's place leaves the store with no device, just as a missing file does.
    auto store = bridge::device_store_load(path, [] { return std::optional<std::string>(); });
    EXPECT_FALSE(store->device());
}

// Without a home folder the settings live in the shared temporary folder,
// where another local user could plant a device: it is read only from a
// real folder of ours that nobody else may write to.
TEST(DeviceStoreLoad, FallbackFolderIsTrustedOnlyWhenPrivate) {
    TempDir tmp;
    testing_support::ScopedEnv tmpdir("TMPDIR", tmp.path());
    const std::string fallback = tmp / "quelt-agent";
    const std::string planted = R"({"device_id":"d1","device_name":"box","secret":"s"})";
    // The same valid record is placed in the elsewhere folder, so the link case can point at a
    // folder that holds it.
    tmp.write("elsewhere/device.json", planted);
    struct Case {
        const char* name;
        std::function<bool()> make;  // false: cannot be arranged here
        bool loaded;
    } cases[] = {
        {"private folder of ours", [&] { return ::chmod(tmp.mkdir("quelt-agent").c_str(), 0700) == 0; }, true},
        {"folder others may write to", [&] { return ::chmod(tmp.mkdir("quelt-agent").c_str(), 0777) == 0; }, false},
        // Only a privileged test run can give a folder away.
        {"folder of another user",
         [&] {
             // chown only succeeds with privilege; when it fails, make returns false and the case
             // is skipped.
             return ::chmod(tmp.mkdir("quelt-agent").c_str(), 0700) == 0 &&
                    ::chown(fallback.c_str(), 65534, 65534) == 0;
         },
         false},
        {"link to a folder", [&] { return ::symlink((tmp / "elsewhere").c_str(), fallback.c_str()) == 0; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Whatever the previous case left in place, folder or link, is cleared first.
        std::filesystem::remove_all(fallback);
        if (!c.make()) continue;
        // In the link case the record is already reachable through the link, so nothing is written
        // through it.
        if (!std::filesystem::is_symlink(fallback)) tmp.write("quelt-agent/device.json", planted);
        auto store = bridge::device_store_load(fallback + "/device.json", [] { return std::optional<std::string>(); });
        // Only the private folder of our own loads the planted device; every other arrangement
        // leaves the store with no device.
        EXPECT_EQ(store->device().has_value(), c.loaded);
    }
}

}  // namespace
