// The glob syntax of the search tools, and git's wildmatch as ignore files
// use it.
#include <gtest/gtest.h>

#include "walk/glob.h"

namespace {

using walk::GlobMatcher;

struct Case {
    const char* pattern;
    const char* candidate;
    bool match;
};

TEST(SearchGlob, MatchesTheSyntaxTable) {
    const Case cases[] = {
        // "*" and "?" stay inside one component.
        {"*.rs", "main.rs", true},
        {"*.rs", "src/main.rs", false},
        {"*.rs", ".rs", true},
        {"?.c", "a.c", true},
        {"?.c", "ab.c", false},
        {"a?b", "a/b", false},
        {"?", "é", true},  // one character, not one byte
        {"src/*.rs", "src/main.rs", true},
        {"src/*.rs", "src/a/main.rs", false},
        {"src/*.rs", "lib/src/main.rs", false},
        {"ma*", "main.rs", true},
        {"ma*", "ma/x", false},
        {"a*b*c", "axxbyyc", true},
        {"a*b*c", "ax/bc", false},
        // "**" as a whole component.
        {"**/*.rs", "main.rs", true},
        {"**/*.rs", "a/b/main.rs", true},
        {"**/*.rs", "a/b/main.rsx", false},
        {"**/main.rs", "main.rs", true},
        {"**/main.rs", "x/main.rs", true},
        {"**/main.rs", "x/xmain.rs", false},
        {"src/**", "src/a", true},
        {"src/**", "src/a/b/c", true},
        {"src/**", "src", false},
        {"src/**", "srcx/a", false},
        {"a/**/b", "a/b", true},
        {"a/**/b", "a/x/y/b", true},
        {"a/**/b", "a/xb", false},
        {"**", "anything/at/all", true},
        {"**/x/**/*.h", "x/y.h", true},
        {"**/x/**/*.h", "p/x/q/r/y.h", true},
        // "**" inside a component is a plain "*".
        {"a**b", "axxb", true},
        {"a**b", "a/b", false},
        {"**.c", "dir/x.c", false},
        // Classes.
        {"[abc].txt", "b.txt", true},
        {"[abc].txt", "d.txt", false},
        {"[a-c]x", "bx", true},
        {"[a-c]x", "dx", false},
        {"[!a-c]x", "dx", true},
        {"[!a-c]x", "ax", false},
        {"[^a-c]x", "dx", true},
        {"a[!x]b", "a/b", false},  // a negated class never matches "/"
        {"[]]", "]", true},
        {"[!]]", "a", true},
        {"[a-]", "-", true},
        {"[\\]]", "]", true},
        {"[é-ë]", "ê", true},
        {"[*?]", "*", true},
        {"[*?]", "x", false},
        // Alternatives.
        {"*.{c,h}", "x.h", true},
        {"*.{c,h}", "x.cpp", false},
        {"{src,lib}/**/*.rs", "lib/a/b.rs", true},
        {"{src,lib}/**/*.rs", "bin/a/b.rs", false},
        {"x{,.bak}", "x", true},
        {"x{,.bak}", "x.bak", true},
        {"{a,{b,c}d}", "cd", true},
        {"{**/a,b}", "x/y/a", true},
        {"a,b", "a,b", true},  // a comma outside braces is literal
        {"a}", "a}", true},
        // Escapes and literal characters.
        {"\\*", "*", true},
        {"\\*", "x", false},
        {"\\[a]", "[a]", true},
        {"a+b(c)$^.", "a+b(c)$^.", true},
        {"new\nline", "new\nline", true},
        {"*", "a\nb", true},
        {"**/*", "a/b\nc", true},
        {"", "", true},
        {"", "a", false},
        // Case matters.
        {"*.RS", "main.rs", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("pattern ") + c.pattern + " candidate " + c.candidate);
        auto m = GlobMatcher::compile(c.pattern);
        ASSERT_TRUE(m) << m.error();
        EXPECT_EQ(m->matches(c.candidate), c.match);
    }
}

TEST(SearchGlob, CommonShapesSkipTheRegularExpression) {
    struct Shape {
        const char* pattern;
        GlobMatcher::Kind kind;
    };
    const Shape shapes[] = {
        {"main.rs", GlobMatcher::Kind::Literal},  {"*.rs", GlobMatcher::Kind::Suffix},
        {"**/*.c", GlobMatcher::Kind::AnySuffix}, {"**/Makefile", GlobMatcher::Kind::Basename},
        {"test_*", GlobMatcher::Kind::Prefix},    {"src/*.rs", GlobMatcher::Kind::Regex},
    };
    for (const auto& s : shapes) {
        SCOPED_TRACE(s.pattern);
        auto m = GlobMatcher::compile(s.pattern);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->kind(), s.kind);
    }
}


// git's wildmatch: bytes, POSIX classes, "**" only as a whole component.
TEST(Wildmatch, MatchesAsGitDoes) {
    struct W {
        const char* pattern;
        bool pathname;
        const char* text;
        bool match;
    };
    const W cases[] = {
        {"foo", true, "foo", true},
        {"foo/bar", true, "foo/bar", true},
        {"*", true, "foo/bar", false},
        {"*", false, "foo", true},
        {"f*/bar", true, "foo/bar", true},
        {"**/foo", true, "foo", true},
        {"**/foo", true, "a/b/foo", true},
        {"foo/**", true, "foo/a/b", true},
        {"foo/**", true, "foo", false},
        {"a/**/b", true, "a/b", true},
        {"a/**/b", true, "a/x/y/b", true},
        {"a**b", true, "a/b", false},
        // The literal head is compared apart, so "**" right after it is a
        // whole component for git.
        {"foo**/bar", true, "foo/x/bar", true},
        {"?", true, "\xc3\xa9", false},  // "?" is one byte
        {"??", true, "\xc3\xa9", true},
        {"[[:alpha:]]x", true, "ax", true},
        {"[[:digit:]]x", true, "ax", false},
        {"[[:space:]]", true, "\v", false},  // git's isspace has no \v
        {"[[:alpha]", true, ":", true},      // not a class name: a plain set
        {"[[:bogus:]]", true, "b", false},   // malformed: matches nothing
        {"[]a]", true, "]", true},
        {"[!a]", true, "b", true},
        {"[^a]", true, "a", false},
        {"a[/]b", true, "a/b", false},  // a class never matches "/" here
        {"a[!b]c", true, "a/c", false},
        {"[a-c-e]", true, "-", true},
        {"[a-c-e]", true, "d", false},
        {"[z-a]", true, "m", false},
        {"\\*", true, "*", true},
        {"\\*", true, "x", false},
        {"abc\\", true, "abc\\", false},  // a trailing backslash matches nothing
        {"abc\\", true, "abc", false},
        {"[abc", true, "[abc", false},  // an unclosed class matches nothing
        {"\\#x", true, "#x", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " vs " + c.text);
        EXPECT_EQ(GlobMatcher::compile_wildmatch(c.pattern, c.pathname).matches(c.text), c.match);
    }
}

}  // namespace
