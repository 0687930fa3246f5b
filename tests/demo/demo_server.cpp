// A development aid, not part of the product: plays the assistant web origin
// (a small page with buttons) and the API (a scripted fake) on loopback so a
// person can watch the loopback build link itself, receive tool calls, ask
// for approval and post results.
//
//   demo-server <app-port> <api-port> <workspace>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <httplib.h>

#include "core/json.h"
#include "support/fake_api.h"
#include "support/loopback.h"

namespace {

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string sample_call(const std::string& kind, const std::string& workspace, int n) {
    core::OrderedJson call;
    call["id"] = "demo-" + std::to_string(n);
    call["chat"] = "demo-chat";
    call["workspace"] = workspace;
    if (kind == "read_file") {
        call["tool"] = "read_file";
        call["args"] = {{"path", "README.md"}};
    } else if (kind == "write_file") {
        call["tool"] = "write_file";
        call["args"] = {{"path", "notes/demo.txt"}, {"content", "Written by the demo.\n"}};
    } else if (kind == "shell") {
        call["tool"] = "shell";
        call["args"] = {{"command", "for i in 1 2 3; do echo step $i; sleep 1; done"}};
    } else {
        call["tool"] = "shell";
        call["args"] = {{"command", "rm -rf ~/not-really"}};
    }
    core::OrderedJson body;
    body["call"] = call;
    return core::dump_compact(body);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: demo-server <app-port> <api-port> <workspace> <page.html>\n");
        return 2;
    }
    int app_port = std::stoi(argv[1]);
    std::string workspace = argv[3];
    std::string page = read_all(argv[4]);

    // Each port is the demo's alone; a second demo (or a test's server) on
    // them stops here with the reason.
    std::unique_ptr<testing_support::FakeApi> api_server;
    httplib::Server app;
    try {
        api_server = std::make_unique<testing_support::FakeApi>(std::stoi(argv[2]));
        testing_support::bind_loopback(app, app_port);
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "demo-server: %s\n", e.what());
        return 1;
    }
    testing_support::FakeApi& api = *api_server;
    api.set_default("POST", "/bridge/devices", {201, R"({"device":{"id":"demo-device"},"secret":"demo-secret"})"});
    api.set_default("DELETE", "/bridge/devices/*", {204, ""});
    api.set_default("POST", "/bridge/result", {200, "{}"});
    // Polls are held open (a live link) until a button queues a call.
    api.set_default("GET", "/bridge/poll", {204, "", "text/plain", std::chrono::seconds(25)});

    int counter = 0;
    app.Get("/", [&](const httplib::Request&, httplib::Response& res) { res.set_content(page, "text/html"); });
    app.Post("/demo/send", [&](const httplib::Request& req, httplib::Response& res) {
        api.script("GET", "/bridge/poll", {{200, sample_call(req.get_param_value("kind"), workspace, ++counter)}});
        api.release_held();
        res.set_content("queued", "text/plain");
    });
    app.Get("/demo/results", [&](const httplib::Request&, httplib::Response& res) {
        core::OrderedJson out = core::OrderedJson::array();
        for (auto& r : api.requests("POST", "/bridge/result"))
            out.push_back(core::parse_json_ordered(r.body).value_or(nullptr));
        res.set_content(core::dump_compact(out), "application/json");
    });
    std::printf("demo: app http://127.0.0.1:%d/  api %s\n", app_port, api.base().c_str());
    std::fflush(stdout);
    app.listen_after_bind();
    return 0;
}
