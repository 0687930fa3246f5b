#pragma once
// The export's zip reader: the central directory into a list of entries, and
// one entry opened as a stream of its uncompressed bytes whose length and
// CRC-32 are checked against the directory. Zip64, stored and deflate
// entries, one disk only; the file, its directory and each entry are bounded.
//
// Every failure is one English sentence (the reader's own, or the operating
// system's / the decoder's text).
//
// THREAD-SAFETY: free functions share nothing; a ZipEntryReader has one
// owner. All of it blocks on the file system: blocking pool only.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"

namespace chatgpt {

inline constexpr uint64_t MAX_ZIP_FILE = 8ull << 30;     // 8 GiB
inline constexpr uint64_t MAX_ZIP_INDEX = 256ull << 20;  // 256 MiB
inline constexpr uint64_t MAX_ZIP_ENTRY = 4ull << 30;    // 4 GiB
inline constexpr uint64_t MAX_ZIP_RATIO = 400;
inline constexpr size_t ZIP_TAIL = 70000;

// One central-directory record.
struct ZipEntry {
    std::string name;  // full name, invalid UTF-8 replaced by U+FFFD
    uint64_t compressed_size = 0;
    uint64_t uncompressed_size = 0;
    uint64_t local_header_offset = 0;
    uint32_t crc32 = 0;
    uint16_t method = 0;
    uint16_t flags = 0;
    uint16_t name_len = 0;  // bytes of the name as stored, before decoding
};

// Little-endian reads; out of range reads give 0 (callers check first).
uint16_t zip_le_u16(std::span<const unsigned char> bytes, size_t offset);
uint32_t zip_le_u32(std::span<const unsigned char> bytes, size_t offset);
uint64_t zip_le_u64(std::span<const unsigned char> bytes, size_t offset);

// Reads and checks the directory of the zip at `path`, in directory order.
// Anything but a regular file (after links) is refused at once. Blocks.
core::Expected<std::vector<ZipEntry>> read_zip_directory(const std::string& path);

// Refuses entries of one directory that share bytes of the file ("{} overlaps
// other data in this zip"): records over one local header, or one entry's
// header, name and data running into another's header. Records that share
// data would have it read, inflated and packed once per record, past every
// per-entry bound. Each span is measured with the lengths of the entry's
// own local header in the zip at `path`. Pass only the entries that will be
// opened: a damaged record that is never opened does no harm. Blocks.
core::Expected<void> check_entries_apart(const std::string& path, std::span<const ZipEntry* const> entries);

// The uncompressed bytes of one entry. read() answers 0 at the end, and only
// once the length and the CRC-32 have been found right. Dropping it closes
// its own file handle.
class ZipEntryReader {
public:
    ~ZipEntryReader();
    ZipEntryReader(ZipEntryReader&&) noexcept;
    ZipEntryReader& operator=(ZipEntryReader&&) noexcept;

    // Fills up to `buffer.size()` bytes; 0 is the end. Blocks.
    core::Expected<size_t> read(std::span<char> buffer);
    const std::string& name() const { return m_name; }

private:
    friend core::Expected<ZipEntryReader> open_zip_entry(const std::string& path, const ZipEntry& entry);
    struct Inner;
    explicit ZipEntryReader(std::unique_ptr<Inner> inner, const ZipEntry& entry);

    std::unique_ptr<Inner> m_inner;
    std::string m_name;
    uint32_t m_crc = 0;
    uint64_t m_bytes_read = 0;
    uint64_t m_declared = 0;
    uint32_t m_expected_crc = 0;
};

// Checks `entry` (encryption, size, ratio, local header, method) and opens
// a new read-only handle positioned at its data. Blocks.
core::Expected<ZipEntryReader> open_zip_entry(const std::string& path, const ZipEntry& entry);

}  // namespace chatgpt
