/*
 * Tests device linking and unlinking against a fake HTTP API. device_link posts to
 * /bridge/devices, reads a device id and secret from the answer and saves them through a
 * DeviceStore; here the secret store refuses everything, so the secret ends up in the settings
 * file. LinkFixture ties together a temporary folder, the fake API and a store over
 * conf/device.json, and env() hands out a LinkEnv sharing that store. The cases cover server
 * answers, file permissions and content, network failures, blocked paths, a dropped connection,
 * per-command clients, the fallback folder under TMPDIR, and how unlink escapes the id and forgets
 * local state.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>

#include "bridge/device_link.h"
#include "support/fake_api.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::FakeApi;
using testing_support::TempDir;

// A secret store that refuses everything: the file keeps the secret.
bridge::SecretStore no_secret_store() {
    // The first callback returns false for every secret, so device_link cannot hand the secret off
    // and must keep it in the file; the second callback does nothing.
    return {[](const std::string&) { return false; }, [] {}};
}

// A fresh fixture per case gives each case its own folder, fake server and store, so no case sees
// a file or device left by another.
struct LinkFixture {
    TempDir dir;
    FakeApi api;
    std::shared_ptr<bridge::DeviceStore> store =
        std::make_shared<bridge::DeviceStore>(dir / "conf/device.json", std::nullopt, std::nullopt);
    // Each call builds a new HTTP client bounded by kWaitLimit but passes the fixture's own store,
    // so whatever device_link saves is visible afterwards through f.store.
    bridge::LinkEnv env() {
        return {api.base(),
                std::make_shared<core::http::Client>(core::http::Options{testing_support::kWaitLimit, {}, {}}),
                no_secret_store(), store};
    }
};

// Only an answer below 300 with no expected error links, and the stored id is the answer's id
// written as text: 42 becomes "42" and 1.5 becomes "1.5". A secret nested inside device counts as
// missing, and an id of true counts as no id.
TEST(DeviceLink, ServerAnswers) {
    struct Case {
        int status;
        std::string body;
        std::string error;  // empty: linked
        std::string id;
        // A cut 201 is treated like a body with no device id, while a cut 403 falls back to the
        // generic message because its text cannot be read.
        bool cut = false;  // the answer ends short of its length: its body is unreadable
    } cases[] = {
        {201, R"({"device":{"id":42},"secret":"s"})", "", "42"},
        {200, R"({"device":{"id":"abc"},"secret":""})", "", "abc"},
        {200, R"({"device":{"id":1.5},"secret":"s"})", "", "1.5"},
        {200, R"({"device":{"id":"x","secret":"s"}})", "the server answered without a secret", ""},
        {200, R"({})", "the server answered without a device id", ""},
        {200, R"({"device":{"id":true},"secret":"s"})", "the server answered without a device id", ""},
        {403, R"({"message":"Your plan does not allow more computers."})", "Your plan does not allow more computers.",
         ""},
        {403, R"({"message":""})", "", ""},
        {403, R"({"message":7})", "could not register this computer", ""},
        {500, "<html>oops</html>", "could not register this computer", ""},
        {201, R"({"device":{"id":42},"secret":"s"})", "the server answered without a device id", "", true},
        {403, R"({"message":"Your plan does not allow more computers."})", "could not register this computer", "",
         true},
    };
    for (auto& c : cases) {
        LinkFixture f;
        testing_support::FakeResponse answer{c.status, c.body};
        answer.cut = c.cut;
        f.api.set_default("POST", "/bridge/devices", answer);
        auto r = bridge::device_link(f.env(), "tok");
        // A 403 whose message is empty also lands in the failure branch, because its status is not
        // below 300; the expected error there is the empty message itself.
        bool expect_ok = c.error.empty() && c.status < 300;
        if (expect_ok) {
            ASSERT_TRUE(r) << c.body << ": " << r.error();
            EXPECT_EQ(bridge::device_current(*f.store)->id, c.id);
        } else {
            ASSERT_FALSE(r) << c.body;
            EXPECT_EQ(r.error(), c.error) << c.body;
            // A failed link must leave no current device behind in the store.
            EXPECT_FALSE(bridge::device_current(*f.store));
        }
    }
}

// Linking replaces an existing file and writes a fixed layout: two-space indent, with the keys in
// the order device_id, device_name, secret.
TEST(DeviceLink, FileFallbackIsPrivateAndSurvivesRestart) {
    LinkFixture f;
    f.api.set_default("POST", "/bridge/devices", {201, R"({"device":{"id":"d1"},"secret":"top"})"});
    // An older file with loose permissions is replaced by a private one.
    f.dir.write("conf/device.json", "{}");
    // The old file is made readable by everyone first, so the 0600 check below proves the link
    // rewrote the file's mode rather than keeping it.
    chmod((f.dir / "conf/device.json").c_str(), 0644);
    ASSERT_TRUE(bridge::device_link(f.env(), "tok"));
    struct stat st {};
    stat((f.dir / "conf/device.json").c_str(), &st);
    // Only the permission bits are compared; 0600 allows the owner to read and write and nobody
    // else to do anything.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto text = testing_support::read_file(f.dir / "conf/device.json");
    EXPECT_EQ(text, "{\n  \"device_id\": \"d1\",\n  \"device_name\": \"" + bridge::device_name() +
                        "\",\n  \"secret\": \"top\"\n}");
    // The request body is parsed again and dumped compactly, so the check covers the key order and
    // the values but not the spacing.
    auto body = core::OrderedJson::parse(f.api.requests("POST", "/bridge/devices")[0].body);
    EXPECT_EQ(core::dump_compact(body), R"({"name":")" + bridge::device_name() + R"(","os":"linux"})");

    // Loading from the same path stands in for a restart; the callback is the keyring lookup, and
    // it must not run because the file holds a non-null secret.
    auto restarted = bridge::device_store_load(f.dir / "conf/device.json", [] {
        ADD_FAILURE() << "the secret store must not be asked when the file holds the secret";
        return std::optional<std::string>();
    });
    EXPECT_EQ(bridge::device_token(*restarted), "top");
}

// The base URL points at port 1 on the loopback address, where the request fails before any answer
// arrives.
TEST(DeviceLink, NetworkFailure) {
    LinkFixture f;
    auto env = f.env();
    env.api_base = "http://127.0.0.1:1";
    auto r = bridge::device_link(env, "tok");
    ASSERT_FALSE(r);
    // rfind starting at position 0 can only match at the very start, so this checks that the error
    // begins with "network: ".
    EXPECT_EQ(r.error().rfind("network: ", 0), 0u) << r.error();
}

// The failure names the path, so that the user can tell which file or folder
// is in the way.
TEST(DeviceLink, UnwritableSettingsNameThePath) {
    // Each case puts a file or a folder where the store needs to create a folder or write the
    // file.
    struct Case {
        const char* in_the_way;  // made as a file, or a folder when it ends in "/"
        const char* store_path;
        std::string error;  // {}: the temporary folder
    } cases[] = {
        {"conf", "conf/device.json", "Could not create the settings folder {}/conf: Not a directory (os error 20)"},
        {"conf", "conf/sub/device.json",
         "Could not create the settings folder {}/conf/sub: Not a directory (os error 20)"},
        {"conf/device.json/", "conf/device.json", "Could not write {}/conf/device.json: Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        LinkFixture f;
        f.api.set_default("POST", "/bridge/devices", {201, R"({"device":{"id":"d"},"secret":"s"})"});
        std::string way = c.in_the_way;
        // A trailing slash means a folder at that path, so device.json itself is a folder and the
        // write fails with "Is a directory".
        if (way.ends_with('/'))
            f.dir.mkdir(way.substr(0, way.size() - 1));
        else
            f.dir.write(way, "in the way");
        // The store is rebuilt on the case's path, because the fixture's store always points at
        // conf/device.json.
        f.store = std::make_shared<bridge::DeviceStore>(f.dir / c.store_path, std::nullopt, std::nullopt);
        auto blocked = bridge::device_link(f.env(), "tok");
        ASSERT_FALSE(blocked) << c.store_path;
        std::string expected = c.error;
        // The {} placeholder is replaced by the temporary folder's path, so the expected message
        // names the exact blocked path.
        expected.replace(expected.find("{}"), 2, f.dir.path());
        EXPECT_EQ(blocked.error(), expected);
        EXPECT_FALSE(bridge::device_current(*f.store));
    }
}

// The service read the link request and dropped the connection an earlier
// link left open: one POST only, the network error, and nothing stored.
TEST(DeviceLink, DroppedRequestIsNotSentAgain) {
    // The first POST gets a 201 for d1 and the second is dropped; any third POST would get the
    // default d2 answer.
    LinkFixture f;
    testing_support::FakeResponse dropped;
    dropped.drop = true;
    // Scripted answers are used in order before the default one, so a resend after the drop would
    // reach d2 and link it.
    f.api.script("POST", "/bridge/devices", {{201, R"({"device":{"id":"d1"},"secret":"s1"})"}, dropped});
    f.api.set_default("POST", "/bridge/devices", {201, R"({"device":{"id":"d2"},"secret":"s2"})"});
    auto env = f.env();  // one client for both, as the loop's would be
    ASSERT_TRUE(bridge::device_link(env, "tok"));
    auto r = bridge::device_link(env, "tok");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "network: the connection was closed before an answer arrived");
    // Exactly two POSTs means one per link call, with no resend after the drop.
    EXPECT_EQ(f.api.count("POST", "/bridge/devices"), 2u);
    // The failed second link leaves the first link's device and secret in place.
    EXPECT_EQ(bridge::device_current(*f.store)->id, "d1");
    EXPECT_EQ(bridge::device_token(*f.store), "s1");
}

// Link and unlink never share a client, with the loop or with each other.
TEST(DeviceLink, EachCommandBuildsItsOwnClient) {
    LinkFixture f;
    bridge::Env env;
    env.client = f.env().client;
    int built = 0;
    // The counter records each build, and every build returns a new client object, so the pointer
    // comparisons below can tell the clients apart.
    env.make_client = [&] {
        ++built;
        return std::make_shared<core::http::Client>(core::http::Options{});
    };
    env.device_store.set(f.store);
    auto first = bridge::production_link_env(env);
    auto second = bridge::production_link_env(env);
    // Two calls produce two builds: production_link_env neither reuses env.client nor keeps a
    // client from an earlier call.
    EXPECT_EQ(built, 2);
    EXPECT_NE(first.client, env.client);
    EXPECT_NE(first.client, second.client);
}

// The fallback folder in the shared temporary folder is made private before
// the secret goes there; a link in its place is never written through.
TEST(DeviceLink, FallbackFolderIsMadePrivateFirst) {
    TempDir tmp;
    // TMPDIR is pointed at a fresh folder, so the fallback folder below lives only inside this
    // test's temporary folder.
    testing_support::ScopedEnv tmpdir("TMPDIR", tmp.path());
    const std::string fallback = tmp / "quelt-agent";
    LinkFixture f;
    f.api.set_default("POST", "/bridge/devices", {201, R"({"device":{"id":"d1"},"secret":"top"})"});
    f.store = std::make_shared<bridge::DeviceStore>(fallback + "/device.json", std::nullopt, std::nullopt);

    ::chmod(tmp.mkdir("quelt-agent").c_str(), 0777);
    // The folder was just made writable by everyone (0777); the link must tighten it before it
    // writes the secret there.
    ASSERT_TRUE(bridge::device_link(f.env(), "tok"));
    struct stat st {};
    // lstat reads the mode of the folder itself rather than of anything a link might point to.
    ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    std::filesystem::remove_all(fallback);
    const std::string elsewhere = tmp.mkdir("elsewhere");
    // The fallback folder is replaced by a symbolic link to another folder; the link attempt must
    // then fail.
    ASSERT_EQ(::symlink(elsewhere.c_str(), fallback.c_str()), 0);
    EXPECT_FALSE(bridge::device_link(f.env(), "tok"));
    // The link's target stays empty, which shows nothing was written through the link.
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

// Unlink percent-escapes the id in the path, so "../x?y" becomes "..%2Fx%3Fy", and sends the
// trimmed token as a Bearer header.
TEST(DeviceUnlink, EscapesTheIdAndForgetsWhatever) {
    LinkFixture f;
    // Every DELETE gets a 500, so the checks that follow show that local state is forgotten
    // whatever the server answers.
    f.api.set_default("DELETE", "/bridge/devices/*", {500, ""});
    f.dir.write("conf/device.json", "{}");
    f.store->set(bridge::Device{"../x?y", "box"}, "s");
    // The spaces around the token are trimmed away in the Authorization header.
    bridge::device_unlink(f.env(), std::string(" tok "));
    auto reqs = f.api.requests("DELETE", "/bridge/devices/*");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/bridge/devices/..%2Fx%3Fy");
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");
    EXPECT_FALSE(bridge::device_current(*f.store));
    EXPECT_FALSE(std::filesystem::exists(f.dir / "conf/device.json"));

    // Without a token nothing is sent.
    f.store->set(bridge::Device{"d", "box"}, "s");
    // Without a token the DELETE count stays at one, yet the stored secret is still cleared.
    bridge::device_unlink(f.env(), std::nullopt);
    EXPECT_EQ(f.api.count("DELETE", "/bridge/devices/*"), 1u);
    EXPECT_FALSE(bridge::device_token(*f.store));
}

}  // namespace
