/*
 * Polls a condition until it holds or a deadline passes.
 */
#include "support/wait.h"

namespace testing_support {

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        // One last check, so a condition that turns true right at the deadline still counts.
        if (std::chrono::steady_clock::now() >= deadline) return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace testing_support
