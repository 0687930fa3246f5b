#include "mention/worker.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "core/file_stat.h"
#include "core/fs.h"
#include "mention/index_file.h"
#include "mention/refresh.h"
#include "mention/walk.h"

namespace mention {

namespace {

using Clock = core::Clock;

std::string parent_rel(std::string_view rel) {
    size_t slash = rel.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
}

std::string_view last_component(std::string_view rel) {
    size_t slash = rel.rfind('/');
    return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

// Past the system's limit on watches every folder left unwatched waits for
// the staleness pass. Said once: the limit holds for every workspace alike.
void say_watch_limit_once() {
    static std::atomic<bool> said{false};
    if (said.exchange(true)) return;
    std::fprintf(stderr, "quelt-agent: the system's limit on watched folders is reached (fs.inotify.max_user_watches); "
                         "changes in the folders left unwatched reach the mention index within 90 seconds\n");
}

class Worker {
public:
    explicit Worker(IndexWorker w) : m(std::move(w)), m_clock(*m.clock) { m_save.last_change = m.last_change; }

    void run() {
        // Each folder is watched before it is read: a change made while the
        // index is built, or right after, is reported by its watch instead
        // of waiting for the next staleness pass.
        create_watcher();
        start();
        if (m.stop_flag->load()) return finish(false);
        m_next_stale = m_clock.now() + STALE_PERIOD;
        loop();
        finish(true);
    }

private:
    // ----------------------------------------------------------- start phase

    // The shared temporary folder is used only when it is ours alone.
    bool index_folder_usable() {
        if (!m.private_index_folder) return true;
        size_t slash = m.index_path.rfind('/');
        return slash != std::string::npos && core::ensure_private_dir(m.index_path.substr(0, slash));
    }

    void start() {
        IndexLoad loaded = IndexAbsent{};
        if (index_folder_usable()) loaded = mention_index_load(m.index_path, m.root_text);
        auto* index = std::get_if<LoadedIndex>(&loaded);
        {
            std::unique_lock lock(m.state->lock);
            m.state->indexing = true;
            if (index) {
                m.state->entries = std::move(index->entries);
                m.state->picked = mention_merge_picked(std::move(m.state->picked), index->picked);
            }
            ++m.state->revision;
            m.state->dirty = true;
        }
        notify();
        watch_folder("", Known::AskAgain);
        if (index) {
            // Searchable from now on, as it was saved. What changed while it
            // was closed leaves no trace a time can be trusted with (a folder
            // time put back, a change in the second the index last saw), so
            // the whole workspace is walked, each folder watched before it
            // is read, and the index becomes what the walk found.
            (void)mention_rewalk_all(refresh());
            std::unique_lock lock(m.state->lock);
            m.state->indexing = false;
            m.state->dirty = true;
            ++m.state->revision;
        } else {
            full_walk();
        }
        notify();
    }

    // The first walk: its entries are searchable batch by batch, as pending.
    void full_walk() {
        Clock::Time last_notify = m_clock.now();
        std::vector<IndexEntry> batch;
        batch.reserve(WALK_BATCH);
        if (auto own = mention_entry_stat(m.root, true); own && own->is_folder) m_stamps.set("", own->stamp);
        // The walk hands over a folder before it reads it.
        const auto visit = [&](IndexEntry e, const FolderStamp& s) {
            if (e.is_dir()) watched_before_read(e, s);
            batch.push_back(std::move(e));
            if (batch.size() < WALK_BATCH) return;
            {
                std::unique_lock lock(m.state->lock);
                mention_index_append_pending(*m.state, batch);
            }
            batch.reserve(WALK_BATCH);
            Clock::Time now = m_clock.now();
            if (now - last_notify >= WALK_NOTIFY_GAP) {
                last_notify = now;
                notify();
            }
        };
        bool truncated = mention_walk_stamped(m.root, "", false, *m.stop_flag, WALK_ENTRY_LIMIT, visit);
        std::unique_lock lock(m.state->lock);
        IndexState& s = *m.state;
        if (!batch.empty()) mention_index_append_pending(s, batch);
        s.truncated = truncated;
        mention_index_merge(s, std::exchange(s.pending_entries, {}));
        s.indexing = false;
        s.dirty = true;
        ++s.revision;
    }

    // A folder found by the first walk is watched, then its time and stamp
    // read again: a change made before the watch was in place shows there.
    void watched_before_read(IndexEntry& folder, FolderStamp stamp) {
        watch_folder(folder.path, Known::AskAgain);
        auto st = mention_entry_stat(mention_join(m.root, folder.path), false);
        if (st && st->is_folder) {
            folder.mtime = mention_mtime_secs(st->modified);
            stamp = st->stamp;
        }
        m_stamps.set(folder.path, stamp);
    }

    void create_watcher() {
        auto created = FileWatcher::create(
            [sender = std::move(m.sender)](WatchResult r) { (void)sender.send(WorkerMessage(std::move(r))); });
        // Without a watcher the staleness pass alone finds changes.
        if (created) m_watcher = std::move(*created);
    }

    // ------------------------------------------------------------- main loop

    void loop() {
        for (;;) {
            bool dirty = false;
            {
                std::shared_lock lock(m.state->lock);
                dirty = m.state->dirty;
            }
            Clock::Time now = m_clock.now();
            std::optional<Clock::Time> deadline;
            if (!m_batch.empty())
                deadline = std::min(m_last_event + BATCH_QUIET, m_first_event + BATCH_LONGEST);
            else if (dirty)
                deadline = m_save.last_change + mention_save_delay(m_save.fail_count);
            Clock::Duration wait = std::max(Clock::Duration::zero(), m_next_stale - now);
            if (deadline) wait = std::min(wait, std::max(Clock::Duration::zero(), *deadline - now));
            wait = std::min<Clock::Duration>(wait, LONGEST_WAIT);

            std::optional<WorkerMessage> message;
            Received got = m.channel->receive(message, now + wait, m_clock);
            if (got == Received::Closed) return;
            if (got == Received::Message) {
                if (std::holds_alternative<WorkerStop>(*message)) return;
                if (std::holds_alternative<WorkerPicked>(*message)) {
                    m_save.last_change = m_clock.now();
                    continue;
                }
                Clock::Time at = m_clock.now();
                if (m_batch.empty()) m_first_event = at;
                m_last_event = at;
                m_batch.push_back(std::get<WatchResult>(std::move(*message)));
                if (m_batch.size() < BATCH_MAX_EVENTS) continue;
            }

            now = m_clock.now();
            if (!m_batch.empty() && (now >= m_last_event + BATCH_QUIET || now >= m_first_event + BATCH_LONGEST ||
                                     m_batch.size() >= BATCH_MAX_EVENTS)) {
                apply_batch(std::exchange(m_batch, {}));
            }
            now = m_clock.now();
            if (now >= m_next_stale) {
                m_next_stale = now + STALE_PERIOD;
                if (mention_stale_check(refresh()) > 0) {
                    unwatch_stale();
                    watch_all();
                    m_save.last_change = m_clock.now();
                    notify();
                }
            }
            {
                std::shared_lock lock(m.state->lock);
                dirty = m.state->dirty;
            }
            if (dirty) {
                auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(m_clock.now() - m_save.last_change);
                if (elapsed >= mention_save_delay(m_save.fail_count)) save();
            }
            uint64_t now_ms = mention_now_ms(m_clock);
            uint64_t used = m.last_used_ms->load();
            if ((now_ms > used ? now_ms - used : 0) >= IDLE_LIMIT_MS) return;
        }
    }

    void apply_batch(std::vector<WatchResult> batch) {
        std::set<std::string> rescan_folders, changed_files, ignore_folders, unwatched;
        bool rescan = false;
        for (const auto& r : batch) {
            if (r.error) {
                rescan = true;
                continue;
            }
            if (r.event.kind == WatchKind::EventsLost) {
                rescan = true;
                continue;
            }
            if (r.event.kind == WatchKind::Unwatched) {
                for (const auto& path : r.event.paths)
                    if (auto rel = mention_rel_path(m.root, path)) unwatched.insert(std::move(*rel));
                continue;
            }
            if (r.event.kind == WatchKind::Access) continue;
            for (const auto& path : r.event.paths) {
                auto rel = mention_rel_path(m.root, path);
                if (!rel || rel->empty()) continue;
                std::string parent = parent_rel(*rel);
                if (mention_is_ignore_file(last_component(*rel))) ignore_folders.insert(parent);
                if (r.event.kind == WatchKind::ModifyData || r.event.kind == WatchKind::ModifyMetadata)
                    changed_files.insert(*rel);
                else
                    rescan_folders.insert(std::move(parent));
            }
        }

        const Refresh refresh_steps = refresh();
        // A folder that went, or moved away, has lost its watch for good: one
        // made at its path is watched anew and listed, as it may have changed
        // before the watch was in place, and its parent listed to tell which
        // folder is there now.
        std::vector<std::string> rewatched;
        for (const auto& f : unwatched) {
            if (!f.empty() && is_index_folder(parent_rel(f))) rewatched.push_back(parent_rel(f));
            if (!is_index_folder(f)) continue;
            watch_folder(f, Known::AskAgain);
            rewatched.push_back(f);
        }
        if (rescan) {
            (void)mention_stale_check(refresh_steps);
            mention_rescan_folder(refresh_steps, "");
            for (const auto& f : rewatched)
                if (!f.empty()) mention_rescan_folder(refresh_steps, f);
            finish_changes();
            return;
        }

        std::vector<std::string> rewalk;
        {
            std::shared_lock lock(m.state->lock);
            for (const auto& f : ignore_folders)
                if (mention_index_is_folder(m.state->entries, f)) rewalk.push_back(f);
            for (auto it = rescan_folders.begin(); it != rescan_folders.end();) {
                if (!mention_index_is_folder(m.state->entries, *it) || ignore_folders.count(*it))
                    it = rescan_folders.erase(it);
                else
                    ++it;
            }
        }
        for (const auto& f : rewatched)
            if (!ignore_folders.count(f)) rescan_folders.insert(f);
        for (const auto& f : rewalk) mention_rewalk_subtree(refresh_steps, f);
        sort_changed_files(changed_files, ignore_folders, rescan_folders);
        // In path order: a folder's parent is listed before the folder.
        for (const auto& f : rescan_folders) mention_rescan_folder(refresh_steps, f);
        finish_changes();
    }

    // A written file takes its new time; a file the index lacks (or that
    // cannot be read) has its folder listed; so has a folder whose own
    // change was reported (a copy setting its time back when it is done).
    void sort_changed_files(const std::set<std::string>& changed_files, const std::set<std::string>& ignore_folders,
                            std::set<std::string>& rescan_folders) {
        for (const auto& rel : changed_files) {
            auto st = core::file_stat(mention_join(m.root, rel), core::FollowLinks::No);
            std::string parent = parent_rel(rel);
            if (st) {
                std::unique_lock lock(m.state->lock);
                const auto& e = m.state->entries;
                size_t i = mention_index_find(e, rel);
                const bool is_dir = st->kind == core::FileKind::Directory;
                if (i < e.size() && e[i].path == rel && e[i].is_dir() == is_dir) {
                    if (!is_dir)
                        mention_index_set_mtime(*m.state, rel, mention_mtime_secs(st->modified));
                    else if (!ignore_folders.count(rel))
                        rescan_folders.insert(rel);
                    continue;
                }
            }
            std::shared_lock lock(m.state->lock);
            if (mention_index_is_folder(m.state->entries, parent)) rescan_folders.insert(parent);
        }
    }

    // The folders that the batch found were watched as they were found.
    void finish_changes() {
        unwatch_stale();
        m_save.last_change = m_clock.now();
        notify();
    }

    // --------------------------------------------------------------- watches

    // Whether a folder with a watch known under its path is asked for again:
    // a folder just found there may be another one than the watch's (a move
    // the watcher did not see), and its own watch then takes the path.
    enum class Known { Skip, AskAgain };

    void watch_folder(const std::string& folder, Known known) {
        if (!m_watcher) return;
        const std::string full = mention_join(m.root, folder);
        if (m_watcher->size() >= MAX_WATCHED || (known == Known::Skip && m_watcher->watching(full))) return;
        // A refused watch (permissions, the system's limit) is left to the
        // staleness pass.
        if (m_watcher->add(full) == WatchAdd::AtSystemLimit) say_watch_limit_once();
    }

    bool is_index_folder(const std::string& folder) {
        std::shared_lock lock(m.state->lock);
        return mention_index_is_folder(m.state->entries, folder);
    }

    void watch_all() {
        if (m.stop_flag->load()) return;
        std::vector<std::string> folders;
        {
            std::shared_lock lock(m.state->lock);
            for (const auto& e : m.state->entries)
                if (e.kind == 1) folders.emplace_back(e.path);
        }
        watch_folder("", Known::Skip);
        for (const auto& f : folders) {
            if (m_watcher && m_watcher->size() >= MAX_WATCHED) break;
            watch_folder(f, Known::Skip);
        }
    }

    // Watches of folders the index no longer holds (or that no path names
    // any more) are removed.
    void unwatch_stale() {
        if (!m_watcher) return;
        std::vector<std::string> gone;
        {
            const std::vector<std::string> folders = m_watcher->folders();
            std::shared_lock lock(m.state->lock);
            for (const auto& full : folders) {
                auto rel = mention_rel_path(m.root, full);
                if (!rel || !mention_index_is_folder(m.state->entries, *rel)) gone.push_back(full);
            }
        }
        for (const auto& f : gone) (void)m_watcher->remove(f);
        m_watcher->remove_orphans();
    }

    // ----------------------------------------------------------------- misc

    void notify() {
        // An open's answer is read under this lock too (commands.cpp).
        std::lock_guard announcing(m.state->announcing);
        uint64_t revision = 0;
        {
            std::shared_lock lock(m.state->lock);
            revision = m.state->revision;
        }
        if (m.on_changed) m.on_changed(revision);
    }

    void save() {
        if (index_folder_usable()) {
            (void)mention_index_save(*m.state, m.root_text, m.index_path, m_save, m_clock);
            return;
        }
        std::shared_lock lock(m.state->lock);
        if (!m.state->dirty || m.state->indexing) return;
        if (m_save.fail_count != UINT32_MAX) ++m_save.fail_count;
        m_save.last_change = m_clock.now();
    }

    void finish(bool save_index) {
        m_watcher.reset();
        m_batch.clear();
        if (save_index) save();
        m.channel->close();
        m.alive->store(false);
        if (m.ended) m.ended->mark();
    }

    Refresh refresh() { return Refresh{m.root, *m.state, *m.stop_flag, m_stamps, m_watch_new}; }

    IndexWorker m;
    Clock& m_clock;
    std::unique_ptr<FileWatcher> m_watcher;
    FolderStamps m_stamps;
    // Hands the refresh steps' new folders to the watcher before they are read.
    const WatchFolder m_watch_new = [this](const std::string& folder) { watch_folder(folder, Known::AskAgain); };
    SaveSchedule m_save;
    std::vector<WatchResult> m_batch;
    Clock::Time m_first_event{}, m_last_event{}, m_next_stale{};
};

}  // namespace

std::chrono::seconds mention_save_delay(uint32_t fail_count) {
    return SAVE_DELAY * (1 << std::min(fail_count, SAVE_BACKOFF_STEPS));
}

uint64_t mention_now_ms(core::Clock& clock) {
    auto since = clock.wall_now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void WorkerEnd::mark() {
    {
        std::lock_guard lock(m_mutex);
        m_ended = true;
    }
    m_cv.notify_all();
}

bool WorkerEnd::wait_until(core::Clock::Time deadline, core::Clock& clock) {
    std::unique_lock lock(m_mutex);
    return clock.wait_until(m_cv, lock, deadline, {}, [&] { return m_ended; });
}

void mention_worker_main(IndexWorker worker) { Worker(std::move(worker)).run(); }

}  // namespace mention
