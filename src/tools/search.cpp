#include "tools/search.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/fd.h"
#include "core/file_stat.h"
#include "core/text.h"
#include "tools/glob.h"
#include "tools/walk.h"

namespace tools {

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
    options.filter = walk_skip_dir;
    return options;
}

// ---- grep ----

// True when the expression says something about the ends of the whole text
// (\A, \z, or multi-line mode turned off), which a block of several lines
// would read differently from a single line; such expressions are run line by
// line. False positives only cost speed.
bool needs_line_by_line(std::string_view p) {
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i] == '\\' && i + 1 < p.size()) {
            char c = p[++i];
            if (c == 'A' || c == 'z') return true;
            if (c == 'Q') {
                size_t e = p.find("\\E", i + 1);
                if (e == std::string_view::npos) return false;
                i = e + 1;
            }
        } else if (p[i] == '(' && i + 1 < p.size() && p[i + 1] == '?') {
            bool off = false;
            for (size_t j = i + 2; j < p.size() && std::strchr("imsU-", p[j]) && p[j] != '\0'; ++j) {
                if (p[j] == '-') off = true;
                if (p[j] == 'm' && off) return true;
            }
        }
    }
    return false;
}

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

class Grep {
public:
    Grep(std::string_view root, const RE2& line_re, const RE2* block_re)
        : m_root(root), m_line_re(line_re), m_block_re(block_re),
          m_buffer(std::make_unique<char[]>(GREP_FILE_LIMIT + 1)) {}

    // False once the search is to stop (the 301st line was found).
    bool search_file(const std::string& path) {
        std::optional<std::string_view> bytes = read(path);
        if (!bytes) return true;
        std::string_view text = *bytes;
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

    bool cut() const { return m_cut; }
    std::vector<std::string>& held() { return m_held; }

private:
    std::optional<std::string_view> read(const std::string& path) {
        // O_NONBLOCK and the type check: a FIFO or device is never read.
        core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (!fd) return std::nullopt;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > GREP_FILE_LIMIT)
            return std::nullopt;
        size_t got = 0;
        for (;;) {
            ssize_t n = ::read(fd.get(), m_buffer.get() + got, GREP_FILE_LIMIT + 1 - got);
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
                if (m_held.size() == GREP_SHOWN) {
                    m_cut = true;
                    return false;
                }
                if (m_display.empty()) m_display = display_path(m_root, *m_path);
                m_held.push_back(fmt::format("{}:{}: {}", m_display, line_number(start),
                                             shown_line(std::string_view(line.data(), line.size()))));
            }
            start = stop + 1;
        }
        return true;
    }

    std::string_view m_root;
    const RE2& m_line_re;
    const RE2* m_block_re;
    std::unique_ptr<char[]> m_buffer;
    std::string m_decoded, m_normal;
    const std::string* m_path = nullptr;
    std::string m_display;
    std::string_view m_text;
    size_t m_counted_to = 0, m_line_no = 1;
    std::vector<std::string> m_held;
    bool m_cut = false;
};

RE2::Options regex_options(bool ignore_case) {
    RE2::Options opts;
    opts.set_log_errors(false);
    opts.set_case_sensitive(!ignore_case);
    // RE2 gives two thirds of max_mem to the compiled program.
    opts.set_max_mem(REGEX_PROGRAM_LIMIT * 3 / 2);
    return opts;
}

}  // namespace

FileToolResult glob_tool(std::string_view root, const std::string& path, std::string_view pattern) {
    auto matcher = search_glob_build(pattern);
    if (!matcher) return FileToolResult::failure(matcher.error());

    std::vector<std::string> held;
    size_t more = 0;
    Candidates candidates(path);
    walk(path, search_walk_options(), [&](const WalkEntry& entry) {
        if (entry.type != EntryType::File) return WalkStep::Continue;
        if (matcher->matches(candidates.of(entry.path))) {
            if (held.size() < GLOB_SHOWN)
                held.push_back(display_path(root, entry.path));
            else
                ++more;
        }
        return WalkStep::Continue;
    });
    if (held.empty()) return FileToolResult::success("No files match.");
    std::sort(held.begin(), held.end());
    std::string text = fmt::format("{}", fmt::join(held, "\n"));
    if (more) text += fmt::format("\n[{} more not shown; narrow the pattern]", more);
    return FileToolResult::success(std::move(text));
}

FileToolResult grep_tool(std::string_view root, const std::string& path, std::string_view pattern,
                         std::string_view glob, bool ignore_case) {
    RE2::Options opts = regex_options(ignore_case);
    RE2 line_re(re2::StringPiece(pattern.data(), pattern.size()), opts);
    if (!line_re.ok()) return FileToolResult::failure("Bad regular expression: " + line_re.error());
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
        if (!built) return FileToolResult::failure(built.error());
        filter = std::move(*built);
    }

    Grep grep(root, line_re, block_re.get());
    Candidates candidates(path);
    if (core::is_regular_file(path)) {
        if (!filter || filter->matches(glob_candidate_path(path, path))) (void)grep.search_file(path);
    } else {
        std::string file;
        walk(path, search_walk_options(), [&](const WalkEntry& entry) {
            if (entry.type != EntryType::File) return WalkStep::Continue;
            if (filter && !filter->matches(candidates.of(entry.path))) return WalkStep::Continue;
            file.assign(entry.path);
            return grep.search_file(file) ? WalkStep::Continue : WalkStep::Stop;
        });
    }
    auto& held = grep.held();
    if (held.empty()) return FileToolResult::success("No matches.");
    std::string text = fmt::format("{}", fmt::join(held, "\n"));
    if (grep.cut()) text += fmt::format("\n[stopped at {} matches; narrow the search]", GREP_SHOWN);
    return FileToolResult::success(std::move(text));
}

}  // namespace tools
