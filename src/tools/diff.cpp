#include "tools/diff.h"

#include <algorithm>
#include <climits>
#include <functional>
#include <memory>
#include <vector>

#include <fmt/format.h>

// Whole lines the texts share at the start and the end are set aside by a
// byte scan. The rest is aligned on line ids (equal lines share an id); when
// it holds more lines than DiffLimits::max_lines it is written as one
// replaced block instead. Each region is first trimmed of its common ends and
// of lines the other side never has, then searched exactly with Myers'
// O((N+M)D) algorithm under a work budget.
// When the budget runs out (large, unrelated texts) the region is split at
// lines that occur once on each side and in the same order (a longest
// increasing run of them), the gaps are aligned the same way, and whatever
// still cannot be afforded is written as one replaced block. Every path only
// ever pairs equal lines in increasing order, so the output stays a correct
// patch; it is just less tight than the minimal one.

namespace tools {

namespace {

constexpr int MAX_DEPTH = 24;

// Gives equal lines equal ids. Open addressing over one flat table: a node
// per line (as std::unordered_map makes) costs more than the whole diff of
// two large unrelated texts.
class LineIds {
public:
    explicit LineIds(size_t lines) {
        m_lines.reserve(lines);  // address space only: pages are touched as lines come
        resize(6);
    }
    uint32_t id(std::string_view line) {
        // The high half of the hash both picks the slot and is kept in it, so
        // growing the table never hashes a line again.
        uint32_t tag = static_cast<uint32_t>(std::hash<std::string_view>{}(line) >> 32);
        for (size_t at = tag >> m_shift;; at = (at + 1) & m_mask) {
            Slot& slot = m_slots[at];
            if (slot.id_plus_one == 0) {
                m_lines.push_back(line);
                slot = {static_cast<uint32_t>(m_lines.size()), tag};
                // Grown as distinct lines come: texts of few distinct lines
                // keep a small table.
                if (m_lines.size() * 3 > m_slots.size() * 2) resize(m_bits + 1);
                return static_cast<uint32_t>(m_lines.size() - 1);
            }
            if (slot.tag == tag && m_lines[slot.id_plus_one - 1] == line) return slot.id_plus_one - 1;
        }
    }
    uint32_t count() const { return static_cast<uint32_t>(m_lines.size()); }

private:
    struct Slot {
        uint32_t id_plus_one = 0;  // 0: empty
        uint32_t tag = 0;
    };
    void resize(unsigned bits) {
        std::vector<Slot> old = std::move(m_slots);
        m_bits = bits;
        m_shift = 32 - bits;
        m_slots.assign(size_t(1) << bits, Slot{});
        m_mask = m_slots.size() - 1;
        for (const Slot& slot : old) {
            if (slot.id_plus_one == 0) continue;
            size_t at = slot.tag >> m_shift;
            while (m_slots[at].id_plus_one != 0) at = (at + 1) & m_mask;
            m_slots[at] = slot;
        }
    }
    std::vector<Slot> m_slots;
    std::vector<std::string_view> m_lines;  // first occurrence of each id
    unsigned m_bits = 0, m_shift = 32;
    size_t m_mask = 0;
};

class Aligner {
public:
    Aligner(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, uint32_t ids, const DiffLimits& limits)
        : m_a(a),
          m_b(b),
          m_limits(limits),
          m_budget(limits.total_work),
          m_count_a(ids, 0),
          m_count_b(ids, 0),
          m_pos_b(ids, 0) {
        m_changed_a.assign(a.size(), 1);
        m_changed_b.assign(b.size(), 1);
    }

    void run() { align(0, m_a.size(), 0, m_b.size(), 0); }

    std::vector<char>& changed_a() { return m_changed_a; }
    std::vector<char>& changed_b() { return m_changed_b; }

private:
    void match(size_t i, size_t j) {
        m_changed_a[i] = 0;
        m_changed_b[j] = 0;
    }

    void align(size_t a0, size_t a1, size_t b0, size_t b1, int depth) {
        while (a0 < a1 && b0 < b1 && m_a[a0] == m_b[b0]) match(a0++, b0++);
        while (a0 < a1 && b0 < b1 && m_a[a1 - 1] == m_b[b1 - 1]) match(--a1, --b1);
        if (a0 == a1 || b0 == b1) return;

        for (size_t i = a0; i < a1; ++i) ++m_count_a[m_a[i]];
        for (size_t j = b0; j < b1; ++j) {
            ++m_count_b[m_b[j]];
            m_pos_b[m_b[j]] = static_cast<uint32_t>(j);
        }
        std::vector<std::pair<uint32_t, uint32_t>> anchors;
        {
            // Lines the other side lacks can never be paired; leaving them out
            // keeps the search small without changing the shortest edit.
            std::vector<uint32_t> ia, ib;
            for (size_t i = a0; i < a1; ++i)
                if (m_count_b[m_a[i]] > 0) ia.push_back(static_cast<uint32_t>(i));
            for (size_t j = b0; j < b1; ++j)
                if (m_count_a[m_b[j]] > 0) ib.push_back(static_cast<uint32_t>(j));

            bool exact = !ia.empty() && !ib.empty() && myers(ia, ib);
            if (!exact && !ia.empty()) {
                // Pairs of lines found once on each side, in the order of `a`.
                std::vector<std::pair<uint32_t, uint32_t>> unique;
                for (uint32_t i : ia)
                    if (m_count_a[m_a[i]] == 1 && m_count_b[m_a[i]] == 1) unique.emplace_back(i, m_pos_b[m_a[i]]);
                anchors = increasing_run(unique);
            }
        }
        for (size_t i = a0; i < a1; ++i) m_count_a[m_a[i]] = 0;
        for (size_t j = b0; j < b1; ++j) m_count_b[m_b[j]] = 0;
        if (anchors.empty()) return;

        size_t pa = a0, pb = b0;
        for (auto [i, j] : anchors) {
            if (depth < MAX_DEPTH) align(pa, i, pb, j, depth + 1);
            match(i, j);
            pa = i + 1;
            pb = j + 1;
        }
        if (depth < MAX_DEPTH) align(pa, a1, pb, b1, depth + 1);
    }

    // The longest run of pairs increasing in both coordinates (the pairs come
    // sorted by the first), by patience sorting.
    static std::vector<std::pair<uint32_t, uint32_t>> increasing_run(
        const std::vector<std::pair<uint32_t, uint32_t>>& pairs) {
        std::vector<size_t> tails;  // index into pairs of the smallest tail of each length
        std::vector<size_t> prev(pairs.size(), SIZE_MAX);
        for (size_t p = 0; p < pairs.size(); ++p) {
            auto it = std::lower_bound(tails.begin(), tails.end(), pairs[p].second,
                                       [&](size_t t, uint32_t v) { return pairs[t].second < v; });
            if (it != tails.begin()) prev[p] = *(it - 1);
            if (it == tails.end())
                tails.push_back(p);
            else
                *it = p;
        }
        std::vector<std::pair<uint32_t, uint32_t>> run;
        for (size_t p = tails.empty() ? SIZE_MAX : tails.back(); p != SIZE_MAX; p = prev[p]) run.push_back(pairs[p]);
        std::reverse(run.begin(), run.end());
        return run;
    }

    // Myers' greedy search for a shortest edit between the lines ia and ib
    // (indices into a and b). Marks the pairs it keeps and returns true, or
    // returns false with nothing marked when the limits are reached first.
    bool myers(const std::vector<uint32_t>& ia, const std::vector<uint32_t>& ib) {
        if (ia.size() > INT32_MAX || ib.size() > INT32_MAX) return false;
        const int64_t n = static_cast<int64_t>(ia.size());
        const int64_t m = static_cast<int64_t>(ib.size());
        const int64_t max_d = std::min<int64_t>(n + m, m_limits.max_distance);
        auto same = [&](int64_t x, int64_t y) { return m_a[ia[x]] == m_b[ib[y]]; };

        // Round d keeps V[k] for k = -d, -d+2, ..., d (the furthest x reached on
        // diagonal k with d edits) at trace[d(d+1)/2 + (k+d)/2]; -1 marks a
        // diagonal no such path reaches.
        int32_t* trace = nullptr;
        auto v = [&](int64_t d, int64_t k) -> int64_t {
            if (d < 0 || k < -d || k > d) return -1;
            return trace[static_cast<size_t>(d * (d + 1) / 2 + (k + d) / 2)];
        };
        // Where round d enters diagonal k, before its run of equal lines:
        // from k + 1 by an inserted line (x stays) or from k - 1 by a deleted
        // one (x + 1), whichever gets further; the insertion on a tie.
        // Returns -1 when neither is possible, and sets `from_k`.
        auto entry = [&](int64_t d, int64_t k, int64_t& from_k) -> int64_t {
            int64_t down = v(d - 1, k + 1);
            int64_t right = v(d - 1, k - 1);
            if (down >= 0 && down - k > m) down = -1;
            if (right >= 0 && (right + 1 > n || right + 1 - k < 0))
                right = -1;
            else if (right >= 0)
                right += 1;
            from_k = down >= right ? k + 1 : k - 1;
            return std::max(down, right);
        };

        // One search may spend a share of the budget that grows with its size,
        // so a failed search on a big region leaves work for its gaps.
        const uint64_t cap = std::min<uint64_t>(m_budget, std::max<uint64_t>(250'000, 32 * uint64_t(n + m)));
        uint64_t work = 0;
        int64_t end_d = -1;
        for (int64_t d = 0; d <= max_d && end_d < 0; ++d) {
            trace = trace_room(static_cast<size_t>((d + 1) * (d + 2) / 2));
            for (int64_t k = -d; k <= d; k += 2) {
                int64_t from_k = 0;
                int64_t x = d == 0 ? 0 : entry(d, k, from_k);
                int64_t y = x - k;
                if (x < 0 || y < 0 || y > m) {
                    trace[static_cast<size_t>(d * (d + 1) / 2 + (k + d) / 2)] = -1;
                    continue;
                }
                while (x < n && y < m && same(x, y)) {
                    ++x;
                    ++y;
                    ++work;
                }
                ++work;
                trace[static_cast<size_t>(d * (d + 1) / 2 + (k + d) / 2)] = static_cast<int32_t>(x);
                if (x == n && y == m) end_d = d;
            }
            if (work > cap) {
                m_budget -= cap;
                return false;
            }
        }
        m_budget -= std::min(work, m_budget);
        if (end_d < 0) return false;

        // Walk back from (n, m), marking each round's run of equal lines.
        int64_t k = n - m;
        for (int64_t d = end_d; d >= 0; --d) {
            int64_t from_k = 0;
            int64_t sx = d == 0 ? 0 : entry(d, k, from_k);
            int64_t fx = v(d, k);
            for (int64_t x = sx; x < fx; ++x) match(ia[static_cast<size_t>(x)], ib[static_cast<size_t>(x - k)]);
            k = from_k;
        }
        return true;
    }

    const std::vector<uint32_t>& m_a;
    const std::vector<uint32_t>& m_b;
    DiffLimits m_limits;
    uint64_t m_budget;
    std::vector<uint32_t> m_count_a, m_count_b, m_pos_b;
    std::vector<char> m_changed_a, m_changed_b;
    // The search trace, kept between searches (it is big and its pages stay
    // warm); every entry of a round is written before it is read.
    int32_t* trace_room(size_t entries) {
        if (entries > m_trace_size) {
            size_t size = std::max(entries, m_trace_size * 2);
            std::unique_ptr<int32_t[]> grown(new int32_t[size]);
            std::copy(m_trace.get(), m_trace.get() + m_trace_size, grown.get());
            m_trace = std::move(grown);
            m_trace_size = size;
        }
        return m_trace.get();
    }
    std::unique_ptr<int32_t[]> m_trace;
    size_t m_trace_size = 0;
};

struct Change {
    size_t line0, deleted, line1, inserted;
};

std::vector<Change> changes_of(const std::vector<char>& ca, const std::vector<char>& cb) {
    std::vector<Change> out;
    size_t i = 0, j = 0, n = ca.size(), m = cb.size();
    while (i < n || j < m) {
        if (i < n && j < m && !ca[i] && !cb[j]) {
            ++i;
            ++j;
            continue;
        }
        Change c{i, 0, j, 0};
        while (i < n && ca[i]) ++i;
        while (j < m && cb[j]) ++j;
        c.deleted = i - c.line0;
        c.inserted = j - c.line1;
        out.push_back(c);
    }
    return out;
}

void append_range(std::string& out, size_t start, size_t count) {
    // As diff -u: an empty range names the line before it, one line has no count.
    if (count == 0)
        fmt::format_to(std::back_inserter(out), "{},0", start);
    else if (count == 1)
        fmt::format_to(std::back_inserter(out), "{}", start + 1);
    else
        fmt::format_to(std::back_inserter(out), "{},{}", start + 1, count);
}

// Appends one diff line; of a line that would pass `stop_after` only the
// part up to one byte past it (what the cut looks at) is written.
void append_line(std::string& out, char prefix, std::string_view line, size_t stop_after) {
    out.push_back(prefix);
    size_t room = stop_after == SIZE_MAX ? SIZE_MAX : stop_after + 1 - std::min(out.size(), stop_after + 1);
    if (line.size() > room) {
        out.append(line.substr(0, room));
        return;
    }
    out.append(line);
    if (line.empty() || line.back() != '\n') out.append("\n\\ No newline at end of file\n");
}

// Reads the lines of a text front to back; the writer only ever asks for
// lines at or after the last one it read.
class LineCursor {
public:
    explicit LineCursor(std::string_view text) : m_text(text) {}
    std::string_view line(size_t index) {
        while (m_line < index) {
            size_t nl = m_text.find('\n', m_pos);
            m_pos = nl == std::string_view::npos ? m_text.size() : nl + 1;
            ++m_line;
        }
        size_t nl = m_text.find('\n', m_pos);
        size_t end = nl == std::string_view::npos ? m_text.size() : nl + 1;
        return m_text.substr(m_pos, end - m_pos);
    }

private:
    std::string_view m_text;
    size_t m_line = 0, m_pos = 0;
};

size_t count_lines(std::string_view text) {
    size_t n = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    return n + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

bool line_start(std::string_view text, size_t pos) { return pos == 0 || text[pos - 1] == '\n'; }

// The changes between the texts, as line numbers of the whole texts.
std::vector<Change> find_changes(std::string_view before, std::string_view after, const DiffLimits& limits) {
    // Whole lines shared at the start and at the end never take part.
    size_t common = static_cast<size_t>(std::mismatch(before.begin(), before.end(), after.begin(), after.end()).first -
                                        before.begin());
    size_t head = before.substr(0, common).rfind('\n');
    head = head == std::string_view::npos ? 0 : head + 1;
    size_t limit = std::min(before.size(), after.size()) - head;
    size_t tail = 0;
    while (tail < limit && before[before.size() - 1 - tail] == after[after.size() - 1 - tail]) ++tail;
    while (tail > 0 && !(line_start(before, before.size() - tail) && line_start(after, after.size() - tail))) --tail;

    std::string_view mid_a = before.substr(head, before.size() - tail - head);
    std::string_view mid_b = after.substr(head, after.size() - tail - head);
    size_t first = static_cast<size_t>(std::count(before.begin(), before.begin() + static_cast<long>(head), '\n'));
    size_t lines_a = count_lines(mid_a), lines_b = count_lines(mid_b);
    if (lines_a == 0 && lines_b == 0) return {};
    // Too many lines to align one by one within the time and memory a preview
    // may take: the middle becomes one replaced block.
    if (lines_a + lines_b > limits.max_lines) return {Change{first, lines_a, first, lines_b}};

    LineIds ids(lines_a + lines_b);
    auto intern = [&](std::string_view text, size_t lines) {
        std::vector<uint32_t> out;
        out.reserve(lines);
        for (size_t pos = 0; pos < text.size();) {
            size_t nl = text.find('\n', pos);
            size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
            out.push_back(ids.id(text.substr(pos, end - pos)));
            pos = end;
        }
        return out;
    };
    std::vector<uint32_t> a = intern(mid_a, lines_a), b = intern(mid_b, lines_b);
    Aligner aligner(a, b, ids.count(), limits);
    aligner.run();
    std::vector<Change> changes = changes_of(aligner.changed_a(), aligner.changed_b());
    for (Change& c : changes) {
        c.line0 += first;
        c.line1 += first;
    }
    return changes;
}

// Writes the diff; stops once `out` is longer than `stop_after` bytes.
std::string write_unified(std::string_view label, std::string_view before, std::string_view after,
                          const DiffLimits& limits, size_t stop_after) {
    if (before == after) return {};
    std::vector<Change> changes = find_changes(before, after, limits);
    if (changes.empty()) return {};

    const size_t lines_a = count_lines(before);
    LineCursor la(before), lb(after);
    std::string out;
    fmt::format_to(std::back_inserter(out), "--- {}\n+++ {}\n", label, label);
    const size_t ctx = DIFF_CONTEXT;
    // Past `stop_after` the rest would only be cut away again.
    auto full = [&] { return out.size() > stop_after; };
    size_t c = 0;
    while (c < changes.size() && !full()) {
        // A hunk takes every following change whose gap of equal lines its
        // context would close (diff -u merges gaps of up to 2 * context).
        size_t last = c;
        while (last + 1 < changes.size() &&
               changes[last + 1].line0 - (changes[last].line0 + changes[last].deleted) <= 2 * ctx)
            ++last;
        size_t a_start = changes[c].line0 >= ctx ? changes[c].line0 - ctx : 0;
        size_t b_start = changes[c].line1 - (changes[c].line0 - a_start);
        size_t a_end = std::min(lines_a, changes[last].line0 + changes[last].deleted + ctx);
        size_t b_end =
            changes[last].line1 + changes[last].inserted + (a_end - (changes[last].line0 + changes[last].deleted));

        out.append("@@ -");
        append_range(out, a_start, a_end - a_start);
        out.append(" +");
        append_range(out, b_start, b_end - b_start);
        out.append(" @@\n");

        size_t i = a_start;
        for (size_t h = c; h <= last && !full(); ++h) {
            const Change& ch = changes[h];
            for (; i < ch.line0 && !full(); ++i) append_line(out, ' ', la.line(i), stop_after);
            for (size_t k = 0; k < ch.deleted && !full(); ++k) append_line(out, '-', la.line(ch.line0 + k), stop_after);
            for (size_t k = 0; k < ch.inserted && !full(); ++k)
                append_line(out, '+', lb.line(ch.line1 + k), stop_after);
            i = ch.line0 + ch.deleted;
        }
        for (; i < a_end && !full(); ++i) append_line(out, ' ', la.line(i), stop_after);
        c = last + 1;
    }
    return out;
}

}  // namespace

std::string unified_diff(std::string_view label, std::string_view before, std::string_view after,
                         const DiffLimits& limits) {
    return write_unified(label, before, after, limits, SIZE_MAX);
}

std::string cut_diff(std::string text) {
    if (text.size() <= DIFF_SIZE_LIMIT) return text;
    size_t cut = DIFF_SIZE_LIMIT;
    // Back off a UTF-8 continuation byte so no character is split.
    for (int step = 0; step < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++step) --cut;
    text.resize(cut);
    text.append(DIFF_CUT_MARKER);
    return text;
}

std::string diff_preview(std::string_view label, std::string_view before, std::string_view after) {
    return cut_diff(write_unified(label, before, after, DiffLimits{}, DIFF_SIZE_LIMIT));
}

}  // namespace tools
