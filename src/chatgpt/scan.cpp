// The import scan: selection, splitting, checking and packing.
#include "chatgpt/scan.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <utility>

#include <cerrno>

#include <unistd.h>
#include <fmt/format.h>

#include "chatgpt/gzip.h"
#include "chatgpt/json_check.h"
#include "chatgpt/splitter.h"
#include "core/fs.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/unicode.h"

namespace chatgpt {

namespace {

std::string last_component(const std::string& name) {
    size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

void report(const ScanOptions& options, ImportProgress progress) {
    if (options.progress) options.progress(progress);
}

// A failure of the temporary folder is the user's to mend: say which folder.
std::string folder_failure(std::string_view what, const std::string& reason) {
    return fmt::format("{}the temporary folder {} cannot be used: {}", what, core::temp_dir(), reason);
}

core::Expected<void> write_at(int fd, std::string_view bytes, uint64_t offset) {
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return core::fail(core::last_os_error());
        done += static_cast<size_t>(n);
    }
    return core::ok();
}

// Turns raw JSON texts into parts in the order given, compressing up to
// `threads` of them at once. The 800 MiB total is tested as each result is
// taken in order, so the outcome is the same as compressing one by one.
class PartPacker {
public:
    PartPacker(unsigned threads, uint64_t max_total) : m_threads(threads), m_max_total(max_total) {}

    core::Expected<void> add(std::string name, PartKind kind, std::string raw) {
        uint64_t raw_len = raw.size();
        if (m_threads <= 1) return add_done(std::move(name), kind, raw_len, compress(raw));
        auto data = core::blocking([raw = std::move(raw)]() -> core::Expected<PartData> {
            try {
                return compress(raw);
            } catch (const std::exception& e) {
                return core::fail(e.what());
            }
        });
        return push({std::move(name), kind, raw_len, std::move(data)});
    }

    // A part compressed already, by the caller.
    core::Expected<void> add_done(std::string name, PartKind kind, uint64_t raw_len, core::Expected<PartData> data) {
        std::promise<core::Expected<PartData>> done;
        done.set_value(std::move(data));
        return push({std::move(name), kind, raw_len, done.get_future()});
    }

    // Takes every result; the first failure among them wins.
    core::Expected<std::vector<ImportPart>> finish() {
        while (!m_pending.empty()) TRY(take_one());
        return std::move(m_parts);
    }

    // A later step failed: a part still being compressed may hold the
    // failure that comes first in the export's order.
    std::string first_failure(std::string later) {
        auto earlier = finish();
        return earlier ? later : earlier.error();
    }

private:
    struct Pending {
        std::string name;
        PartKind kind;
        uint64_t raw_len;
        std::future<core::Expected<PartData>> data;
    };

    static core::Expected<PartData> compress(std::string_view raw) { return PartData(TRY(gzip_bytes(raw))); }

    core::Expected<void> push(Pending p) {
        m_pending.push_back(std::move(p));
        while (m_pending.size() > m_threads) TRY(take_one());
        return core::ok();
    }

    core::Expected<void> take_one() {
        Pending p = std::move(m_pending.front());
        m_pending.pop_front();
        PartData data = TRY(p.data.get());
        m_total += data.size();
        // Whole files are never refused for the total, so past it they wait
        // in a file instead: what is held stays within the bound.
        if (p.kind == PartKind::File && data.in_memory() && m_held + data.size() > m_max_total) data = TRY(spill(data));
        if (data.in_memory()) m_held += data.size();
        // Whole files count towards the total, but only a conversation part
        // is refused for it.
        if (p.kind == PartKind::Conversations && m_total > m_max_total) {
            m_pending.clear();
            return core::fail("this export is too large to import");
        }
        m_parts.push_back({std::move(p.name), std::move(data), p.kind, p.raw_len});
        return core::ok();
    }

    core::Expected<PartData> spill(const PartData& data) {
        const char* what = "the memory and instruction files of this export are too large to hold in memory, and ";
        if (!m_spill) {
            auto file = open_spill_file();
            if (!file) return core::fail(folder_failure(what, file.error()));
            m_spill = std::make_shared<const core::UniqueFd>(std::move(*file));
        }
        if (auto put = write_at(m_spill->get(), data.bytes(), m_spill_end); !put)
            return core::fail(folder_failure(what, put.error()));
        uint64_t at = std::exchange(m_spill_end, m_spill_end + data.size());
        return PartData::in_file(m_spill, at, data.size());
    }

    unsigned m_threads;
    uint64_t m_max_total;
    std::deque<Pending> m_pending;
    std::vector<ImportPart> m_parts;
    uint64_t m_total = 0;
    uint64_t m_held = 0;  // of the parts kept in memory
    std::shared_ptr<const core::UniqueFd> m_spill;
    uint64_t m_spill_end = 0;
};

// Builds the batch text "[a,b,...]" of one list as its objects stream by,
// and checks each object on the way. A batch text that outgrows `spill`
// bytes (a very large conversation) is compressed as it comes instead, into
// a file, or in memory up to the memory bound when no file takes it.
class BatchBuilder final : public ConversationSink {
public:
    BatchBuilder(std::string name, PartPacker& packer, const ScanOptions& options)
        : m_name(std::move(name)), m_packer(packer), m_spill_at(options.spill_batch) {
        m_spill.open_file = options.spill_file;
        m_spill.memory_input = options.memory_batch;
    }

    core::Expected<void> object_begin() override {
        if (m_text_len == 0) {
            m_batch.reserve(std::min<uint64_t>(BATCH_RAW + SPLIT_READ, m_spill_at + 1));
            TRY(append("["));
        } else {
            TRY(append(","));
        }
        m_check = JsonCheck(JsonCheck::Top::Object);
        m_object_len = 0;
        return core::ok();
    }

    core::Expected<void> object_bytes(std::string_view bytes) override {
        m_object_len += bytes.size();
        m_check.feed(bytes);
        return append(bytes);
    }

    core::Expected<void> object_end() override {
        if (!m_check.finish()) return core::fail("a conversation in this export is not valid JSON");
        if (m_check.is_conversation())
            ++valid;
        else
            ++skipped;
        m_batch_raw += m_object_len;
        if (m_batch_raw >= BATCH_RAW) return pack();
        return core::ok();
    }

    core::Expected<void> pack() {
        if (m_text_len == 0) return core::ok();
        TRY(append("]"));
        uint64_t text_len = std::exchange(m_text_len, 0);
        m_batch_raw = 0;
        if (m_writer) {
            auto data = m_writer->finish();
            m_writer.reset();
            if (!data) return spill_failure(data);
            return m_packer.add_done(m_name, PartKind::Conversations, text_len, std::move(data));
        }
        std::string batch;
        batch.swap(m_batch);
        return m_packer.add(m_name, PartKind::Conversations, std::move(batch));
    }

    uint64_t valid = 0;
    uint64_t skipped = 0;

private:
    core::Expected<void> append(std::string_view bytes) {
        m_text_len += bytes.size();
        if (m_writer) {
            if (auto added = m_writer->add(bytes); !added) return spill_failure(added);
            return core::ok();
        }
        m_batch.append(bytes);
        if (m_batch.size() <= m_spill_at) return core::ok();
        m_writer = TRY(GzipFileWriter::start(m_spill));
        if (auto added = m_writer->add(m_batch); !added) return spill_failure(added);
        std::string().swap(m_batch);
        return core::ok();
    }

    // A failure of the temporary folder is the user's to mend: say which.
    template <class T>
    static core::Unexpected spill_failure(const core::Expected<T>& failed) {
        if (failed.failed_as(SpillFailure::TooLarge))
            return core::fail(
                folder_failure("a conversation in this export is too large to hold in memory, and ", failed.error()));
        if (failed.failed_as(SpillFailure::Folder)) return core::fail(folder_failure("", failed.error()));
        return failed.failure();
    }

    std::string m_name;
    PartPacker& m_packer;
    uint64_t m_spill_at;
    SpillOptions m_spill;
    std::string m_batch;
    std::optional<GzipFileWriter> m_writer;  // the batch text past m_spill_at
    uint64_t m_text_len = 0;                 // of the batch text so far
    uint64_t m_batch_raw = 0;                // its objects' bytes
    uint64_t m_object_len = 0;
    JsonCheck m_check{JsonCheck::Top::Object};
};

core::Expected<std::string> read_whole(ZipEntryReader& reader, uint64_t declared) {
    // The declared size is at most 2 MiB here; one byte more lets the reader
    // notice an entry longer than it says.
    std::string bytes(static_cast<size_t>(std::min(declared, MAX_WHOLE_FILE)) + 1, '\0');
    size_t used = 0;
    while (used < bytes.size()) {
        size_t n = TRY(reader.read(std::span<char>(bytes.data() + used, bytes.size() - used)));
        if (n == 0) break;
        used += n;
    }
    bytes.resize(used);
    return bytes;
}

}  // namespace

std::string_view part_kind_name(PartKind kind) {
    switch (kind) {
        case PartKind::Conversations: return "conversations";
        case PartKind::File: return "file";
    }
    return "file";
}

core::OrderedJson to_json(const ImportProgress& p) {
    core::OrderedJson j = core::OrderedJson::object();
    j["phase"] = p.phase;
    j["done"] = p.done;
    j["total"] = p.total;
    j["bytes"] = p.bytes;
    return j;
}

std::optional<ImportEntryKind> select_import_entry(const ZipEntry& entry) {
    std::string b = core::unicode::to_lower(last_component(entry.name));
    constexpr std::string_view EXT = ".json";
    if (b.size() < EXT.size() || !b.ends_with(EXT)) return std::nullopt;
    std::string_view stem(b.data(), b.size() - EXT.size());
    if (stem == "conversations") return ImportEntryKind::ConversationList;
    constexpr std::string_view NUMBERED = "conversations-";
    if (stem.starts_with(NUMBERED) && stem.size() > NUMBERED.size() &&
        std::all_of(stem.begin() + NUMBERED.size(), stem.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return ImportEntryKind::ConversationList;
    bool candidate = stem.starts_with("memories") || stem.starts_with("memory") ||
                     stem.find("instruction") != std::string_view::npos || stem.starts_with("custom");
    if (!candidate || stem.find("conversation") != std::string_view::npos) return std::nullopt;
    if (entry.uncompressed_size > MAX_WHOLE_FILE) return std::nullopt;
    return ImportEntryKind::WholeFile;
}

core::Expected<std::vector<ImportPart>> run_chatgpt_import_scan(const std::string& path, const ScanOptions& options) {
    auto directory = TRY(read_zip_directory(path));
    struct Kept {
        const ZipEntry* entry;
        ImportEntryKind kind;
    };
    std::vector<Kept> kept;
    for (const ZipEntry& e : directory)
        if (auto kind = select_import_entry(e)) kept.push_back({&e, *kind});
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Kept& a, const Kept& b) { return a.entry->name < b.entry->name; });
    if (std::none_of(kept.begin(), kept.end(),
                     [](const Kept& k) { return k.kind == ImportEntryKind::ConversationList; }))
        return core::fail("no conversations.json was found in this zip");
    std::vector<const ZipEntry*> opened;
    for (const Kept& k : kept) opened.push_back(k.entry);
    TRY(check_entries_apart(path, opened));

    unsigned threads = options.gzip_threads;
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    PartPacker packer(threads, options.max_gzip_total);
    uint64_t valid = 0, skipped = 0;
    const uint64_t n = kept.size();

    for (uint64_t i = 0; i < n; ++i) {
        const ZipEntry& entry = *kept[i].entry;
        report(options, {"reading", i, n, 0});
        auto reader = open_zip_entry(path, entry);
        if (!reader) return core::fail(packer.first_failure(reader.error()));
        std::string name = last_component(entry.name);
        if (kept[i].kind == ImportEntryKind::WholeFile) {
            auto bytes = read_whole(*reader, entry.uncompressed_size);
            if (!bytes) return core::fail(packer.first_failure(bytes.error()));
            JsonCheck check(JsonCheck::Top::AnyValue);
            check.feed(*bytes);
            if (!check.finish()) return core::fail(packer.first_failure(fmt::format("{} is not valid JSON", name)));
            TRY(packer.add(name, PartKind::File, std::move(*bytes)));
            continue;
        }
        BatchBuilder builder(name, packer, options);
        auto split = split_conversations(*reader, builder);
        if (split) split = builder.pack();
        valid += builder.valid;
        skipped += builder.skipped;
        if (!split) return core::fail(packer.first_failure(split.error()));
    }
    auto parts = TRY(packer.finish());
    if (valid == 0) {
        if (skipped > 0) return core::fail("this does not look like a ChatGPT export");
        return core::fail("this export has no conversations");
    }
    report(options, {"reading", n, n, 0});
    return parts;
}

}  // namespace chatgpt
