// The device secret against a real Secret Service: gnome-keyring-daemon on a
// private session bus with an unlocked test keyring. Each test runs in its own
// process under ctest, so the bus set up here is the only one GIO ever sees.
#include <gtest/gtest.h>

#include "app/command_list.h"
#include "bridge/device_link.h"
#include "bridge/device_store.h"
#include "support/e2e_env.h"
#include "support/fake_api.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::TempDir;

// The program's own keyring entry.
bridge::KeyringId keyring() { return app::bridge_env(app::States{}).keyring; }

class KeyringTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing_support::E2eOptions options;
        options.window_manager = false;
        auto env = testing_support::E2eEnv::start(options);
        ASSERT_TRUE(env) << env.error();
        m_env = std::move(env).value();
        auto unlocked =
            m_env->run({"sh", "-c", "printf test | gnome-keyring-daemon --daemonize --unlock --components=secrets"},
                       testing_support::kWaitLimit);
        ASSERT_EQ(unlocked.status, 0) << unlocked.err;
        m_env->export_to_this_process();
    }
    std::unique_ptr<testing_support::E2eEnv> m_env;
};

TEST_F(KeyringTest, SecretGoesToTheKeyringAndComesBackAfterRestart) {
    TempDir dir;
    testing_support::FakeApi api;
    api.set_default("POST", "/bridge/devices", {201, R"({"device":{"id":42},"secret":"s3cret"})"});
    auto store = std::make_shared<bridge::DeviceStore>(dir / "cfg/device.json", std::nullopt, std::nullopt);
    bridge::LinkEnv link{api.base(),
                         std::make_shared<core::http::Client>(core::http::Options{testing_support::kWaitLimit, {}, {}}),
                         bridge::keyring_secret_store(keyring()), store};
    ASSERT_TRUE(bridge::device_link(link, " tok\n"));
    EXPECT_EQ(api.requests("POST", "/bridge/devices")[0].header("Authorization"), "Bearer tok");

    // The file does not hold the secret; the keyring does.
    auto text = testing_support::read_file(dir / "cfg/device.json");
    EXPECT_NE(text.find("\"secret\": null"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos);

    auto restarted =
        bridge::device_store_load(dir / "cfg/device.json", [] { return bridge::keyring_secret_lookup(keyring()); });
    EXPECT_EQ(bridge::device_token(*restarted), "s3cret");
    ASSERT_TRUE(bridge::device_current(*restarted));
    EXPECT_EQ(bridge::device_current(*restarted)->id, "42");

    bridge::device_forget(*restarted, bridge::keyring_secret_store(keyring()));
    EXPECT_FALSE(std::filesystem::exists(dir / "cfg/device.json"));
    EXPECT_FALSE(bridge::keyring_secret_lookup(keyring()));
}

}  // namespace
