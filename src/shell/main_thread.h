#pragma once
// Reaching the GTK main thread from anywhere.
//
// "The main thread" is the thread that owns GLib's default main context:
// the one inside shell::run (or a test that acquired the context and
// iterates it).
//
// THREAD-SAFETY: post/invoke may be called from any thread.
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace shell {

// Queues `fn` to run on the main loop, in the order of the posts. Never runs
// inline, even when called on the main thread. If the loop has ended, `fn`
// is destroyed unrun.
void post(std::function<void()> fn);

bool on_main_thread();

// Runs `fn` on the main thread and returns its result as a future. When
// called on the main thread it runs inline (so it cannot deadlock there).
// If the loop has ended, `fn` never runs and the future holds a
// std::future_error (broken_promise).
template <class F>
auto invoke(F&& fn) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    using R = std::invoke_result_t<std::decay_t<F>>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto fut = task->get_future();
    if (on_main_thread())
        (*task)();
    else
        post([task] { (*task)(); });
    return fut;
}

}  // namespace shell
