#include "core/threads.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace core {

namespace {
std::atomic<bool (*)()> g_probe{nullptr};
}

void set_main_thread_probe(bool (*probe)()) { g_probe.store(probe); }

bool on_main_thread() {
    auto probe = g_probe.load();
    return probe && probe();
}

bool off_main_thread() {
    auto probe = g_probe.load();
    return probe && !probe();
}

namespace detail {

void thread_check_failed(const char* function, const char* rule) {
    std::fprintf(stderr, "thread check failed: %s %s\n", function, rule);
    std::fflush(stderr);
    std::abort();
}

}  // namespace detail

}  // namespace core
