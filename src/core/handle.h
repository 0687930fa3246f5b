#pragma once
// A handle to one shared state of the program. Copies share one slot: the
// program makes the handles at start-up, hands copies to each subsystem in
// its env struct, and fills a slot when its state exists (some only once the
// setup hook has loaded them). An empty slot means "not ready yet" or "the
// program is ending"; every reader says what it does then.
//
// THREAD-SAFETY: thread-safe; get() and set() take the slot's lock briefly.
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/threads.h"

namespace core {

template <class T>
class Handle {
public:
    Handle() : m_slot(std::make_shared<Slot>()) {}
    explicit Handle(std::shared_ptr<T> value) : Handle() { set(std::move(value)); }

    // The state, or nullptr while the slot is empty. The caller's copy keeps
    // the state alive for as long as it holds it.
    std::shared_ptr<T> get() const {
        std::lock_guard lock(m_slot->mutex);
        return m_slot->value;
    }
    // The state once the slot is filled; waits for it until then. Blocks.
    std::shared_ptr<T> wait() const {
        QUELT_ASSERT_MAY_BLOCK();
        std::unique_lock lock(m_slot->mutex);
        m_slot->filled.wait(lock, [&] { return m_slot->value != nullptr; });
        return m_slot->value;
    }
    // Fills (or, with nullptr, empties) the slot every copy shares.
    void set(std::shared_ptr<T> value) const {
        {
            std::lock_guard lock(m_slot->mutex);
            m_slot->value = std::move(value);
        }
        m_slot->filled.notify_all();
    }
    void reset() const { set(nullptr); }

private:
    struct Slot {
        std::mutex mutex;
        std::condition_variable filled;
        std::shared_ptr<T> value;
    };
    std::shared_ptr<Slot> m_slot;
};

}  // namespace core
