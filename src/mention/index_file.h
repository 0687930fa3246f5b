#pragma once
// The index file of one workspace: the sorted entries and the picked list,
// in the program's own little-endian format ending in a 64-bit FNV-1a
// checksum, replaced whole by a rename.
//
//   "QMXI", u32 version 1, u32 root length, root,
//   u32 picked count, (u16 length, bytes)*,
//   u32 entry count, (u16 length, path, u32 mtime, u8 kind)*,
//   u64 FNV-1a of every byte before it.
//
// Blocking file work; called from the index worker.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/clock.h"
#include "mention/model.h"

namespace mention {

inline constexpr uint32_t INDEX_FILE_VERSION = 1;
inline constexpr size_t INDEX_FILE_MAX_ENTRIES = INDEX_ENTRY_LIMIT;

uint64_t mention_fnv1a64(std::string_view bytes);
// "<16 lower-case hex digits of the FNV-1a of root_text>.idx"
std::string mention_index_file_name(std::string_view root_text);

struct LoadedIndex {
    EntryList entries;  // in ascending path order
    std::vector<std::string> picked;
};
struct IndexAbsent {};   // the file could not be read; left alone
struct IndexInvalid {};  // read and rejected; it has been deleted
using IndexLoad = std::variant<LoadedIndex, IndexAbsent, IndexInvalid>;

// The size of the largest file the reader accepts for a root text of that
// length: 50 picked paths and INDEX_ENTRY_LIMIT entries, all of the longest
// admitted length. Anything larger is refused before it is read.
uint64_t mention_index_file_limit(size_t root_text_size);

// The bytes of a file for `root_text` holding `entries` and `picked`. Only
// what the reader accepts is written: paths that are not clean relative UTF-8
// paths of at most 1024 bytes are left out, and so are picked paths past the
// 50th and entries past INDEX_ENTRY_LIMIT.
std::string mention_index_serialize(std::string_view root_text, const std::vector<std::string>& picked,
                                    const EntryList& entries);
// Checks and reads a file's bytes; none when they are rejected (also when
// any stored path is not a clean relative path). Pure: any bytes give a
// result without reading past them.
std::optional<LoadedIndex> mention_index_parse(std::string_view bytes, std::string_view root_text);

// Reads the file; an invalid file (also one larger than the largest valid
// file, which is not read) is deleted. Blocks.
IndexLoad mention_index_load(const std::string& index_path, std::string_view root_text);

// What a save leaves for the worker's schedule.
struct SaveSchedule {
    uint32_t fail_count = 0;        // consecutive failed saves, saturating
    core::Clock::Time last_change;  // a failed save moves it to now
};

enum class SaveResult { Skipped, Saved, Failed };

// Writes the state when it is dirty and not indexing, holding its shared
// lock while it serialises and writes so the file shows one consistent
// state. On success `dirty` is cleared unless the state changed meanwhile.
// Blocks; takes the state's lock itself.
SaveResult mention_index_save(IndexState& state, std::string_view root_text, const std::string& index_path,
                              SaveSchedule& schedule, core::Clock& clock);

}  // namespace mention
