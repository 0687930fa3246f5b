// A page call is answered exactly once, whoever answers and from where.
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/call.h"
#include "shell/protocol.h"

namespace shell::detail {
namespace {

// Collects every text the call sends; the mutex is needed because racing workers, and the thread
// that drops the last reference, may send at the same time.
struct Sent {
    std::mutex mutex;
    std::vector<std::string> texts;
    BridgeCall::Send sink() {
        return [this](std::string text) {
            std::lock_guard lock(mutex);
            texts.push_back(std::move(text));
        };
    }
};

// Every call gets id 9, so each expected envelope starts with "id":9, and the command name is what
// the dropped text reports.
std::shared_ptr<BridgeCall> make(Sent& sent, const char* command = "cmd") {
    return std::make_shared<BridgeCall>(9, command, core::OrderedJson::object(), false, "main", "quelt://localhost/",
                                        sent.sink());
}

TEST(BridgeCallAnswer, FirstAnswerWinsAndADroppedCallStillAnswers) {
    {
        Sent sent;
        auto call = make(sent);
        call->resolve(core::OrderedJson{{"a", 1}});
        // Once the first answer is out, this reject and the resolve after it send nothing, so only
        // the first envelope is recorded.
        call->reject("late");
        call->resolve(2);
        // Releasing the last reference of an answered call adds no dropped text.
        call.reset();
        EXPECT_EQ(sent.texts, std::vector<std::string>{"{\"id\":9,\"ok\":true,\"value\":{\"a\":1}}"});
    }
    {
        Sent sent;
        auto call = make(sent);
        call->reject("no");
        call.reset();
        EXPECT_EQ(sent.texts, std::vector<std::string>{"{\"id\":9,\"ok\":false,\"error\":\"no\"}"});
    }
    {
        Sent sent;
        // A call destroyed without any answer rejects itself with the dropped text that names its
        // command.
        make(sent, "agent_link").reset();
        EXPECT_EQ(sent.texts,
                  std::vector<std::string>{"{\"id\":9,\"ok\":false,\"error\":\"Command agent_link was dropped\"}"});
    }
}

TEST(BridgeCallAnswer, RacingWorkersAnswerOnce) {
    for (int round = 0; round < 20; ++round) {
        Sent sent;
        auto call = make(sent);
        std::atomic<bool> go{false};
        std::vector<std::thread> workers;
        for (int i = 0; i < 8; ++i) {
            // Each worker holds its own copy of the shared pointer, so the call outlives all of
            // them. Odd workers resolve and even ones reject.
            workers.emplace_back([call, i, &go] {
                while (!go) std::this_thread::yield();
                if (i % 2)
                    call->resolve(i);
                else
                    call->reject("worker " + std::to_string(i));
            });
        }
        // Releasing all eight workers at once makes their answers race.
        go = true;
        for (auto& w : workers) w.join();
        // The last reference goes on another thread: still one answer.
        std::thread([c = std::move(call)]() mutable { c.reset(); }).join();
        // Whichever worker wins, exactly one text is sent, and dropping the last reference adds
        // none.
        ASSERT_EQ(sent.texts.size(), 1u) << "round " << round;
    }
}

}  // namespace
}  // namespace shell::detail
