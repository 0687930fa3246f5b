#include "tools/search.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/fd.h"
#include "core/runtime.h"
#include "core/text.h"
#include "tools/search_glob.h"
#include "tools/search_pattern.h"
#include "walk/glob.h"
#include "walk/walk.h"
#include "workspace/resolve.h"

namespace tools {

using walk::EntryType;
using walk::GlobMatcher;
using walk::walk_keeps_entry;
using walk::WalkEntry;
using walk::WalkOptions;
using walk::WalkStep;

namespace {

// grep looks at a file in blocks of whole lines; a block without a match of
// the multi-line form of the expression holds no matching line, so most of
// a file is never split into lines.
constexpr size_t GREP_BLOCK = 256 * 1024;
constexpr size_t GREP_SMALL_BLOCK = 4 * 1024;

bool all_ascii(std::string_view s) {
    const char* p = s.data();
    size_t n = s.size(), i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w & 0x8080808080808080ULL) return false;
    }
    for (; i < n; ++i)
        if (static_cast<unsigned char>(p[i]) & 0x80) return false;
    return true;
}

bool valid_utf8(std::string_view s) { return all_ascii(s) || core::is_valid_utf8(s); }

// The glob candidate of an entry the walker reported below `start`, without
// copying in the usual case (valid UTF-8, no backslash).
class Candidates {
public:
    explicit Candidates(const std::string& start) : m_start(start) {
        std::string s = start;
        while (s.size() > 1 && s.back() == '/') s.pop_back();
        m_prefix = s == "/" ? s : s + "/";
    }

    std::string_view of(std::string_view path) {
        if (!path.starts_with(m_prefix) || path.size() == m_prefix.size()) {
            m_scratch = glob_candidate_path(m_start, path);
            return m_scratch;
        }
        std::string_view rest = path.substr(m_prefix.size());
        if (valid_utf8(rest) && rest.find('\\') == std::string_view::npos) return rest;
        m_scratch = core::lossy_utf8(rest);
        std::replace(m_scratch.begin(), m_scratch.end(), '\\', '/');
        return m_scratch;
    }

private:
    std::string m_start;
    std::string m_prefix;
    std::string m_scratch;
};

WalkOptions search_walk_options() {
    WalkOptions options;
    options.filter = walk_keeps_entry;
    return options;
}

// ---- grep ----

std::string shown_line(std::string_view line) {
    line = core::trim_end(line);
    size_t chars = 0, i = 0;
    for (; i < line.size(); ++i) {
        if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) {
            if (chars == GREP_LINE_CHARS) break;
            ++chars;
        }
    }
    return std::string(line.substr(0, i));
}

// What grep looks for: the expression line by line, its multi-line form for
// blocks of lines when it has one, and a run of bytes every matching line
// holds ("" for none), so that most files are passed over unsplit.
struct GrepPattern {
    const RE2& line;
    const RE2* block;
    std::string required;
};

// The search path as the walk holds it: files the walk reports are opened
// below it (walk::walk_open_entry), never by their paths.
struct SearchStart {
    int fd = -1;
    std::string_view path;
};

class FileGrep {
public:
    FileGrep(std::string_view root, const GrepPattern& pattern, const SearchStart& start)
        : m_root(root),
          m_line_re(pattern.line),
          m_block_re(pattern.block),
          m_required(pattern.required),
          m_start(start),
          m_buffer(std::make_unique_for_overwrite<char[]>(GREP_FILE_LIMIT + 1)) {}

    // Adds the lines of the file at `path` (below the start) that match to
    // `out`; false (and nothing more added) once a line is found with `room`
    // lines already added.
    bool search_file(const std::string& path, std::vector<std::string>& out, size_t room) {
        // O_NONBLOCK, and the type check of the read: a FIFO or device is never read.
        auto fd = walk::walk_open_entry(m_start.fd, m_start.path, path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
        if (!fd) return true;
        return search_open(fd->get(), path, out, room);
    }

    // The same for a file already open (`path` names it in the output).
    bool search_open(int fd, const std::string& path, std::vector<std::string>& out, size_t room) {
        std::optional<std::string_view> bytes = read(fd);
        if (!bytes) return true;
        std::string_view text = *bytes;
        if (!m_required.empty() && !::memmem(text.data(), text.size(), m_required.data(), m_required.size()))
            return true;
        if (std::memchr(text.data(), 0, std::min(text.size(), BINARY_PROBE))) return true;
        if (!valid_utf8(text)) {
            m_decoded = core::lossy_utf8(text);
            text = m_decoded;
        }
        if (std::memchr(text.data(), '\r', text.size())) {
            // Lines drop one "\r" before their "\n"; removing those here keeps
            // every line (and its number) as it is and lets blocks be searched.
            m_normal.clear();
            m_normal.reserve(text.size());
            for (size_t i = 0; i < text.size(); ++i)
                if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) m_normal.push_back(text[i]);
            text = m_normal;
        }
        m_path = &path;
        m_out = &out;
        m_room = room;
        m_text = text;
        m_counted_to = 0;
        m_line_no = 1;
        m_display.clear();
        if (!m_block_re) return lines(0, text.size());
        for (size_t pos = 0; pos < text.size();) {
            size_t end = block_end(pos, pos + GREP_BLOCK);
            if (!block(pos, end)) return false;
            pos = end;
        }
        return true;
    }

private:
    std::optional<std::string_view> read(int fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > GREP_FILE_LIMIT)
            return std::nullopt;
        size_t got = 0;
        for (;;) {
            ssize_t n = ::read(fd, m_buffer.get() + got, GREP_FILE_LIMIT + 1 - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::nullopt;
            if (n == 0) break;
            got += static_cast<size_t>(n);
            if (got > GREP_FILE_LIMIT) return std::nullopt;  // it grew past the limit meanwhile
        }
        return std::string_view(m_buffer.get(), got);
    }

    // The end of the line that holds byte `at` (past its "\n"), or the end.
    size_t block_end(size_t from, size_t at) const {
        if (at >= m_text.size()) return m_text.size();
        const void* nl = std::memchr(m_text.data() + at, '\n', m_text.size() - at);
        (void)from;
        return nl ? static_cast<size_t>(static_cast<const char*>(nl) - m_text.data()) + 1 : m_text.size();
    }

    bool block(size_t begin, size_t end) {
        re2::StringPiece piece(m_text.data() + begin, end - begin);
        if (!RE2::PartialMatch(piece, *m_block_re)) return true;
        if (end - begin <= GREP_SMALL_BLOCK) return lines(begin, end);
        size_t mid = block_end(begin, begin + (end - begin) / 2);
        if (mid <= begin || mid >= end) return lines(begin, end);
        return block(begin, mid) && block(mid, end);
    }

    size_t line_number(size_t pos) {
        const char* p = m_text.data();
        m_line_no += static_cast<size_t>(std::count(p + m_counted_to, p + pos, '\n'));
        m_counted_to = pos;
        return m_line_no;
    }

    bool lines(size_t begin, size_t end) {
        size_t start = begin;
        while (start < end) {
            const void* nl = std::memchr(m_text.data() + start, '\n', end - start);
            size_t stop = nl ? static_cast<size_t>(static_cast<const char*>(nl) - m_text.data()) : end;
            re2::StringPiece line(m_text.data() + start, stop - start);
            if (RE2::PartialMatch(line, m_line_re)) {
                if (m_room == 0) return false;
                --m_room;
                if (m_display.empty()) m_display = display_path(m_root, *m_path);
                m_out->push_back(fmt::format("{}:{}: {}", m_display, line_number(start),
                                             shown_line(std::string_view(line.data(), line.size()))));
            }
            start = stop + 1;
        }
        return true;
    }

    std::string_view m_root;
    const RE2& m_line_re;
    const RE2* m_block_re;
    std::string_view m_required;
    SearchStart m_start;
    std::unique_ptr<char[]> m_buffer;
    std::string m_decoded, m_normal;
    const std::string* m_path = nullptr;
    std::string m_display;
    std::string_view m_text;
    size_t m_counted_to = 0, m_line_no = 1;
    std::vector<std::string>* m_out = nullptr;
    size_t m_room = 0;
};

// The lines of grep in walk order, from files searched on several threads.
// The walk hands files over in its order, in batches (one hand-over, and at
// most one wake-up, per batch); each batch is searched on a worker, and the
// batches' lines are taken in walk order as they complete, so that the first
// 300 lines (and whether there is one more) are known as soon as the files
// holding them are done, and the walk stops there.
//
// A batch may hold no more lines than the 300 less those already found in
// the batches before it, so the lines held stay bounded however many batches
// are in flight; many are allowed (64 a thread), so that a worker held off a
// processor on a busy machine seldom stalls the others. When the walk must
// wait for the first batch not taken, it searches that batch itself if no
// worker has started it, or too if its worker has run it for a while (the
// first result wins).
class OrderedGrep {
public:
    OrderedGrep(std::string_view root, const GrepPattern& pattern, const SearchStart& start, const GrepRun& how,
                unsigned threads)
        : m_own(root, pattern, start),
          m_clock(how.clock ? *how.clock : core::real_clock()),
          m_hook(how.hook),
          m_slots(std::max(4u, threads * 64)) {
        // Fewer workers, or none: the walk then searches every batch.
        for (unsigned i = 0; i < threads; ++i)
            if (!m_workers.add([this, root, &pattern, start] { work(FileGrep(root, pattern, start)); })) break;
    }

    ~OrderedGrep() {
        {
            std::lock_guard lock(m_mutex);
            m_closing = true;
        }
        m_queued.notify_all();
        m_workers.join();
    }

    // Takes the next file of the walk; false once the lines are known.
    bool add(std::string_view path) {
        if (m_full.load(std::memory_order_relaxed)) return false;
        m_batch.emplace_back(path);
        if (m_batch.size() == BATCH) hand_over();
        return true;
    }

    // Waits for the files handed over; the lines, and whether there were more.
    std::vector<std::string>& finish(bool& cut) {
        if (!m_batch.empty()) hand_over();
        std::unique_lock lock(m_mutex);
        for (take_done(); !m_full && m_taken < m_added; take_done()) wait_front(lock);
        cut = m_full;
        return m_lines;
    }

private:
    static constexpr size_t BATCH = 32;
    // A batch normally takes well under this; one running longer has most
    // likely lost its processor. A short sleep of the program's clock: a
    // test moves it to take the rescue on purpose.
    static constexpr std::chrono::milliseconds STALLED{10};

    struct Slot {
        uint64_t seq = 0;
        std::shared_ptr<const std::vector<std::string>> paths;
        std::vector<std::string> lines;
        bool more = false;  // a line past the room it was given
        bool done = false;
        bool rescued = false;  // the walk searches it too
        core::Clock::Time started;
    };

    void hand_over() {
        std::unique_lock lock(m_mutex);
        take_done();
        while (!m_full && m_added - m_taken == m_slots.size()) {
            wait_front(lock);
            take_done();
        }
        if (m_full) return;
        const uint64_t seq = m_added++;
        Slot& slot = m_slots[seq % m_slots.size()];
        slot.seq = seq;
        slot.paths = std::make_shared<const std::vector<std::string>>(std::move(m_batch));
        slot.done = slot.rescued = false;
        m_batch.clear();
        if (m_idle > 0) m_queued.notify_one();
        if (m_hook) {
            lock.unlock();
            m_hook(GrepRun::Step::Handed, seq, false);
        }
    }

    // Until the first batch not taken is done; searches it when stalled.
    void wait_front(std::unique_lock<std::mutex>& lock) {
        const uint64_t seq = m_taken;
        Slot& slot = m_slots[seq % m_slots.size()];
        auto ready = [&] { return slot.done; };
        m_waiting = true;
        while (!slot.done) {
            if (seq == m_started) {  // no worker has started it: the walk searches it
                ++m_started;
                slot.started = m_clock.now();
                run(m_own, seq, GREP_SHOWN - m_lines.size(), false, lock);
            } else if (slot.rescued) {
                m_done.wait(lock, ready);
            } else if (!m_clock.wait_until(m_done, lock, slot.started + STALLED, {}, ready)) {
                slot.rescued = true;
                run(m_own, seq, GREP_SHOWN - m_lines.size(), true, lock);
            }
        }
        m_waiting = false;
    }

    void work(FileGrep grep) {
        std::unique_lock lock(m_mutex);
        for (;;) {
            while (!m_closing && m_started == m_added) {
                ++m_idle;
                m_queued.wait(lock);
                --m_idle;
            }
            if (m_closing) return;
            const uint64_t seq = m_started++;
            m_slots[seq % m_slots.size()].started = m_clock.now();
            // Every batch done and not yet taken comes before this one: its
            // lines and those taken come first, and this batch may add no
            // more than the rest of the 300 (and show there are more).
            run(grep, seq, GREP_SHOWN - std::min(GREP_SHOWN, m_lines.size() + m_held), false, lock);
        }
    }

    // Searches batch `seq` (the lock released meanwhile); the first of its
    // searches to end gives its result.
    void run(FileGrep& grep, uint64_t seq, size_t room, bool rescue, std::unique_lock<std::mutex>& lock) {
        std::shared_ptr<const std::vector<std::string>> paths = m_slots[seq % m_slots.size()].paths;
        lock.unlock();
        if (m_hook) m_hook(GrepRun::Step::Searching, seq, rescue);
        std::vector<std::string> lines;
        bool more = false;
        for (const auto& path : *paths) {
            if (m_full.load(std::memory_order_relaxed)) break;
            if (!grep.search_file(path, lines, room - lines.size())) {
                more = true;
                break;
            }
        }
        lock.lock();
        Slot& slot = m_slots[seq % m_slots.size()];
        if (slot.seq == seq && !slot.done) {  // else the other search ended first
            slot.lines = std::move(lines);
            slot.more = more;
            slot.done = true;
            m_held += slot.lines.size();
            if (m_waiting && seq == m_taken) m_done.notify_one();
        }
        if (m_hook) {
            lock.unlock();
            m_hook(GrepRun::Step::Searched, seq, rescue);
            lock.lock();
        }
    }

    // Under the lock: takes the completed batches at the front, in order.
    void take_done() {
        for (; !m_full && m_taken < m_added; ++m_taken) {
            Slot& slot = m_slots[m_taken % m_slots.size()];
            if (!slot.done) return;
            m_held -= slot.lines.size();
            size_t room = GREP_SHOWN - m_lines.size();
            if (slot.more || slot.lines.size() > room) m_full = true;
            size_t n = std::min(room, slot.lines.size());
            std::move(slot.lines.begin(), slot.lines.begin() + static_cast<ptrdiff_t>(n), std::back_inserter(m_lines));
            slot.lines.clear();
            slot.paths.reset();
        }
    }

    std::vector<std::string> m_batch;  // the walk's, not yet handed over
    FileGrep m_own;                    // the walk's, for a stalled batch
    core::Clock& m_clock;
    const std::function<void(GrepRun::Step, uint64_t, bool)>& m_hook;

    std::mutex m_mutex;
    std::condition_variable m_queued;    // workers: a batch handed over, or closing
    std::condition_variable_any m_done;  // the walk: the front batch searched
    std::vector<Slot> m_slots;           // batch n in slot n % size
    uint64_t m_added = 0, m_started = 0, m_taken = 0;
    std::vector<std::string> m_lines;
    size_t m_held = 0;                 // lines of the batches done and not yet taken
    std::atomic<bool> m_full = false;  // the 300 lines are known, and that there are more
    size_t m_idle = 0;                 // workers waiting on m_queued
    bool m_waiting = false;            // the walk waits on m_done
    bool m_closing = false;
    core::HelperGroup m_workers;  // last: joined before the rest goes
};

// Threads for the walk's listing and for searching files.
unsigned machine_threads() { return std::max(2u, std::thread::hardware_concurrency()); }

RE2::Options regex_options(bool ignore_case) {
    RE2::Options opts;
    opts.set_log_errors(false);
    opts.set_case_sensitive(!ignore_case);
    // RE2 gives two thirds of max_mem to the compiled program.
    opts.set_max_mem(REGEX_PROGRAM_LIMIT * 3 / 2);
    return opts;
}

// The search path opened as the file tools open a checked path: the start
// of the walk, or the one file grep searches.
struct SearchPath {
    enum class State : uint8_t { Open, Missing, Changed };
    State state = State::Missing;
    core::UniqueFd fd;     // O_PATH; a regular file open for reading with `read`
    bool regular = false;  // only with `read`
};

// With `read`, a regular file is opened for reading too.
SearchPath open_search_path(std::string_view root, const std::string& path, bool read) {
    SearchPath out;
    auto changed_or_missing = [&](int err) {
        out.state = err == ELOOP ? SearchPath::State::Changed : SearchPath::State::Missing;
        return std::move(out);
    };
    auto fd = open_tool_path(root, path, O_PATH);
    if (!fd) return changed_or_missing(fd.os_code());
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return changed_or_missing(errno);
    if (read && S_ISREG(st.st_mode)) {
        // Opened for reading only now that it is known to be a regular file:
        // a device is never opened. The reader checks its kind again.
        fd = open_tool_path(root, path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
        if (!fd) return changed_or_missing(fd.os_code());
        out.regular = true;
    }
    out.state = SearchPath::State::Open;
    out.fd = std::move(*fd);
    return out;
}

}  // namespace

ToolOutcome glob_tool(std::string_view root, const std::string& path, std::string_view pattern) {
    auto matcher = search_glob_build(pattern);
    if (!matcher) return ToolOutcome::failure(matcher.error());

    SearchPath start = open_search_path(root, path, false);
    if (start.state == SearchPath::State::Changed) return ToolOutcome::failure(changed_after_check(path, "search"));
    std::vector<std::string> held;
    size_t more = 0;
    Candidates candidates(path);
    auto visit = [&](const WalkEntry& entry) {
        if (entry.type != EntryType::File) return WalkStep::Continue;
        if (matcher->matches(candidates.of(entry.path))) {
            if (held.size() < GLOB_SHOWN)
                held.push_back(display_path(root, entry.path));
            else
                ++more;
        }
        return WalkStep::Continue;
    };
    if (start.state == SearchPath::State::Open)
        walk::walk_parallel_at(start.fd.get(), path, search_walk_options(), machine_threads(), visit);
    if (held.empty()) return ToolOutcome::success("No files match.");
    std::sort(held.begin(), held.end());
    std::string text = fmt::format("{}", fmt::join(held, "\n"));
    if (more) text += fmt::format("\n[{} more not shown; narrow the pattern]", more);
    return ToolOutcome::success(std::move(text));
}

ToolOutcome grep_tool(std::string_view root, const std::string& path, std::string_view pattern, std::string_view glob,
                      bool ignore_case, const GrepRun& how) {
    RE2::Options opts = regex_options(ignore_case);
    RE2 line_re(re2::StringPiece(pattern.data(), pattern.size()), opts);
    if (!line_re.ok()) return ToolOutcome::failure("Bad regular expression: " + line_re.error());
    std::unique_ptr<RE2> block_re;
    if (!needs_line_by_line(pattern)) {
        block_re = std::make_unique<RE2>("(?m)" + std::string(pattern), opts);
        if (!block_re->ok()) block_re.reset();
    }

    std::optional<GlobMatcher> filter;
    std::string_view filter_text = core::trim(glob);
    if (!filter_text.empty()) {
        std::string full(filter_text);
        if (full.find('/') == std::string::npos) full = "**/" + full;
        auto built = search_glob_build(full);
        if (!built) return ToolOutcome::failure(built.error());
        filter = std::move(*built);
    }

    SearchPath start = open_search_path(root, path, true);
    if (start.state == SearchPath::State::Changed) return ToolOutcome::failure(changed_after_check(path, "search"));
    const GrepPattern grep_pattern{line_re, block_re.get(), required_run(pattern, ignore_case)};
    std::vector<std::string> held;
    bool cut = false;
    if (start.state == SearchPath::State::Missing) {
        // Nothing to search.
    } else if (start.regular) {
        if (!filter || filter->matches(glob_candidate_path(path, path)))
            cut = !FileGrep(root, grep_pattern, {}).search_open(start.fd.get(), path, held, GREP_SHOWN);
    } else {
        const unsigned threads = how.threads ? how.threads : machine_threads();
        OrderedGrep grep(root, grep_pattern, SearchStart{start.fd.get(), path}, how, threads);
        Candidates candidates(path);
        // The walk needs far less than the search: a few helpers keep it ahead.
        walk::walk_parallel_at(start.fd.get(), path, search_walk_options(), std::max(1u, threads / 4),
                               [&](const WalkEntry& entry) {
                                   if (entry.type != EntryType::File) return WalkStep::Continue;
                                   if (filter && !filter->matches(candidates.of(entry.path))) return WalkStep::Continue;
                                   return grep.add(entry.path) ? WalkStep::Continue : WalkStep::Stop;
                               });
        held = std::move(grep.finish(cut));
    }
    if (held.empty()) return ToolOutcome::success("No matches.");
    std::string text = fmt::format("{}", fmt::join(held, "\n"));
    if (cut) text += fmt::format("\n[stopped at {} matches; narrow the search]", GREP_SHOWN);
    return ToolOutcome::success(std::move(text));
}

}  // namespace tools
