// The glob compiler on arbitrary patterns: the tool syntax must compile or
// fail cleanly, and the ignore-file syntax must match exactly as a direct
// backtracking reading of git's wildmatch rules does.
//
// Input: pattern, a zero byte, candidate text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "tools/search_glob.h"
#include "walk/glob.h"

namespace {

// Besides MATCH and NOMATCH, ABORT_ALL reports that the text ran out, so no enclosing star gains
// by trying a later start. ABORT_TO_STARSTAR stops the retries of single stars, while a double
// star that crosses slashes keeps going.
enum { MATCH = 0, NOMATCH = 1, ABORT_ALL = -1, ABORT_TO_STARSTAR = -2 };

// These characters open a pattern construct, so a literal run stops at any of them: the literal
// head and the star's scan for its next literal both end here.
bool glob_special(unsigned char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

// ASCII only, with no locale. For an unknown class name, known is set to false and the caller
// aborts the whole match. Example: "punct" of '!' (0x21) is graphic and neither letter nor digit,
// so it is true.
bool in_posix_class(std::string_view name, unsigned char c, bool& known) {
    known = true;
    auto alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    auto digit = c >= '0' && c <= '9';
    auto graph = c > 0x20 && c < 0x7f;
    if (name == "alnum") return alpha || digit;
    if (name == "alpha") return alpha;
    if (name == "blank") return c == ' ' || c == '\t';
    if (name == "cntrl") return c < 0x20 || c == 0x7f;
    if (name == "digit") return digit;
    if (name == "graph") return graph;
    if (name == "lower") return c >= 'a' && c <= 'z';
    if (name == "print") return c >= 0x20 && c < 0x7f;
    if (name == "punct") return graph && !alpha && !digit;
    if (name == "space") return c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (name == "upper") return c >= 'A' && c <= 'Z';
    if (name == "xdigit") return digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    known = false;
    return false;
}

// git's wildmatch, read straight from its rules (NUL-terminated strings).
int dowild(const unsigned char* p, const unsigned char* text, bool pathname) {
    const unsigned char* pattern = p;
    // Each turn consumes one pattern and one text character; a case that moves further advances p
    // or text itself before the shared increment.
    for (unsigned char p_ch; (p_ch = *p) != '\0'; text++, p++) {
        unsigned char t_ch = *text;
        // Only a star can match when no text is left, and a shorter text cannot help outer stars
        // either, hence ABORT_ALL rather than NOMATCH.
        if (t_ch == '\0' && p_ch != '*') return ABORT_ALL;
        switch (p_ch) {
            // A backslash makes the next pattern character literal, then falls through to a plain
            // comparison.
            case '\\': p_ch = *++p; [[fallthrough]];
            default:
                if (t_ch != p_ch) return NOMATCH;
                continue;
            case '?':
                if (pathname && t_ch == '/') return NOMATCH;
                continue;
            case '*': {
                bool match_slash;
                if (*++p == '*') {
                    // p now sits on the second star, so p - 2 is the character just before the
                    // first one.
                    const unsigned char* prev_p = p - 2;
                    while (*++p == '*') {
                    }
                    if ((prev_p < pattern || *prev_p == '/') &&
                        (*p == '\0' || *p == '/' || (p[0] == '\\' && p[1] == '/'))) {
                        if (p[0] == '/' && dowild(p + 1, text, pathname) == MATCH) return MATCH;
                        match_slash = true;
                    } else {
                        // Any other run of stars behaves as one star, which crosses a slash only
                        // outside pathname mode.
                        match_slash = !pathname;
                    }
                } else {
                    match_slash = !pathname;
                }
                // A trailing star takes the rest of the text, unless that rest holds a slash it
                // may not cross.
                if (*p == '\0') {
                    if (!match_slash && std::strchr(reinterpret_cast<const char*>(text), '/')) return NOMATCH;
                    return MATCH;
                }
                // The star stays within one segment, so the text jumps to its next slash; the
                // loop's increment then steps past both slashes.
                if (!match_slash && *p == '/') {
                    const char* slash = std::strchr(reinterpret_cast<const char*>(text), '/');
                    if (!slash) return NOMATCH;
                    text = reinterpret_cast<const unsigned char*>(slash);
                    break;
                }
                // Each later start position in the text is tried for the rest of the pattern.
                for (;;) {
                    if (t_ch == '\0') break;
                    // With a literal next, text is skipped straight to that character, never
                    // crossing a slash the star cannot cross. Example: "*c" on "abc" skips to 'c'.
                    if (!glob_special(*p)) {
                        p_ch = *p;
                        while ((t_ch = *text) != '\0' && (match_slash || t_ch != '/')) {
                            if (t_ch == p_ch) break;
                            text++;
                        }
                        // The literal is nowhere ahead, so no later start can match either.
                        if (t_ch != p_ch) return match_slash ? ABORT_TO_STARSTAR : NOMATCH;
                    }
                    int matched = dowild(p, text, pathname);
                    if (matched != NOMATCH) {
                        // A slash-crossing star ignores ABORT_TO_STARSTAR and keeps shifting; any
                        // other non-NOMATCH result goes straight up.
                        if (!match_slash || matched != ABORT_TO_STARSTAR) return matched;
                    } else if (!match_slash && t_ch == '/') {
                        // A single star that reached a slash cannot go past it, so outer single
                        // stars stop too.
                        return ABORT_TO_STARSTAR;
                    }
                    t_ch = *++text;
                }
                return ABORT_ALL;
            }
            case '[': {
                p_ch = *++p;
                // '^' is read as '!', both negating the class.
                if (p_ch == '^') p_ch = '!';
                bool negated = false;
                if (p_ch == '!') {
                    negated = true;
                    p_ch = *++p;
                }
                // prev_ch is the previous member, used as a range's low end. It is reset to 0
                // after a range or a named class, so in "a-c-e" the second '-' is a plain member.
                unsigned char prev_ch = 0;
                bool matched = false;
                do {
                    // A class left unclosed by the end of the pattern fails the whole match.
                    if (!p_ch) return ABORT_ALL;
                    if (p_ch == '\\') {
                        p_ch = *++p;
                        if (!p_ch) return ABORT_ALL;
                        if (t_ch == p_ch) matched = true;
                    } else if (p_ch == '-' && prev_ch && p[1] && p[1] != ']') {
                        p_ch = *++p;
                        if (p_ch == '\\') {
                            p_ch = *++p;
                            if (!p_ch) return ABORT_ALL;
                        }
                        if (t_ch <= p_ch && t_ch >= prev_ch) matched = true;
                        p_ch = 0;
                    } else if (p_ch == '[' && p[1] == ':') {
                        const unsigned char* s = p += 2;
                        while ((p_ch = *p) && p_ch != ']') p++;
                        if (!p_ch) return ABORT_ALL;
                        long i = p - s - 1;
                        // "[:" without a closing ":]" is not a named class. p is rewound so that
                        // '[' counts as a plain member and scanning resumes after it.
                        if (i < 0 || p[-1] != ':') {
                            p = s - 2;
                            p_ch = '[';
                            if (t_ch == p_ch) matched = true;
                            continue;
                        }
                        bool known;
                        if (in_posix_class(std::string_view(reinterpret_cast<const char*>(s), static_cast<size_t>(i)),
                                           t_ch, known))
                            matched = true;
                        if (!known) return ABORT_ALL;
                        p_ch = 0;
                    } else if (t_ch == p_ch) {
                        matched = true;
                    }
                } while (prev_ch = p_ch, (p_ch = *++p) != ']');
                // In pathname mode a class never matches a slash, even a negated one.
                if (matched == negated || (pathname && t_ch == '/')) return NOMATCH;
                continue;
            }
        }
    }
    // The pattern is used up, so only an exhausted text matches.
    return *text ? NOMATCH : MATCH;
}

// The length of the pattern's literal head, before its first special character.
size_t simple_length(const std::string& p) {
    size_t i = 0;
    while (i < p.size() && !glob_special(static_cast<unsigned char>(p[i]))) ++i;
    return i;
}

// How git matches one ignore line's pattern: with a "/" in it, the literal
// head is compared apart and the rest runs in path mode; without, against the
// base name.
bool reference(const std::string& pattern, const std::string& text, bool pathname) {
    if (!pathname) {
        // A pattern with no special character is compared whole with the base name.
        if (simple_length(pattern) == pattern.size()) return pattern == text;
        return dowild(reinterpret_cast<const unsigned char*>(pattern.c_str()),
                      reinterpret_cast<const unsigned char*>(text.c_str()), false) == MATCH;
    }
    size_t prefix = simple_length(pattern);
    if (prefix > text.size() || pattern.compare(0, prefix, text, 0, prefix) != 0) return false;
    if (prefix == pattern.size()) return prefix == text.size();
    return dowild(reinterpret_cast<const unsigned char*>(pattern.c_str() + prefix),
                  reinterpret_cast<const unsigned char*>(text.c_str() + prefix), true) == MATCH;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    // With no zero byte the whole input is the pattern and the text is empty.
    size_t nul = in.find('\0');
    std::string pattern(in.substr(0, nul));
    std::string text(nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1));
    // The reference reads NUL-terminated strings, so the text is cut at its first zero byte to
    // keep both matchers on the same bytes.
    if (text.find('\0') != std::string::npos) text.resize(text.find('\0'));
    // The reference backtracks; keep it fast.
    if (pattern.size() > 48 || text.size() > 48) return 0;

    // The results of the tool syntax are not compared with anything; these calls must only return,
    // and a build error must carry the prefix checked below.
    auto search = walk::GlobMatcher::compile(pattern);
    if (search) (void)search->matches(text);
    auto built = tools::search_glob_build(pattern);
    if (!built && built.error().rfind("Bad glob pattern: ", 0) != 0) __builtin_trap();

    bool path_mode = pattern.find('/') != std::string::npos;
    std::string candidate = text;
    // A pattern with no slash is matched against the base name alone. Example: "*.c" with
    // "src/a.c" sees "a.c".
    if (!path_mode && candidate.find('/') != std::string::npos) candidate = candidate.substr(candidate.rfind('/') + 1);
    bool ours = walk::GlobMatcher::compile_wildmatch(pattern, path_mode).matches(candidate);
    // Any disagreement with the reference reading stops the run.
    if (ours != reference(pattern, candidate, path_mode)) __builtin_trap();
    return 0;
}
