#include "tools/file_tools.h"

#include <algorithm>
#include <cerrno>
#include <limits>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/dir_stream.h"
#include "core/file_stat.h"
#include "core/fs.h"
#include "core/no_follow.h"
#include "core/system_path.h"
#include "core/text.h"
#include "core/unicode.h"
#include "workspace/resolve.h"

namespace tools {

namespace {

// A zero byte among the first this many bytes marks a file as binary.
constexpr size_t BINARY_TEST_WINDOW = 8000;

bool binary_head(std::string_view bytes) {
    return bytes.substr(0, BINARY_TEST_WINDOW).find('\0') != std::string_view::npos;
}

// The folder a path was judged inside, as far as the file tools know it:
// the root when the path lies there, else "" (opened from "/": a path in an
// extra folder, or one the user approved outside).
std::string judged_folder(std::string_view root, const std::string& path) {
    if (root.empty()) return {};
    // The common case by its bytes: a canonical path below the canonical root.
    const bool below = path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
    if (below || workspace::path_starts_with(path, root)) return std::string(root);
    return {};
}

enum class ReadFailure { Changed = 1 };

std::string write_moved_text(std::string_view shown) {
    return fmt::format(
        "{} changed while waiting for approval: a symbolic link now stands on its way, so Quelt Agent will not "
        "write it.",
        shown);
}

// The first `n` code points of valid UTF-8 text.
std::string_view first_chars(std::string_view text, size_t n) {
    size_t pos = 0;
    for (size_t count = 0; count < n && pos < text.size(); ++count) {
        ++pos;
        while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
    }
    return text.substr(0, pos);
}

// Calls `fn(number, line)` for every line of `text` by the split_lines rule,
// without holding them all (a 10 MiB file of empty lines is 10 million).
template <class Fn>
uint64_t for_each_line(std::string_view text, Fn&& fn) {
    uint64_t number = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(pos, end - pos);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        fn(++number, line);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return number;
}

}  // namespace

core::Expected<core::UniqueFd> open_tool_path(std::string_view root, const std::string& path, int flags) {
    return workspace::tools_open_path(path, judged_folder(root, path), flags);
}

std::string changed_after_check(std::string_view path, std::string_view verb) {
    return fmt::format(
        "{} changed after it was checked: a symbolic link now stands on its way, so Quelt Agent will not {} it.",
        core::lossy_utf8(path), verb);
}

std::string display_path(std::string_view root, std::string_view path) {
    if (!workspace::path_starts_with(path, root)) return core::lossy_utf8(path);
    std::string rest = workspace::path_rest_after(path, root);
    if (rest.empty()) return ".";
    std::string out = core::lossy_utf8(rest);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

core::Expected<std::string> file_read(const std::string& path, const std::string& within) {
    std::string shown = core::lossy_utf8(path);
    auto missing = [&] { return core::fail(fmt::format("{} does not exist.", shown)); };
    auto changed = [&] { return core::fail(ReadFailure::Changed, changed_after_check(shown, "read")); };
    auto place = workspace::tools_open_place(path, within);
    if (!place) return place.os_code() == ELOOP ? changed() : missing();
    auto folder = [&] { return core::fail(fmt::format("{} is a folder; use list_dir.", shown)); };
    if (place->name.empty()) return folder();
    auto st = core::file_stat_at(place->folder.get(), place->name, core::FollowLinks::No);
    if (!st) return missing();
    if (st->kind == core::FileKind::Directory) return folder();
    auto too_big = [&](uint64_t size) {
        return core::fail(
            fmt::format("{} is {} bytes, too big to read whole; use grep or a shell command.", shown, size));
    };
    if (st->kind != core::FileKind::Link && st->size > FILE_READ_LIMIT) return too_big(st->size);
    // A FIFO or a device reports no size and could block or never end.
    auto not_regular = [&] {
        return core::fail(fmt::format("{} is not a regular file; read_file reads only regular files.", shown));
    };
    if (st->kind == core::FileKind::Other) return not_regular();

    auto fd = workspace::tools_open_last(*place, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) {
        if (fd.os_code() == ELOOP) return changed();
        return st->kind == core::FileKind::Link ? missing() : core::fail(fd.error());
    }
    auto [read, error] = core::read_regular_fd(fd->get(), FILE_READ_LIMIT);
    if (!read) {
        if (error.not_regular) return not_regular();
        return core::fail(error.message);
    }
    if (read->truncated) {
        // It grew past the limit since the size was checked.
        struct stat now {};
        uint64_t size = ::fstat(fd->get(), &now) == 0 ? static_cast<uint64_t>(now.st_size) : FILE_READ_LIMIT + 1;
        return too_big(std::max<uint64_t>(size, FILE_READ_LIMIT + 1));
    }
    if (binary_head(read->bytes))
        return core::fail(fmt::format("{} is a binary file of {} bytes.", shown, read->bytes.size()));
    return core::lossy_utf8(read->bytes);
}

core::Expected<std::string> file_write_result(const std::string& path, std::string_view content,
                                              const std::string& within) {
    std::string shown = core::lossy_utf8(path);
    if (path.empty()) return core::fail(core::os_error(ENOENT));
    auto name = core::system_path(path);
    if (!name) return core::fail(name.error());
    auto moved = [&] { return core::fail(write_moved_text(shown)); };
    if (!within.empty() && !workspace::path_starts_with(path, within)) return moved();
    // Every folder below the judged one is opened (or made) without following
    // a link, so a folder swapped for a link while the call waited cannot
    // carry the file elsewhere.
    auto place = workspace::tools_open_place(path, within, core::MissingDirs::Create);
    if (!place) return place.os_code() == ELOOP ? moved() : place.failure();
    if (place->name.empty()) return core::fail(fmt::format("{} is a folder.", shown));
    const char* verb = "Created";
    switch (core::entry_kind_at(place->folder.get(), place->name)) {
        case core::EntryKind::Link: return moved();
        case core::EntryKind::Directory: return core::fail(fmt::format("{} is a folder.", shown));
        // Replacing a FIFO or a device node with a file, or writing into
        // one, is never what a file tool means.
        case core::EntryKind::Other:
            return core::fail(fmt::format("{} is not a regular file; write_file writes only regular files.", shown));
        case core::EntryKind::Regular: verb = "Updated"; break;
        case core::EntryKind::Missing: break;
    }
    // Replaced whole through a temporary file: a failure part way leaves the
    // old file as it was, and an existing file keeps its mode. A new one gets
    // 0666 less the umask.
    auto written = core::write_atomic_at(place->folder.get(), place->name, content, 0666);
    if (!written) return written.os_code() == ELOOP ? moved() : written.failure();
    return fmt::format("{} {} ({} bytes).", verb, shown, content.size());
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    for_each_line(text, [&](uint64_t, std::string_view line) { lines.push_back(line); });
    return lines;
}

ToolOutcome read_file_tool(std::string_view root, const std::string& path, uint64_t offset, uint64_t limit) {
    auto text = file_read(path, judged_folder(root, path));
    if (!text) return ToolOutcome::failure(text.error());
    if (offset == 0) offset = 1;
    if (limit == 0) limit = READ_FILE_DEFAULT_LIMIT;
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    const uint64_t end = offset - 1 > max - limit ? max : offset - 1 + limit;

    std::string out;
    uint64_t total = for_each_line(*text, [&](uint64_t number, std::string_view line) {
        if (number < offset || number > end) return;
        out += fmt::format("{:>6}\t", number);
        out.append(first_chars(line, READ_FILE_LINE_CHARS));
        out.push_back('\n');
    });
    if (total == 0) return ToolOutcome::success("(empty file)");
    if (total > end)
        out += fmt::format("[lines {} to {} of {}; pass offset to read more]\n", offset, std::min(end, total), total);
    if (out.empty()) return ToolOutcome::success(fmt::format("[the file has {} lines]", total));
    return ToolOutcome::success(std::move(out));
}

ToolOutcome write_file_tool(const std::string& path, std::string_view content, const std::string& within) {
    auto r = file_write_result(path, content, within);
    if (!r) return ToolOutcome::failure(r.error());
    return ToolOutcome::success(std::move(*r));
}

ToolOutcome edit_file_tool(std::string_view root, const std::string& path, std::string_view current,
                           std::string_view updated, uint64_t replacements, const std::string& within) {
    auto now = file_read(path, within.empty() ? judged_folder(root, path) : within);
    // The read is the edit's first step: a link on its way refuses the edit
    // as it would the write.
    if (now.failed_as(ReadFailure::Changed)) return ToolOutcome::failure(write_moved_text(core::lossy_utf8(path)));
    if (!now) return ToolOutcome::failure(now.error());
    if (*now != current) return ToolOutcome::failure("The file changed while waiting for approval. Read it again.");
    auto written = file_write_result(path, updated, within);
    if (!written) return ToolOutcome::failure(written.error());
    return ToolOutcome::success(fmt::format("Edited {} ({} replacement{}).", display_path(root, path), replacements,
                                            replacements == 1 ? "" : "s"));
}

namespace {

// One entry of a listing: folders first, then by lower-cased name; entries
// whose keys are equal keep the order the folder gave them (`index`).
struct ListEntry {
    bool folder = false;
    size_t index = 0;
    std::string key;   // lower-cased name, "/" included
    std::string name;  // shown name, "/" after a folder
};

bool listed_before(const ListEntry& a, const ListEntry& b) {
    if (a.folder != b.folder) return a.folder;
    if (int c = a.key.compare(b.key)) return c < 0;
    return a.index < b.index;
}

bool ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

ToolOutcome list_dir_tool(std::string_view root, const std::string& path) {
    auto unreadable = [&] {
        return ToolOutcome::failure(fmt::format("{} is not a readable folder.", core::lossy_utf8(path)));
    };
    // O_NONBLOCK and O_DIRECTORY: a FIFO or a device named here fails at once.
    auto fd = open_tool_path(root, path, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    if (!fd) return fd.os_code() == ELOOP ? ToolOutcome::failure(changed_after_check(path, "list")) : unreadable();
    auto dir = core::DirStream::adopt(std::move(*fd));
    if (!dir) return unreadable();

    // Only the first LIST_DIR_SHOWN entries are shown, so only they are
    // kept: a heap whose top is the last of them. An entry that would come
    // after it costs one comparison and no allocation; a folder of 100,000
    // entries is never sorted whole.
    static_assert(LIST_DIR_SHOWN > 0);
    std::vector<ListEntry> shown;
    shown.reserve(LIST_DIR_SHOWN);
    size_t count = 0;
    ListEntry next;
    while (dirent* e = dir.next()) {
        std::string_view raw = e->d_name;
        if (raw == "." || raw == "..") continue;
        bool folder = false;
        if (e->d_type == DT_DIR) {
            folder = true;
        } else if (e->d_type == DT_UNKNOWN) {
            // The kind of the entry itself: a link to a folder is no folder.
            struct stat st {};
            if (::fstatat(dir.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) folder = S_ISDIR(st.st_mode);
        }
        next.folder = folder;
        next.index = count++;
        const bool full = shown.size() == LIST_DIR_SHOWN;
        if (full && !folder && shown.front().folder) continue;

        const bool plain = ascii(raw);
        if (plain) {
            // The common case needs neither validation nor case tables.
            next.key.assign(raw);
            for (char& c : next.key)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
            if (folder) next.key.push_back('/');
        } else {
            next.name = core::lossy_utf8(raw);
            if (folder) next.name.push_back('/');
            next.key = core::unicode::to_lower(next.name);
        }
        if (full && !listed_before(next, shown.front())) continue;
        if (plain) {
            next.name.assign(raw);
            if (folder) next.name.push_back('/');
        }
        if (full) {
            std::pop_heap(shown.begin(), shown.end(), listed_before);
            shown.back() = std::move(next);
        } else {
            shown.push_back(std::move(next));
        }
        std::push_heap(shown.begin(), shown.end(), listed_before);
        next = ListEntry{};
    }
    std::sort_heap(shown.begin(), shown.end(), listed_before);

    std::string out = fmt::format("{} ({} entries)\n", display_path(root, path), count);
    for (size_t i = 0; i < shown.size(); ++i) {
        if (i > 0) out.push_back('\n');
        out.append(shown[i].name);
    }
    if (count > LIST_DIR_SHOWN) out += fmt::format("\n[{} more not shown]", count - LIST_DIR_SHOWN);
    return ToolOutcome::success(std::move(out));
}

std::string read_text_for_preview(const std::string& path) {
    // What lies at the resolved place, never what a link swapped in since
    // leads to: the preview is shown before anybody approved anything.
    auto place = workspace::tools_open_place(path, {});
    if (!place) return {};
    auto fd = workspace::tools_open_last(*place, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) return {};
    // Bounded: a huge file, a device or a FIFO must not hold the call or
    // fill memory.
    auto [read, error] = core::read_regular_fd(fd->get(), FILE_READ_LIMIT);
    if (!read || binary_head(read->bytes)) return {};
    return core::lossy_utf8(read->bytes);
}

namespace {

// The text of read_capped from an open file.
std::optional<std::string> capped_text(int fd, uint64_t limit) {
    static constexpr std::string_view MARKER = "[... cut, read the file for the rest ...]";
    // The first limit - 42 bytes of text never depend on the bytes after
    // the limit, so limit + 1 bytes tell all that limit + 4 would.
    auto [read, error] = core::read_regular_fd(fd, limit);
    if (!read) return std::nullopt;
    const std::string& bytes = read->bytes;
    std::string text = core::lossy_utf8(bytes);
    if (text.size() <= limit && !read->truncated) return text;

    size_t keep = limit > MARKER.size() + 1 ? static_cast<size_t>(limit - MARKER.size() - 1) : 0;
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    text.resize(keep);
    if (text.empty() || text.back() != '\n') text.push_back('\n');
    text.append(MARKER);
    return text;
}

}  // namespace

std::optional<std::string> read_capped(const std::string& path, uint64_t limit) {
    auto name = core::system_path(path);
    if (!name) return std::nullopt;
    // O_NONBLOCK: opening a FIFO without a writer must not hang.
    core::UniqueFd fd(::open(*name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return std::nullopt;
    return capped_text(fd.get(), limit);
}

std::optional<std::string> read_capped_at(int dir, const std::string& name, uint64_t limit) {
    if (name.find('\0') != std::string::npos) return std::nullopt;
    core::UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    return capped_text(fd.get(), limit);
}

}  // namespace tools
