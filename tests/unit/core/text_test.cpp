#include <gtest/gtest.h>

#include <cerrno>

#include "core/text.h"
#include "core/unicode.h"

namespace {

TEST(LossyUtf8, ReplacesEachInvalidSequence) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        // A truncated 3-byte sequence is one maximal subpart: one U+FFFD.
        {"\xE2\x82", "\xEF\xBF\xBD"},
        {"\xE2\x82"
         "x",
         "\xEF\xBF\xBD"
         "x"},
        // Surrogates and overlong forms are invalid byte by byte.
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(core::lossy_utf8(c.in), c.out) << c.in;
        EXPECT_EQ(core::is_valid_utf8(c.in), c.in == c.out) << c.in;
    }
}

TEST(OsError, NamesTheNumber) {
    EXPECT_EQ(core::os_error(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(core::os_error(EACCES), "Permission denied (os error 13)");
}

TEST(Trim, UsesUnicodeWhiteSpace) {
    EXPECT_EQ(core::trim("  a b \n"), "a b");
    // NO-BREAK SPACE and IDEOGRAPHIC SPACE are white space; ZWNJ is not.
    EXPECT_EQ(core::trim("\xC2\xA0x\xE3\x80\x80"), "x");
    EXPECT_EQ(core::trim("\xE2\x80\x8Cx"), "\xE2\x80\x8Cx");
    EXPECT_EQ(core::trim(" \t "), "");
    EXPECT_EQ(core::trim_start("  a "), "a ");
    EXPECT_EQ(core::trim_end("  a "), "  a");
}

TEST(Unicode, LowerCaseAndProperties) {
    EXPECT_EQ(core::unicode::to_lower("ABC"), "abc");
    EXPECT_EQ(core::unicode::to_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");  // ÉTÉ
    // Full mapping: İ lower-cases to "i" + combining dot above.
    EXPECT_EQ(core::unicode::to_lower("\xC4\xB0"), "i\xCC\x87");
    EXPECT_TRUE(core::unicode::is_alphabetic(U'\u0628'));  // Arabic beh
    EXPECT_FALSE(core::unicode::is_alphabetic(U'1'));
    EXPECT_TRUE(core::unicode::is_alphanumeric(U'\u06F5'));  // Extended Arabic-Indic five
    EXPECT_TRUE(core::unicode::is_white_space(U'\u2003'));
    EXPECT_FALSE(core::unicode::is_white_space(U'\u200B'));
}

}  // namespace
