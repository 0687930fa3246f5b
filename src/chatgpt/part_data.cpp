// Part bytes in memory or in an unnamed temporary file.
#include "chatgpt/part_data.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "core/fs.h"
#include "core/text.h"

namespace chatgpt {

// Takes sole ownership of a freshly written descriptor; wrapping it in a shared pointer lets every
// copy of this part share the one file, which closes with the last copy, and the part starts at
// offset 0.
PartData PartData::in_file(core::UniqueFd file, uint64_t size) {
    PartData data;
    data.m_file = std::make_shared<const core::UniqueFd>(std::move(file));
    data.m_size = size;
    return data;
}

PartData PartData::in_file(std::shared_ptr<const core::UniqueFd> file, uint64_t offset, uint64_t size) {
    PartData data;
    data.m_file = std::move(file);
    data.m_offset = offset;
    data.m_size = size;
    return data;
}

core::Expected<size_t> PartData::read_at(uint64_t offset, std::span<char> out) const {
    // Reads past the end give 0 bytes rather than a failure; otherwise the count is clamped to
    // what remains, so with m_size 10, offset 7 and an 8-byte buffer only 3 bytes are copied.
    if (offset >= m_size) return size_t{0};
    size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), m_size - offset));
    if (!m_file) {
        std::memcpy(out.data(), m_bytes.data() + offset, want);
        return want;
    }
    size_t got = 0;
    while (got < want) {
        // Positioned reads keep no shared file position, so copies may read the same file from
        // several threads at once; a zero return ends the loop early with fewer bytes.
        ssize_t n = ::pread(m_file->get(), out.data() + got, want - got, static_cast<off_t>(m_offset + offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return core::fail(core::last_os_error());
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return got;
}

core::Expected<std::string> PartData::read_all() const {
    if (!m_file) return m_bytes;
    // Sized to the whole part up front, then trimmed to what the read actually delivered.
    std::string out(static_cast<size_t>(m_size), '\0');
    size_t got = TRY(read_at(0, out));
    out.resize(got);
    return out;
}

void PartData::clear() {
    // Swapping with an empty string frees the buffer's capacity, which clear() alone would keep.
    std::string().swap(m_bytes);
    m_file.reset();
    m_offset = 0;
    m_size = 0;
}

core::Expected<core::UniqueFd> open_spill_file() {
    std::string dir = core::temp_dir();
    // O_EXCL: the file can never be given a name afterwards.
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return core::UniqueFd(fd);
    // Only these errors are taken to mean the folder cannot make unnamed files; any other error is
    // reported as it is.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return core::fail(core::last_os_error());
    // A file system without unnamed files: a private name, removed at once.
    std::string name = dir + "/quelt-import-XXXXXX";
    // mkostemp rewrites the XXXXXX in place, hence the writable name buffer.
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return core::fail(core::last_os_error());
    ::unlink(name.c_str());
    return core::UniqueFd(fd);
}

}  // namespace chatgpt
