/*
 * Tracks, under one mutex, each chat with calls running, the root it was first admitted with and
 * how many calls hold it; an entry lives only while its count is above zero.
 */
#include "bridge/running.h"

#include "workspace/paths.h"

namespace bridge {

bool RunningChats::admit(const std::string& chat, const std::string& root) {
    std::lock_guard lock(m_mutex);
    for (auto& entry : m_chats) {
        if (entry.chat != chat) continue;
        if (!workspace::same_path(entry.folder, root)) return false;
        ++entry.count;
        return true;
    }
    m_chats.push_back({chat, root, 1});
    return true;
}

void RunningChats::release(const std::string& chat) {
    std::lock_guard lock(m_mutex);
    for (auto it = m_chats.begin(); it != m_chats.end(); ++it) {
        if (it->chat != chat) continue;
        // An unknown chat is ignored; at zero the entry goes, so the next admit may bring any
        // root.
        if (--it->count == 0) m_chats.erase(it);
        return;
    }
}

uint64_t RunningChats::count(const std::string& chat) {
    std::lock_guard lock(m_mutex);
    for (auto& entry : m_chats)
        if (entry.chat == chat) return entry.count;
    return 0;
}

}  // namespace bridge
