// What the scan holds while a conversation too large for a batch in memory
// is packed without a temporary folder: measured as this process's peak
// resident memory, which the kernel counts for us.
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "chatgpt/scan.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

constexpr uint64_t MiB = 1 << 20;

// Sentences of words, chosen at random from a pool: text that deflate
// shrinks about as much as real chats.
class Prose {
public:
    Prose() {
        static const char* const WORDS[] = {
            "the",  "of",    "and",    "to",     "in",     "is",     "you",    "that",        "it",      "for",
            "on",   "was",   "with",   "as",     "they",   "be",     "at",     "one",         "have",    "this",
            "from", "or",    "word",   "but",    "what",   "some",   "can",    "out",         "other",   "were",
            "all",  "there", "when",   "up",     "use",    "your",   "how",    "said",        "each",    "which",
            "time", "will",  "way",    "about",  "many",   "then",   "write",  "would",       "like",    "make",
            "zip",  "parse", "stream", "gzip",   "upload", "server", "client", "reply",       "message", "user",
            "سلام", "کتاب",  "نامه",   "import", "export", "memory", "model",  "conversation"};
        std::mt19937 rng(2024);
        for (int i = 0; i < 2000; ++i) {
            std::string s;
            int words = 20 + static_cast<int>(rng() % 300);
            for (int w = 0; w < words; ++w) s += std::string(w ? " " : "") + WORDS[rng() % std::size(WORDS)];
            m_pool.push_back(std::move(s));
        }
    }
    const std::string& next() { return m_pool[m_rng() % m_pool.size()]; }

private:
    std::vector<std::string> m_pool;
    std::mt19937 m_rng{7};
};

void put_le(std::string& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// A zip holding one stored conversations.json: a list of one conversation
// of about `size` bytes, written as it is made (this process holds none of
// it when the scan starts).
std::string one_conversation_export(const testing_support::TempDir& dir, uint64_t size) {
    const std::string name = "conversations.json";
    const std::string zip = dir / fmt::format("one-{}.zip", size);
    std::ofstream out(zip, std::ios::binary);
    std::string header(30 + name.size(), '\0');
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    uint32_t crc = crc32(0, nullptr, 0);
    uint64_t written = 0;
    auto write = [&](const std::string& text) {
        crc = crc32(crc, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        written += text.size();
    };
    write(R"([{"title":"long","id":"conv-big","conversation_id":"conv-big","mapping":{)");
    Prose prose;
    std::string chunk;
    uint64_t m = 0;
    while (written < size) {
        chunk.clear();
        for (int i = 0; i < 64 && written + chunk.size() < size; ++i, ++m)
            chunk += fmt::format(R"({}"m{}":{{"id":"m{}","message":{{"content":{{"parts":["{} {}"]}}}}}})",
                                 m ? "," : "", m, m, prose.next(), prose.next());
        write(chunk);
    }
    write("}}]");
    auto local = [&](uint32_t signature, bool central) {
        std::string h;
        put_le(h, signature, 4);
        if (central) put_le(h, 20, 2);  // made by
        put_le(h, 20, 2);               // needed
        put_le(h, 0, 2);                // flags
        put_le(h, 0, 2);                // stored
        put_le(h, 0, 4);                // time, date
        put_le(h, crc, 4);
        put_le(h, written, 4);
        put_le(h, written, 4);
        put_le(h, name.size(), 2);
        put_le(h, 0, 2);  // extra
        if (central) {
            put_le(h, 0, 6);  // comment, disk, internal attributes
            put_le(h, 0, 4);  // external attributes
            put_le(h, 0, 4);  // the local header, at 0
        }
        return h + name;
    };
    std::string central = local(0x02014b50, true);
    std::string end;
    put_le(end, 0x06054b50, 4);
    put_le(end, 0, 4);
    put_le(end, 1, 2);
    put_le(end, 1, 2);
    put_le(end, central.size(), 4);
    put_le(end, 30 + name.size() + written, 4);
    put_le(end, 0, 2);
    out.write(central.data(), static_cast<std::streamsize>(central.size()));
    out.write(end.data(), static_cast<std::streamsize>(end.size()));
    out.seekp(0);
    header = local(0x04034b50, false);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    out.close();
    EXPECT_TRUE(out.good());
    return zip;
}

uint64_t status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::string(field).size()));
    return 0;
}

// How far the peak resident memory rose above what was resident before
// `work`, in bytes.
template <class F>
uint64_t peak_rise(F&& work) {
    // "5": the peak starts again from what is resident now.
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
    reset.close();
    EXPECT_TRUE(reset) << "the peak of resident memory cannot be reset here";
    uint64_t before = status_kib("VmRSS:");
    work();
    uint64_t peak = status_kib("VmHWM:");
    return peak > before ? (peak - before) * 1024 : 0;
}

// The address sanitizer holds freed memory back: its peak says nothing.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUELT_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QUELT_ADDRESS_SANITIZER 1
#endif
#ifdef QUELT_ADDRESS_SANITIZER
constexpr bool MEASURED = false;
#else
constexpr bool MEASURED = true;
#endif

// The program holds a batch of at most 256 MiB of text in memory when no
// temporary folder takes it, and a 100 MB conversation fits. Here both are
// an eighth of that (the spill point still past a batch's first 3 MiB): a
// conversation past the bound is refused with the peak near the bound, and
// one within it costs at most one and a half times its size.
TEST(ImportScanMemory, LargeConversationWithoutATemporaryFolder) {
    testing_support::TempDir dir;
    const uint64_t bound = 32 * MiB;
    struct Row {
        const char* name;
        uint64_t size;
        bool refused;
        uint64_t most;  // the peak's rise
    } rows[] = {
        {"past the bound: refused", 48 * MiB, true, bound + bound / 4},
        {"within the bound: held", 12 * MiB, false, 12 * MiB * 3 / 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string zip = one_conversation_export(dir, r.size);
        testing_support::ScopedEnv tmp("TMPDIR", dir / "missing");
        chatgpt::ScanOptions options;
        options.gzip_threads = 1;
        options.spill_batch = 4 * MiB;
        options.memory_batch = bound;
        core::Expected<std::vector<chatgpt::ImportPart>> parts = core::fail("not run");
        uint64_t rise = peak_rise([&] { parts = chatgpt::run_chatgpt_import_scan(zip, options); });
        if (r.refused) {
            ASSERT_FALSE(parts);
            EXPECT_EQ(parts.error(), fmt::format("a conversation in this export is too large to hold in memory, and "
                                                 "the temporary folder {} cannot be used: No such file or directory "
                                                 "(os error 2)",
                                                 dir / "missing"));
        } else {
            ASSERT_TRUE(parts) << parts.error();
            ASSERT_EQ(parts->size(), 1u);
            EXPECT_TRUE((*parts)[0].data.in_memory());
            EXPECT_GE((*parts)[0].raw_len, r.size);
        }
        if (MEASURED)
            EXPECT_LE(rise, r.most) << fmt::format("peak rose by {:.1f} MiB", static_cast<double>(rise) / MiB);
        else
            std::printf("peak rose by %.1f MiB (not checked under the sanitizer)\n", static_cast<double>(rise) / MiB);
        parts = core::fail("dropped");
        std::filesystem::remove(zip);
    }
}

}  // namespace
