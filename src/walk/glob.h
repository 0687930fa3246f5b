#pragma once
// Glob patterns compiled to RE2, shared by every glob user: the glob and grep
// tools (the tool syntax below) and the ignore-file matcher (git's wildmatch
// rules over bytes).
//
// The tool syntax, matched case-sensitively against a whole path with "/"
// between components: "?" one character other than "/"; "*" a run of
// characters other than "/"; "**" as a whole component any number of
// components ("**/x" x at any depth, "a/**" everything below a, "a/**/b" any
// folders between); "[...]" a class with ranges, "[!" or "[^" negating it
// (a negated class never matches "/"); "{a,b}" alternatives; "\" takes the
// next character literally.
//
// Common shapes ("*.c", "**/*.c", "name", "**/name", "prefix*") are matched
// without running a regular expression. Immutable once built: any thread.
#include <memory>
#include <string>
#include <string_view>

#include "core/expected.h"

namespace re2 {
class RE2;
}

namespace walk {

class GlobMatcher {
public:
    // How the matcher decides, cheapest first. `literal()` holds the text the
    // first four kinds compare with (ignore files index patterns by it).
    enum class Kind {
        Never,      // matches nothing (a pattern that can never match)
        Literal,    // candidate == literal
        Suffix,     // "*lit": candidate ends with lit and has no "/" before it
        AnySuffix,  // "**/*lit": candidate ends with lit
        Basename,   // "**/lit": candidate is lit or ends with "/lit"
        Prefix,     // "lit*": candidate starts with lit, no "/" after it
        Regex,
    };

    // Compiles the tool syntax. Errors describe the pattern's syntax fault
    // ("unclosed character class; missing ']'", ...), without a prefix.
    static core::Expected<GlobMatcher> compile(std::string_view pattern);

    // Compiles one pattern of an ignore file as git's wildmatch reads it:
    // bytes, no alternatives, classes with POSIX names, and, when
    // `pathname` is set, "*", "?" and classes never matching "/" and "**"
    // special only as a whole component. A malformed pattern (an unclosed
    // class, a trailing backslash) matches nothing, as in git. Never fails.
    static GlobMatcher compile_wildmatch(std::string_view pattern, bool pathname);

    bool matches(std::string_view candidate) const;
    Kind kind() const { return m_kind; }
    const std::string& literal() const { return m_literal; }

    GlobMatcher();
    ~GlobMatcher();
    GlobMatcher(GlobMatcher&&) noexcept;
    GlobMatcher& operator=(GlobMatcher&&) noexcept;
    GlobMatcher(const GlobMatcher&);
    GlobMatcher& operator=(const GlobMatcher&);

private:
    Kind m_kind = Kind::Never;
    std::string m_literal;
    std::shared_ptr<const re2::RE2> m_regex;  // Kind::Regex only

    friend struct GlobBuilder;
};

}  // namespace walk
