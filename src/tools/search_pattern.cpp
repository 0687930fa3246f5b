/*
 * Reads a regular expression as text, without compiling it, for two facts grep uses before opening
 * files: whether the expression must run line by line, and a literal byte run that every match
 * holds. Both scans step over escapes. A construct they cannot read with certainty gives the
 * cautious answer: line by line, or no run.
 */
#include "tools/search_pattern.h"

#include <cctype>
#include <cstring>

namespace tools {

bool needs_line_by_line(std::string_view p) {
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i] == '\\' && i + 1 < p.size()) {
            char c = p[++i];
            if (c == 'A' || c == 'z') return true;
            if (c == 'Q') {
                // Text between \Q and \E is literal and is jumped over; with no \E the rest is
                // quoted, so nothing more can be found.
                size_t e = p.find("\\E", i + 1);
                if (e == std::string_view::npos) return false;
                i = e + 1;
            }
        } else if (p[i] == '(' && i + 1 < p.size() && p[i + 1] == '?') {
            bool off = false;
            // A flag group such as "(?i-m)" is read up to its first byte outside "imsU-". strchr
            // would match a zero byte against its own terminator, hence the extra check.
            for (size_t j = i + 2; j < p.size() && std::strchr("imsU-", p[j]) && p[j] != '\0'; ++j) {
                if (p[j] == '-') off = true;
                if (p[j] == 'm' && off) return true;
            }
        }
    }
    return false;
}

std::string required_run(std::string_view p, bool ignore_case) {
    if (p.find("(?") != std::string_view::npos) return {};
    // The end of the class opening at `i` (past its "]"), or npos.
    auto class_end = [&](size_t i) {
        size_t j = i + 1;
        // A "]" right after "[" or "[^" is a member of the class, not its end.
        if (j < p.size() && p[j] == '^') ++j;
        if (j < p.size() && p[j] == ']') ++j;
        for (; j < p.size(); ++j) {
            if (p[j] == '\\')
                ++j;
            else if (p[j] == '[' && j + 1 < p.size() && p[j + 1] == ':') {
                size_t e = p.find(":]", j + 2);
                if (e == std::string_view::npos) return std::string_view::npos;
                j = e + 1;
            } else if (p[j] == ']')
                return j + 1;
        }
        return std::string_view::npos;
    };
    // The end of the group opening at `i` (past its ")"), or npos.
    auto group_end = [&](size_t i) {
        int depth = 0;
        for (size_t j = i; j < p.size(); ++j) {
            if (p[j] == '\\')
                ++j;
            else if (p[j] == '[') {
                j = class_end(j);
                if (j == std::string_view::npos) return j;
                --j;
            } else if (p[j] == '(')
                ++depth;
            else if (p[j] == ')' && --depth == 0)
                return j + 1;
        }
        return std::string_view::npos;
    };
    std::string best, run;
    auto end_run = [&] {
        if (run.size() > best.size()) best = run;
        run.clear();
    };
    // Each pass reads one item and its quantifier. Example: "foo+bar" keeps f and o, keeps the o
    // before "+" and ends the run "foo". "bar" follows, and as a tie it does not replace "foo".
    for (size_t i = 0; i < p.size();) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        int byte = -1;  // the item's byte when it is one literal byte
        size_t next = i + 1;
        if (c == '\\') {
            if (i + 1 == p.size()) return {};
            const unsigned char e = static_cast<unsigned char>(p[i + 1]);
            next = i + 2;
            // Escaped punctuation is that byte, and the listed escapes match no single byte. Any
            // other escaped letter or digit gives no run.
            if (e < 0x80 && !std::isalnum(e))
                byte = e;
            else if (!std::strchr("wWdDsSbBAz", e))
                return {};
        } else if (c == '[' || c == '(') {
            next = c == '[' ? class_end(i) : group_end(i);
            if (next == std::string_view::npos) return {};
        } else if (std::strchr("|)*+?{}", c)) {
            return {};
        } else if (c != '.' && c != '^' && c != '$') {
            byte = c;
        }
        // So a byte above 0x7f, a line end or, with ignore_case, a letter ends the run instead of
        // joining it.
        if (byte >= 0x80 || byte == '\n' || byte == '\r' || (ignore_case && std::isalpha(byte))) byte = -1;
        const char q = next < p.size() ? p[next] : '\0';
        if (byte < 0 || q == '*' || q == '?' || q == '{') {
            end_run();
        } else {
            run.push_back(static_cast<char>(byte));
            // With "+" the byte is there but may repeat, so the next item need not follow it
            // directly.
            if (q == '+') end_run();
        }
        if (q == '*' || q == '?' || q == '+') {
            ++next;
        } else if (q == '{') {
            next = p.find('}', next);
            if (next == std::string_view::npos) return {};
            ++next;
        }
        if (q && std::strchr("*?+{", q) && next < p.size() && p[next] == '?') ++next;  // lazy
        i = next;
    }
    end_run();
    return best.size() >= 3 ? best : std::string();
}

}  // namespace tools
