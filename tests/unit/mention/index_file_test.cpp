/*
 * Checks the mention index file: its name is the FNV-1a 64 hash of the argument in hex, and
 * mention_index_serialize, mention_index_parse and mention_index_load must agree on one byte
 * layout. The helpers build files by hand: raw_file writes the magic, version, root, picked paths
 * and entries with little-endian lengths, and with_checksum appends the body's hash. Loading a
 * file that fails any check yields IndexInvalid and deletes it. mention_index_save writes only
 * when the state is dirty and not indexing, recording failures in a SaveSchedule.
 */
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "mention/index_file.h"
#include "support/temp_dir.h"

using namespace mention;
using testing_support::read_file;
using testing_support::TempDir;

namespace {

// lstat does not follow links, so a link left at the path still counts as existing.
bool exists(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// Turns small integers into raw chars so expected files can be spelled byte by byte.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

// A file's body with a fresh checksum.
std::string with_checksum(std::string body) {
    // The checksum is the hash of every byte before it, appended as eight bytes, lowest first.
    uint64_t h = mention_fnv1a64(body);
    for (int i = 0; i < 8; ++i) body.push_back(static_cast<char>((h >> (8 * i)) & 0xff));
    return body;
}

// Writes the low width bytes of v, lowest first; v = 258 with width 2 gives 0x02 then 0x01.
void put_le(std::string& out, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A file as any writer could have made it, whatever its paths hold.
std::string raw_file(std::string_view root, const std::vector<std::string>& picked,
                     const std::vector<std::string>& entries) {
    // Magic and version 1, then a 4-byte root length and the root, a 4-byte picked count with each
    // path behind a 2-byte length, and a 4-byte entry count with each entry as 2-byte length,
    // path, 4-byte mtime of 1 and a zero directory byte.
    std::string body = "QMXI";
    put_le(body, 1, 4);
    put_le(body, root.size(), 4);
    body += root;
    put_le(body, picked.size(), 4);
    for (const auto& p : picked) {
        put_le(body, p.size(), 2);
        body += p;
    }
    put_le(body, entries.size(), 4);
    for (const auto& e : entries) {
        put_le(body, e.size(), 2);
        body += e;
        put_le(body, 1, 4);
        body.push_back(0);
    }
    return with_checksum(body);
}

// Bytes this process has read with read(2) and its kin so far.
uint64_t bytes_read_so_far() {
    // rchar counts bytes this process has read; skipping the seven characters of "rchar: " leaves
    // the number, and 0 stands in when the field is absent.
    std::string io = read_file("/proc/self/io");
    size_t at = io.find("rchar: ");
    return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}

// Names f0000000, f0000001 and so on are zero-padded to seven digits, so they are distinct and
// already in sorted order.
std::vector<IndexEntry> many_entries(size_t n) {
    std::vector<IndexEntry> out;
    out.reserve(n);
    char buf[16];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "f%07zu", i);
        out.push_back(mention_entry_new(buf, 1, false));
    }
    return out;
}

}  // namespace

// The hash of the empty string is the FNV-1a offset basis; the name is sixteen lowercase hex
// digits plus ".idx".
TEST(IndexFile, NameIsTheHashInHex) {
    EXPECT_EQ(mention_fnv1a64(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(mention_fnv1a64("a"), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(mention_index_file_name(""), "cbf29ce484222325.idx");
    EXPECT_EQ(mention_index_file_name("a"), "af63dc4c8601ec8c.idx");
}

// Root "/w" of length 2, no picked paths, two entries: "src" with mtime 5 and directory byte 1,
// "src/a.md" with mtime 7 and byte 0.
TEST(IndexFile, ExactBytes) {
    std::vector<IndexEntry> entries = {mention_entry_new("src", 5, true), mention_entry_new("src/a.md", 7, false)};
    std::string want = "QMXI" + bytes({1, 0, 0, 0, 2, 0, 0, 0}) + "/w" + bytes({0, 0, 0, 0, 2, 0, 0, 0, 3, 0}) + "src" +
                       bytes({5, 0, 0, 0, 1, 8, 0}) + "src/a.md" + bytes({7, 0, 0, 0, 0});
    EXPECT_EQ(mention_index_serialize("/w", {}, entries), with_checksum(want));
}

TEST(IndexFile, RoundTrip) {
    // The largest 4-byte mtime and a non-ASCII name survive the round trip; name_start 2 is the
    // byte offset just past "a/".
    std::vector<IndexEntry> entries = {mention_entry_new("a", 4294967295u, true),
                                       mention_entry_new("a/\u0641\u0627\u06cc\u0644.txt", 3, false)};
    std::vector<std::string> picked = {"a/\u0641\u0627\u06cc\u0644.txt", "a"};
    auto loaded = mention_index_parse(mention_index_serialize("/root", picked, entries), "/root");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->entries, entries);
    EXPECT_EQ(loaded->picked, picked);
    EXPECT_EQ(loaded->entries[1].name_start, 2);
}

TEST(IndexFile, RejectedFilesAreDeleted) {
    TempDir tmp;
    const std::string good = mention_index_serialize("/w", {"x"}, {mention_entry_new("x", 1, false)});
    std::string flipped = good;
    // Flipping the low bit of the last checksum byte makes the checksum disagree with the body.
    flipped[flipped.size() - 1] ^= 1;
    // The checksum is cut off and the version byte set to 2, then rehashed below, so only the
    // version is wrong.
    std::string v2 = good.substr(0, good.size() - 8);
    v2[4] = 2;
    struct Case {
        const char* name;
        std::string data;
    } cases[] = {
        {"fifteen bytes", good.substr(0, 15)},
        {"last byte changed", flipped},
        {"version 2", with_checksum(v2)},
        {"another root", mention_index_serialize("/other", {}, {})},
        {"not UTF-8", raw_file("/w", {}, {"bad\xff"})},
        {"entry runs past the end", with_checksum(good.substr(0, good.size() - 10))},
    };
    // Each bad file is written to the same path, loaded and must be refused and removed; a missing
    // file is IndexAbsent, and a good one loads and stays.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = tmp.write("x.idx", c.data);
        auto r = mention_index_load(path, "/w");
        EXPECT_TRUE(std::holds_alternative<IndexInvalid>(r));
        EXPECT_FALSE(exists(path));
    }
    EXPECT_TRUE(std::holds_alternative<IndexAbsent>(mention_index_load(tmp / "none.idx", "/w")));
    std::string path = tmp.write("ok.idx", good);
    auto r = mention_index_load(path, "/w");
    ASSERT_TRUE(std::holds_alternative<LoadedIndex>(r));
    EXPECT_EQ(std::get<LoadedIndex>(r).picked, std::vector<std::string>{"x"});
    EXPECT_TRUE(exists(path));
}

TEST(IndexFile, EntryLimit) {
    // Files of four-letter paths, already in order.
    auto file_of = [](uint32_t count) {
        // Each entry takes 11 bytes: a 2-byte length, four letters, a 4-byte mtime and a directory
        // byte, hence the reserve.
        std::string body = "QMXI" + bytes({1, 0, 0, 0, 2, 0, 0, 0}) + "/w" + bytes({0, 0, 0, 0});
        for (int i = 0; i < 4; ++i) body.push_back(static_cast<char>((count >> (8 * i)) & 0xff));
        body.reserve(body.size() + size_t{count} * 11 + 8);
        for (uint32_t n = 0; n < count; ++n) {
            // Base 26 over "a" to "z": distinct, and ascending with n.
            body += bytes({4, 0});
            // d runs 17576, 676, 26, 1, giving four base-26 digits; n = 27 gives "aabb".
            for (uint32_t d = 26 * 26 * 26; d > 0; d /= 26) body.push_back(static_cast<char>('a' + n / d % 26));
            body += bytes({0, 0, 0, 0, 0});
        }
        return with_checksum(body);
    };
    // 300000 entries is the most a file may hold; one more rejects it.
    EXPECT_TRUE(mention_index_parse(file_of(300000), "/w"));
    EXPECT_FALSE(mention_index_parse(file_of(300001), "/w"));
    // A full index comes back whole.
    auto loaded = mention_index_parse(mention_index_serialize("/w", {}, many_entries(20000)), "/w");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->entries, many_entries(20000));
}

// Out of order with "a" twice: the load sorts and keeps the first copy, mtime 1, dropping the
// later one.
TEST(IndexFile, LoadedOrderIsMended) {
    std::vector<IndexEntry> e = {mention_entry_new("b", 0, false), mention_entry_new("a", 1, false),
                                 mention_entry_new("a", 2, false)};
    auto loaded = mention_index_parse(mention_index_serialize("/w", {}, e), "/w");
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->entries.size(), 2u);
    EXPECT_EQ(loaded->entries[0].path, "a");
    EXPECT_EQ(loaded->entries[0].mtime, 1u);

    std::vector<std::string> picked;
    for (int i = 0; i < 60; ++i) picked.push_back(std::string("p").append(std::to_string(i)));
    loaded = mention_index_parse(raw_file("/w", picked, {"a"}), "/w");
    ASSERT_TRUE(loaded);
    // Sixty picked paths are read but only the first 50 are kept.
    EXPECT_EQ(loaded->picked.size(), 50u);  // the rest were read and dropped
}

// The save also creates the missing parent folders; success clears dirty and the failure count and
// leaves no ".tmp" file behind.
TEST(IndexSave, WritesOnlyWhenDirtyAndNotIndexing) {
    TempDir tmp;
    core::ManualClock clock;
    const std::string path = tmp / "deep/folder/0123456789abcdef.idx";
    IndexState s;
    s.entries = {mention_entry_new("a", 1, false)};
    SaveSchedule schedule{0, clock.now()};

    EXPECT_EQ(mention_index_save(s, "/w", path, schedule, clock), SaveResult::Skipped);  // not dirty
    s.dirty = true;
    s.indexing = true;
    EXPECT_EQ(mention_index_save(s, "/w", path, schedule, clock), SaveResult::Skipped);
    EXPECT_FALSE(exists(path));

    s.indexing = false;
    schedule.fail_count = 3;
    EXPECT_EQ(mention_index_save(s, "/w", path, schedule, clock), SaveResult::Saved);
    EXPECT_FALSE(s.dirty);
    EXPECT_EQ(schedule.fail_count, 0u);
    EXPECT_EQ(read_file(path), mention_index_serialize("/w", {}, s.entries));
    EXPECT_FALSE(exists(path + ".tmp"));
}

TEST(IndexSave, AFailedRenameKeepsTheOldFile) {
    TempDir tmp;
    core::ManualClock clock;
    // The index path is a non-empty folder: the rename over it fails.
    const std::string path = tmp / "0123456789abcdef.idx";
    tmp.write("0123456789abcdef.idx/keep", "old");
    IndexState s;
    s.dirty = true;
    SaveSchedule schedule{0, clock.now()};
    clock.advance(std::chrono::seconds(30));
    // A failure counts up fail_count, moves last_change to now (30 s past the start), keeps the
    // state dirty and removes the temporary file.
    EXPECT_EQ(mention_index_save(s, "/w", path, schedule, clock), SaveResult::Failed);
    EXPECT_EQ(schedule.fail_count, 1u);
    EXPECT_EQ(schedule.last_change, clock.now());
    EXPECT_TRUE(s.dirty);
    EXPECT_EQ(read_file(tmp / "0123456789abcdef.idx/keep"), "old");
    for (const auto& f : std::filesystem::directory_iterator(tmp.path()))
        EXPECT_FALSE(f.path().string().ends_with("idx.tmp")) << f.path();
}

TEST(IndexFile, EveryStoredPathMustBeCleanAndRelative) {
    TempDir tmp;
    // Empty, absolute, climbing, doubled slash, trailing slash, "./" prefix and a path over 1024
    // bytes; a leading-dot name and exactly 1024 bytes are allowed.
    const std::string bad_paths[] = {"", "/etc/passwd", "../../etc", "a//b", "a/", "./x", std::string(1025, 'x')};
    for (const auto& bad : bad_paths) {
        SCOPED_TRACE(bad);
        // One bad path, among entries or among the picked paths, spoils the file.
        for (const auto& data : {raw_file("/w", {"ok"}, {"ok", bad, "zz"}), raw_file("/w", {"ok", bad}, {"ok"})}) {
            EXPECT_FALSE(mention_index_parse(data, "/w"));
            std::string path = tmp.write("x.idx", data);
            EXPECT_TRUE(std::holds_alternative<IndexInvalid>(mention_index_load(path, "/w")));
            EXPECT_FALSE(exists(path));
        }
    }
    EXPECT_TRUE(mention_index_parse(raw_file("/w", {"ok"}, {".env", "ok", std::string(1024, 'x')}), "/w"));
}

TEST(IndexFile, TheWriterWritesOnlyWhatTheReaderAccepts) {
    // Paths the reader would refuse are left out, never the whole file.
    std::vector<IndexEntry> entries = {mention_entry_new("a", 1, false), mention_entry_new("a//b", 1, false),
                                       mention_entry_new(std::string(1025, 'y'), 1, false),
                                       mention_entry_new("b", 2, true)};
    // The 1025-byte and "../x" picked paths are dropped, so "a" comes first and the list is cut to
    // 50.
    std::vector<std::string> picked = {std::string(1025, 'p'), "a", "../x"};
    for (int i = 0; i < 60; ++i) picked.push_back(std::string("p").append(std::to_string(i)));
    auto loaded = mention_index_parse(mention_index_serialize("/w", picked, entries), "/w");
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->entries.size(), 2u);
    EXPECT_EQ(loaded->entries[1].path, "b");
    ASSERT_EQ(loaded->picked.size(), 50u);
    EXPECT_EQ(loaded->picked.front(), "a");

    // An index that grew past the limit is written cut to it, so its next
    // load keeps the entries and the picked list.
    auto loaded_full = mention_index_parse(mention_index_serialize("/w", {"x"}, many_entries(300001)), "/w");
    ASSERT_TRUE(loaded_full);
    EXPECT_EQ(loaded_full->entries.size(), 300000u);
    EXPECT_EQ(loaded_full->picked, std::vector<std::string>{"x"});
}

TEST(IndexFile, ALargerFileThanAnyValidOneIsNotRead) {
    // 50 picked paths and 300000 entries, all 1024 bytes long, around the
    // fixed fields and the root text.
    EXPECT_EQ(mention_index_file_limit(2), 28u + 2u + 50u * 1026u + 300000u * 1031u);
    TempDir tmp;
    const std::string path = tmp / "big.idx";
    const std::string good = mention_index_serialize("/w", {"x"}, {mention_entry_new("x", 1, false)});
    tmp.write("big.idx", good);
    // A sparse gigabyte behind a valid start.
    ASSERT_EQ(::truncate(path.c_str(), off_t{1} << 30), 0);
    const uint64_t before = bytes_read_so_far();
    EXPECT_TRUE(std::holds_alternative<IndexInvalid>(mention_index_load(path, "/w")));
    EXPECT_LT(bytes_read_so_far() - before, uint64_t{1} << 20);
    EXPECT_FALSE(exists(path));
}
