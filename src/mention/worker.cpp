#include "mention/worker.h"

#include <algorithm>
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
        if (auto* index = std::get_if<LoadedIndex>(&loaded)) {
            {
                std::unique_lock lock(m.state->lock);
                m.state->indexing = true;
                m.state->entries = std::move(index->entries);
                m.state->picked = mention_merge_picked(std::move(m.state->picked), index->picked);
                ++m.state->revision;
                m.state->dirty = true;
            }
            notify();
            // Every folder is watched before the check reads it, and the
            // folders it finds before it walks them: what changes meanwhile
            // is reported by a watch.
            watch_all();
            (void)mention_stale_check(m.root, *m.state, *m.stop_flag, m_watch_report);
            unwatch_stale();
            watch_all();
            // Writes made before the watches were in place change no
            // folder's time: only the files' own times tell.
            (void)mention_check_file_times(m.root, *m.state, *m.stop_flag, m_watch_report);
            {
                std::unique_lock lock(m.state->lock);
                m.state->indexing = false;
                m.state->dirty = true;
                ++m.state->revision;
            }
            notify();
            return;
        }
        full_walk();
    }

    void full_walk() {
        {
            std::unique_lock lock(m.state->lock);
            m.state->indexing = true;
            ++m.state->revision;
            m.state->dirty = true;
        }
        notify();
        Clock::Time last_notify = m_clock.now();
        std::vector<IndexEntry> batch;
        batch.reserve(WALK_BATCH);
        watch_folder("");
        // The walk hands over a folder before it reads it.
        bool truncated = mention_walk(m.root, "", false, *m.stop_flag, WALK_ENTRY_LIMIT, [&](IndexEntry e) {
            if (e.is_dir()) watch_folder(e.path);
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
        });
        {
            std::unique_lock lock(m.state->lock);
            IndexState& s = *m.state;
            if (!batch.empty()) mention_index_append_pending(s, batch);
            s.truncated = truncated;
            mention_index_merge(s, std::exchange(s.pending_entries, {}));
            s.indexing = false;
            s.dirty = true;
            ++s.revision;
        }
        notify();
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
                if (mention_stale_check(m.root, *m.state, *m.stop_flag, m_watch_report) > 0) {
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
            if (r.event.rescan) rescan = true;
            if (r.event.unwatched) {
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

        const FolderReport& report = m_watch_report;
        // A folder removed and made again (or replaced) has lost its watch
        // for good: it is watched anew and then listed again, as it may have
        // changed before the new watch was in place.
        std::vector<std::string> rewatched;
        for (const auto& f : unwatched) {
            m_watched.erase(f);
            if (!is_index_folder(f)) continue;
            watch_folder(f);
            rewatched.push_back(f);
        }
        if (rescan) {
            (void)mention_stale_check(m.root, *m.state, *m.stop_flag, report);
            mention_rescan_folder(m.root, *m.state, *m.stop_flag, "", report);
            for (const auto& f : rewatched)
                if (!f.empty()) mention_rescan_folder(m.root, *m.state, *m.stop_flag, f, report);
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
        for (const auto& f : rewalk) mention_rewalk_subtree(m.root, *m.state, *m.stop_flag, f, report);

        for (const auto& rel : changed_files) {
            auto st = core::file_stat(mention_join(m.root, rel), core::FollowLinks::No);
            bool readable = st.has_value();
            std::string parent = parent_rel(rel);
            if (readable) {
                std::unique_lock lock(m.state->lock);
                const auto& e = m.state->entries;
                size_t i = mention_index_find(e, rel);
                const bool is_dir = st->kind == core::FileKind::Directory;
                if (i < e.size() && e[i].path == rel && e[i].is_dir() == is_dir) {
                    // A folder's own change (a copy setting its time back
                    // when it is done) is a reason to look at its entries.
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
        for (const auto& f : rescan_folders) mention_rescan_folder(m.root, *m.state, *m.stop_flag, f, report);
        finish_changes();
    }

    // The folders that the batch found were watched as they were found.
    void finish_changes() {
        unwatch_stale();
        m_save.last_change = m_clock.now();
        notify();
    }

    // --------------------------------------------------------------- watches

    void watch_folder(const std::string& folder) {
        if (!m_watcher || m_watched.size() >= MAX_WATCHED || m_watched.count(folder)) return;
        // A refused watch (permissions, the system's limit) is left to the staleness pass.
        if (m_watcher->add(mention_join(m.root, folder))) m_watched.insert(folder);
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
        watch_folder("");
        for (const auto& f : folders) {
            if (m_watched.size() >= MAX_WATCHED) break;
            watch_folder(f);
        }
    }

    void unwatch_stale() {
        std::vector<std::string> gone;
        {
            std::shared_lock lock(m.state->lock);
            for (const auto& f : m_watched)
                if (!mention_index_is_folder(m.state->entries, f)) gone.push_back(f);
        }
        for (const auto& f : gone) {
            if (m_watcher) (void)m_watcher->remove(mention_join(m.root, f));
            m_watched.erase(f);
        }
    }

    // ----------------------------------------------------------------- misc

    void notify() {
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

    IndexWorker m;
    Clock& m_clock;
    std::unique_ptr<FileWatcher> m_watcher;
    std::set<std::string> m_watched;
    // Hands the refresh steps' new folders to the watcher before they are read.
    const FolderReport m_watch_report = [this](const std::string& folder) { watch_folder(folder); };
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
