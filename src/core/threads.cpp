/*
 * Holds the probe that recognises the main thread, and gives each thread a guarded alternate
 * signal stack whose previous setting is restored when its owner ends.
 */
#include "core/threads.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <sys/mman.h>
#include <unistd.h>

namespace core {

namespace {
std::atomic<bool (*)()> g_probe{nullptr};
}

void set_main_thread_probe(bool (*probe)()) { g_probe.store(probe); }

// With no probe set, both checks answer false, so nothing is asserted.
bool on_main_thread() {
    auto probe = g_probe.load();
    return probe && probe();
}

bool off_main_thread() {
    auto probe = g_probe.load();
    return probe && !probe();
}

SignalStack::SignalStack() {
    stack_t current{};
    // Does nothing when the query fails or the thread already has an alternate stack set.
    if (::sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) return;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    // A page that is never mapped lies below it: a handler that overran it
    // would fault rather than write into whatever lies there.
    const size_t size = SIZE + page;
    void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED) return;
    // The lowest page of the mapping becomes the inaccessible guard, and the stack starts one page
    // above it.
    if (::mprotect(map, page, PROT_NONE) != 0) {
        ::munmap(map, size);
        return;
    }
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(map) + page;
    stack.ss_size = SIZE;
    if (::sigaltstack(&stack, &m_before) != 0) {
        ::munmap(map, size);
        return;
    }
    // Set only on success, so the destructor leaves the setting alone when construction gave up.
    m_map = map;
    m_map_size = size;
}

SignalStack::~SignalStack() {
    if (!m_map) return;
    stack_t before = m_before;
    before.ss_flags &= SS_DISABLE;
    ::sigaltstack(&before, nullptr);
    ::munmap(m_map, m_map_size);
}

namespace detail {

void thread_check_failed(const char* function, const char* rule) {
    std::fprintf(stderr, "thread check failed: %s %s\n", function, rule);
    std::fflush(stderr);
    std::abort();
}

}  // namespace detail

}  // namespace core
