/*
 * Tests the readers in tools/file_tools.h: read_file_tool's numbered line windows and notices,
 * file_read's refusals, read_text_for_preview and read_capped. Paths that could block or never
 * end, such as a FIFO, /dev/zero and /dev/urandom, run inside finishes_within, so a hang fails one
 * assertion rather than stopping the run. The helper lines writes test content, and numbered
 * builds the matching expected output.
 */
#include <sys/stat.h>
#include <unistd.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "helpers.h"
#include "tools/file_tools.h"

using files_test::real;
using testing_support::TempDir;
using tools::ToolOutcome;

namespace {

std::string numbered(uint64_t from, uint64_t to) {
    std::string out;
    for (uint64_t i = from; i <= to; ++i) out += fmt::format("{:>6}\tline {}\n", i, i);
    return out;
}

std::string lines(uint64_t n) {
    std::string out;
    for (uint64_t i = 1; i <= n; ++i) out += fmt::format("line {}\n", i);
    return out;
}

}  // namespace

// Offsets start at 1 and 0 acts as 1. A limit of 0 means a window of 2000 lines. The bracketed
// notice appears only when lines remain after the window, so 2500 with limit 1 has none. An offset
// past the end reports the line count. A huge limit saturates instead of overflowing. CRLF ends
// are removed, but a lone final \r stays as text.
TEST(ReadFileTool, WindowsAndNotices) {
    TempDir tmp;
    const std::string root = real(tmp.path());
    const std::string big = tmp.write("big.txt", lines(2500));
    const uint64_t max = UINT64_MAX;
    struct Case {
        const char* name;
        std::string path;
        uint64_t offset, limit;
        std::string want;
    };
    const Case cases[] = {
        {"empty file", tmp.write("empty", ""), 1, 0, "(empty file)"},
        {"one line end", tmp.write("nl", "\n"), 1, 0, "     1\t\n"},
        {"no final line end", tmp.write("two", "a\nb"), 1, 0, "     1\ta\n     2\tb\n"},
        {"CRLF", tmp.write("crlf", "a\r\nb\r\n\r"), 1, 0, "     1\ta\n     2\tb\n     3\t\r\n"},
        {"default window", big, 1, 0, numbered(1, 2000) + "[lines 1 to 2000 of 2500; pass offset to read more]\n"},
        {"offset and limit zero", big, 0, 0,
         numbered(1, 2000) + "[lines 1 to 2000 of 2500; pass offset to read more]\n"},
        {"second part", big, 2001, 0, numbered(2001, 2500)},
        {"middle", big, 10, 3, numbered(10, 12) + "[lines 10 to 12 of 2500; pass offset to read more]\n"},
        {"last line exactly", big, 2500, 1, numbered(2500, 2500)},
        {"beyond the end", big, 2501, 0, "[the file has 2500 lines]"},
        {"huge offset", big, max, max, "[the file has 2500 lines]"},
        {"huge limit saturates", big, 2499, max, numbered(2499, 2500)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tools::read_file_tool(root, c.path, c.offset, c.limit), ToolOutcome::success(c.want));
    }
}

// 5000 two-byte characters are cut to 2000 characters (4000 bytes), not 2000 bytes, and no marker
// is added.
TEST(ReadFileTool, LongLinesAreCutAtCharactersNotBytes) {
    TempDir tmp;
    std::string line;
    for (int i = 0; i < 5000; ++i) line += "\u00e9";  // 2 bytes each
    auto r = tools::read_file_tool(tmp.path(), tmp.write("long", line), 1, 0);
    std::string want = "     1\t";
    for (int i = 0; i < 2000; ++i) want += "\u00e9";
    EXPECT_EQ(r, ToolOutcome::success(want + "\n"));
    // Numbers wider than six places are written whole.
    EXPECT_EQ(tools::read_file_tool(tmp.path(), tmp.write("many", std::string(1234567, '\n')), 1234567, 1),
              ToolOutcome::success("1234567\t\n"));
}

// Each invalid byte becomes its own U+FFFD, so \xff\xfe gives two.
TEST(ReadFileTool, InvalidUtf8BecomesReplacementCharacters) {
    TempDir tmp;
    auto r = tools::read_file_tool(tmp.path(), tmp.write("latin1", "caf\xe9 \xff\xfe ok\n"), 1, 0);
    EXPECT_EQ(r, ToolOutcome::success("     1\tcaf\uFFFD \uFFFD\uFFFD ok\n"));
}

// A file of exactly FILE_READ_LIMIT bytes is read, and one byte more is refused with the size. A
// NUL at index 7999 (the 8000th byte) makes a file binary; one at index 8000 does not. A path
// through a file, or one holding a NUL, counts as missing.
TEST(FileRead, RefusesWhatItCannotReadWhole) {
    TempDir tmp;
    const std::string root = real(tmp.path());
    const std::string ten = tmp.write("ten", std::string(tools::FILE_READ_LIMIT, 'a'));
    const std::string eleven = tmp.write("eleven", std::string(tools::FILE_READ_LIMIT + 1, 'a'));
    std::string at_8000(9000, 'x');
    at_8000[7999] = '\0';
    std::string at_8001(9000, 'x');
    at_8001[8000] = '\0';
    const std::string bin = tmp.write("bin", at_8000);
    const std::string late = tmp.write("late", at_8001);
    const std::string dir = tmp.mkdir("folder");
    const std::string missing = root + "/missing";

    EXPECT_TRUE(tools::file_read(ten));
    EXPECT_TRUE(tools::file_read(late));
    const std::pair<std::string, std::string> refused[] = {
        {eleven, eleven + " is 10485761 bytes, too big to read whole; use grep or a shell command."},
        {bin, bin + " is a binary file of 9000 bytes."},
        {dir, dir + " is a folder; use list_dir."},
        {missing, missing + " does not exist."},
        {root + "/ten/x", root + "/ten/x does not exist."},
        {root + std::string("/ten\0x", 6), root + std::string("/ten\0x", 6) + " does not exist."},
    };
    for (const auto& [path, want] : refused) {
        SCOPED_TRACE(path);
        auto r = tools::file_read(path);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), want);
    }
}

// Each read runs under finishes_within, so a read blocked on the FIFO or endless on a device fails
// the assertion instead of hanging. Expected outcomes are refusals, not partial content.
TEST(FileRead, FifosAndDevicesNeitherHangNorFillMemory) {
    TempDir tmp;
    const std::string fifo = tmp.path() + "/pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string zero_link = tmp.path() + "/zero";
    ASSERT_EQ(::symlink("/dev/zero", zero_link.c_str()), 0);

    for (std::string path : {fifo, std::string("/dev/zero"), std::string("/dev/urandom"), zero_link}) {
        SCOPED_TRACE(path);
        auto result = std::make_shared<ToolOutcome>();
        ASSERT_TRUE(files_test::finishes_within([path, result] { *result = tools::read_file_tool("/", path, 1, 0); }));
        // The parser resolves links before anything is read: one met where a
        // file is read stands where the checked file stood, and is refused.
        const std::string why = path == zero_link ? " changed after it was checked: a symbolic link now stands on its "
                                                    "way, so Quelt Agent will not read it."
                                                  : " is not a regular file; read_file reads only regular files.";
        EXPECT_EQ(*result, ToolOutcome::failure(path + why));
    }
}

// The PNG header holds NUL bytes at its start, so it previews as empty. A NUL at index 8000 lies
// past the binary check, so that text comes back whole.
TEST(ReadTextForPreview, EmptyForAnythingButARegularTextFile) {
    TempDir tmp;
    std::string png = "\x89PNG\r\n\x1a\n";
    png.append("\0\0\0\rIHDR", 8);
    std::string late(9000, 'x');
    late[8000] = '\0';
    const std::string fifo = tmp.path() + "/pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    EXPECT_EQ(tools::read_text_for_preview(tmp.write("img.png", png)), "");
    EXPECT_EQ(tools::read_text_for_preview(tmp.write("late", late)), late);
    EXPECT_EQ(tools::read_text_for_preview(tmp.write("bad", "a\xff")), "a\uFFFD");
    EXPECT_EQ(tools::read_text_for_preview(tmp.path() + "/missing"), "");
    EXPECT_EQ(tools::read_text_for_preview(tmp.mkdir("dir")), "");
    for (std::string path : {fifo, std::string("/dev/zero"), std::string("/dev/urandom")}) {
        SCOPED_TRACE(path);
        // Starting from a non-empty value proves the call really assigned the empty result.
        auto text = std::make_shared<std::string>("unset");
        ASSERT_TRUE(files_test::finishes_within([path, text] { *text = tools::read_text_for_preview(path); }));
        EXPECT_EQ(*text, "");
    }
    // Larger than the read limit: its first 10 MiB, no more.
    std::string huge(tools::FILE_READ_LIMIT + 100, 'y');
    EXPECT_EQ(tools::read_text_for_preview(tmp.write("huge", huge)).size(), tools::FILE_READ_LIMIT);
}

// The result fits the cap with the marker counted. The marker is 41 bytes, so 32768 - 42 bytes of
// text plus a line end plus the marker make exactly 32768.
TEST(ReadCapped, CutsOnACharacterBoundaryWithTheMarker) {
    TempDir tmp;
    const std::string marker = "[... cut, read the file for the rest ...]";
    auto big = tools::read_capped(tmp.write("AGENTS.md", std::string(40000, 'a')), 32768);
    ASSERT_TRUE(big);
    EXPECT_EQ(*big, std::string(32768 - 42, 'a') + "\n" + marker);

    // A file exactly at the cap comes back whole, with no marker.
    auto exact = tools::read_capped(tmp.write("exact", std::string(32768, 'b')), 32768);
    ASSERT_TRUE(exact);
    EXPECT_EQ(*exact, std::string(32768, 'b'));

    // 100 three-byte characters in a limit of 100: the cut (at 58 bytes)
    // moves back to 57, the nearest boundary.
    std::string wide;
    for (int i = 0; i < 100; ++i) wide += "\u20ac";
    auto cut = tools::read_capped(tmp.write("wide", wide), 100);
    ASSERT_TRUE(cut);
    EXPECT_EQ(*cut, wide.substr(0, 57) + "\n" + marker);
    EXPECT_LE(cut->size(), 100u);

    // A kept text ending in a line end gets no second one.
    std::string text = std::string(57, 'c') + "\n" + std::string(100, 'd');
    // The 100 - 42 = 58 byte cut falls just after the line end, so the kept text is the 57 c's and
    // that line end.
    EXPECT_EQ(*tools::read_capped(tmp.write("nl", text), 100), std::string(57, 'c') + "\n" + marker);

    // Invalid bytes grow when decoded: 40 of them become 120 bytes of text.
    auto grown = tools::read_capped(tmp.write("grown", std::string(40, '\xff')), 100);
    ASSERT_TRUE(grown);
    // The cap applies to the decoded text: 120 decoded bytes exceed 100, so the text is cut and
    // still fits with the marker.
    EXPECT_LE(grown->size(), 100u);
    EXPECT_TRUE(grown->ends_with(marker));
}

// Missing paths, folders, FIFOs and endless devices give no value at all, not an empty string.
TEST(ReadCapped, NothingForWhatIsNotARegularReadableFile) {
    TempDir tmp;
    const std::string fifo = tmp.path() + "/pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(tools::read_capped(tmp.path() + "/missing", 100));
    EXPECT_FALSE(tools::read_capped(tmp.mkdir("dir"), 100));
    for (std::string path : {fifo, std::string("/dev/zero"), std::string("/dev/urandom")}) {
        SCOPED_TRACE(path);
        // The optional starts holding a value, so EXPECT_FALSE proves the call replaced it with an
        // empty one.
        auto got = std::make_shared<std::optional<std::string>>("unset");
        ASSERT_TRUE(files_test::finishes_within([path, got] { *got = tools::read_capped(path, 32768); }));
        EXPECT_FALSE(*got);
    }
}
