#pragma once
// Shared fixtures of the file-tool tests.
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>

#include <sys/stat.h>

#include "support/temp_dir.h"
#include "tools/file_tools.h"
#include "tools/run.h"
#include "tools/tool_call.h"

namespace tools {
inline void PrintTo(const ToolOutcome& r, std::ostream* os) {
    *os << (r.ok ? "ok: " : "error: ") << testing::PrintToString(r.output);
}
}  // namespace tools

namespace files_test {

inline std::string real(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// Runs `fn` on its own thread and reports whether it finished within
// `limit`. A call that would hang (a FIFO opened for reading, say) then
// fails the test instead of stopping the whole program; its thread is left
// behind on purpose.
inline bool finishes_within(std::function<void()> fn, std::chrono::milliseconds limit = testing_support::kWaitLimit) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([fn = std::move(fn), done] {
        fn();
        done->store(true);
    }).detach();
    return testing_support::wait_for([&] { return done->load(); }, limit);
}

// A parsed request run as the runner runs a file tool's (file_tools_run);
// any other kind fails the test.
inline tools::ToolOutcome run_file_request(tools::MemoryLocks& locks, const std::string& root,
                                           const tools::ToolRequest& request) {
    return std::visit(
        [&](const auto& kind) {
            if constexpr (std::is_constructible_v<tools::FileRequest, decltype(kind)>) {
                return tools::file_tools_run(locks, root, kind);
            } else {
                ADD_FAILURE() << "not a request of the file tools";
                return tools::ToolOutcome::failure("not a request of the file tools");
            }
        },
        request);
}

inline mode_t mode_of(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

}  // namespace files_test
