// The pure parts of project memory: slugs, one-line values, the file reader
// and the index text.
#include <gtest/gtest.h>

#include "tools/memory.h"

namespace {

// Each row runs a slug through memory_slug_check. On success the result must be the cleaned slug:
// outer spaces trimmed and one trailing ".md" removed, so "a.md.md" keeps "a.md" and a bare "md"
// stays. On failure the result is the exact error text. The rows show that letters outside ASCII
// and spaces inside the name pass, while control characters, including the two-byte U+0085, fail.
TEST(MemorySlugCheck, Table) {
    // The separator error covers "/", "\", any ".." and a leading dot such as ".hidden".
    const std::string separators = "may not contain path separators or ..; pass a plain name like build-steps.";
    const std::string characters = "contains characters that are not allowed in a file name.";
    // A slug that is only ".md" or only blanks is empty once cleaned, so its error names no slug.
    struct Row {
        std::string slug;
        std::string expected;  // the slug, or the error text
        // Picks which side of the result is compared with expected.
        bool ok;
    } rows[] = {
        {"build-steps", "build-steps", true},
        {"  notes.md ", "notes", true},
        {"Mixed Case ok", "Mixed Case ok", true},
        {"یادداشت", "یادداشت", true},
        {"a.md.md", "a.md", true},
        {"md", "md", true},
        {".md", "slug is empty.", false},
        {"   ", "slug is empty.", false},
        {"a/b", "The slug a/b " + separators, false},
        {"a\\b", "The slug a\\b " + separators, false},
        {"a..b", "The slug a..b " + separators, false},
        {".hidden", "The slug .hidden " + separators, false},
        {"x:y", "The slug x:y " + characters, false},
        {"why?", "The slug why? " + characters, false},
        {"a\x01z", "The slug a\x01z " + characters, false},
        {"a\u0085z", "The slug a\u0085z " + characters, false},
        {"a*", "The slug a* " + characters, false},
    };
    // SCOPED_TRACE prints the slug when a row fails, because every row shares the same assertions.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.slug);
        auto result = tools::memory_slug_check(r.slug);
        // ASSERT stops the row before the next line reads the value or error from the wrong side
        // of the result.
        ASSERT_EQ(bool(result), r.ok);
        EXPECT_EQ(r.ok ? *result : result.error(), r.expected);
    }
}

// Each line is trimmed, empty lines are dropped and the rest are joined with single spaces. A lone
// "\r" also ends a line, so "\r\r\n" leaves nothing.
TEST(MemoryOneLine, JoinsTrimmedPieces) {
    EXPECT_EQ(tools::memory_one_line("  a  \r\n\r\n  b \n"), "a b");
    EXPECT_EQ(tools::memory_one_line("\r\r\n"), "");
    EXPECT_EQ(tools::memory_one_line("one"), "one");
}

// Seconds become a UTC text ending in "Z". A negative count gives the epoch start rather than a
// date before it.
TEST(MemoryTimestamp, FormatsUtc) {
    EXPECT_EQ(tools::memory_timestamp(1741503900), "2025-03-09T07:05:00Z");
    EXPECT_EQ(tools::memory_timestamp(-5), "1970-01-01T00:00:00Z");
}

// Front matter sits between "---" fences and may follow a UTF-8 BOM and use CRLF. Keys ignore case
// and spaces before the colon, the value runs from the first colon, one pair of matching quotes is
// removed, lines without a colon are skipped and a later key wins. With no closing fence the whole
// trimmed text is the body. A blank title falls back to the slug.
TEST(MemoryParse, ReadsWhatUsersWrite) {
    struct Row {
        const char* name;
        std::string text;
        tools::MemoryRecord expected;
    } rows[] = {
        {"as_written",
         "---\ntitle: Build\ndescription: How\ncreated: c1\nupdated: u1\n---\n\nBody text\n",
         {"s", "Build", "How", "c1", "u1", "Body text"}},
        {"bom_crlf_upper_key_quotes",
         "\xEF\xBB\xBF---\r\nTitle: \"Quoted\"\r\nDESCRIPTION : 'single'\r\nupdated:x\r\n---\r\n\r\nline1\r\nline2\r\n",
         {"s", "Quoted", "single", "", "x", "line1\nline2"}},
        {"no_front_matter", "  just text  \n", {"s", "s", "", "", "", "just text"}},
        {"unclosed_front_matter", "---\ntitle: t\nbody", {"s", "s", "", "", "", "---\ntitle: t\nbody"}},
        {"later_key_wins_and_colon_in_value",
         "---\ntitle: a\ntitle: b: c\nnoise\nother: 1\n---\nbody",
         {"s", "b: c", "", "", "", "body"}},
        {"mismatched_quotes_kept", "---\ntitle: \"a'\n---\n", {"s", "\"a'", "", "", "", ""}},
        {"lone_quote_kept", "---\ntitle: \"\n---\n", {"s", "\"", "", "", "", ""}},
        {"blank_title_is_slug", "---\ntitle: \"  \"\n---\nb", {"s", "s", "", "", "", "b"}},
        {"body_keeps_inner_lines", "---\n---\n\t \n x\n\ny \n\n", {"s", "s", "", "", "", "x\n\ny"}},
        {"indented_fence_lines", "  ---  \ntitle: t\n --- \nb", {"s", "t", "", "", "", "b"}},
        {"single_line", "---", {"s", "s", "", "", "", "---"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Every row parses with slug "s", so wherever "s" appears as a title it is the slug
        // fallback.
        tools::MemoryRecord got = tools::memory_parse("s", r.text);
        EXPECT_EQ(got.slug, r.expected.slug);
        EXPECT_EQ(got.title, r.expected.title);
        EXPECT_EQ(got.description, r.expected.description);
        EXPECT_EQ(got.created, r.expected.created);
        EXPECT_EQ(got.updated, r.expected.updated);
        EXPECT_EQ(got.body, r.expected.body);
    }
}

// Every index text must start with this exact header.
constexpr std::string_view HEADER =
    "# Quelt Agent memory\n\nWhat Quelt Agent remembers about this project. Each memory is one file under "
    "memory/.\n\n";

TEST(MemoryIndexText, HeaderAndEmptyIndex) {
    // Pinning the byte length makes any edit to the header text show up here as well.
    EXPECT_EQ(HEADER.size(), 109u);
    EXPECT_EQ(tools::memory_index_text({}), std::string(HEADER) + "No memories yet.\n");
}

// The expected lines are in descending byte order of the updated text: "yesterday" comes before
// "9999", and the Persian digits sort above "07". The two equal times put slug a before b, and an
// empty date comes last.
TEST(MemoryIndexText, LinesAndOrder) {
    std::vector<tools::MemoryRecord> records = {
        {"b", "B title", "", "", "2025-03-09T07:05:00Z", ""},
        {"a", "A [draft]", "line one\nline two", "", "2025-03-09T07:05:00Z", ""},
        {"odd (1) 100%", "Odd", "", "", "yesterday", ""},
        {"none", "No date", "", "", "", ""},
        {"far", "Far", "", "", "9999", ""},
        {"short", "Short", "", "", "2025-03-09T07:0", ""},
        {"persian", "فارسی", "", "", "2025-03-09T\u06F1\u06F2\u06F3", ""},
    };
    // A full "YYYY-MM-DDTHH:MM:SSZ" is shown as "date HH:MM UTC", any other value as written, and
    // an empty value drops the suffix. Slugs are percent-escaped in the link, brackets in titles
    // get backslashes, and a description is folded to one line after " - ".
    std::string expected = std::string(HEADER) +
                           "- [Odd](memory/odd%20%281%29%20100%25.md) (updated yesterday)\n"
                           "- [Far](memory/far.md) (updated 9999)\n"
                           "- [فارسی](memory/persian.md) (updated 2025-03-09T\u06F1\u06F2\u06F3)\n"
                           "- [A \\[draft\\]](memory/a.md) - line one line two (updated 2025-03-09 07:05 UTC)\n"
                           "- [B title](memory/b.md) (updated 2025-03-09 07:05 UTC)\n"
                           "- [Short](memory/short.md) (updated 2025-03-09T07:0)\n"
                           "- [No date](memory/none.md)\n";
    EXPECT_EQ(tools::memory_index_text(records), expected);
}

}  // namespace
