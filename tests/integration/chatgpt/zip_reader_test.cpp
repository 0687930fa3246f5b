// The zip reader against archives from real producers: python's zipfile and
// `unzip -p` say what every entry holds; damaged copies give every failure
// text of the reader.
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "archives.h"
#include "chatgpt/zip_reader.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using namespace chatgpt_test;

// Opens the entry and appends each read's bytes until a read returns 0. A failed open or read
// makes that error this function's result, which is how outcome() below gets the reader's failure
// texts.
core::Expected<std::string> read_entry(const std::string& zip, const chatgpt::ZipEntry& entry, size_t piece = 4096) {
    auto reader = TRY(chatgpt::open_zip_entry(zip, entry));
    std::string out;
    // The buffer size caps how many bytes a single read can return, so a piece of 1 makes one read
    // call per byte.
    std::vector<char> buf(piece);
    while (size_t n = TRY(reader.read(buf))) out.append(buf.data(), n);
    return out;
}

// Each archive's entries must match python_entries in count, order, name and content. Every file
// entry must also match what unzip_read gives for it.
TEST(ZipReader, AgreesWithZipfileAndUnzip) {
    for (const char* name :
         {"valid_zipfile.zip", "valid_zipfile_stored.zip", "valid_zipcli.zip", "valid_zipcli_stored.zip",
          "valid_zipcli_stream.zip", "valid_zipcli_zip64.zip", "valid_bsdtar.zip", "valid_bsdtar_stored.zip",
          "valid_7z.zip", "valid_7z_stored.zip", "valid_7z_stream.zip", "valid_zip64_end.zip"}) {
        SCOPED_TRACE(name);
        std::string zip = archive(name);
        auto entries = chatgpt::read_zip_directory(zip);
        ASSERT_TRUE(entries) << entries.error();
        auto oracle = python_entries(zip);
        ASSERT_EQ(entries->size(), oracle.size());
        for (size_t i = 0; i < oracle.size(); ++i) {
            const chatgpt::ZipEntry& e = (*entries)[i];
            SCOPED_TRACE(e.name);
            EXPECT_EQ(e.name, oracle[i].first);
            // Odd-indexed entries are read one byte at a time and even ones in 64 KiB pieces, so
            // any archive with two or more entries tests both ways of reading.
            auto bytes = read_entry(zip, e, i % 2 ? 1 : 65536);
            ASSERT_TRUE(bytes) << bytes.error();
            EXPECT_EQ(*bytes, oracle[i].second);
            // Entries whose names end in "/" are compared only with python's oracle.
            if (!e.name.ends_with("/")) {
                EXPECT_EQ(*bytes, unzip_read(zip, e.name));
            }
        }
    }
}

TEST(ZipReader, Zip64AboveFourGigabytes) {
    // A sparse 4.5 GiB entry first: conversations.json's local header lies
    // past 4 GiB and is found through the zip64 fields.
    std::string zip = archive("sparse_zip64.zip");
    auto entries = chatgpt::read_zip_directory(zip);
    ASSERT_TRUE(entries) << entries.error();
    ASSERT_EQ(entries->size(), 2u);
    // 9 << 29 is 4,831,838,208 bytes (4.5 GiB), too large for the 32-bit size field, so the size
    // must come from the zip64 extra field.
    EXPECT_EQ((*entries)[0].uncompressed_size, 9ull << 29);
    // 4 << 30 is 4,294,967,296. An offset above it can only have been read from the zip64 fields.
    EXPECT_GT((*entries)[1].local_header_offset, 4ull << 30);
    auto bytes = read_entry(zip, (*entries)[1]);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, unzip_read(zip, "conversations.json"));
}

// The first failure met when the directory is read and every ".json" entry
// read to its end, or "ok".
std::string outcome(const std::string& zip) {
    auto entries = chatgpt::read_zip_directory(zip);
    // A directory failure is returned as it is, before any entry is opened.
    if (!entries) return entries.error();
    for (auto& e : *entries) {
        // Only ".json" entries are read, so a fault planted in another entry does not show in the
        // outcome.
        if (!e.name.ends_with(".json")) continue;
        auto bytes = read_entry(zip, e);
        if (!bytes) return bytes.error();
    }
    return "ok";
}

TEST(ZipReader, EveryFailureText) {
    struct Row {
        const char* archive;
        const char* text;
    } rows[] = {
        {"too_small.zip", "this file is too small to be a zip"},
        {"sparse_too_large.zip", "this file is too large to import"},
        {"sparse_exactly_8g.zip", "ok"},
        {"empty.zip", "ok"},
        {"not_zip.zip", "this is not a zip file"},
        {"sfx.zip", "this is not a zip file"},
        {"no_eocd.zip", "this is not a zip file"},
        {"eocd_out_of_tail.zip", "this is not a zip file"},
        {"zip64_no_locator.zip", "broken zip64 end"},
        {"zip64_bad_record.zip", "broken zip64 end"},
        {"index_too_large.zip", "the zip index is too large"},
        {"index_bad_signature.zip", "broken zip index"},
        {"index_name_past_end.zip", "broken zip index"},
        {"local_offset_past_end.zip", "the zip is truncated or damaged"},
        // The directory's own offset and size are checked before its buffer
        // is made, with the text of a read that meets the end.
        {"directory_past_end.zip", "unexpected end of file"},
        {"zip64_directory_past_end.zip", "unexpected end of file"},
        {"zip64_directory_runs_past_end.zip", "unexpected end of file"},
        {"zip64_directory_offset_wraps.zip", "unexpected end of file"},
        // Records that share bytes are the import's concern, not the
        // directory's: each reads as its own numbers say.
        {"overlap_same_data.zip", "ok"},
        {"overlap_next_entry.zip", "ok"},
        {"overlap_directory.zip", "conversations.json is larger than the zip says"},
        {"password.zip", "this zip is password protected"},
        {"sparse_entry_too_large.zip", "a file in this zip is too large"},
        {"ratio.zip", "a file in this zip is suspiciously compressed"},
        {"local_bad_signature.zip", "broken zip entry"},
        {"bzip2.zip", "unsupported zip method 12"},
        {"larger_than_declared.zip", "conversations.json is larger than the zip says"},
        {"shorter_than_declared.zip", "conversations.json is incomplete"},
        {"zero_compressed.zip", "conversations.json is incomplete"},
        {"checksum.zip", "conversations.json is corrupted (checksum mismatch)"},
    };
    // Each damaged archive must give exactly its row's text. "ok" means the directory and every
    // ".json" entry read to their ends.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.archive);
        EXPECT_EQ(outcome(archive(r.archive)), r.text);
    }
    // A file that cannot be opened reports the system's error text with its number, here 2.
    EXPECT_EQ(chatgpt::read_zip_directory(archive("missing.zip")).error(), "No such file or directory (os error 2)");
    // Two end records in the tail: the one nearer the end wins.
    auto two = chatgpt::read_zip_directory(archive("two_eocd.zip"));
    ASSERT_TRUE(two) << two.error();
    // The archive opens and lists no entries.
    EXPECT_TRUE(two->empty());
}

TEST(ZipReader, EntriesThatShareBytes) {
    struct Row {
        const char* archive;
        // A row whose `only` is null checks all entries together. Otherwise it checks just the
        // entries with that exact name.
        const char* only;  // the entries of this name; null: all of them
        const char* text;
    } rows[] = {
        {"overlap_same_data.zip", nullptr, "conversations.json overlaps other data in this zip"},
        {"overlap_next_entry.zip", nullptr, "a.txt overlaps other data in this zip"},
        {"overlap_next_entry.zip", "conversations.json", "ok"},
        {"image_twice.zip", nullptr, "image.png overlaps other data in this zip"},
        {"image_twice.zip", "conversations.json", "ok"},
        {"image_runs_on.zip", nullptr, "image.png overlaps other data in this zip"},
        {"image_runs_on.zip", "memory.json", "ok"},
        // Measured by the local header's own name and extra lengths.
        {"list_name_runs_on.zip", nullptr, "conversations.json overlaps other data in this zip"},
        {"list_extra_runs_on.zip", nullptr, "conversations.json overlaps other data in this zip"},
        {"list_extra_runs_on.zip", "memory.json", "ok"},
        // Running into the directory, or lying in it, shares no entry's bytes.
        {"overlap_directory.zip", nullptr, "ok"},
        {"image_at_directory.zip", nullptr, "ok"},
        {"list_at_directory.zip", nullptr, "ok"},
        // Data descriptors, zip64 fields and padding of real producers.
        {"valid_zipfile.zip", nullptr, "ok"},
        {"valid_zipcli.zip", nullptr, "ok"},
        {"valid_zipcli_stream.zip", nullptr, "ok"},
        {"valid_zipcli_zip64.zip", nullptr, "ok"},
        {"valid_bsdtar.zip", nullptr, "ok"},
        {"valid_7z.zip", nullptr, "ok"},
        {"valid_7z_stream.zip", nullptr, "ok"},
        {"sparse_zip64.zip", nullptr, "ok"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(fmt::format("{} {}", r.archive, r.only ? r.only : "(all)"));
        auto entries = chatgpt::read_zip_directory(archive(r.archive));
        ASSERT_TRUE(entries) << entries.error();
        std::vector<const chatgpt::ZipEntry*> chosen;
        // The pointers point into *entries, which lives until the end of the iteration and so
        // outlasts the check below.
        for (const auto& e : *entries)
            if (!r.only || e.name == r.only) chosen.push_back(&e);
        // This stops a misspelled `only` from passing with nothing checked.
        ASSERT_FALSE(chosen.empty());
        auto apart = chatgpt::check_entries_apart(archive(r.archive), chosen);
        // "ok" stands for success, so a single column holds both outcomes.
        EXPECT_EQ(apart ? std::string("ok") : apart.error(), r.text);
    }
}

// A FIFO, a directory, a symlink to a directory and a device are all refused. A symlink to a real
// archive is followed and opens.
TEST(ZipReader, RefusesWhatIsNotARegularFile) {
    testing_support::TempDir dir;
    const std::string fifo = dir / "fifo.zip";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir.mkdir("folder.zip");
    ASSERT_EQ(symlink(folder.c_str(), (dir / "folder_link.zip").c_str()), 0);
    ASSERT_EQ(symlink(archive("valid_zipfile.zip").c_str(), (dir / "zip_link.zip").c_str()), 0);
    struct Row {
        std::string path;
        const char* text;
    } rows[] = {
        {fifo, "this is not a regular file"},
        {folder, "this is not a regular file"},
        {dir / "folder_link.zip", "this is not a regular file"},
        {"/dev/null", "this is not a regular file"},
        {dir / "zip_link.zip", "ok"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        // An open that waits for a FIFO's writer must not hang the test: the
        // read runs apart, and on every way out a writer comes and goes on
        // the FIFO until the read has ended.
        auto outcome = std::async(std::launch::async, [&] {
            // This runs on the async thread, so a blocking open there stalls only that thread.
            auto entries = chatgpt::read_zip_directory(r.path);
            return entries ? std::string("ok") : entries.error();
        });
        // Release is declared after `outcome`, so it is destroyed first, even when the ASSERT
        // below leaves the function early. The destructor of an async future waits for its task,
        // so a read stuck on the FIFO must be given its writer before that wait.
        struct Release {
            const std::string& fifo;
            std::future<std::string>& outcome;
            ~Release() {
                testing_support::wait_for(
                    [&] {
                        // A non-blocking open for writing fails until a reader has the FIFO open,
                        // so the loop keeps trying. For rows that are not the FIFO, it only finds
                        // no reader.
                        int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                        if (fd >= 0) ::close(fd);
                        // After get() the future is no longer valid, so on the normal path the
                        // loop ends at once.
                        return !outcome.valid() ||
                               outcome.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready;
                    },
                    testing_support::kWaitLimit);
            }
        } release{fifo, outcome};
        // The wait is bounded, so a read that hangs fails the row instead of blocking the whole
        // test.
        ASSERT_EQ(outcome.wait_for(testing_support::kWaitLimit), std::future_status::ready);
        EXPECT_EQ(outcome.get(), r.text);
    }
}

// Each row changes four fields on a copy of a real stored entry, then opens it. The rows pin the
// limits and the order of checks. Encryption is checked before method, size and ratio. Size is
// checked before ratio. The limits are 4 GiB inclusive and 400 times the compressed size
// inclusive.
TEST(ZipReader, EntryChecksInOrderAndAtTheirBounds) {
    std::string zip = archive("stored_list.zip");
    auto entries = chatgpt::read_zip_directory(zip);
    ASSERT_TRUE(entries);
    const chatgpt::ZipEntry real = entries->at(0);
    struct Row {
        const char* name;
        // Bit 0 of flags marks encryption. Method 0 is stored and 8 is deflate. Any other method,
        // such as 12, is refused and its number is named in the text.
        uint16_t flags, method;
        uint64_t compressed, uncompressed;
        const char* text;  // "" when it opens
    } rows[] = {
        {"ratio_400", 0, 0, 1, 400, ""},
        {"ratio_401", 0, 0, 1, 401, "a file in this zip is suspiciously compressed"},
        {"compressed_0", 0, 0, 0, 1000000, ""},
        {"exactly_4g", 0, 0, 4ull << 30, 4ull << 30, ""},
        {"above_4g", 0, 0, (4ull << 30) + 1, (4ull << 30) + 1, "a file in this zip is too large"},
        {"encrypted_first", 1, 99, 1, 1ull << 40, "this zip is password protected"},
        {"size_before_ratio", 0, 0, 1, (4ull << 30) + 1, "a file in this zip is too large"},
        {"method", 0, 12, 10, 10, "unsupported zip method 12"},
        {"deflate", 0, 8, 10, 10, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Name and offsets stay those of the real entry, so opening reaches the archive's actual
        // local header.
        chatgpt::ZipEntry e = real;
        e.flags = r.flags;
        e.method = r.method;
        e.compressed_size = r.compressed;
        e.uncompressed_size = r.uncompressed;
        auto opened = chatgpt::open_zip_entry(zip, e);
        // An empty string stands for an open that succeeded.
        EXPECT_EQ(opened ? std::string() : opened.error(), r.text);
    }
}

// One changed byte is not reported early. Every byte is handed out in 7-byte reads, and only the
// read after the last byte fails with the checksum text.
TEST(ZipReader, ChangedByteIsReportedOnlyAtTheEnd) {
    std::string zip = archive("checksum.zip");
    auto entries = chatgpt::read_zip_directory(zip);
    ASSERT_TRUE(entries);
    auto reader = chatgpt::open_zip_entry(zip, entries->at(0));
    ASSERT_TRUE(reader);
    std::string got;
    std::vector<char> buf(7);
    // n is declared outside the loop so the result of the last read can be examined after it.
    core::Expected<size_t> n = size_t{0};
    while ((n = reader->read(buf)) && *n > 0) got.append(buf.data(), *n);
    // The loop must have ended on an error, not on a clean end of data.
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), "conversations.json is corrupted (checksum mismatch)");
    // The whole declared size arrived, the changed byte included, before the error.
    EXPECT_EQ(got.size(), entries->at(0).uncompressed_size);
    // Readable text from the entry came through the reads.
    EXPECT_NE(got.find("chat 7"), std::string::npos);
}

}  // namespace
