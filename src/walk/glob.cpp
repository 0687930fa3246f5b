/*
 * Compiles glob patterns into GlobMatcher in two steps. A parser turns the pattern into a list of
 * Tokens, with groups holding nested lists; SearchParser reads the tool syntax over UTF-8 code
 * points, while parse_wildmatch and wild_class read git's wildmatch syntax over single bytes.
 * GlobBuilder then either recognises a common shape and stores only a Kind and a literal, or
 * renders the tokens as one RE2 expression, compiled as Latin-1 for wildmatch so each byte is one
 * character. matches dispatches on the Kind, so only Kind::Regex runs the engine, and copies share
 * one compiled RE2 through the shared_ptr.
 */
#include "walk/glob.h"

#include <bitset>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/text.h"

namespace walk {

namespace {

// Alternative groups deeper than this are refused rather than recursed into.
constexpr int MAX_GROUP_DEPTH = 64;

// A pattern parsed into pieces; both syntaxes produce these.
struct Token {
    enum class Type {
        Literal,          // `text`, exact
        AnyChar,          // one character other than "/"
        Star,             // a run of characters other than "/"
        RecursivePrefix,  // "**/": nothing, or anything ending in "/"
        RecursiveAny,     // a trailing "**": anything
        Class,            // `text` is the RE2 class
        Group,            // `alternatives`
    };
    Type type;
    std::string text;
    // Used only by Group: each alternative is its own token list, and append_regex joins them with
    // "|".
    std::vector<std::vector<Token>> alternatives;
};
using Tokens = std::vector<Token>;

void push_literal(Tokens& out, std::string_view bytes) {
    // Merging adjacent literals keeps a plain name such as "main.c" one Literal token, which is
    // what lets GlobBuilder recognise shapes without a regex.
    if (!out.empty() && out.back().type == Token::Type::Literal)
        out.back().text.append(bytes);
    else
        out.push_back({Token::Type::Literal, std::string(bytes), {}});
}

void push(Tokens& out, Token::Type type, std::string text = {}) { out.push_back({type, std::move(text), {}}); }

bool is_word_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Escapes text for RE2. With `latin1` every byte is one character; otherwise
// bytes of multi-byte UTF-8 characters pass through.
void append_escaped(std::string& re, std::string_view text, bool latin1) {
    // Word bytes are copied and every other byte becomes \x{hh}, so RE2 metacharacters are always
    // literal: "a.c" becomes "a\x{2e}c". In UTF-8 mode \x{hh} would name a code point rather than
    // a byte, so high bytes are copied raw to keep multi-byte characters whole.
    for (unsigned char c : text) {
        if (is_word_byte(c) || (c >= 0x80 && !latin1))
            re.push_back(static_cast<char>(c));
        else
            re += fmt::format("\\x{{{:02x}}}", c);
    }
}

void append_regex(std::string& re, const Tokens& tokens, bool latin1) {
    for (const auto& t : tokens) {
        switch (t.type) {
            case Token::Type::Literal: append_escaped(re, t.text, latin1); break;
            case Token::Type::AnyChar: re += "[^/]"; break;
            case Token::Type::Star: re += "[^/]*"; break;
            case Token::Type::RecursivePrefix: re += "(?:.*/)?"; break;
            case Token::Type::RecursiveAny: re += ".*"; break;
            case Token::Type::Class: re += t.text; break;
            case Token::Type::Group:
                re += "(?:";
                for (size_t i = 0; i < t.alternatives.size(); ++i) {
                    // Groups recurse, so nested alternatives become nested non-capturing groups.
                    if (i) re.push_back('|');
                    append_regex(re, t.alternatives[i], latin1);
                }
                re += ")";
                break;
        }
    }
}

bool has_slash(const std::string& s) { return s.find('/') != std::string::npos; }

// ---- the tool syntax ----

std::string quoted_char(char32_t cp) {
    std::string s;
    core::append_utf8(s, cp);
    return "'" + s + "'";
}

// Recursive-descent parser with one cursor m_i shared by every level: sequence recurses at each
// "{" and returns when it reaches that group's "," or "}", leaving the cursor on it for the group
// loop.
class SearchParser {
public:
    explicit SearchParser(std::string_view pattern) : m_p(pattern) {}

    core::Expected<Tokens> parse() {
        Tokens out;
        auto err = sequence(out, 0, true);
        // An error from any depth stops parsing and comes back with the pattern quoted in front.
        if (!err.empty()) return core::fail(fmt::format("'{}': {}", m_p, err));
        return out;
    }

private:
    // Parses up to the end, or (inside a group) up to "," or "}". Returns an
    // error description or "".
    std::string sequence(Tokens& out, int depth, bool component_start) {
        const size_t n = m_p.size();
        while (m_i < n) {
            char c = m_p[m_i];
            // Only inside a group do "," and "}" end the sequence; at depth 0 they are ordinary
            // characters, so "a,b" is a literal.
            if (depth > 0 && (c == ',' || c == '}')) return {};
            if (c == '\\') {
                if (m_i + 1 >= n) return "dangling '\\'";
                ++m_i;
                // take_char consumes a whole code point, so an escaped multi-byte character stays
                // one literal.
                push_literal(out, take_char());
                component_start = false;
            } else if (c == '?') {
                ++m_i;
                push(out, Token::Type::AnyChar);
                component_start = false;
            } else if (c == '*') {
                size_t j = m_i;
                while (j < n && m_p[j] == '*') ++j;
                bool ends_component = j == n || m_p[j] == '/' || (depth > 0 && (m_p[j] == ',' || m_p[j] == '}'));
                if (j - m_i >= 2 && component_start && ends_component) {
                    if (j < n && m_p[j] == '/') {
                        push(out, Token::Type::RecursivePrefix);
                        m_i = j + 1;
                        continue;  // still at the start of a component
                    }
                    push(out, Token::Type::RecursiveAny);
                } else if (out.empty() || out.back().type != Token::Type::Star) {
                    push(out, Token::Type::Star);
                }
                m_i = j;
                component_start = false;
            } else if (c == '[') {
                auto err = char_class(out);
                if (!err.empty()) return err;
                component_start = false;
            } else if (c == '{') {
                // Bounds the recursion of sequence: a pattern opening more than 64 nested groups
                // fails instead of deepening the call stack.
                if (depth + 1 > MAX_GROUP_DEPTH) return "alternative groups nested too deeply";
                ++m_i;
                Token group{Token::Type::Group, {}, {}};
                for (;;) {
                    Tokens alt;
                    auto err = sequence(alt, depth + 1, component_start);
                    if (!err.empty()) return err;
                    group.alternatives.push_back(std::move(alt));
                    // Only "}" ends the group; running out of pattern after an alternative is an
                    // error, so "{a,b" fails.
                    if (m_i >= n) return "unclosed alternative group; missing '}'";
                    bool last = m_p[m_i] == '}';
                    ++m_i;
                    if (last) break;
                }
                out.push_back(std::move(group));
                component_start = false;
            } else if (c == '/') {
                ++m_i;
                push_literal(out, "/");
                component_start = true;
            } else {
                push_literal(out, take_char());
                component_start = false;
            }
        }
        return {};
    }

    // The bytes of the character at m_i (one code point), advancing past it.
    std::string_view take_char() {
        size_t start = m_i;
        core::next_code_point(m_p, m_i);
        return m_p.substr(start, m_i - start);
    }

    char32_t next_cp() { return core::next_code_point(m_p, m_i); }

    // Reads "[...]" into code-point ranges and renders them as an RE2 class of \x{hex} escapes, so
    // no member needs RE2 quoting. first makes a "]" right after "[" or "[!" a member rather than
    // the end.
    std::string char_class(Tokens& out) {
        const size_t n = m_p.size();
        ++m_i;  // "["
        bool negated = false;
        if (m_i < n && (m_p[m_i] == '!' || m_p[m_i] == '^')) {
            negated = true;
            ++m_i;
        }
        std::vector<std::pair<char32_t, char32_t>> ranges;
        bool first = true;
        for (;;) {
            if (m_i >= n) return "unclosed character class; missing ']'";
            if (m_p[m_i] == ']' && !first) {
                ++m_i;
                break;
            }
            first = false;
            char32_t lo;
            if (!class_char(lo)) return "unclosed character class; missing ']'";
            char32_t hi = lo;
            // A "-" followed by anything but "]" makes a range; otherwise "-" is a member.
            // "[a-c-]" gives the range a to c and the single "-".
            if (m_i + 1 < n && m_p[m_i] == '-' && m_p[m_i + 1] != ']') {
                ++m_i;
                if (!class_char(hi)) return "unclosed character class; missing ']'";
                if (hi < lo) return fmt::format("invalid range; {} > {}", quoted_char(lo), quoted_char(hi));
            }
            ranges.emplace_back(lo, hi);
        }
        // A negated class also excludes "/" so it never crosses components; a plain class may
        // still list "/".
        std::string re = negated ? "[^/" : "[";
        for (auto [lo, hi] : ranges) {
            re += fmt::format("\\x{{{:x}}}", static_cast<uint32_t>(lo));
            if (hi != lo) re += fmt::format("-\\x{{{:x}}}", static_cast<uint32_t>(hi));
        }
        re += "]";
        push(out, Token::Type::Class, std::move(re));
        return {};
    }

    // Callers ensure m_i is in range. A backslash makes the next code point literal; a backslash
    // at the end reports the class as unclosed.
    bool class_char(char32_t& cp) {
        if (m_p[m_i] == '\\') {
            ++m_i;
            if (m_i >= m_p.size()) return false;
        }
        cp = next_cp();
        return true;
    }

    std::string_view m_p;
    size_t m_i = 0;
};

// ---- git's wildmatch, as ignore files use it ----

// Length of the leading part without any of git's glob specials.
size_t simple_length(std::string_view p) {
    size_t i = 0;
    while (i < p.size() && p[i] != '*' && p[i] != '?' && p[i] != '[' && p[i] != '\\') ++i;
    return i;
}

// Adds the named class's ASCII members to set; bytes 128 and up never join. An unknown name
// returns false, which makes wild_class abort the whole pattern.
bool posix_class(std::string_view name, std::bitset<256>& set) {
    auto add_if = [&](auto pred) {
        for (int c = 0; c < 128; ++c)
            if (pred(c)) set.set(static_cast<size_t>(c));
    };
    auto alpha = [](int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto digit = [](int c) { return c >= '0' && c <= '9'; };
    auto graph = [](int c) { return c > 0x20 && c < 0x7f; };
    if (name == "alnum")
        add_if([&](int c) { return alpha(c) || digit(c); });
    else if (name == "alpha")
        add_if(alpha);
    else if (name == "blank")
        add_if([](int c) { return c == ' ' || c == '\t'; });
    else if (name == "cntrl")
        add_if([](int c) { return c < 0x20 || c == 0x7f; });
    else if (name == "digit")
        add_if(digit);
    else if (name == "graph")
        add_if(graph);
    else if (name == "lower")
        add_if([](int c) { return c >= 'a' && c <= 'z'; });
    else if (name == "print")
        add_if([](int c) { return c >= 0x20 && c < 0x7f; });
    else if (name == "punct")
        add_if([&](int c) { return graph(c) && !alpha(c) && !digit(c); });
    // git's own isspace: no vertical tab, no form feed.
    else if (name == "space")
        add_if([](int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
    else if (name == "upper")
        add_if([](int c) { return c >= 'A' && c <= 'Z'; });
    else if (name == "xdigit")
        add_if([&](int c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
    else
        return false;
    return true;
}

// A bracket expression exactly as wildmatch reads it (its quirks included:
// "]" first is literal, "[:x" without ":]" is a plain "["). `i` is at "[";
// on success it is moved past the closing "]". False: the pattern aborts.
bool wild_class(std::string_view p, size_t& i, bool pathname, std::string& re) {
    // at returns 0 past the end, so reading 0 means the pattern ran out and the class is treated
    // as unclosed.
    auto at = [&](size_t x) -> int { return x < p.size() ? static_cast<unsigned char>(p[x]) : 0; };
    std::bitset<256> set;
    bool negated = false;
    size_t k = i + 1;
    int ch = at(k);
    // "^" is read as "!", so both negate.
    if (ch == '^') ch = '!';
    if (ch == '!') {
        negated = true;
        ch = at(++k);
    }
    int prev = 0;
    // A do-while: the first member is read before "]" is tested, so in "[]a]" the first "]" is a
    // member.
    do {
        if (!ch) return false;
        if (ch == '\\') {
            ch = at(++k);
            if (!ch) return false;
            set.set(static_cast<size_t>(ch));
        } else if (ch == '-' && prev && at(k + 1) && at(k + 1) != ']') {
            ch = at(++k);
            if (ch == '\\') {
                ch = at(++k);
                if (!ch) return false;
            }
            for (int c = prev; c <= ch; ++c) set.set(static_cast<size_t>(c));
            // Zeroing ch clears prev, so "a-c-e" gives a to c, then "-" and "e" as members instead
            // of chaining a second range.
            ch = 0;
        } else if (ch == '[' && at(k + 1) == ':') {
            size_t s = k + 2, q = s;
            while (at(q) && at(q) != ']') ++q;
            if (!at(q)) return false;
            // Without ":]" the "[" is a plain member and scanning resumes right after it, so the
            // ":" that follows is read as a member too.
            if (q < s + 1 || at(q - 1) != ':') {
                k = s - 2;
                ch = '[';
                set.set('[');
            } else {
                // The name lies between "[:" and ":]"; an unknown name aborts the pattern.
                if (!posix_class(p.substr(s, q - s - 1), set)) return false;
                k = q;
                ch = 0;
            }
        } else {
            set.set(static_cast<size_t>(ch));
        }
        prev = ch;
        ch = at(++k);
    } while (ch != ']');
    i = k + 1;
    // Negation flips all 256 bytes; then byte 0, and with pathname "/", are cleared whether
    // negated or listed.
    if (negated) set.flip();
    set.reset(0);
    if (pathname) set.reset('/');
    // A set left empty, such as "[/]" with pathname, can match nothing, so the pattern aborts.
    if (set.none()) return false;
    re.assign(1, '[');
    // Runs of set bytes collapse into ranges: the letters a to z give "\x{61}-\x{7a}" inside the
    // class.
    for (int c = 0; c < 256;) {
        if (!set.test(static_cast<size_t>(c))) {
            ++c;
            continue;
        }
        int e = c;
        while (e + 1 < 256 && set.test(static_cast<size_t>(e + 1))) ++e;
        re += fmt::format("\\x{{{:02x}}}", c);
        if (e > c) re += fmt::format("-\\x{{{:02x}}}", e);
        c = e + 1;
    }
    re += "]";
    return true;
}

// False when the pattern can never match anything.
bool parse_wildmatch(std::string_view p, bool pathname, Tokens& out) {
    // git compares the literal head of a path pattern on its own and runs
    // wildmatch on the rest, so "**" right after that head counts as the
    // start of the pattern.
    size_t head = pathname ? simple_length(p) : 0;
    const size_t n = p.size();
    size_t i = 0;
    while (i < n) {
        char c = p[i];
        if (c == '\\') {
            // A trailing backslash aborts the pattern.
            if (i + 1 >= n) return false;
            // An escape takes exactly one byte, since wildmatch works on bytes, not code points.
            push_literal(out, p.substr(i + 1, 1));
            i += 2;
        } else if (c == '?') {
            push(out, Token::Type::AnyChar);
            ++i;
        } else if (c == '*') {
            size_t j = i;
            while (j < n && p[j] == '*') ++j;
            // With the literal head, "foo**" has head 3, so i == head counts as a start; with ends
            // true it becomes "foo" followed by RecursiveAny.
            bool starts = i == 0 || p[i - 1] == '/' || (head > 0 && i == head);
            // A "\/" after the stars counts as a following "/".
            bool ends = j == n || p[j] == '/' || (p[j] == '\\' && j + 1 < n && p[j + 1] == '/');
            if (!pathname) {
                push(out, Token::Type::Star);  // a base name holds no "/"
            } else if (j - i >= 2 && starts && ends) {
                if (j < n && p[j] == '/') {
                    push(out, Token::Type::RecursivePrefix);
                    ++j;
                } else {
                    push(out, Token::Type::RecursiveAny);
                }
            } else if (out.empty() || out.back().type != Token::Type::Star) {
                push(out, Token::Type::Star);
            }
            i = j;
        } else if (c == '[') {
            std::string re;
            // On success wild_class has moved i past "]"; on failure the whole pattern aborts.
            if (!wild_class(p, i, pathname, re)) return false;
            push(out, Token::Type::Class, std::move(re));
        } else {
            push_literal(out, p.substr(i, 1));
            ++i;
        }
    }
    return true;
}

}  // namespace

// Friend of GlobMatcher that fills its private fields. Shapes are tried in order against the exact
// token list, and only a Literal token holding no "/" is accepted as the literal part; every other
// list falls through to a regex.
struct GlobBuilder {
    static GlobMatcher build(const Tokens& t, bool latin1) {
        using T = Token::Type;
        GlobMatcher m;
        auto lit = [&](size_t i) { return t[i].type == T::Literal && !has_slash(t[i].text); };
        auto set = [&](GlobMatcher::Kind k, std::string text) {
            m.m_kind = k;
            m.m_literal = std::move(text);
            // set moves m out, so each recognised shape returns at once.
            return std::move(m);
        };
        // An empty token list becomes Literal "", matching only the empty candidate.
        if (t.empty()) return set(GlobMatcher::Kind::Literal, "");
        if (t.size() == 1 && t[0].type == T::Literal) return set(GlobMatcher::Kind::Literal, t[0].text);
        if (t.size() == 1 && t[0].type == T::Star) return set(GlobMatcher::Kind::Suffix, "");
        // A lone trailing "**" becomes AnySuffix with an empty literal, which matches every
        // candidate.
        if (t.size() == 1 && t[0].type == T::RecursiveAny) return set(GlobMatcher::Kind::AnySuffix, "");
        if (t.size() == 2 && t[0].type == T::Star && lit(1)) return set(GlobMatcher::Kind::Suffix, t[1].text);
        if (t.size() == 2 && lit(0) && t[1].type == T::Star) return set(GlobMatcher::Kind::Prefix, t[0].text);
        if (t.size() == 2 && t[0].type == T::RecursivePrefix && lit(1))
            return set(GlobMatcher::Kind::Basename, t[1].text);
        if (t.size() == 3 && t[0].type == T::RecursivePrefix && t[1].type == T::Star && lit(2))
            return set(GlobMatcher::Kind::AnySuffix, t[2].text);

        std::string re;
        append_regex(re, t, latin1);
        RE2::Options opts;
        opts.set_log_errors(false);
        // dot_nl lets "." cross newlines, so ".*" also covers names holding a newline.
        opts.set_dot_nl(true);
        opts.set_encoding(latin1 ? RE2::Options::EncodingLatin1 : RE2::Options::EncodingUTF8);
        auto regex = std::make_shared<const RE2>(re, opts);
        // Never, with the engine's error text in m_literal; compile reports it and
        // compile_wildmatch clears it.
        if (!regex->ok()) {
            m.m_kind = GlobMatcher::Kind::Never;
            m.m_literal = regex->error();
            return m;
        }
        m.m_kind = GlobMatcher::Kind::Regex;
        m.m_regex = std::move(regex);
        return m;
    }
};

GlobMatcher::GlobMatcher() = default;
GlobMatcher::~GlobMatcher() = default;
GlobMatcher::GlobMatcher(GlobMatcher&&) noexcept = default;
GlobMatcher& GlobMatcher::operator=(GlobMatcher&&) noexcept = default;
GlobMatcher::GlobMatcher(const GlobMatcher&) = default;
GlobMatcher& GlobMatcher::operator=(const GlobMatcher&) = default;

core::Expected<GlobMatcher> GlobMatcher::compile(std::string_view pattern) {
    // SearchParser walks code points, so invalid UTF-8 is refused before parsing.
    if (!core::is_valid_utf8(pattern)) return core::fail("the pattern is not valid UTF-8");
    auto tokens = TRY(SearchParser(pattern).parse());
    GlobMatcher m = GlobBuilder::build(tokens, false);
    // Only a pattern too large for the engine gets here.
    if (m.m_kind == Kind::Never) return core::fail(fmt::format("'{}': {}", pattern, m.m_literal));
    return m;
}

GlobMatcher GlobMatcher::compile_wildmatch(std::string_view pattern, bool pathname) {
    Tokens tokens;
    // An aborted pattern yields a default GlobMatcher, whose Kind is Never.
    if (!parse_wildmatch(pattern, pathname, tokens)) return GlobMatcher();
    GlobMatcher m = GlobBuilder::build(tokens, true);
    if (m.m_kind == Kind::Never) m.m_literal.clear();
    return m;
}

// Each cheap kind checks what its regex would. Suffix ".c" accepts "a.c" but not "d/a.c", since
// "d/a" before the suffix holds "/". Prefix "src" accepts "src_x" but not "src/x". Basename "x"
// accepts "x" and "a/x" but not "ax".
bool GlobMatcher::matches(std::string_view c) const {
    const std::string& lit = m_literal;
    switch (m_kind) {
        case Kind::Never: return false;
        case Kind::Literal: return c == lit;
        case Kind::Suffix:
            return c.size() >= lit.size() && c.ends_with(lit) &&
                   c.substr(0, c.size() - lit.size()).find('/') == std::string_view::npos;
        case Kind::AnySuffix: return c.ends_with(lit);
        case Kind::Basename:
            return c == lit || (c.size() > lit.size() && c.ends_with(lit) && c[c.size() - lit.size() - 1] == '/');
        case Kind::Prefix: return c.starts_with(lit) && c.find('/', lit.size()) == std::string_view::npos;
        // FullMatch anchors both ends, so the regex must cover the whole candidate.
        case Kind::Regex: return RE2::FullMatch(re2::StringPiece(c.data(), c.size()), *m_regex);
    }
    return false;
}

}  // namespace walk
