#pragma once
// What the file loads of all pages together may hold at once. A served body
// is read, encoded and queued for the browser as one DevTools message, and
// a page can ask for any number of them at the same moment: without a
// bound, a page of a hundred large images held gigabytes.
//
// Two bounds, one per program (browser_serve_budget):
//  - the loads worked on at once (each holds a blocking-pool thread until
//    the browser has answered its message); the others wait their turn, in
//    the order they came, and past a number of them are refused;
//  - the bytes their bodies hold at once, read, encoded and queued
//    together: a load takes what its message will need before it reads a
//    byte, and waits, in the order loads asked, until that much is free.
//
// THREAD-SAFETY: thread-safe. `submit` never blocks (the DevTools reader
// task calls it); `take` blocks. Each lock is held only to count. A budget
// must outlive the loads submitted to it and the holds taken from it.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "core/runtime.h"

namespace browser {

// The program's figures. 128 MiB of bodies at once: a message of the
// largest file served (about 85 MiB) fits, as do three 30 MB images at a
// time, and the program stays within a few hundred MiB of its idle size
// whatever a page asks for.
inline constexpr size_t kServedBytes = 128u << 20;
// Loads worked on at once, each on a thread of the blocking pool.
inline constexpr size_t kServedAtOnce = 16;
// Loads waiting their turn, and the bytes of the addresses they carry.
inline constexpr size_t kServedWaiting = 8192;
inline constexpr size_t kServedWaitingBytes = 32u << 20;

class ServeBudget {
public:
    struct Limits {
        size_t bytes = kServedBytes;
        size_t at_once = kServedAtOnce;
        size_t waiting = kServedWaiting;
        size_t waiting_bytes = kServedWaitingBytes;
    };
    explicit ServeBudget(Limits limits);
    ServeBudget(const ServeBudget&) = delete;
    ServeBudget& operator=(const ServeBudget&) = delete;

    // Bytes taken from the budget; given back when the hold goes. One owner.
    class Hold {
    public:
        Hold(Hold&& other) noexcept;
        Hold& operator=(Hold&& other) noexcept;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold();
        size_t bytes() const { return m_bytes; }

    private:
        friend class ServeBudget;
        Hold(ServeBudget* budget, size_t bytes) : m_budget(budget), m_bytes(bytes) {}
        ServeBudget* m_budget;
        size_t m_bytes;
    };

    enum class Refusal { Busy, NoThread };
    // Runs `work` on the blocking pool as soon as fewer than `at_once` loads
    // run and every load submitted before it has started. A load that would
    // wait behind `waiting` others, or bring what the waiting ones carry
    // past `waiting_bytes` (`carried`: what this one keeps while it waits),
    // is refused at once with Busy, on the calling thread; one for which the
    // pool has no thread is refused with NoThread, on whichever thread finds
    // out. Exactly one of the two runs. Never blocks.
    void submit(size_t carried, std::function<void()> work, std::function<void(Refusal)> refused);

    // Waits until `bytes` are free and every take that began before this
    // one has been served, then holds them. Nothing, at once, when `bytes`
    // is more than the whole budget. Blocks.
    std::optional<Hold> take(size_t bytes);

    // What is held now, the most held at once so far, the takes waiting for
    // bytes, and the loads that run and wait (tests and benches).
    size_t held() const;
    size_t peak() const;
    size_t takers() const;
    size_t running() const;
    size_t waiting() const;

private:
    struct Waiting {
        size_t carried;
        std::function<void()> work;
        std::function<void(Refusal)> refused;
    };
    void give_back(size_t bytes);
    void finished();
    // Starts what may start now; with the lock not held.
    void start_next();
    void start(Waiting job);

    const Limits m_limits;
    mutable std::mutex m_mutex;
    std::condition_variable m_freed;
    size_t m_held = 0;
    size_t m_peak = 0;
    size_t m_since_trim = 0;
    // Tickets of the takes that wait, in the order they began.
    std::deque<uint64_t> m_takers;
    uint64_t m_next_ticket = 0;
    size_t m_running = 0;
    std::deque<Waiting> m_waiting;
    size_t m_waiting_bytes = 0;
};

// The program's budget, with the figures above; made on first use.
ServeBudget& browser_serve_budget();

}  // namespace browser
