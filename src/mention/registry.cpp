/*
 * Keeps the registry of open workspace indexes, keyed by the root's text form, each served by a
 * detached worker thread that fills and maintains its IndexState. open reuses an entry or creates
 * one, evicting the most idle entries when the map is full; close, take and take_all remove
 * entries under the same mutex. The handle and the worker share the state, stop flag, last-use
 * time, alive flag and end marker through shared pointers, so either side may outlive the other.
 * Closing sets the stop flag and sends a stop message; mention_close_all then waits on each end
 * marker up to one deadline.
 */
#include "mention/registry.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <pthread.h>

#include <fmt/format.h>

#include "core/file_stat.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/system_path.h"
#include "core/text.h"
#include "core/threads.h"
#include "mention/index_file.h"
#include "shell/shell.h"

namespace mention {

namespace {

// Milliseconds since last use, or 0 when the stored time is not earlier than now, so a clock that
// stepped back gives no wrapped unsigned difference.
uint64_t idle_ms(uint64_t now_ms, const IndexHandle& handle) {
    uint64_t used = handle.last_used_ms->load();
    return now_ms > used ? now_ms - used : 0;
}

}  // namespace

OpenIndex Mentions::open(const std::string& root) {
    const std::string root_text = mention_root_text(root);
    core::Clock& clock = *m_options.clock;
    std::lock_guard lock(m_mutex);
    // Entries whose alive flag is cleared, as when their thread could not start, go first, so
    // opening their root below starts a new worker.
    std::erase_if(m_indexes, [](const auto& item) { return !item.second.alive->load(); });

    const uint64_t now_ms = mention_now_ms(clock);
    // An existing index is reused as it is; refreshing last_used_ms moves it away from the next
    // eviction.
    if (auto it = m_indexes.find(root_text); it != m_indexes.end()) {
        it->second.last_used_ms->store(now_ms);
        return {it->second.state, it->second.search_counter, root_text, it->second.sender};
    }
    // Evicts the most idle first: with entries idle 5000 ms and 200 ms, the 5000 ms one goes. The
    // loop runs until one more entry fits.
    while (m_indexes.size() >= MAX_OPEN_INDEXES) {
        auto victim = m_indexes.begin();
        for (auto it = m_indexes.begin(); it != m_indexes.end(); ++it)
            if (idle_ms(now_ms, it->second) > idle_ms(now_ms, victim->second)) victim = it;
        mention_handle_close(victim->second);
        m_indexes.erase(victim);
    }

    auto channel = WorkerChannel::make();
    IndexHandle handle;
    handle.sender = WorkerChannel::Sender(channel);
    handle.state = std::make_shared<IndexState>();
    // Empty, and about to be filled: the page is told so from the first answer.
    handle.state->indexing = true;
    handle.search_counter = std::make_shared<std::atomic<uint64_t>>(0);
    handle.stop_flag = std::make_shared<std::atomic<bool>>(false);
    handle.last_used_ms = std::make_shared<std::atomic<uint64_t>>(now_ms);
    handle.alive = std::make_shared<std::atomic<bool>>(true);
    handle.ended = std::make_shared<WorkerEnd>();

    // The worker holds its own copies of the shared pointers, so the state stays alive after the
    // handle leaves the map.
    IndexWorker worker;
    worker.channel = channel;
    worker.sender = WorkerChannel::Sender(channel);
    worker.root = root;
    worker.root_text = root_text;
    // An index_folder option places the file there directly; otherwise the data folder is used,
    // and without one the file goes under the temp folder and is marked private.
    if (m_options.index_folder) {
        worker.index_path = *m_options.index_folder + "/" + mention_index_file_name(root_text);
    } else {
        auto data_folder = m_options.data_folder ? m_options.data_folder() : std::nullopt;
        worker.index_path = mention_index_path(data_folder, root_text);
        worker.private_index_folder = !data_folder.has_value();
    }
    worker.last_change = clock.now();
    worker.state = handle.state;
    worker.stop_flag = handle.stop_flag;
    worker.last_used_ms = handle.last_used_ms;
    worker.alive = handle.alive;
    worker.ended = handle.ended;
    worker.clock = &clock;
    // Revision announcements go to the caller's callback when one is set, else to the shell event.
    if (m_options.on_changed)
        worker.on_changed = [cb = m_options.on_changed, root_text](uint64_t r) { cb(root_text, r); };
    else
        worker.on_changed = [root_text](uint64_t r) { mention_emit_updated(root_text, r); };

    // The thread is detached; its end is seen only through `ended`, which mention_close_all waits
    // on.
    try {
        std::thread([worker = std::move(worker)]() mutable {
            core::SignalStack signal_stack;
            pthread_setname_np(pthread_self(), "mention-index");
            mention_worker_main(std::move(worker));
        }).detach();
    } catch (const std::system_error&) {
        // Kept, but dropped by the next open, which starts a new worker.
        handle.alive->store(false);
        handle.ended->mark();
    }
    // Built before the emplace because the handle is moved into the map.
    OpenIndex out{handle.state, handle.search_counter, root_text, handle.sender};
    m_indexes.emplace(root_text, std::move(handle));
    return out;
}

// Removes the entry without stopping its worker; the caller gets the handle and decides what to do
// with it.
std::optional<IndexHandle> Mentions::take(const std::string& root_text) {
    std::lock_guard lock(m_mutex);
    auto it = m_indexes.find(root_text);
    if (it == m_indexes.end()) return std::nullopt;
    IndexHandle handle = std::move(it->second);
    m_indexes.erase(it);
    return handle;
}

void Mentions::close(const std::string& root_text) {
    std::lock_guard lock(m_mutex);
    auto it = m_indexes.find(root_text);
    if (it == m_indexes.end()) return;
    mention_handle_close(it->second);
    m_indexes.erase(it);
}

std::vector<IndexHandle> Mentions::take_all() {
    std::lock_guard lock(m_mutex);
    std::vector<IndexHandle> handles;
    handles.reserve(m_indexes.size());
    for (auto& [root, handle] : m_indexes) handles.push_back(std::move(handle));
    m_indexes.clear();
    return handles;
}

size_t Mentions::size() const {
    std::lock_guard lock(m_mutex);
    return m_indexes.size();
}

// The stop flag comes first so a walk in progress halts at its next check; the message then
// reaches a worker reading its channel. A failed send is ignored.
void mention_handle_close(IndexHandle& handle) {
    if (handle.stop_flag) handle.stop_flag->store(true);
    (void)handle.sender.send(WorkerMessage(WorkerStop{}));
}

// Takes every handle out first so no open can reuse them, signals all before waiting on any so the
// workers stop side by side, and shares one deadline: a 2 s wait bounds all the waits together,
// not 2 s each.
void mention_close_all(Mentions& mentions, core::Clock::Duration wait) {
    core::Clock& clock = mentions.clock();
    const core::Clock::Time deadline = clock.now() + wait;
    std::vector<IndexHandle> handles = mentions.take_all();
    for (auto& handle : handles) mention_handle_close(handle);
    for (auto& handle : handles)
        if (handle.ended) (void)handle.ended->wait_until(deadline, clock);
}

// Trims, converts to a system path, canonicalizes with realpath (resolving symbolic links and
// ".."), and rejects anything that is not a folder; each failure returns a message meant for the
// user.
core::Expected<std::string> mention_resolve_root(std::string_view root) {
    std::string trimmed(core::trim(root));
    if (trimmed.empty()) return core::fail("No workspace folder is selected.");
    auto name = core::system_path(trimmed);
    if (!name) return core::fail(fmt::format("Cannot open the workspace folder: {}", name.error()));
    char* resolved = ::realpath(*name, nullptr);
    if (!resolved) return core::fail(fmt::format("Cannot open the workspace folder: {}", core::last_os_error()));
    std::string path(resolved);
    std::free(resolved);
    if (!core::is_directory(path)) return core::fail("The workspace is not a folder.");
    return path;
}

std::string mention_root_text(std::string_view root) { return core::lossy_utf8(root); }

std::string mention_index_path(const std::optional<std::string>& data_folder, std::string_view root_text) {
    if (!data_folder) return core::temp_dir() + "/quelt-mention/none.idx";
    return *data_folder + "/mention-index/" + mention_index_file_name(root_text);
}

core::OrderedJson mention_updated_payload(const std::string& root_text, uint64_t revision) {
    core::OrderedJson payload = core::OrderedJson::object();
    payload["revision"] = revision;
    payload["root"] = root_text;
    return payload;
}

void mention_emit_updated(const std::string& root_text, uint64_t revision) {
    shell::emit("ws-index-updated", mention_updated_payload(root_text, revision));
}

// Resolves and converts the root as keys are formed; a root that no longer resolves closes
// nothing.
void ws_index_close(Mentions& mentions, std::string_view root) {
    auto resolved = mention_resolve_root(root);
    if (!resolved) return;
    mentions.close(mention_root_text(*resolved));
}

}  // namespace mention
