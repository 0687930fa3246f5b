#pragma once
// The gzip bytes of one upload part: in memory, or, for a part too large to
// hold, in an unnamed temporary file that goes away with the last copy.
//
// THREAD-SAFETY: thread-compatible; copies of a file-backed part share the
// file and may read it from several threads at once (positioned reads).
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/expected.h"
#include "core/fd.h"

namespace chatgpt {

class PartData {
public:
    PartData() = default;
    explicit PartData(std::string bytes) : m_bytes(std::move(bytes)), m_size(m_bytes.size()) {}
    // `size` bytes already written to `file` (see open_spill_file).
    static PartData in_file(core::UniqueFd file, uint64_t size);
    // `size` bytes at `offset` of a file that other parts share.
    static PartData in_file(std::shared_ptr<const core::UniqueFd> file, uint64_t offset, uint64_t size);

    uint64_t size() const { return m_size; }
    bool in_memory() const { return !m_file; }
    // The bytes of an in-memory part (empty for one in a file).
    const std::string& bytes() const { return m_bytes; }
    // Up to out.size() bytes from `offset`; fewer only at the end. Blocks.
    core::Expected<size_t> read_at(uint64_t offset, std::span<char> out) const;
    // Every byte, wherever they are. Blocks.
    core::Expected<std::string> read_all() const;
    // Lets the memory, or this copy's share of the file, go.
    void clear();

private:
    std::string m_bytes;
    std::shared_ptr<const core::UniqueFd> m_file;
    uint64_t m_offset = 0;  // of the part's bytes in m_file
    uint64_t m_size = 0;
};

// A new read-write file in the temporary folder, owner-only, that no name
// reaches: it goes away when its last descriptor is closed. Blocks.
core::Expected<core::UniqueFd> open_spill_file();

}  // namespace chatgpt
