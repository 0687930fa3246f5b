/*
 * Reads and writes a workspace's index file. Serialising lays out magic, version, root text,
 * picked paths and entries as little-endian fields, then appends an FNV-1a checksum of every
 * earlier byte. Parsing checks that checksum, the magic, the version and the exact root first,
 * then reads the fields through a Reader that cannot pass the checksum. Saving serialises a
 * snapshot of the IndexState under its shared lock, writes it to a temporary file beside the
 * target and renames it over the target. Loading reads at most the size of the largest valid file,
 * and deletes a file that is too large or fails parsing.
 */
#include "mention/index_file.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/fd.h"
#include "core/file_stat.h"
#include "core/fs.h"
#include "core/text.h"

namespace mention {

namespace {

constexpr std::string_view MAGIC = "QMXI";
// These are the standard 64-bit FNV-1a offset basis and prime.
constexpr uint64_t FNV_OFFSET = 0xcbf29ce484222325ull;
constexpr uint64_t FNV_PRIME = 0x100000001b3ull;
// Fixed fields: magic, version, root length, picked count, entry count, checksum.
constexpr uint64_t FIXED_BYTES = 4 + 4 + 4 + 4 + 4 + 8;
// A picked path: its length and bytes; an entry adds mtime and kind.
constexpr uint64_t MAX_PICKED_BYTES = 2 + INDEX_PATH_LIMIT;
// mention_index_file_limit uses these worst-case sizes, with every path at its longest admitted
// length.
constexpr uint64_t MAX_ENTRY_BYTES = 2 + INDEX_PATH_LIMIT + 4 + 1;

// What the reader accepts as a stored path.
bool storable(std::string_view path) { return mention_is_clean_rel_path(path) && core::is_valid_utf8(path); }

// Low byte first. For example, 0x1234 is written as 0x34 then 0x12, which is the order get_le
// reads back.
void put_u16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}
void put_u32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u64(std::string& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// The length is cast to 16 bits. Serialise only passes paths that storable accepted, and those are
// bounded by INDEX_PATH_LIMIT.
void put_text16(std::string& out, std::string_view text) {
    put_u16(out, static_cast<uint16_t>(text.size()));
    out.append(text);
}

// There is no bounds check here, so callers must make sure pos + width lies within bytes. For
// example, bytes 0x34 0x12 read with width 2 give 0x1234.
uint64_t get_le(std::string_view bytes, size_t pos, size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v |= uint64_t(static_cast<unsigned char>(bytes[pos + i])) << (8 * i);
    return v;
}

// Reads fields up to an end offset; any read past it fails.
class Reader {
public:
    // end is exclusive and m_pos never passes it, so the subtractions below cannot wrap.
    Reader(std::string_view bytes, size_t pos, size_t end) : m_bytes(bytes), m_pos(pos), m_end(end) {}
    bool u8(uint8_t& v) { return num(v, 1); }
    bool u16(uint16_t& v) { return num(v, 2); }
    bool u32(uint32_t& v) { return num(v, 4); }
    bool text(size_t n, std::string_view& out) {
        // Comparing the remaining bytes, rather than computing m_pos + n, keeps a huge length such
        // as a u32 root length from overflowing.
        if (m_end - m_pos < n) return false;
        out = m_bytes.substr(m_pos, n);
        m_pos += n;
        return true;
    }

private:
    template <class T>
    bool num(T& v, size_t width) {
        if (m_end - m_pos < width) return false;
        v = static_cast<T>(get_le(m_bytes, m_pos, width));
        m_pos += width;
        return true;
    }
    std::string_view m_bytes;
    size_t m_pos;
    size_t m_end;
};

// Only a dot inside the final name counts as an extension. So "a/b.idx" becomes "a/b.idx.tmp",
// "a.d/idx" becomes "a.d/idx.idx.tmp", and ".x" becomes ".x.idx.tmp". The temporary file stays in
// the target's folder.
std::string temp_path_of(const std::string& index_path) {
    size_t slash = index_path.rfind('/');
    size_t name_at = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = index_path.rfind('.');
    std::string stem = (dot != std::string::npos && dot > name_at) ? index_path.substr(0, dot) : index_path;
    return stem + ".idx.tmp";
}

// Creates the parents first by recursion. slash > 0 stops the recursion at a leading "/". An
// existing non-directory fails the call, and EEXIST covers a folder made by someone else in the
// meantime.
bool make_folders(const std::string& dir) {
    if (dir.empty()) return true;
    if (auto st = core::file_stat(dir)) return st->kind == core::FileKind::Directory;
    size_t slash = dir.rfind('/');
    if (slash != std::string::npos && slash > 0 && !make_folders(dir.substr(0, slash))) return false;
    return ::mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST;
}

bool write_file(const std::string& path, std::string_view data) {
    // O_NOFOLLOW makes open fail on a symlink at the temporary path instead of writing through it.
    // O_TRUNC drops leftover bytes from an earlier attempt.
    core::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!file) return false;
    if (!core::write_all(file.get(), data)) return false;
    // A failed flush is not fatal: the rename still replaces the file whole.
    while (::fsync(file.get()) != 0 && errno == EINTR) {
    }
    return ::close(file.release()) == 0 || errno == EINTR;
}

// On any failure the temporary file is unlinked, so no stray .idx.tmp is left behind, and the old
// index stays untouched.
bool write_and_replace(const std::string& index_path, std::string_view data) {
    size_t slash = index_path.rfind('/');
    if (slash != std::string::npos && slash > 0 && !make_folders(index_path.substr(0, slash))) return false;
    const std::string tmp = temp_path_of(index_path);
    if (!write_file(tmp, data) || ::rename(tmp.c_str(), index_path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

// Unreadable leaves the file alone. TooLarge leads to deletion without parsing.
enum class ReadOutcome { Read, Unreadable, TooLarge };

// Reads a regular file of at most `limit` bytes. A larger one is refused on
// its size alone, so a planted huge file costs one metadata read (and one
// that grows while it is read stops at limit + 1 bytes).
ReadOutcome read_bounded(const std::string& path, uint64_t limit, std::string& out) {
    // O_NONBLOCK: opening a FIFO without a writer must not hang.
    core::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file) return ReadOutcome::Unreadable;
    const int fd = file.get();
    // The open file itself: the name may have changed since.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return ReadOutcome::Unreadable;
    if (static_cast<uint64_t>(st.st_size) > limit) return ReadOutcome::TooLarge;
    // The buffer is one byte larger than the stat size, so reading a full buffer shows that the
    // file grew.
    out.resize(static_cast<size_t>(st.st_size) + 1);
    size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ReadOutcome::Unreadable;
        if (n == 0) break;
        got += static_cast<size_t>(n);
        // The buffer grows by doubling, capped at limit + 1. With limit 1000 and a stat size of
        // 100, a full 101-byte buffer becomes min(1001, 202) = 202.
        if (got == out.size() && got <= limit) out.resize(std::min<uint64_t>(limit + 1, got * 2));
    }
    out.resize(got);
    return got > limit ? ReadOutcome::TooLarge : ReadOutcome::Read;
}

}  // namespace

// Each byte is XORed in and then multiplied, which is the FNV-1a order. The same hash serves as
// both the checksum and the file name.
uint64_t mention_fnv1a64(std::string_view bytes) {
    uint64_t h = FNV_OFFSET;
    for (char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= FNV_PRIME;
    }
    return h;
}

std::string mention_index_file_name(std::string_view root_text) {
    // The hash is zero-padded to 16 hex digits, so names have a fixed length.
    return fmt::format("{:016x}.idx", mention_fnv1a64(root_text));
}

std::string mention_index_serialize(std::string_view root_text, const std::vector<std::string>& picked,
                                    const EntryList& entries) {
    std::string out;
    // The estimate allows 7 fixed bytes per entry (u16 length, u32 mtime, u8 kind), the largest
    // picked list, and 64 bytes of slack.
    out.reserve(entries.size() * 7 + entries.path_bytes() + MAX_PICKED * MAX_PICKED_BYTES + root_text.size() + 64);
    out.append(MAGIC);
    put_u32(out, INDEX_FILE_VERSION);
    put_u32(out, static_cast<uint32_t>(root_text.size()));
    out.append(root_text);
    // A path the reader would refuse is left out: one bad path would make
    // the reader throw away the whole file, picked list included.
    const size_t picked_at = out.size();
    // The count is written as a placeholder and patched afterwards, because skipped paths make it
    // unknown until the loop ends. The patch uses the same byte order as put_u32.
    uint32_t written = 0;
    put_u32(out, 0);
    for (const auto& p : picked) {
        if (written == MAX_PICKED) break;
        if (!storable(p)) continue;
        put_text16(out, p);
        ++written;
    }
    for (int i = 0; i < 4; ++i) out[picked_at + i] = static_cast<char>((written >> (8 * i)) & 0xff);

    const size_t count_at = out.size();
    written = 0;
    put_u32(out, 0);
    for (const EntryView e : entries) {
        if (written == INDEX_ENTRY_LIMIT) break;
        if (!storable(e.path)) continue;
        put_text16(out, e.path);
        put_u32(out, e.mtime);
        // The kind byte is stored as it is. The parser treats only 1 as a folder.
        out.push_back(static_cast<char>(e.kind));
        ++written;
    }
    for (int i = 0; i < 4; ++i) out[count_at + i] = static_cast<char>((written >> (8 * i)) & 0xff);
    put_u64(out, mention_fnv1a64(out));
    return out;
}

std::optional<LoadedIndex> mention_index_parse(std::string_view bytes, std::string_view root_text) {
    // 16 bytes is the magic, the version and the checksum. The checksum is checked before any
    // field is trusted.
    if (bytes.size() < 16) return std::nullopt;
    const size_t end = bytes.size() - 8;
    if (mention_fnv1a64(bytes.substr(0, end)) != get_le(bytes, end, 8)) return std::nullopt;
    if (bytes.substr(0, 4) != MAGIC || get_le(bytes, 4, 4) != INDEX_FILE_VERSION) return std::nullopt;
    // The root-length field must also fit. Later fields are bounded by the Reader.
    if (bytes.size() < 20) return std::nullopt;

    // Reading starts after the magic and version and stops before the checksum.
    Reader r(bytes, 8, end);
    uint32_t root_len = 0;
    std::string_view root;
    if (!r.u32(root_len) || !r.text(root_len, root)) return std::nullopt;
    // The file name is only a hash of the root, so the stored root must match exactly. Another
    // root with the same hash is rejected.
    if (!core::is_valid_utf8(root) || root != root_text) return std::nullopt;

    LoadedIndex out;
    uint32_t picked_count = 0;
    if (!r.u32(picked_count)) return std::nullopt;
    for (uint32_t i = 0; i < picked_count; ++i) {
        uint16_t len = 0;
        std::string_view text;
        // Every stored picked path is validated and consumed, so the position stays right, but
        // only the first MAX_PICKED are kept.
        if (!r.u16(len) || !r.text(len, text) || !storable(text)) return std::nullopt;
        if (out.picked.size() < MAX_PICKED) out.picked.emplace_back(text);
    }

    uint32_t count = 0;
    if (!r.u32(count) || count > INDEX_FILE_MAX_ENTRIES) return std::nullopt;
    // Each entry takes its path plus 7 bytes; never reserve more than the
    // file can hold.
    const size_t most = std::min<size_t>(count, (end - 20) / 7 + 1);
    out.entries.reserve(most, end > 7 * most ? end - 7 * most : 0);
    for (uint32_t i = 0; i < count; ++i) {
        uint16_t len = 0;
        std::string_view path;
        uint32_t mtime = 0;
        uint8_t kind = 0;
        if (!r.u16(len) || !r.text(len, path) || !storable(path) || !r.u32(mtime) || !r.u8(kind)) return std::nullopt;
        // Any kind other than 1 becomes a file.
        out.entries.push_back(mention_entry_view(path, mtime, kind == 1));
    }
    // A file not in strictly ascending order is sorted, and duplicate paths are dropped, so binary
    // searches on the result hold.
    mention_index_fix_order(out.entries);
    return out;
}

uint64_t mention_index_file_limit(size_t root_text_size) {
    return FIXED_BYTES + root_text_size + MAX_PICKED * MAX_PICKED_BYTES + INDEX_ENTRY_LIMIT * MAX_ENTRY_BYTES;
}

IndexLoad mention_index_load(const std::string& index_path, std::string_view root_text) {
    const uint64_t limit = mention_index_file_limit(root_text.size());
    std::string bytes;
    const ReadOutcome read = read_bounded(index_path, limit, bytes);
    // A missing file, a non-regular file or a read error leaves the file in place.
    if (read == ReadOutcome::Unreadable) return IndexAbsent{};
    std::optional<LoadedIndex> parsed;
    if (read == ReadOutcome::Read) parsed = mention_index_parse(bytes, root_text);
    // A TooLarge outcome skips parsing and lands here too, so it is deleted.
    if (!parsed) {
        ::unlink(index_path.c_str());
        return IndexInvalid{};
    }
    return std::move(*parsed);
}

SaveResult mention_index_save(IndexState& state, std::string_view root_text, const std::string& index_path,
                              SaveSchedule& schedule, core::Clock& clock) {
    uint64_t revision = 0;
    {
        std::shared_lock lock(state.lock);
        if (!state.dirty || state.indexing) return SaveResult::Skipped;
        revision = state.revision;
    }
    bool ok = false;
    {
        // One consistent snapshot: searches go on, changes wait.
        std::shared_lock lock(state.lock);
        std::string data = mention_index_serialize(root_text, state.picked, state.entries);
        ok = write_and_replace(index_path, data);
    }
    if (!ok) {
        // The failure count saturates instead of wrapping back to zero.
        if (schedule.fail_count != UINT32_MAX) ++schedule.fail_count;
        schedule.last_change = clock.now();
        return SaveResult::Failed;
    }
    schedule.fail_count = 0;
    std::unique_lock lock(state.lock);
    // dirty is cleared only if no change bumped the revision since the first check. Otherwise a
    // later save writes again.
    if (state.revision == revision) state.dirty = false;
    return SaveResult::Saved;
}

}  // namespace mention
