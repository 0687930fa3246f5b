// The command bridge on the program's side: each message from a window's
// relay passes the access check, then reaches the dispatcher; answers go
// back on the main thread, in order with the events (events.cpp).
#include <atomic>

#include <fmt/format.h>

#include "core/threads.h"
#include "shell/call.h"
#include "shell/gtk_quirks.h"
#include "shell/internal.h"
#include "shell/page_scripts.h"
#include "shell/protocol.h"

namespace shell {

namespace detail {

namespace {

// Every answer travels as the text of the reply's error, which WebKit turns
// into the rejection the relay reads. This works around WebKitGTK's script
// message replies (webkit_script_message_reply_return_value, 2.40, added by
// WebKit/WebKit#3341), whose value must be made in a script context: one of
// the program's own is a second engine on this thread, whose teardown and
// WebKit's tread on each other's strings; and the context of the message is
// WebKit's shared one, which comes and goes on its own timer, so a late
// answer made in it may be the last to let go of an engine WebKit already
// replaced (seen as crashes here; no upstream report found). A text crosses
// to the page without either. Main thread.
void return_text(WebKitScriptMessageReply* reply, const std::string& text) {
    webkit_script_message_reply_return_error_message(reply, text.c_str());
}

// The page's pending promise. Released on the main thread only: the last
// reference may drop on a worker, which hands the release over.
class ReplyHandle {
public:
    ReplyHandle(WebKitScriptMessageReply* reply, std::string label, std::string document)
        : m_reply(webkit_script_message_reply_ref(reply)), m_label(std::move(label)), m_document(std::move(document)) {}
    ~ReplyHandle() {
        auto* reply = m_reply;
        auto release = [reply] { webkit_script_message_reply_unref(reply); };
        if (on_main_thread())
            release();
        else
            post(release);  // dropped unrun (and leaked) once the loop is gone
    }
    ReplyHandle(const ReplyHandle&) = delete;
    ReplyHandle& operator=(const ReplyHandle&) = delete;

    // Any thread. In order with the events, see events.cpp.
    static void send(const std::shared_ptr<ReplyHandle>& self, std::string text) {
        answer_in_order(self->m_label, self->m_document,
                        [self, text = std::move(text)] { return_text(self->m_reply, text); });
    }

private:
    WebKitScriptMessageReply* m_reply;
    std::string m_label;
    std::string m_document;
};

BridgeCall::Send sender(std::shared_ptr<ReplyHandle> handle) {
    return [handle](std::string text) { ReplyHandle::send(handle, std::move(text)); };
}

std::atomic<int64_t> next_listener_id{1};

// listen / unlisten: the relay keeps what this page was granted.
void subscription(const Request& request, const core::OrderedJson& args, const BridgeCall::Send& send) {
    const bool add = request.command == "listen";
    auto missing = [&](const char* key) {
        return envelope_error(request.id, fmt::format("command {} missing required key {}", request.command, key));
    };
    auto invalid = [&](const char* key, const core::OrderedJson& v, const char* expected) {
        return envelope_error(request.id, fmt::format("invalid args `{}` for command `{}`: {}", key, request.command,
                                                      core::invalid_type(v, expected)));
    };
    auto event = args.find("event");
    if (event == args.end()) return send(missing("event"));
    if (!event->is_string()) return send(invalid("event", *event, "a string"));
    const std::string name = event->get<std::string>();
    if (add) {
        int64_t id = next_listener_id.fetch_add(1);
        return send(subscription_line(true, name, id) + envelope_ok(request.id, id));
    }
    auto id = args.find("id");
    if (id == args.end()) return send(missing("id"));
    if (!id->is_number_integer()) return send(invalid("id", *id, "i64"));
    send(subscription_line(false, name, id->get<int64_t>()) + envelope_ok(request.id, nullptr));
}

}  // namespace

void handle_bridge_message(Window& window, JSCValue* value, WebKitScriptMessageReply* reply) {
    QUELT_ASSERT_MAIN_THREAD();
    // The relay sends its name of the calling document, the document's
    // address and the request, a line feed between them.
    std::string message;
    if (jsc_value_is_string(value)) {
        char* s = jsc_value_to_string(value);
        if (s) message = s;
        g_free(s);
    }
    const size_t first = message.find('\n');
    const size_t second = first == std::string::npos ? first : message.find('\n', first + 1);
    std::string document = second == std::string::npos ? std::string() : message.substr(0, first);
    if (!document.empty() && document != window.document) {
        // A new document: its relay has had none of the answers yet.
        window.document = document;
        window.answers = 0;
    }
    auto send = sender(std::make_shared<ReplyHandle>(reply, window.label, std::move(document)));
    if (second == std::string::npos) return send(envelope_error(std::nullopt, "invalid command request"));
    const std::string_view text = std::string_view(message).substr(second + 1);
    const std::string url = message.substr(first + 1, second - first - 1);
    auto request = parse_request(text);
    if (!request) return send(envelope_error(leading_request_id(text), request.error()));

    Runtime* rt = runtime();
    const AccessCheck* access = rt ? &rt->config.access : nullptr;
    // The address is the calling document's own, read by the relay in its
    // isolated world: a page cannot make it up, and a page that is being
    // navigated away from is judged by where it is, not where it goes.
    if (!access || !*access || !(*access)(request->command, window.label, url))
        return send(envelope_error(request->id, not_allowed_text(request->command)));

    auto args = parse_args(*request);
    if (!args) return send(envelope_error(request->id, args.error()));

    if (request->command == "listen" || request->command == "unlisten") return subscription(*request, *args, send);

    auto call = std::make_shared<BridgeCall>(request->id, request->command, std::move(args).value(), request->bytes,
                                             window.label, url, send);
    // The dispatcher (and any body it runs inline) runs once WebKit's signal
    // has returned: a body that waits, spins the loop or calls back into
    // WebKit never does so inside WebKit's own emission. Posts keep the
    // order of the calls.
    post([dispatcher = rt->config.dispatcher, call = std::move(call)] {
        bool taken = false;
        if (dispatcher) taken = dispatcher(call);
        if (!taken) call->reject(not_found_text(call->command()));
    });
}

}  // namespace detail

}  // namespace shell
