#pragma once
// The blocking stage of an import: read the export's directory, choose the
// conversation lists and the small memory, instruction and custom files,
// split the lists into conversations, check each one, and pack them into
// gzip parts of about 3 MiB of JSON. What it returns is in memory, but for
// a batch past SPILL_BATCH (one very large conversation), which is
// compressed as it streams into an unnamed temporary file (or, when the
// temporary folder cannot take it, in memory while its text is within
// MEMORY_BATCH), and whole files that would take the parts held in memory
// past the compressed-total bound, which share one such file.
//
// THREAD-SAFETY: run_chatgpt_import_scan blocks: blocking pool only. It
// compresses parts on further threads of the pool and joins them before it
// returns. The other functions are pure.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chatgpt/part_data.h"
#include "chatgpt/zip_reader.h"
#include "core/expected.h"
#include "core/fd.h"
#include "core/json.h"

namespace chatgpt {

inline constexpr uint64_t BATCH_RAW = 3ull << 20;         // 3 MiB
inline constexpr uint64_t MAX_GZIP_TOTAL = 800ull << 20;  // 800 MiB
inline constexpr uint64_t MAX_WHOLE_FILE = 2ull << 20;    // 2 MiB
// A batch text that grows past this is compressed into a file as it comes.
inline constexpr uint64_t SPILL_BATCH = 16ull << 20;
// The largest batch text compressed in memory when the temporary folder
// cannot take it.
inline constexpr uint64_t MEMORY_BATCH = 256ull << 20;

// What an upload part holds: a batch of a conversation list's
// conversations, or one whole memory, instruction or custom file.
enum class PartKind { Conversations, File };
// The kind as the part request names it: "conversations" or "file".
std::string_view part_kind_name(PartKind kind);

// One upload part.
struct ImportPart {
    std::string name;  // last component of the entry's name
    PartData data;     // one gzip member
    PartKind kind = PartKind::Conversations;
    uint64_t raw_len = 0;
};

// The payload of the page event "chatgpt-import".
struct ImportProgress {
    std::string phase;  // "reading", "uploading" or "processing"
    uint64_t done = 0;
    uint64_t total = 0;
    uint64_t bytes = 0;
    bool operator==(const ImportProgress&) const = default;
};
core::OrderedJson to_json(const ImportProgress& progress);

// Sends one progress event; failures to deliver are the sender's concern.
using ProgressSink = std::function<void(const ImportProgress&)>;

enum class ImportEntryKind { ConversationList, WholeFile };

// What the import makes of a directory entry, by the lower-cased last
// component of its name (and, for whole files, its declared size).
std::optional<ImportEntryKind> select_import_entry(const ZipEntry& entry);

struct ScanOptions {
    ProgressSink progress;  // may be empty
    // Threads compressing parts at once; 0: one per processor. 1 compresses
    // on the scan's own thread. The parts are the same bytes either way.
    unsigned gzip_threads = 0;
    // The bound of the parts' compressed total; tests lower it.
    uint64_t max_gzip_total = MAX_GZIP_TOTAL;
    // The batch text held in memory before it goes to a file; tests lower it.
    uint64_t spill_batch = SPILL_BATCH;
    // Past spill_batch when no file can be made or written; tests lower it.
    uint64_t memory_batch = MEMORY_BATCH;
    // Makes the file a batch past spill_batch goes into (open_spill_file
    // when empty); tests give one that fills up.
    std::function<core::Expected<core::UniqueFd>()> spill_file;
};

// The parts of the export at `path`, ordered by entry (entries sorted by
// full name) and, within a list, in the list's order. Blocks.
core::Expected<std::vector<ImportPart>> run_chatgpt_import_scan(const std::string& path, const ScanOptions& options);

}  // namespace chatgpt
