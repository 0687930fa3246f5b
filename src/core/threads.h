#pragma once
// Where a function may run. Functions that must run on the main thread open
// with QUELT_ASSERT_MAIN_THREAD(); functions that block (file writes with
// fsync, D-Bus calls, realpath on user paths, waiting for the blocking
// pool) open with QUELT_ASSERT_MAY_BLOCK(). Debug builds abort with the
// function's name when one runs on the wrong thread; release builds compile
// the checks away. Until the shell names its main thread (when its loop
// starts) nothing is checked, so tests without a loop run the functions
// anywhere.
//
// THREAD-SAFETY: any thread.
#include <cstddef>

#include <signal.h>

namespace core {

// Tells core how to recognise the main thread; the shell sets it when its
// loop starts.
void set_main_thread_probe(bool (*probe)());
// True when a probe is set and this is the main thread.
bool on_main_thread();
// True when a probe is set and this is not the main thread.
bool off_main_thread();

// An alternate signal stack for the calling thread while it lives, where
// the thread has none: a crash signal's handler needs a stack to run on when
// the thread's own ran out, and a new thread gets none from the system. Every
// thread the program starts makes one first thing; at its end the thread's
// stack setting is as before. One mapping, touched only by a signal.
class SignalStack {
public:
    SignalStack();
    ~SignalStack();
    SignalStack(const SignalStack&) = delete;
    SignalStack& operator=(const SignalStack&) = delete;

    static constexpr size_t SIZE = 64 * 1024;

private:
    void* m_map = nullptr;
    size_t m_map_size = 0;
    stack_t m_before{};
};

namespace detail {
[[noreturn]] void thread_check_failed(const char* function, const char* rule);
}

}  // namespace core

#ifdef NDEBUG
#define QUELT_ASSERT_MAIN_THREAD() ((void)0)
#define QUELT_ASSERT_MAY_BLOCK() ((void)0)
#else
#define QUELT_ASSERT_MAIN_THREAD() \
    (::core::off_main_thread() ? ::core::detail::thread_check_failed(__func__, "runs on the main thread only") \
                               : (void)0)
#define QUELT_ASSERT_MAY_BLOCK() \
    (::core::on_main_thread() ? ::core::detail::thread_check_failed(__func__, "blocks; never on the main thread") \
                              : (void)0)
#endif
