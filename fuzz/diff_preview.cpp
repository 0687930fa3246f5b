// Round trip: every diff, exact or from the fallback, applied by the small
// patcher below must turn `before` into `after`; the preview must be the
// diff cut on a character boundary.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tools/diff.h"

namespace {

std::vector<std::string_view> split_keep(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

void check(bool ok) {
    if (!ok) std::abort();
}

// Reads "-a[,b]" or "+c[,d]" from the hunk header at `pos`.
void read_range(std::string_view header, size_t& pos, size_t& start, size_t& count) {
    ++pos;  // the sign
    start = 0;
    while (pos < header.size() && header[pos] >= '0' && header[pos] <= '9')
        start = start * 10 + size_t(header[pos++] - '0');
    count = 1;
    if (pos < header.size() && header[pos] == ',') {
        ++pos;
        count = 0;
        while (pos < header.size() && header[pos] >= '0' && header[pos] <= '9')
            count = count * 10 + size_t(header[pos++] - '0');
    }
}

// Applies a unified diff strictly: every context and removed line must be
// where the hunk header says.
std::string apply(std::string_view before, std::string_view diff, std::string_view label) {
    std::vector<std::string_view> old_lines = split_keep(before);
    std::vector<std::string_view> rows = split_keep(diff);
    if (rows.empty()) return std::string(before);
    check(rows.size() >= 3);
    check(rows[0] == "--- " + std::string(label) + "\n");
    check(rows[1] == "+++ " + std::string(label) + "\n");

    std::string out;
    size_t cursor = 0;  // next unread old line
    size_t r = 2;
    while (r < rows.size()) {
        std::string_view header = rows[r++];
        check(header.substr(0, 4) == "@@ -" && header.ends_with(" @@\n"));
        size_t pos = 3, a, b, c, d;
        read_range(header, pos, a, b);
        check(header[pos] == ' ');
        ++pos;
        check(header[pos] == '+');
        read_range(header, pos, c, d);
        size_t first = b == 0 ? a : a - 1;  // 0-based first old line of the hunk
        check(first >= cursor && first <= old_lines.size());
        while (cursor < first) out.append(old_lines[cursor++]);
        size_t seen_old = 0, seen_new = 0;
        while (r < rows.size() && rows[r].substr(0, 2) != "@@") {
            std::string_view row = rows[r++];
            check(row.size() >= 2 && row.back() == '\n');
            char sign = row[0];
            std::string line(row.substr(1));
            if (r < rows.size() && rows[r] == "\\ No newline at end of file\n") {
                line.pop_back();
                ++r;
            }
            if (sign == ' ' || sign == '-') {
                check(cursor < old_lines.size() && old_lines[cursor] == line);
                ++cursor;
                ++seen_old;
            }
            if (sign == ' ' || sign == '+') {
                out.append(line);
                ++seen_new;
            }
            check(sign == ' ' || sign == '-' || sign == '+');
        }
        check(seen_old == b && seen_new == d);
    }
    while (cursor < old_lines.size()) out.append(old_lines[cursor++]);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // First byte: where before ends; second: how hard the exact search may try.
    std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    size_t split = rest.size() * data[0] / 255;
    std::string_view before = rest.substr(0, split), after = rest.substr(split);
    tools::DiffLimits limits;
    if (data[1] < 200) limits = tools::DiffLimits{data[1], static_cast<uint32_t>(data[1] % 8)};

    std::string diff = tools::unified_diff("f", before, after, limits);
    check(diff.empty() == (before == after));
    check(apply(before, diff, "f") == after);

    std::string full = tools::unified_diff("f", before, after);
    check(apply(before, full, "f") == after);
    std::string preview = tools::diff_preview("f", before, after);
    check(preview == tools::cut_diff(full));
    if (full.size() > tools::DIFF_SIZE_LIMIT) {
        check(preview.ends_with(tools::DIFF_CUT_MARKER));
        check(preview.size() <= tools::DIFF_SIZE_LIMIT + tools::DIFF_CUT_MARKER.size());
        check(full.starts_with(preview.substr(0, preview.size() - tools::DIFF_CUT_MARKER.size())));
    } else {
        check(preview == full);
    }
    return 0;
}
