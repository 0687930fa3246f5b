// Reply watchers: poll the API for a chat's reply while the user is away and
// notify when it is ready, then follow the chat's next assistant message.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/http.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/unicode.h"
#include "notify/watch.h"

namespace notify {

namespace {

using namespace std::chrono_literals;

// The poll pause is FAST_POLL while at most FAST_PHASE has passed since the task started, then
// SLOW_POLL. For example, 300 s in it still waits 2 s, and 301 s in it waits 10 s. The task ends
// once LIFETIME has passed.
constexpr auto FAST_POLL = 2s;
constexpr auto SLOW_POLL = 10s;
constexpr auto FAST_PHASE = 300s;
constexpr auto LIFETIME = 7200s;
constexpr auto SEARCH_PAUSE = 2s;
constexpr int SEARCH_ATTEMPTS = 2;
constexpr size_t MAX_CHAT_ID = 64;
constexpr size_t MAX_TOKEN = 4096;

// Allows 1 to 64 ASCII letters, digits, '-' or '_'. run formats the id straight into the URL path.
bool valid_chat_id(std::string_view chat) {
    if (chat.empty() || chat.size() > MAX_CHAT_ID) return false;
    return std::all_of(chat.begin(), chat.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// A token goes into an HTTP header: control characters (CR, LF) or inner
// white space would change the request, so such a token is refused.
bool valid_token(std::string_view token) {
    // Walks the text one code point at a time, with next_code_point advancing pos. Any C0 control,
    // DEL, other control or white-space code point refuses the whole token.
    if (token.empty() || token.size() > MAX_TOKEN) return false;
    size_t pos = 0;
    while (pos < token.size()) {
        char32_t cp = core::next_code_point(token, pos);
        if (cp < 0x20 || cp == 0x7f || core::unicode::is_control(cp) || core::unicode::is_white_space(cp)) return false;
    }
    return true;
}

// Holds copies of everything the detached task needs. The shared Watchers pointer keeps the map
// alive, so run can call finish after watch_start has returned.
struct Task {
    std::string chat;
    std::string token;
    std::string title;
    std::shared_ptr<ReplyWatcher> watcher;
    WatchEnv env;
    std::shared_ptr<Watchers> watchers;

    // The clock from env when one is given, so tests can drive every wait; otherwise the real
    // clock.
    core::Clock& clock() const { return env.clock ? *env.clock : core::real_clock(); }

    core::http::Request get(const std::string& url) const {
        core::http::Request r;
        r.url = url;
        r.headers.emplace_back("Authorization", "Bearer " + token);
        return r;
    }

    // Checked before each poll request: false while the window is in use or notifications are
    // disabled. With neither env.prefs nor a Notifier, the default Prefs apply, and those are
    // enabled.
    bool should_poll() const {
        bool allowed = env.window_allows ? env.window_allows() : notify_window_allows();
        if (!allowed) return false;
        Prefs prefs;
        if (env.prefs) {
            prefs = env.prefs();
        } else if (auto notifier = env.notifier.get()) {
            prefs = notifier->prefs();
        }
        return prefs.enabled;
    }

    void raise(NotifyRequest request) const {
        if (env.notify)
            env.notify(std::move(request));
        else
            notify_in_background(env.notifier, env.display, std::move(request));
    }

    // Finished means the message left "pending" and was raised. End means the watcher was stopped,
    // ran out of time or got a 401.
    enum class Poll { Finished, End };

    // Polls `mid` until it is no longer pending (then notifies) or the
    // watcher ends.
    Poll poll(const core::http::Client& client, const std::string& chat_url, int64_t mid,
              core::Clock::Time started) const {
        const std::string url = fmt::format("{}/messages/{}", chat_url, mid);
        for (;;) {
            // started is the task's start, not this message's, so LIFETIME bounds the whole chain
            // of followed messages.
            if (watcher->is_stopped() || clock().now() - started >= LIFETIME) return Poll::End;
            auto pause = clock().now() - started <= FAST_PHASE ? FAST_POLL : SLOW_POLL;
            // The wake token lets stop() cut the sleep short, which is why stop is checked again
            // right after.
            clock().sleep_for(pause, watcher->wake_token());
            if (watcher->is_stopped()) return Poll::End;
            // While polling is not wanted, the loop keeps sleeping without sending a request, and
            // that time still counts toward LIFETIME.
            if (!should_poll()) continue;
            auto response = client.send(get(url));
            // Failed requests, other non-2xx statuses and unparsable bodies are retried on the
            // next round. Only a 401 ends the task.
            if (!response) continue;
            if (response->status == 401) return Poll::End;
            if (response->status < 200 || response->status > 299) continue;
            auto body = core::parse_json_ordered(response->body);
            if (!body) continue;
            // A body without a string "status" counts as still pending, and one without a string
            // "body" leaves the text empty.
            std::string status = "pending";
            std::string text;
            if (body->is_object()) {
                auto s = body->find("status");
                if (s != body->end() && s->is_string()) status = s->get<std::string>();
                auto b = body->find("body");
                if (b != body->end() && b->is_string()) text = b->get<std::string>();
            }
            if (status == "pending") continue;
            // "error" gives Failed and any other non-pending status gives Done. Passing mid lets
            // notify_send skip a message that was already notified.
            raise({status == "error" ? NotifyKind::Failed : NotifyKind::Done, title, std::move(text), mid});
            return Poll::Finished;
        }
    }

    // The chat's smallest assistant message id above `mid`, if any.
    std::optional<int64_t> find_next(const core::http::Client& client, const std::string& chat_url, int64_t mid) const {
        for (int attempt = 0; attempt < SEARCH_ATTEMPTS; ++attempt) {
            if (attempt > 0 && !clock().sleep_for(SEARCH_PAUSE, watcher->wake_token())) return std::nullopt;
            auto response = client.send(get(chat_url));
            if (!response) continue;
            // A non-2xx listing ends the search at once. A failed request or an unparsable body
            // moves on to the next attempt.
            if (response->status < 200 || response->status > 299) return std::nullopt;
            auto body = core::parse_json_ordered(response->body);
            if (!body) continue;
            std::optional<int64_t> next;
            if (body->is_object()) {
                auto messages = body->find("messages");
                if (messages != body->end() && messages->is_array()) {
                    for (const auto& m : *messages) {
                        if (!m.is_object()) continue;
                        auto role = m.find("role");
                        auto id = m.find("id");
                        if (role == m.end() || !role->is_string() || role->get<std::string>() != "assistant") continue;
                        if (id == m.end() || !id->is_number_integer()) continue;
                        // Unsigned ids above the int64_t maximum cannot be compared with mid, so
                        // they are skipped.
                        if (id->is_number_unsigned() &&
                            id->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                            continue;
                        int64_t value = id->get<int64_t>();
                        // Keeps the smallest assistant id above mid. With mid 5 and assistant ids
                        // 3, 9 and 7, the result is 7.
                        if (value > mid && (!next || value < *next)) next = value;
                    }
                }
            }
            if (next) return next;
        }
        return std::nullopt;
    }

    void run() const {
        core::http::Options options;
        options.timeout = env.timeout;
        options.user_agent = env.user_agent;
        core::http::Client client(options);
        const std::string chat_url = fmt::format("{}/chats/{}", env.api_base, chat);
        const auto started = clock().now();
        int64_t mid = watcher->mid;
        // Each finished message is followed by the chat's next assistant message. The loop stops
        // when poll returns End or no next message is found.
        while (poll(client, chat_url, mid, started) == Poll::Finished) {
            auto next = find_next(client, chat_url, mid);
            if (!next) break;
            mid = *next;
        }
        // Removes the entry only if it still holds this watcher, so a replacement started for the
        // same chat stays in place.
        watchers->finish(chat, watcher);
        if (env.on_task_end) env.on_task_end();
    }
};

}  // namespace

std::shared_ptr<ReplyWatcher> Watchers::remove(std::string_view chat) {
    std::lock_guard lock(m_mutex);
    auto it = m_by_chat.find(chat);
    if (it == m_by_chat.end()) return nullptr;
    auto watcher = std::move(it->second);
    m_by_chat.erase(it);
    return watcher;
}

void Watchers::stop_all() {
    std::lock_guard lock(m_mutex);
    for (auto& [chat, watcher] : m_by_chat) watcher->stop();
    m_by_chat.clear();
}

size_t Watchers::size() const {
    std::lock_guard lock(m_mutex);
    return m_by_chat.size();
}

std::shared_ptr<ReplyWatcher> Watchers::find(std::string_view chat) const {
    std::lock_guard lock(m_mutex);
    auto it = m_by_chat.find(chat);
    return it == m_by_chat.end() ? nullptr : it->second;
}

std::shared_ptr<ReplyWatcher> Watchers::start(const std::string& chat, int64_t mid) {
    std::lock_guard lock(m_mutex);
    auto it = m_by_chat.find(chat);
    if (it != m_by_chat.end()) {
        // Same mid means the running watcher stays, and nullptr tells watch_start to start no
        // task.
        if (it->second->mid == mid) return nullptr;
        it->second->stop();  // replaced below
    }
    // With eight entries, the one with the lowest seq is stopped and dropped. seq comes from a
    // counter that only grows, so that entry is the earliest started.
    if (m_by_chat.size() >= MAX_WATCHERS) {
        auto oldest = std::min_element(m_by_chat.begin(), m_by_chat.end(),
                                       [](const auto& a, const auto& b) { return a.second->seq < b.second->seq; });
        oldest->second->stop();
        m_by_chat.erase(oldest);
    }
    auto watcher = std::make_shared<ReplyWatcher>(mid, m_next_seq.fetch_add(1));
    // insert_or_assign overwrites the chat's previous entry, which was stopped above.
    m_by_chat.insert_or_assign(chat, watcher);
    return watcher;
}

void Watchers::finish(const std::string& chat, const std::shared_ptr<ReplyWatcher>& watcher) {
    std::lock_guard lock(m_mutex);
    auto it = m_by_chat.find(chat);
    if (it != m_by_chat.end() && it->second == watcher) m_by_chat.erase(it);
}

std::shared_ptr<ReplyWatcher> watchers_remove(Watchers& watchers, std::string_view chat) {
    return watchers.remove(chat);
}

core::Expected<void> watch_start(const std::shared_ptr<Watchers>& watchers, const std::string& chat, int64_t mid,
                                 std::string_view token, std::string title, WatchEnv env) {
    if (!valid_chat_id(chat)) return core::fail("invalid chat id");
    if (mid < 1) return core::fail("invalid message id");
    // The token is trimmed before the check and stored trimmed, so surrounding white space is
    // accepted.
    std::string_view trimmed = core::trim(token);
    if (!valid_token(trimmed)) return core::fail("invalid token");

    auto watcher = watchers->start(chat, mid);
    if (!watcher) return core::ok();
    auto task = std::make_shared<Task>(
        Task{chat, std::string(trimmed), std::move(title), std::move(watcher), std::move(env), watchers});
    if (auto started = core::spawn("reply-watch", [task] { task->run(); }); !started) {
        // Not watched after all: the next start for this chat may try again.
        watchers->finish(chat, task->watcher);
        // The entry was just removed, so a later start with the same mid is not taken as already
        // running.
        return started.failure();
    }
    return core::ok();
}

}  // namespace notify
