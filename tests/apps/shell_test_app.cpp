// A small program that puts every capability of the web-view shell to work
// in a real window, for the end-to-end tests and the round-trip
// measurement. It knows nothing of the product.
//
// Set through the environment:
//   SHELL_TEST_APP_ID      application identifier (default org.quelt.ShellTest)
//   SHELL_TEST_URL         first address of window "main"
//   SHELL_TEST_ORIGINS     origins allowed to call, comma-separated; the local
//                          pages (quelt://localhost/) are always allowed
//   SHELL_TEST_PAGES       folder served as quelt://localhost/<file>
//   SHELL_TEST_DENY        navigations to addresses containing this are denied
//   SHELL_TEST_MINIMIZE=1  minimize "main" after its first page load
//   SHELL_TEST_AFTER_FAILURE  address "main" goes to after a failed load
//   SHELL_TEST_SETUP_FAIL=1  the setup hook fails
//
// It writes one JSON object per line on standard output: what reached the
// dispatcher ("call"), the hooks ("navigation", "new_window", "page_load",
// "second_instance", "presented"), what pages report ("report"), and
// "ready", "exit", "run_result".
//
// Commands: echo, echo_worker, echo_posted, fail, fail_worker, drop, bytes_probe, emit,
// answer_amid, big, hold, release, ping, open_window, close_window, window_state, window_ops,
// attention, focus, navigate, pick_folder, pick_file, open_url, minimize, report, quit. Any
// command whose name starts with "forbidden" is refused by the access check.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>

#include "core/json.h"
#include "shell/main_thread.h"
#include "shell/shell.h"
#include "support/wait.h"

namespace {

using core::OrderedJson;
using Clock = std::chrono::steady_clock;

const Clock::time_point started = Clock::now();
constexpr const char* TITLE = "Shell test";

std::string env(const char* name, const char* fallback = "") {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

void log(OrderedJson line) {
    static std::mutex m;
    line["ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    std::string text = line.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
    std::lock_guard lock(m);
    std::fprintf(stdout, "%s\n", text.c_str());
    std::fflush(stdout);
}

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, sep))
        if (!item.empty()) out.push_back(item);
    return out;
}

bool allowed(std::string_view command, std::string_view label, std::string_view url) {
    if (command.rfind("forbidden", 0) == 0 || label != "main") return false;
    if (url.rfind(shell::local_url(""), 0) == 0) return true;
    for (const std::string& origin : split(env("SHELL_TEST_ORIGINS"), ','))
        if (url.rfind(origin + "/", 0) == 0) return true;
    return false;
}

std::optional<shell::SchemeResource> lookup(const std::string& path) {
    std::string folder = env("SHELL_TEST_PAGES");
    if (folder.empty() || path.find("..") != std::string::npos) return std::nullopt;
    std::ifstream in(folder + "/" + path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream body;
    body << in.rdbuf();
    std::string mime = path.size() > 5 && path.substr(path.size() - 5) == ".html" ? "text/html" : "text/plain";
    return shell::SchemeResource{body.str(), mime};
}

GtkWindow* toplevel(const char* title) {
    GList* all = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* l = all; l; l = l->next) {
        const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
        if (t && std::string_view(t) == title) found = GTK_WINDOW(l->data);
    }
    g_list_free(all);
    return found;
}

OrderedJson state_of(const std::string& label) {
    OrderedJson s = OrderedJson::object();
    s["exists"] = shell::window_exists(label);
    auto visible = shell::window_is_visible(label);
    auto minimized = shell::window_is_minimized(label);
    auto focused = shell::window_is_focused(label);
    auto url = shell::window_url(label);
    s["visible"] = visible ? OrderedJson(*visible) : OrderedJson(visible.error());
    s["minimized"] = minimized ? OrderedJson(*minimized) : OrderedJson(minimized.error());
    s["focused"] = focused ? OrderedJson(*focused) : OrderedJson(focused.error());
    s["url"] = url ? OrderedJson(*url) : OrderedJson(url.error());
    // The urgency hint as GTK holds it for the window.
    auto read_urgency = [&label]() -> core::Expected<bool> {
        const std::string title = label == "main" ? TITLE : std::string(TITLE) + " " + label;
        GtkWindow* w = toplevel(title.c_str());
        if (!w) return core::fail("no such window");
        return bool(gtk_window_get_urgency_hint(w));
    };
    auto urgency = shell::on_main_thread() ? read_urgency() : shell::invoke(read_urgency).get();
    s["urgent"] = urgency ? OrderedJson(*urgency) : OrderedJson(urgency.error());
    return s;
}

std::function<void(shell::PageLoad, const std::string&)> page_load_logger(std::string label) {
    return [label, first = true](shell::PageLoad state, const std::string& url) mutable {
        log({{"kind", "page_load"},
             {"window", label},
             {"state", state == shell::PageLoad::Started    ? "started"
                       : state == shell::PageLoad::Finished ? "finished"
                                                            : "failed"},
             {"url", url}});
        if (label == "main" && state == shell::PageLoad::Failed && !env("SHELL_TEST_AFTER_FAILURE").empty()) {
            // Outside the web view's signal: the next page after a failure.
            shell::post([] { (void)shell::window_navigate("main", env("SHELL_TEST_AFTER_FAILURE")); });
        }
        if (label == "main" && state == shell::PageLoad::Finished && first) {
            first = false;
            if (env("SHELL_TEST_MINIMIZE") == "1") {
                if (GtkWindow* w = toplevel(TITLE)) gtk_window_iconify(w);
            }
        }
    };
}

// After a second launch: polls until the window is in front (the window
// manager acts asynchronously, late on a busy machine), then reports what it
// found.
constexpr std::chrono::milliseconds kPresentPoll{50};
void report_when_presented(int tries_left) {
    auto s = state_of("main");
    bool in_front = s["visible"] == true && s["minimized"] == false && s["focused"] == true;
    if (in_front || tries_left == 0) {
        s["kind"] = "presented";
        log(s);
        return;
    }
    g_timeout_add(
        guint(kPresentPoll.count()),
        [](gpointer left) -> gboolean {
            report_when_presented(GPOINTER_TO_INT(left));
            return G_SOURCE_REMOVE;
        },
        GINT_TO_POINTER(tries_left - 1));
}

template <class F>
void on_worker(F&& fn) {
    std::thread(std::forward<F>(fn)).detach();
}

// Calls "hold" keeps unanswered until "release" answers them, from a worker
// as a task command would.
std::mutex held_mutex;
std::vector<shell::PageCallPtr> held_calls;

core::Expected<void> create_main() {
    shell::WindowSpec spec;
    spec.label = "main";
    spec.title = TITLE;
    spec.width = 800;
    spec.height = 600;
    spec.min_width = 400;
    spec.min_height = 300;
    spec.url = env("SHELL_TEST_URL", "about:blank");
    spec.scripts.push_back({"window.__shellTestAllFrames = true;", true});
    spec.scripts.push_back({"window.__shellTestTopOnly = true;", false});
    std::string deny = env("SHELL_TEST_DENY");
    spec.on_navigation = [deny](const shell::NavigationRequest& n) {
        bool allow = deny.empty() || n.url.find(deny) == std::string::npos;
        log({{"kind", "navigation"},
             {"window", "main"},
             {"url", n.url},
             {"frame", n.frame == shell::NavigationRequest::Frame::Top ? "top" : "unknown"},
             {"gesture", n.user_gesture},
             {"allowed", allow}});
        return allow;
    };
    spec.on_new_window = [](const shell::NavigationRequest& n) {
        log({{"kind", "new_window"}, {"window", "main"}, {"url", n.url}, {"gesture", n.user_gesture}});
    };
    spec.on_page_load = page_load_logger("main");
    return shell::create_window(spec);
}

bool dispatch(shell::PageCallPtr call) {
    const std::string& name = call->command();
    const OrderedJson& args = call->args();
    log({{"kind", "call"},
         {"command", name},
         {"window", call->window_label()},
         {"url", call->page_url()},
         {"args", args}});
    auto text = [&](const char* key, std::string fallback = "") {
        auto it = args.find(key);
        return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
    };

    if (name == "echo") {
        call->resolve(args);
    } else if (name == "echo_worker") {
        on_worker([call] { call->resolve(call->args()); });
    } else if (name == "echo_posted") {
        // Answered from the main thread's queue: the cost of shell::post.
        shell::post([call] { call->resolve(call->args()); });
    } else if (name == "fail") {
        call->reject(text("message", "failed on purpose"));
    } else if (name == "fail_worker") {
        on_worker([call, message = text("message", "failed on purpose")] { call->reject(message); });
    } else if (name == "drop") {
        // Never answered: the shell answers for it when the call goes away.
    } else if (name == "bytes_probe") {
        call->resolve({{"bytes", call->is_bytes_payload()}, {"args", args}});
    } else if (name == "emit") {
        on_worker([call, event = text("event", "tick")] {
            const OrderedJson& a = call->args();
            int64_t count = a.contains("count") && a["count"].is_number_integer() ? a["count"].get<int64_t>() : 1;
            OrderedJson payload = a.contains("payload") ? a["payload"] : OrderedJson();
            const bool numbered = a.value("numbered", false);
            for (int64_t i = 0; i < count; ++i) {
                if (numbered) payload = {{"i", i}};
                shell::emit(event, payload);
            }
            call->resolve(count);
        });
    } else if (name == "answer_amid") {
        // Events of one thread before the answer, the answer from a second,
        // an event of a third after it: three threads alive at once (a
        // thread's id may be reused once it was joined). The loop waits here
        // for all three, so it hands none of it to the page in between.
        const int64_t count = args.value("count", int64_t(1));
        std::latch flooded(1), answered(1);
        std::thread flood([&] {
            for (int64_t i = 0; i < count; ++i) shell::emit("flood", {{"i", i}});
            flooded.count_down();
        });
        std::thread answer([&] {
            flooded.wait();
            call->resolve(count);
            answered.count_down();
        });
        std::thread after([&] {
            answered.wait();
            shell::emit("after", nullptr);
        });
        flood.join();
        answer.join();
        after.join();
    } else if (name == "big") {
        // A text of `size` bytes, from a worker as a task command answers;
        // no two answers alike, so nothing can be shared between them.
        on_worker([call] {
            const OrderedJson& a = call->args();
            const int64_t size = a.value("size", int64_t(0));
            const int64_t seq = a.value("seq", int64_t(0));
            std::string text = std::to_string(seq) + ":";
            text.reserve(size_t(std::max<int64_t>(size, 0)));
            for (int64_t i = int64_t(text.size()); i < size; ++i) text += char('a' + (i * 7 + seq) % 26);
            call->resolve(OrderedJson({{"seq", seq}, {"text", std::move(text)}}));
        });
    } else if (name == "hold") {
        std::lock_guard lock(held_mutex);
        held_calls.push_back(std::move(call));
    } else if (name == "release") {
        std::vector<shell::PageCallPtr> calls;
        {
            std::lock_guard lock(held_mutex);
            calls.swap(held_calls);
        }
        on_worker([call, calls = std::move(calls)] {
            for (const auto& held : calls) held->resolve(held->args());
            call->resolve(calls.size());
        });
    } else if (name == "ping") {
        shell::emit("pong", args);
        call->resolve(nullptr);
    } else if (name == "open_window") {
        shell::WindowSpec spec;
        spec.label = text("label", "other");
        spec.title = "Shell test " + spec.label;
        spec.url = text("url");
        spec.on_page_load = page_load_logger(spec.label);
        spec.on_new_window = [label = spec.label](const shell::NavigationRequest& n) {
            log({{"kind", "new_window"}, {"window", label}, {"url", n.url}, {"gesture", n.user_gesture}});
        };
        auto created = shell::create_window(spec);
        created ? call->resolve(nullptr) : call->reject(created.error());
    } else if (name == "close_window") {
        auto closed = shell::window_close(text("label", "other"));
        closed ? call->resolve(nullptr) : call->reject(closed.error());
    } else if (name == "window_state") {
        on_worker([call, label = text("label", "main")] { call->resolve(state_of(label)); });
    } else if (name == "window_ops") {
        on_worker([call] {
            OrderedJson out = OrderedJson::object();
            auto eval = [](const std::string& label, const std::string& script) {
                auto done = std::make_shared<std::promise<core::Expected<std::string>>>();
                auto fut = done->get_future();
                auto asked = shell::window_eval(
                    label, script, [done](core::Expected<std::string> r) { done->set_value(std::move(r)); });
                if (!asked) return OrderedJson({{"request_error", asked.error()}});
                if (fut.wait_for(testing_support::kWaitLimit) != std::future_status::ready)
                    return OrderedJson({{"timeout", true}});
                auto r = fut.get();
                return r ? OrderedJson({{"value", *r}}) : OrderedJson({{"error", r.error()}});
            };
            out["sum"] = eval("main", "1 + 1");
            out["object"] = eval("main", "({a: [1, 'x']})");
            out["undefined"] = eval("main", "undefined");
            out["throws"] = eval("main", "throw new Error('boom')");
            out["missing_window"] = eval("nope", "1");
            out["exists_missing"] = shell::window_exists("nope");
            auto shown = shell::window_show("nope");
            out["show_missing"] = shown ? "ok" : shown.error();
            auto attention = shell::window_request_attention("main");
            out["attention"] = attention ? "ok" : attention.error();
            auto bad = shell::window_navigate("main", "not a url at all");
            out["navigate_invalid"] = bad ? "ok" : bad.error();
            out["on_main_thread"] = shell::on_main_thread();
            call->resolve(out);
        });
    } else if (name == "attention") {
        auto asked = shell::window_request_attention(text("label", "main"));
        asked ? call->resolve(nullptr) : call->reject(asked.error());
    } else if (name == "focus") {
        auto focused = shell::window_focus(text("label", "main"));
        focused ? call->resolve(nullptr) : call->reject(focused.error());
    } else if (name == "navigate") {
        auto navigated = shell::window_navigate(text("label", "main"), text("url"));
        navigated ? call->resolve(nullptr) : call->reject(navigated.error());
    } else if (name == "pick_folder") {
        on_worker([call, title = text("title", "Pick a folder")] {
            auto chosen = shell::pick_folder(title);
            call->resolve(chosen ? OrderedJson(*chosen) : OrderedJson());
        });
    } else if (name == "pick_file") {
        on_worker([call, title = text("title", "Pick a file")] {
            std::vector<shell::FileFilter> filters;
            if (call->args().contains("extensions") && call->args()["extensions"].is_array()) {
                shell::FileFilter f{"Chosen kinds", {}};
                for (const auto& e : call->args()["extensions"])
                    if (e.is_string()) f.extensions.push_back(e.get<std::string>());
                filters.push_back(f);
            }
            auto chosen = shell::pick_file(title, filters);
            call->resolve(chosen ? OrderedJson(*chosen) : OrderedJson());
        });
    } else if (name == "signal_probe") {
        // Answered inline by the dispatcher: shows where the dispatcher runs.
        call->resolve({{"in_signal", shell::in_script_message()}, {"main", shell::on_main_thread()}});
    } else if (name == "pick_on_main") {
        // Asked on the main thread the chooser must not block: cancelled.
        auto chosen = shell::pick_folder("never shown");
        call->resolve(chosen ? OrderedJson(*chosen) : OrderedJson());
    } else if (name == "open_url") {
        on_worker([call, url = text("url")] {
            auto opened = shell::open_url(url);
            opened ? call->resolve(nullptr) : call->reject(opened.error());
        });
    } else if (name == "minimize") {
        if (GtkWindow* w = toplevel(TITLE)) gtk_window_iconify(w);
        call->resolve(nullptr);
    } else if (name == "report") {
        OrderedJson line = OrderedJson::object();
        line["kind"] = "report";
        line["data"] = args;
        log(line);
        call->resolve(nullptr);
    } else if (name == "quit") {
        call->resolve(nullptr);
        shell::quit();
    } else {
        return false;
    }
    return true;
}

}  // namespace

int main() {
    shell::say_why_on_abort();
    shell::AppConfig config;
    config.app_id = env("SHELL_TEST_APP_ID", "org.quelt.ShellTest");
    config.lookup = lookup;
    config.access = allowed;
    config.dispatcher = dispatch;
    config.on_second_instance = [](std::vector<std::string> args, std::string cwd) {
        log({{"kind", "second_instance"}, {"args", args}, {"cwd", cwd}});
        (void)shell::window_show("main");
        (void)shell::window_unminimize("main");
        (void)shell::window_focus("main");
        report_when_presented(int(testing_support::kWaitLimit / kPresentPoll));
    };
    config.setup = []() -> core::Expected<void> {
        if (env("SHELL_TEST_SETUP_FAIL") == "1") return core::fail("setup failed on purpose");
        auto created = create_main();
        if (!created) return created;
        log({{"kind", "ready"}});
        return {};
    };
    config.on_exit = [] { log({{"kind", "exit"}, {"main_exists", shell::window_exists("main")}}); };

    shell::RunResult result = shell::run(std::move(config));
    OrderedJson line = {{"kind", "run_result"}, {"status", result.status}};
    if (result.setup_error) line["setup_error"] = *result.setup_error;
    if (result.start_error) line["start_error"] = *result.start_error;
    log(line);
    return result.status;
}
