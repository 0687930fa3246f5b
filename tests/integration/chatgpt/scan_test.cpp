// The import scan over real archives: which entries become which parts, in
// what order, with which events, and every failure text of the scan.
#include <mutex>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "archives.h"
#include "chatgpt/scan.h"
#include "support/filling_file.h"
#include "support/gunzip.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using namespace chatgpt_test;
using testing_support::gunzip;
using chatgpt::ImportProgress;

// The objects of a list as the archive script writes it: "[\n  a,\n  b\n]\n".
std::vector<std::string> list_objects(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 4;
    while (true) {
        size_t end = text.find(",\n  ", pos);
        if (end == std::string::npos) {
            out.push_back(text.substr(pos, text.size() - 3 - pos));
            return out;
        }
        out.push_back(text.substr(pos, end - pos));
        pos = end + 4;
    }
}

std::string array_of(const std::vector<std::string>& objects, size_t from, size_t to) {
    std::string out = "[";
    for (size_t i = from; i < to; ++i) out += (i > from ? "," : "") + objects[i];
    return out + "]";
}

struct Recorder {
    std::mutex mutex;
    std::vector<ImportProgress> events;
    chatgpt::ProgressSink sink() {
        return [this](const ImportProgress& p) {
            std::lock_guard lock(mutex);
            events.push_back(p);
        };
    }
};

TEST(ImportScan, EveryFailureText) {
    struct Row {
        const char* archive;
        const char* text;
    } rows[] = {
        {"empty.zip", "no conversations.json was found in this zip"},
        {"only_memory.zip", "no conversations.json was found in this zip"},
        {"sparse_exactly_8g.zip", "no conversations.json was found in this zip"},
        {"empty_list.zip", "this export has no conversations"},
        {"no_mapping.zip", "this does not look like a ChatGPT export"},
        {"bad_memory.zip", "memory.json is not valid JSON"},
        {"bad_conversation.zip", "a conversation in this export is not valid JSON"},
        {"ends_early.zip", "conversations.json ends too early"},
        {"null_list.zip", "conversations.json is not a JSON list"},
        // One object of 400 MiB, cut off by the size its record declares:
        // no object has a bound of its own.
        {"lying_size.zip", "conversations.json is larger than the zip says"},
        {"list_at_directory.zip", "broken zip entry"},
        // Text after the closing "]" is not looked at, but still checked.
        {"trailing_checksum.zip", "conversations.json is corrupted (checksum mismatch)"},
        {"not_zip.zip", "this is not a zip file"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.archive);
        Recorder recorder;
        chatgpt::ScanOptions options;
        options.progress = recorder.sink();
        auto parts = chatgpt::run_chatgpt_import_scan(archive(r.archive), options);
        ASSERT_FALSE(parts);
        EXPECT_EQ(parts.error(), r.text);
        if (std::string_view(r.text).starts_with("no conversations")) {
            EXPECT_TRUE(recorder.events.empty());
        }
    }
    EXPECT_TRUE(scan(archive("trailing_checked.zip")));
}

TEST(ImportScan, RecordsSharingDataAreRefusedBeforeAnyIsRead) {
    // Thirty-one records over one stored list would each be read and packed.
    Recorder recorder;
    chatgpt::ScanOptions options;
    options.progress = recorder.sink();
    auto parts = chatgpt::run_chatgpt_import_scan(archive("overlap_same_data.zip"), options);
    ASSERT_FALSE(parts);
    EXPECT_EQ(parts.error(), "conversations.json overlaps other data in this zip");
    EXPECT_TRUE(recorder.events.empty());
}

TEST(ImportScan, DamagedEntriesThatAreNotReadDoNoHarm) {
    auto sound = scan(archive("image_export.zip"));
    ASSERT_TRUE(sound) << sound.error();
    ASSERT_EQ(sound->size(), 2u);
    for (const char* name : {"image_at_directory.zip", "image_runs_on.zip", "image_twice.zip"}) {
        SCOPED_TRACE(name);
        auto parts = scan(archive(name));
        ASSERT_TRUE(parts) << parts.error();
        ASSERT_EQ(parts->size(), sound->size());
        for (size_t i = 0; i < parts->size(); ++i) EXPECT_EQ((*parts)[i].data.bytes(), (*sound)[i].data.bytes());
    }
}

TEST(ImportScan, EntriesSortedByFullNameWithTheirEvents) {
    Recorder recorder;
    chatgpt::ScanOptions options;
    options.progress = recorder.sink();
    auto parts = chatgpt::run_chatgpt_import_scan(archive("ordered.zip"), options);
    ASSERT_TRUE(parts) << parts.error();
    std::vector<std::tuple<std::string, std::string, std::string>> got;
    for (auto& p : *parts) got.emplace_back(p.name, chatgpt::part_kind_name(p.kind), gunzip(p.data.bytes()));
    std::string good = unzip_read(archive("ordered.zip"), "b/conversations.json");
    std::string batch = array_of(list_objects(good), 0, 1);
    std::vector<std::tuple<std::string, std::string, std::string>> expected = {
        {"Conversations-1.JSON", "conversations", batch},
        {"conversations.json", "conversations", batch},
        {"custom_instructions.json", "file", "\"x\""},
        {"memories-2024.json", "file", "[1]"},
    };
    EXPECT_EQ(got, expected);
    EXPECT_EQ((*parts)[0].raw_len, batch.size());
    EXPECT_EQ((*parts)[3].raw_len, 3u);
    std::vector<ImportProgress> events = {
        {"reading", 0, 4, 0}, {"reading", 1, 4, 0}, {"reading", 2, 4, 0}, {"reading", 3, 4, 0}, {"reading", 4, 4, 0}};
    EXPECT_EQ(recorder.events, events);
}

TEST(ImportScan, BatchesOfThreeMegabytesAtObjectBoundaries) {
    std::string zip = archive("batches.zip");
    auto objects = list_objects(unzip_read(zip, "export/conversations.json"));
    ASSERT_EQ(objects.size(), 10u);
    for (auto& o : objects) ASSERT_EQ(o.size(), 400000u);
    auto parts = scan(zip);
    ASSERT_TRUE(parts) << parts.error();
    ASSERT_EQ(parts->size(), 2u);
    EXPECT_EQ(gunzip((*parts)[0].data.bytes()), array_of(objects, 0, 8));
    EXPECT_EQ(gunzip((*parts)[1].data.bytes()), array_of(objects, 8, 10));
    EXPECT_EQ((*parts)[0].raw_len, 8 * 400000u + 9);
    EXPECT_EQ((*parts)[1].raw_len, 2 * 400000u + 3);
    for (auto& p : *parts) {
        EXPECT_EQ(p.name, "conversations.json");
        EXPECT_EQ(p.kind, chatgpt::PartKind::Conversations);
    }
    // Compressed on many threads or on one: the same bytes.
    auto single = scan(zip, 1);
    ASSERT_TRUE(single);
    for (size_t i = 0; i < parts->size(); ++i) EXPECT_EQ((*single)[i].data.bytes(), (*parts)[i].data.bytes());
}

TEST(ImportScan, WholeFilesUpToTwoMegabytes) {
    auto parts = scan(archive("memory_limit.zip"));
    ASSERT_TRUE(parts) << parts.error();
    ASSERT_EQ(parts->size(), 2u);  // memory-2.json is one byte too large
    EXPECT_EQ((*parts)[1].name, "memory.json");
    EXPECT_EQ((*parts)[1].kind, chatgpt::PartKind::File);
    EXPECT_EQ((*parts)[1].raw_len, 2u << 20);
    EXPECT_EQ(gunzip((*parts)[1].data.bytes()), unzip_read(archive("memory_limit.zip"), "memory.json"));
}

TEST(ImportScan, InvalidObjectsTravelWithTheValidOne) {
    std::string zip = archive("one_valid.zip");
    auto parts = scan(zip);
    ASSERT_TRUE(parts) << parts.error();
    ASSERT_EQ(parts->size(), 1u);
    auto objects = list_objects(unzip_read(zip, "conversations.json"));
    EXPECT_EQ(gunzip((*parts)[0].data.bytes()), array_of(objects, 0, objects.size()));
}

// The compressed total is tested as each conversation part is made; whole
// files count towards it but never fail it themselves.
TEST(ImportScan, CompressedTotalBound) {
    struct Row {
        const char* archive;
        int64_t slack;  // the bound: the parts' whole compressed total + slack
        bool passes;
    } rows[] = {
        {"batches.zip", 0, true},
        {"batches.zip", -1, false},
        // A list part after a whole file: the file's bytes count.
        {"file_between_lists.zip", 0, true},
        {"file_between_lists.zip", -1, false},
        // Whole files after the last list: over the bound, and no list part
        // comes to test it.
        {"memory_limit.zip", -1, true},
    };
    for (unsigned threads : {1u, 4u}) {
        for (const Row& r : rows) {
            SCOPED_TRACE(fmt::format("{} {} on {} threads", r.archive, r.slack, threads));
            auto parts = scan(archive(r.archive), threads);
            ASSERT_TRUE(parts) << parts.error();
            uint64_t total = 0;
            for (auto& p : *parts) total += p.data.size();
            auto bounded = scan(archive(r.archive), threads, total + r.slack);
            if (r.passes) {
                EXPECT_TRUE(bounded) << bounded.error();
            } else {
                ASSERT_FALSE(bounded);
                EXPECT_EQ(bounded.error(), "this export is too large to import");
            }
        }
    }
}

// A batch that outgrows what is held in memory is compressed into a file as
// it streams: the same part, only kept elsewhere.
TEST(ImportScan, LargeBatchesGoThroughAFile) {
    std::string zip = archive("batches.zip");
    auto held = scan(zip, 1);
    ASSERT_TRUE(held) << held.error();
    for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        chatgpt::ScanOptions options;
        options.gzip_threads = threads;
        // The first batch (eight objects of 400,000 bytes) passes it, the
        // second (two) does not.
        options.spill_batch = 1 << 20;
        auto spilled = chatgpt::run_chatgpt_import_scan(zip, options);
        ASSERT_TRUE(spilled) << spilled.error();
        ASSERT_EQ(spilled->size(), held->size());
        EXPECT_FALSE((*spilled)[0].data.in_memory());
        EXPECT_TRUE((*spilled)[1].data.in_memory());
        for (size_t i = 0; i < held->size(); ++i) {
            SCOPED_TRACE(i);
            const chatgpt::ImportPart& part = (*spilled)[i];
            auto bytes = part.data.read_all();
            ASSERT_TRUE(bytes) << bytes.error();
            EXPECT_EQ(bytes->size(), part.data.size());
            EXPECT_EQ(gunzip(*bytes), gunzip((*held)[i].data.bytes()));
            EXPECT_EQ(part.raw_len, (*held)[i].raw_len);
            EXPECT_EQ(part.name, (*held)[i].name);
        }
    }
}

// Every whole file is a part, however many there are; past the bound on
// what is held in memory they wait in one file, the same bytes.
TEST(ImportScan, ManyWholeFilesEachMakeAPart) {
    std::string zip = archive("too_many_files.zip");
    auto held = scan(zip, 1);
    ASSERT_TRUE(held) << held.error();
    ASSERT_EQ(held->size(), 1002u);
    EXPECT_EQ((*held)[0].kind, chatgpt::PartKind::Conversations);
    for (size_t i = 1; i < held->size(); ++i) ASSERT_EQ((*held)[i].kind, chatgpt::PartKind::File) << i;
    // Room for the list's part and ten files.
    const uint64_t bound = (*held)[0].data.size() + 10 * (*held)[1].data.size();
    for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        auto bounded = scan(zip, threads, bound);
        ASSERT_TRUE(bounded) << bounded.error();
        ASSERT_EQ(bounded->size(), held->size());
        for (size_t i = 0; i < held->size(); ++i) {
            SCOPED_TRACE(i);
            const chatgpt::ImportPart& part = (*bounded)[i];
            EXPECT_EQ(part.data.in_memory(), i <= 10);
            auto bytes = part.data.read_all();
            ASSERT_TRUE(bytes) << bytes.error();
            EXPECT_EQ(*bytes, (*held)[i].data.bytes());
            EXPECT_EQ(part.name, (*held)[i].name);
        }
    }
    testing_support::TempDir dir;
    testing_support::ScopedEnv tmp("TMPDIR", dir / "missing");
    auto refused = scan(zip, 1, bound);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              fmt::format("the memory and instruction files of this export are too large to hold in memory, and the "
                          "temporary folder {} cannot be used: No such file or directory (os error 2)",
                          dir / "missing"));
}

// Without a usable temporary folder a large batch stays in memory while it
// fits there; past that the failure names the folder and what is wrong.
TEST(ImportScan, LargeBatchWithoutATemporaryFolder) {
    std::string zip = archive("batches.zip");
    auto held = scan(zip, 1);
    ASSERT_TRUE(held) << held.error();
    testing_support::TempDir dir;
    dir.write("plain_file", "x");
    struct Row {
        std::string folder;
        const char* reason;
    } rows[] = {
        {dir / "missing", "No such file or directory (os error 2)"},
        {dir / "plain_file", "Not a directory (os error 20)"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.folder);
        testing_support::ScopedEnv tmp("TMPDIR", r.folder);
        chatgpt::ScanOptions options;
        options.gzip_threads = 1;
        options.spill_batch = 1 << 20;  // the first batch passes it
        auto kept = chatgpt::run_chatgpt_import_scan(zip, options);
        ASSERT_TRUE(kept) << kept.error();
        ASSERT_EQ(kept->size(), held->size());
        for (size_t i = 0; i < held->size(); ++i) {
            EXPECT_TRUE((*kept)[i].data.in_memory());
            EXPECT_EQ((*kept)[i].data.bytes(), (*held)[i].data.bytes());
        }
        options.memory_batch = 2 << 20;  // and so does it this bound
        auto refused = chatgpt::run_chatgpt_import_scan(zip, options);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), fmt::format("a conversation in this export is too large to hold in memory, and the "
                                               "temporary folder {} cannot be used: {}",
                                               r.folder, r.reason));
    }
}

// A temporary folder that fills up once a large batch went there, up to its
// very last write: the batch goes on in memory as it would have without the
// folder, the same part; past the memory bound the failure names the folder.
TEST(ImportScan, TemporaryFolderThatFillsUp) {
    std::string zip = archive("batches.zip");
    auto held = scan(zip, 1);
    ASSERT_TRUE(held) << held.error();
    const uint64_t member = (*held)[0].data.size();
    testing_support::TempDir dir;
    testing_support::ScopedEnv tmp("TMPDIR", dir.path());
    const std::string refused = fmt::format(
        "a conversation in this export is too large to hold in memory, and the temporary folder {} cannot be used: "
        "Operation not permitted (os error 1)",
        dir.path());
    struct Row {
        const char* name;
        uint64_t room;    // what the folder takes
        uint64_t memory;  // the memory bound
        std::string error;
    } rows[] = {
        {"fills up half-way", member / 2, chatgpt::MEMORY_BATCH, ""},
        {"only the last write fails", member - 1, chatgpt::MEMORY_BATCH, ""},
        {"fills up half-way, past the memory bound", member / 2, 2 << 20, refused},
        {"only the last write fails, past the memory bound", member - 1, 2 << 20, refused},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        chatgpt::ScanOptions options;
        options.gzip_threads = 1;
        options.spill_batch = 1 << 20;  // the first batch passes it
        options.memory_batch = r.memory;
        options.spill_file = [room = r.room] { return testing_support::filling_file(room); };
        auto parts = chatgpt::run_chatgpt_import_scan(zip, options);
        if (!r.error.empty()) {
            ASSERT_FALSE(parts);
            EXPECT_EQ(parts.error(), r.error);
            continue;
        }
        ASSERT_TRUE(parts) << parts.error();
        ASSERT_EQ(parts->size(), held->size());
        for (size_t i = 0; i < held->size(); ++i) {
            EXPECT_TRUE((*parts)[i].data.in_memory());
            EXPECT_EQ((*parts)[i].data.bytes(), (*held)[i].data.bytes());
            EXPECT_EQ((*parts)[i].raw_len, (*held)[i].raw_len);
        }
    }
}

TEST(ImportScan, Zip64ExportAboveFourGigabytes) {
    auto parts = scan(archive("sparse_zip64.zip"));
    ASSERT_TRUE(parts) << parts.error();
    ASSERT_EQ(parts->size(), 1u);
    auto objects = list_objects(unzip_read(archive("sparse_zip64.zip"), "conversations.json"));
    EXPECT_EQ(gunzip((*parts)[0].data.bytes()), array_of(objects, 0, 2));
}

}  // namespace
