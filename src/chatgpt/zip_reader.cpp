// The export's zip reader (PKWARE APPNOTE structures, little-endian).
#include "chatgpt/zip_reader.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <zlib.h>

#include "core/fd.h"
#include "core/text.h"

namespace chatgpt {

namespace {

constexpr uint32_t LOCAL_SIG = 0x04034b50;
constexpr uint32_t CENTRAL_SIG = 0x02014b50;
constexpr uint32_t EOCD_SIG = 0x06054b50;
constexpr uint32_t ZIP64_LOCATOR_SIG = 0x07064b50;
constexpr uint32_t ZIP64_EOCD_SIG = 0x06064b50;
constexpr size_t EOCD_LEN = 22;
constexpr size_t CENTRAL_LEN = 46;
constexpr size_t LOCAL_LEN = 30;
constexpr size_t ZIP64_LOCATOR_LEN = 20;
constexpr size_t ZIP64_EOCD_LEN = 56;
constexpr size_t INFLATE_INPUT = 64 * 1024;
// A structure that runs past the end of the file, whether a read meets the
// end or a check sees it coming.
constexpr const char* UNEXPECTED_EOF = "unexpected end of file";

uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// A read-only file, closed when dropped.
class File {
public:
    File() = default;
    explicit File(int fd) : m_fd(fd) {}
    int fd() const { return m_fd.get(); }

    // Only a regular file (after links): a FIFO would block the open and
    // every read, and a folder or device has no size to check.
    static core::Expected<File> open(const std::string& path) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return core::fail(core::last_os_error());
        File file(fd);
        struct stat st;
        if (::fstat(fd, &st) != 0) return core::fail(core::last_os_error());
        if (!S_ISREG(st.st_mode)) return core::fail("this is not a regular file");
        if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) return core::fail(core::last_os_error());
        return file;
    }

    core::Expected<uint64_t> size() const {
        off_t end = ::lseek(m_fd.get(), 0, SEEK_END);
        if (end < 0) return core::fail(core::last_os_error());
        return static_cast<uint64_t>(end);
    }

    // Up to n bytes at `offset`; fewer only at the end of the file.
    core::Expected<size_t> read_at(uint64_t offset, void* out, size_t n) const {
        size_t got = 0;
        while (got < n) {
            ssize_t r = ::pread(m_fd.get(), static_cast<char*>(out) + got, n - got, static_cast<off_t>(offset + got));
            if (r < 0) {
                if (errno == EINTR) continue;
                return core::fail(core::last_os_error());
            }
            if (r == 0) break;
            got += static_cast<size_t>(r);
        }
        return got;
    }

    core::Expected<void> read_exact_at(uint64_t offset, void* out, size_t n) const {
        size_t got = TRY(read_at(offset, out, n));
        if (got < n) return core::fail(UNEXPECTED_EOF);
        return core::ok();
    }

private:
    core::UniqueFd m_fd;
};

using Bytes = std::span<const unsigned char>;

Bytes as_bytes(const std::vector<unsigned char>& v) { return Bytes(v.data(), v.size()); }

}  // namespace

uint16_t zip_le_u16(Bytes b, size_t off) {
    if (off > b.size() || b.size() - off < 2) return 0;
    return static_cast<uint16_t>(b[off] | (b[off + 1] << 8));
}

uint32_t zip_le_u32(Bytes b, size_t off) {
    if (off > b.size() || b.size() - off < 4) return 0;
    return static_cast<uint32_t>(b[off]) | (static_cast<uint32_t>(b[off + 1]) << 8) |
           (static_cast<uint32_t>(b[off + 2]) << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}

uint64_t zip_le_u64(Bytes b, size_t off) {
    if (off > b.size() || b.size() - off < 8) return 0;
    return static_cast<uint64_t>(zip_le_u32(b, off)) | (static_cast<uint64_t>(zip_le_u32(b, off + 4)) << 32);
}

namespace {

// Where the central directory lies and how many headers it holds, as the
// end record (or its zip64 form) gives them.
struct DirectoryEnd {
    uint64_t count = 0;
    uint64_t size = 0;
    uint64_t offset = 0;
};

// The file's size within bounds, and a first signature that a zip starts
// with: a local header, or the end record of an empty archive.
core::Expected<void> check_zip_start(const File& file, uint64_t size) {
    if (size < EOCD_LEN) return core::fail("this file is too small to be a zip");
    if (size > MAX_ZIP_FILE) return core::fail("this file is too large to import");
    unsigned char head[4];
    TRY(file.read_exact_at(0, head, 4));
    uint32_t first = zip_le_u32(Bytes(head, 4), 0);
    if (first != LOCAL_SIG && first != EOCD_SIG) return core::fail("this is not a zip file");
    return core::ok();
}

// The zip64 record the locator just before the end record at `eocd` points to.
core::Expected<DirectoryEnd> read_zip64_end(const File& file, Bytes tail, size_t eocd) {
    if (eocd < ZIP64_LOCATOR_LEN || zip_le_u32(tail, eocd - ZIP64_LOCATOR_LEN) != ZIP64_LOCATOR_SIG)
        return core::fail("broken zip64 end");
    uint64_t record = zip_le_u64(tail, eocd - ZIP64_LOCATOR_LEN + 8);
    unsigned char z[ZIP64_EOCD_LEN];
    TRY(file.read_exact_at(record, z, sizeof z));
    Bytes zb(z, sizeof z);
    if (zip_le_u32(zb, 0) != ZIP64_EOCD_SIG) return core::fail("broken zip64 end");
    return DirectoryEnd{zip_le_u64(zb, 32), zip_le_u64(zb, 40), zip_le_u64(zb, 48)};
}

// The place in `tail` of the end record nearest the end of the file.
std::optional<size_t> find_end_record(Bytes tail) {
    for (size_t pos = tail.size() - EOCD_LEN + 1; pos-- > 0;)
        if (zip_le_u32(tail, pos) == EOCD_SIG) return pos;
    return std::nullopt;
}

// The end record, searched for in the last ZIP_TAIL bytes of the file; its
// all-ones fields send the reader on to the zip64 record.
core::Expected<DirectoryEnd> read_directory_end(const File& file, uint64_t size) {
    std::vector<unsigned char> tail(static_cast<size_t>(std::min<uint64_t>(size, ZIP_TAIL)));
    TRY(file.read_exact_at(size - tail.size(), tail.data(), tail.size()));
    Bytes t = as_bytes(tail);
    std::optional<size_t> eocd = find_end_record(t);
    if (!eocd) return core::fail("this is not a zip file");
    DirectoryEnd end{zip_le_u16(t, *eocd + 10), zip_le_u32(t, *eocd + 12), zip_le_u32(t, *eocd + 16)};
    if (end.count == 0xFFFF || end.offset == 0xFFFFFFFF) return read_zip64_end(file, t, *eocd);
    return end;
}

// The directory's bytes, once the file is seen to hold them.
core::Expected<std::vector<unsigned char>> read_directory_bytes(const File& file, const DirectoryEnd& end,
                                                                uint64_t file_size) {
    if (end.size > MAX_ZIP_INDEX) return core::fail("the zip index is too large");
    // The buffer is sized from the archive's own numbers: make sure the file
    // really holds that many bytes there before allocating.
    if (saturating_add(end.offset, end.size) > file_size) return core::fail(UNEXPECTED_EOF);
    std::vector<unsigned char> dir(static_cast<size_t>(end.size));
    TRY(file.read_exact_at(end.offset, dir.data(), dir.size()));
    return dir;
}

// The 64-bit values of a zip64 extra block (id 1) for the fields whose
// 32-bit form in the fixed header is all ones, in the order the format sets.
void read_zip64_extra(Bytes extra, ZipEntry& e, uint32_t usize32, uint32_t csize32, uint32_t local32) {
    size_t p = 0;
    while (extra.size() - p >= 4) {
        uint16_t id = zip_le_u16(extra, p);
        size_t block = zip_le_u16(extra, p + 2);
        p += 4;
        if (block > extra.size() - p) break;
        if (id == 1) {
            Bytes data = extra.subspan(p, block);
            size_t q = 0;
            auto take = [&](uint64_t& field) {
                if (data.size() - q < 8) return;
                field = zip_le_u64(data, q);
                q += 8;
            };
            if (usize32 == 0xFFFFFFFF) take(e.uncompressed_size);
            if (csize32 == 0xFFFFFFFF) take(e.compressed_size);
            if (local32 == 0xFFFFFFFF) take(e.local_header_offset);
        }
        p += block;
    }
}

// The central header at `off` of the directory `d`; `off` moves to the next
// one. Its local header and data must lie inside the file.
core::Expected<ZipEntry> read_central_header(Bytes d, size_t& off, uint64_t file_size) {
    if (d.size() - off < CENTRAL_LEN || zip_le_u32(d, off) != CENTRAL_SIG) return core::fail("broken zip index");
    ZipEntry e;
    e.flags = zip_le_u16(d, off + 8);
    e.method = zip_le_u16(d, off + 10);
    e.crc32 = zip_le_u32(d, off + 16);
    uint32_t csize32 = zip_le_u32(d, off + 20);
    uint32_t usize32 = zip_le_u32(d, off + 24);
    size_t name_len = zip_le_u16(d, off + 28);
    size_t extra_len = zip_le_u16(d, off + 30);
    size_t comment_len = zip_le_u16(d, off + 32);
    uint32_t local32 = zip_le_u32(d, off + 42);
    size_t next = off + CENTRAL_LEN + name_len + extra_len + comment_len;
    if (next > d.size()) return core::fail("broken zip index");

    const unsigned char* name = d.data() + off + CENTRAL_LEN;
    e.name = core::lossy_utf8(std::string_view(reinterpret_cast<const char*>(name), name_len));
    e.compressed_size = csize32;
    e.uncompressed_size = usize32;
    e.local_header_offset = local32;
    e.name_len = static_cast<uint16_t>(name_len);
    if (extra_len >= 4)
        read_zip64_extra(d.subspan(off + CENTRAL_LEN + name_len, extra_len), e, usize32, csize32, local32);

    if (saturating_add(e.local_header_offset, LOCAL_LEN) > file_size ||
        saturating_add(e.local_header_offset, e.compressed_size) > file_size)
        return core::fail("the zip is truncated or damaged");
    off = next;
    return e;
}

}  // namespace

core::Expected<std::vector<ZipEntry>> read_zip_directory(const std::string& path) {
    File file = TRY(File::open(path));
    uint64_t size = TRY(file.size());
    TRY(check_zip_start(file, size));
    DirectoryEnd end = TRY(read_directory_end(file, size));
    std::vector<unsigned char> dir = TRY(read_directory_bytes(file, end, size));

    std::vector<ZipEntry> entries;
    // Every header takes at least 46 bytes, so the buffer bounds the count.
    entries.reserve(static_cast<size_t>(std::min<uint64_t>(end.count, dir.size() / CENTRAL_LEN)));
    size_t off = 0;
    for (uint64_t i = 0; i < end.count; ++i) entries.push_back(TRY(read_central_header(as_bytes(dir), off, size)));
    return entries;
}

core::Expected<void> check_entries_apart(const std::string& path, std::span<const ZipEntry* const> entries) {
    // What an entry takes from its local header on: the 30 fixed bytes, the
    // local name and extra field, and the data, as open_zip_entry reads
    // them. A header that cannot be read or lacks its signature is refused
    // when the entry is opened, before any of its data is read: the fixed
    // bytes and the central name stand for it.
    File file = TRY(File::open(path));
    uint64_t file_size = TRY(file.size());
    struct Span {
        uint64_t start, end;
        const ZipEntry* entry;
    };
    std::vector<Span> spans;
    spans.reserve(entries.size());
    for (const ZipEntry* e : entries) {
        uint64_t header = LOCAL_LEN + e->name_len;
        unsigned char local[LOCAL_LEN];
        if (saturating_add(e->local_header_offset, LOCAL_LEN) <= file_size &&
            TRY(file.read_at(e->local_header_offset, local, sizeof local)) == sizeof local) {
            Bytes lb(local, sizeof local);
            if (zip_le_u32(lb, 0) == LOCAL_SIG) header = LOCAL_LEN + uint64_t{zip_le_u16(lb, 26)} + zip_le_u16(lb, 28);
        }
        spans.push_back({e->local_header_offset,
                         saturating_add(saturating_add(e->local_header_offset, header), e->compressed_size), e});
    }
    std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
    for (size_t i = 0; i + 1 < spans.size(); ++i)
        if (spans[i].end > spans[i + 1].start)
            return core::fail(fmt::format("{} overlaps other data in this zip", spans[i].entry->name));
    return core::ok();
}

// The inner stream: stored bytes or a raw-deflate decoder, at most
// `remaining` bytes of the file from `offset`.
struct ZipEntryReader::Inner {
    File file;
    uint64_t offset = 0;
    uint64_t remaining = 0;
    bool deflate = false;
    bool ended = false;
    z_stream z{};
    std::vector<unsigned char> input;

    ~Inner() {
        if (deflate) inflateEnd(&z);
    }

    core::Expected<size_t> read(std::span<char> out) {
        if (out.empty() || ended) return size_t{0};
        if (!deflate) {
            size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), remaining));
            if (want == 0) return size_t{0};
            size_t got = TRY(file.read_at(offset, out.data(), want));
            offset += got;
            remaining -= got;
            if (got == 0) remaining = 0;
            return got;
        }
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(std::min<size_t>(out.size(), std::numeric_limits<uInt>::max()));
        while (true) {
            if (z.avail_in == 0 && remaining > 0) {
                size_t want = static_cast<size_t>(std::min<uint64_t>(input.size(), remaining));
                size_t got = TRY(file.read_at(offset, input.data(), want));
                offset += got;
                remaining = got == 0 ? 0 : remaining - got;
                z.next_in = input.data();
                z.avail_in = static_cast<uInt>(got);
            }
            bool no_input = z.avail_in == 0;
            int rc = inflate(&z, Z_NO_FLUSH);
            size_t produced = out.size() - z.avail_out;
            if (rc == Z_STREAM_END) {
                ended = true;
                return produced;
            }
            if (rc == Z_BUF_ERROR && no_input) {
                // The compressed bytes ran out before the stream's end: the
                // stream simply ends here and the length check speaks.
                ended = produced == 0;
                return produced;
            }
            if (rc != Z_OK && rc != Z_BUF_ERROR)
                return core::fail(z.msg ? std::string(z.msg) : fmt::format("deflate error {}", rc));
            if (produced > 0) return produced;
            if (no_input) {
                ended = true;
                return size_t{0};
            }
        }
    }
};

ZipEntryReader::ZipEntryReader(std::unique_ptr<Inner> inner, const ZipEntry& entry)
    : m_inner(std::move(inner)),
      m_name(entry.name),
      m_crc(static_cast<uint32_t>(::crc32(0, nullptr, 0))),
      m_declared(entry.uncompressed_size),
      m_expected_crc(entry.crc32) {}

ZipEntryReader::~ZipEntryReader() = default;
ZipEntryReader::ZipEntryReader(ZipEntryReader&&) noexcept = default;
ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&&) noexcept = default;

core::Expected<size_t> ZipEntryReader::read(std::span<char> buffer) {
    size_t n = TRY(m_inner->read(buffer));
    if (n > 0) {
        m_bytes_read += n;
        if (m_bytes_read > m_declared) return core::fail(fmt::format("{} is larger than the zip says", m_name));
        m_crc = static_cast<uint32_t>(::crc32_z(m_crc, reinterpret_cast<const Bytef*>(buffer.data()), n));
        return n;
    }
    if (buffer.empty()) return size_t{0};
    if (m_bytes_read != m_declared) return core::fail(fmt::format("{} is incomplete", m_name));
    if (m_crc != m_expected_crc) return core::fail(fmt::format("{} is corrupted (checksum mismatch)", m_name));
    return size_t{0};
}

core::Expected<ZipEntryReader> open_zip_entry(const std::string& path, const ZipEntry& entry) {
    File file = TRY(File::open(path));
    if (entry.flags & 1) return core::fail("this zip is password protected");
    if (entry.uncompressed_size > MAX_ZIP_ENTRY) return core::fail("a file in this zip is too large");
    if (entry.compressed_size != 0 && entry.uncompressed_size / entry.compressed_size > MAX_ZIP_RATIO)
        return core::fail("a file in this zip is suspiciously compressed");
    unsigned char local[LOCAL_LEN];
    TRY(file.read_exact_at(entry.local_header_offset, local, sizeof local));
    Bytes lb(local, sizeof local);
    if (zip_le_u32(lb, 0) != LOCAL_SIG) return core::fail("broken zip entry");
    uint64_t data = saturating_add(saturating_add(entry.local_header_offset, LOCAL_LEN),
                                   uint64_t{zip_le_u16(lb, 26)} + zip_le_u16(lb, 28));

    auto inner = std::make_unique<ZipEntryReader::Inner>();
    inner->file = std::move(file);
    inner->offset = data;
    inner->remaining = entry.compressed_size;
    if (entry.method == 8) {
        inner->deflate = true;
        inner->input.resize(INFLATE_INPUT);
        if (inflateInit2(&inner->z, -MAX_WBITS) != Z_OK) {
            inner->deflate = false;
            return core::fail("the deflate decoder could not start");
        }
    } else if (entry.method != 0) {
        return core::fail(fmt::format("unsupported zip method {}", entry.method));
    }
    return ZipEntryReader(std::move(inner), entry);
}

}  // namespace chatgpt
