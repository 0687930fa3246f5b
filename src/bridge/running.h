#pragma once
// The chats with tool calls running, and the one root folder each runs
// with: every running call of a chat must use one root.
//
// THREAD-SAFETY: thread-safe; one lock, held briefly.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace bridge {

class RunningChats {
public:
    // Counts a call of `chat` in; false (and nothing counted) when the chat
    // runs with another folder.
    bool admit(const std::string& chat, const std::string& root);
    void release(const std::string& chat);
    // The chat's running calls (tests).
    uint64_t count(const std::string& chat);

private:
    struct Entry {
        std::string chat;
        std::string folder;
        uint64_t count = 0;
    };
    std::mutex m_mutex;
    std::vector<Entry> m_chats;
};

}  // namespace bridge
