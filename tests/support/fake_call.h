/*
 * A shell::PageCall that keeps the first answer given through resolve() or reject() and counts
 * every answer. Tests can block on `wait` for that answer, read it with `answer_now`, check how
 * many answers came and which thread gave the first. One mutex guards the answer, the count and
 * the thread id.
 */
#pragma once
// A page command call that records its one answer.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/expected.h"
#include "core/json.h"
#include "shell/shell.h"
#include "support/wait.h"

namespace testing_support {

class FakeCall final : public shell::PageCall {
public:
    FakeCall(std::string command, core::OrderedJson args, bool bytes = false)
        : m_command(std::move(command)), m_args(std::move(args)), m_bytes(bytes) {}

    const std::string& command() const override { return m_command; }
    const core::OrderedJson& args() const override { return m_args; }
    bool is_bytes_payload() const override { return m_bytes; }
    const std::string& window_label() const override { return m_window; }
    const std::string& page_url() const override { return m_url; }

    void resolve(core::OrderedJson value) override { answer(std::move(value)); }
    void reject(std::string error) override { answer(core::fail(std::move(error))); }

    // The answer once given (waits up to `limit`).
    std::optional<core::Expected<core::OrderedJson>> wait(std::chrono::milliseconds limit = kWaitLimit) {
        std::unique_lock lock(m_mutex);
        m_cv.wait_for(lock, limit, [&] { return m_answer.has_value(); });
        return m_answer;
    }
    std::optional<core::Expected<core::OrderedJson>> answer_now() {
        std::lock_guard lock(m_mutex);
        return m_answer;
    }
    int answers() {
        std::lock_guard lock(m_mutex);
        return m_count;
    }
    std::thread::id answered_on() {
        std::lock_guard lock(m_mutex);
        return m_thread;
    }

private:
    void answer(core::Expected<core::OrderedJson> a) {
        {
            std::lock_guard lock(m_mutex);
            // Every answer is counted, so `answers()` above 1 shows a call answered twice. Only
            // the first is kept.
            ++m_count;
            if (m_answer) return;
            m_answer.emplace(std::move(a));
            // The thread of the first answer only.
            m_thread = std::this_thread::get_id();
        }
        m_cv.notify_all();
    }

    std::string m_command;
    core::OrderedJson m_args;
    bool m_bytes;
    // Fixed values reported by `window_label()` and `page_url()`.
    std::string m_window = "main";
    std::string m_url = "quelt://localhost/index.html";
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::optional<core::Expected<core::OrderedJson>> m_answer;
    int m_count = 0;
    std::thread::id m_thread;
};

}  // namespace testing_support
