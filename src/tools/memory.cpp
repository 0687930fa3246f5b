#include "tools/memory.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/dir_stream.h"
#include "core/file_stat.h"
#include "core/fs.h"
#include "core/no_follow.h"
#include "core/text.h"
#include "core/unicode.h"
#include "tools/file_tools.h"
#include "workspace/folders.h"
#include "workspace/resolve.h"

namespace tools {

namespace {

constexpr std::string_view INDEX_HEADER =
    "# Quelt Agent memory\n\nWhat Quelt Agent remembers about this project. Each memory is one file under "
    "memory/.\n\n";

using core::is_directory;

bool is_regular(const std::string& path) { return core::is_regular_file(path); }

// The memory folder and the index are the program's own files, and a
// cloned repository can carry links there: none is ever followed.
std::string link_refused(std::string_view rel) {
    return fmt::format("{} is a symbolic link, so Quelt Agent will not touch it.", rel);
}

bool is_link(const std::string& path) {
    auto st = core::file_stat(path, core::FollowLinks::No);
    return st && st->kind == core::FileKind::Link;
}

std::string folder_rel(bool memory) {
    return memory ? fmt::format("{}/memory", MEMORY_FOLDER) : std::string(MEMORY_FOLDER);
}

// Opens "{root}/.quelt-agent" (or its "memory" folder) without following a
// link below the root.
core::Expected<core::UniqueFd> open_own_folder(const std::string& root, bool memory, core::MissingDirs missing) {
    // The root is the checked, canonical one: no link on its own path either.
    auto base = TRY(core::open_no_links(root, O_PATH | O_DIRECTORY));
    auto top = core::open_dir_beneath(base.get(), MEMORY_FOLDER, missing);
    if (!top) return top.os_code() == ELOOP ? core::fail(link_refused(MEMORY_FOLDER)) : top.failure();
    if (!memory) return top;
    auto folder = core::open_dir_beneath(top->get(), "memory", missing);
    if (!folder) return folder.os_code() == ELOOP ? core::fail(link_refused(folder_rel(true))) : folder.failure();
    return folder;
}

// The first of the memory folders, the memory file of `slug` and the index
// that is a link, as the error the memory tools give. A link by which the
// memory file leads out of the folders is told as memory_rel_path tells it.
core::Expected<void> refuse_links(const workspace::WorkspaceFolders& folders, std::string_view slug) {
    if (!slug.empty()) TRY(memory_rel_path(folders, slug));
    const std::string& root = folders.root;
    std::string top = fmt::format("{}/{}", root, MEMORY_FOLDER);
    if (is_link(top)) return core::fail(link_refused(MEMORY_FOLDER));
    if (is_link(memory_dir(root))) return core::fail(link_refused(folder_rel(true)));
    if (!slug.empty() && is_link(memory_file_path(root, slug)))
        return core::fail(link_refused(memory_relative_path(slug)));
    if (is_link(memory_index_path(root))) return core::fail(link_refused(fmt::format("{}/index.md", MEMORY_FOLDER)));
    return core::ok();
}

// Bounded and non-blocking: only a regular file is read (a FIFO or a device
// planted in the memory folder must not hang the call), never more than
// MEMORY_READ_LIMIT bytes; the front matter sits at the start. A link is
// never read through, on the way to the file (the root is canonical) nor at
// the file itself.
std::optional<std::string> read_memory_file(const std::string& path) {
    auto fd = core::open_no_links(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) return std::nullopt;
    auto [read, error] = core::read_regular_fd(fd->get(), MEMORY_READ_LIMIT);
    if (!read) return std::nullopt;
    return core::lossy_utf8(read->bytes);
}

int64_t seconds_now(const core::Clock& clock) {
    auto since = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
    return since < 0 ? 0 : static_cast<int64_t>(since);
}

// Removes `c` from both ends.
std::string_view strip_char(std::string_view s, char c) {
    while (!s.empty() && s.front() == c) s.remove_prefix(1);
    while (!s.empty() && s.back() == c) s.remove_suffix(1);
    return s;
}

std::string derive_slug(std::string_view title, const core::Clock& clock) {
    std::string lower = core::unicode::to_lower(title);
    std::string slug;
    size_t pos = 0;
    while (pos < lower.size()) {
        size_t start = pos;
        char32_t cp = core::next_code_point(lower, pos);
        if (core::unicode::is_alphanumeric(cp))
            slug.append(lower, start, pos - start);
        else if (!slug.empty() && slug.back() != '-')
            slug.push_back('-');
    }
    std::string_view s = strip_char(slug, '-');
    size_t end = 0, chars = 0;
    while (end < s.size() && chars < MEMORY_SLUG_LENGTH) {
        core::next_code_point(s, end);
        ++chars;
    }
    s = strip_char(s.substr(0, end), '-');
    if (s.empty()) return fmt::format("memory-{}", seconds_now(clock));
    return std::string(s);
}

std::string replace_crlf(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out.push_back(text[i]);
    }
    return out;
}

std::string count_text(uint64_t n) { return fmt::format("{} {}", n, n == 1 ? "memory" : "memories"); }

std::string link_slug(std::string_view slug) {
    std::string out;
    for (char c : slug) {
        switch (c) {
            case ' ': out.append("%20"); break;
            case '%': out.append("%25"); break;
            case '(': out.append("%28"); break;
            case ')': out.append("%29"); break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string escape_brackets(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '[' || c == ']') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::string shown_date(std::string_view updated) {
    bool boundary16 = updated.size() == 16 ||
                      (updated.size() > 16 && (static_cast<unsigned char>(updated[16]) & 0xC0) != 0x80);
    if (updated.size() >= 16 && updated[10] == 'T' && boundary16)
        return fmt::format("{} {} UTC", updated.substr(0, 10), updated.substr(11, 5));
    return std::string(updated);
}

}  // namespace

std::string memory_timestamp(int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds < 0 ? 0 : seconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

std::string memory_one_line(std::string_view text) {
    std::string out;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view piece = core::trim(text.substr(pos, end - pos));
        if (!piece.empty()) {
            if (!out.empty()) out.push_back(' ');
            out.append(piece);
        }
        pos = end + 1;
    }
    return out;
}

core::Expected<std::string> memory_slug_check(std::string_view slug) {
    std::string_view s = core::trim(slug);
    if (s.size() >= 3 && s.substr(s.size() - 3) == ".md") s.remove_suffix(3);
    if (s.empty()) return core::fail("slug is empty.");
    if (s.find('/') != std::string_view::npos || s.find('\\') != std::string_view::npos ||
        s.find("..") != std::string_view::npos || s.front() == '.')
        return core::fail(
            fmt::format("The slug {} may not contain path separators or ..; pass a plain name like build-steps.", s));
    size_t pos = 0;
    while (pos < s.size()) {
        char32_t cp = core::next_code_point(s, pos);
        bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
        if (control || std::u32string_view(U"<>:\"|?*").find(cp) != std::u32string_view::npos)
            return core::fail(fmt::format("The slug {} contains characters that are not allowed in a file name.", s));
    }
    return std::string(s);
}

std::string memory_relative_path(std::string_view slug) { return fmt::format("{}/memory/{}.md", MEMORY_FOLDER, slug); }

core::Expected<std::string> memory_rel_path(const workspace::WorkspaceFolders& folders, std::string_view slug) {
    std::string rel = memory_relative_path(slug);
    if (!workspace::tools_resolve_path(folders, rel).inside)
        return core::fail(fmt::format("{} points outside the workspace, so Quelt Agent will not touch it.", rel));
    return rel;
}

std::string memory_dir(const std::string& root) { return fmt::format("{}/{}/memory", root, MEMORY_FOLDER); }

std::string memory_file_path(const std::string& root, std::string_view slug) {
    return fmt::format("{}/{}.md", memory_dir(root), slug);
}

std::string memory_index_path(const std::string& root) { return fmt::format("{}/{}/index.md", root, MEMORY_FOLDER); }

core::Expected<PreparedMemory> memory_prepare(const workspace::WorkspaceFolders& folders, std::string_view slug_arg,
                                              std::string_view title_arg, std::string_view description,
                                              std::string_view content, const core::Clock& clock) {
    const std::string& root = folders.root;
    std::string title = memory_one_line(title_arg);
    if (title.empty()) return core::fail("title is empty.");
    if (core::trim(content).empty()) return core::fail("content is empty.");

    std::string slug;
    if (core::trim(slug_arg).empty())
        slug = derive_slug(title, clock);
    else
        slug = TRY(memory_slug_check(slug_arg));

    std::string path = memory_file_path(root, slug);
    if (is_directory(path)) return core::fail(fmt::format("{} is a folder.", memory_relative_path(slug)));
    TRY(refuse_links(folders, slug));

    PreparedMemory out;
    out.slug = slug;
    out.previous = read_memory_file(path).value_or(std::string());

    std::string now = memory_timestamp(seconds_now(clock));
    std::string created = now;
    if (!out.previous.empty()) {
        MemoryRecord old = memory_parse(slug, out.previous);
        std::string_view kept = core::trim(old.created);
        if (!kept.empty()) created = std::string(kept);
    }
    std::string body = replace_crlf(content);
    body.resize(core::trim_end(body).size());
    out.text = fmt::format("---\ntitle: {}\ndescription: {}\ncreated: {}\nupdated: {}\n---\n\n{}\n",
                           memory_one_line(title), memory_one_line(description), created, now, body);
    return out;
}

MemoryRecord memory_parse(std::string_view slug, std::string_view input) {
    if (input.substr(0, 3) == "\xEF\xBB\xBF") input.remove_prefix(3);
    std::string text = replace_crlf(input);

    std::vector<std::string_view> lines;
    for (size_t pos = 0;;) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) {
            lines.push_back(std::string_view(text).substr(pos));
            break;
        }
        lines.push_back(std::string_view(text).substr(pos, nl - pos));
        pos = nl + 1;
    }

    MemoryRecord record;
    record.slug = std::string(slug);
    size_t body_from = 0;
    if (lines.size() >= 2 && core::trim(lines[0]) == "---") {
        for (size_t i = 1; i < lines.size(); ++i) {
            if (core::trim(lines[i]) != "---") continue;
            for (size_t f = 1; f < i; ++f) {
                std::string_view line = lines[f];
                size_t colon = line.find(':');
                if (colon == std::string_view::npos) continue;
                std::string key = core::unicode::to_lower(core::trim(line.substr(0, colon)));
                std::string_view value = core::trim(line.substr(colon + 1));
                if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                    value.back() == value.front())
                    value = value.substr(1, value.size() - 2);
                if (key == "title")
                    record.title = std::string(value);
                else if (key == "description")
                    record.description = std::string(value);
                else if (key == "created")
                    record.created = std::string(value);
                else if (key == "updated")
                    record.updated = std::string(value);
            }
            body_from = i + 1;
            break;
        }
    }

    std::string body;
    if (body_from == 0) {
        body = text;
    } else {
        for (size_t i = body_from; i < lines.size(); ++i) {
            if (i > body_from) body.push_back('\n');
            body.append(lines[i]);
        }
    }
    size_t lead = body.find_first_not_of("\n \t");
    body.erase(0, lead == std::string::npos ? body.size() : lead);
    body.resize(core::trim_end(body).size());
    record.body = std::move(body);

    if (core::trim(record.title).empty()) record.title = std::string(slug);
    return record;
}

std::vector<MemoryEntry> memory_list(const std::string& root) {
    std::vector<MemoryEntry> out;
    std::string dir = memory_dir(root);
    auto folder = open_own_folder(root, true, core::MissingDirs::Fail);
    if (!folder) return out;
    auto d = core::DirStream::adopt(core::UniqueFd(::fcntl(folder->get(), F_DUPFD_CLOEXEC, 0)));
    if (!d) return out;
    while (struct dirent* entry = d.next()) {
        std::string_view name = entry->d_name;
        // The extension must be exactly "md" with a name before it (".md"
        // alone has none).
        if (name.size() <= 3 || name.substr(name.size() - 3) != ".md") continue;
        if (core::entry_kind_at(folder->get(), entry->d_name) != core::EntryKind::Regular) continue;
        std::string path = fmt::format("{}/{}", dir, name);
        out.push_back({core::lossy_utf8(name.substr(0, name.size() - 3)), std::move(path)});
    }
    std::sort(out.begin(), out.end(), [](const MemoryEntry& a, const MemoryEntry& b) {
        if (a.slug != b.slug) return a.slug < b.slug;
        return a.path < b.path;
    });
    return out;
}

std::vector<MemoryRecord> memory_load_all(const std::vector<MemoryEntry>& entries) {
    std::vector<MemoryRecord> out;
    for (const MemoryEntry& entry : entries) {
        std::optional<std::string> text = read_memory_file(entry.path);
        if (!text) continue;
        out.push_back(memory_parse(entry.slug, *text));
    }
    return out;
}

std::string memory_index_text(std::vector<MemoryRecord> records) {
    std::stable_sort(records.begin(), records.end(), [](const MemoryRecord& a, const MemoryRecord& b) {
        if (a.updated != b.updated) return a.updated > b.updated;
        return a.slug < b.slug;
    });
    std::string out(INDEX_HEADER);
    if (records.empty()) {
        out.append("No memories yet.\n");
        return out;
    }
    for (const MemoryRecord& r : records) {
        fmt::format_to(std::back_inserter(out), "- [{}](memory/{}.md)", escape_brackets(memory_one_line(r.title)),
                       link_slug(r.slug));
        std::string description = memory_one_line(r.description);
        if (!description.empty()) fmt::format_to(std::back_inserter(out), " - {}", description);
        std::string_view updated = core::trim(r.updated);
        if (!updated.empty()) fmt::format_to(std::back_inserter(out), " (updated {})", shown_date(updated));
        out.push_back('\n');
    }
    return out;
}

core::Expected<uint64_t> memory_index_write(const std::string& root) {
    std::vector<MemoryRecord> records = memory_load_all(memory_list(root));
    uint64_t n = records.size();
    auto folder = TRY(open_own_folder(root, false, core::MissingDirs::Create));
    auto written = core::write_atomic_at(folder.get(), "index.md", memory_index_text(std::move(records)), 0666);
    if (!written)
        return written.os_code() == ELOOP ? core::fail(link_refused(fmt::format("{}/index.md", MEMORY_FOLDER)))
                                          : written.failure();
    return n;
}

std::mutex& MemoryLocks::for_root(const std::string& root) {
    std::lock_guard guard(m_mutex);
    auto& slot = m_locks[root];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

ToolOutcome memory_save(MemoryLocks& locks, const std::string& root, std::string_view slug, std::string_view title,
                        std::string_view description, std::string_view content, const core::Clock& clock) {
    std::lock_guard guard(locks.for_root(root));
    const workspace::WorkspaceFolders folders{root, {}};
    auto prepared = memory_prepare(folders, slug, title, description, content, clock);
    if (!prepared) return ToolOutcome::failure(prepared.error());
    // Checked again now: the folders may have changed since the call was read.
    if (auto links = refuse_links(folders, prepared->slug); !links) return ToolOutcome::failure(links.error());
    auto folder = open_own_folder(root, true, core::MissingDirs::Create);
    if (!folder) return ToolOutcome::failure(folder.error());
    // Atomic replace: a failed write leaves the old memory whole.
    if (auto written = core::write_atomic_at(folder->get(), prepared->slug + ".md", prepared->text, 0666); !written)
        return ToolOutcome::failure(written.os_code() == ELOOP ? link_refused(memory_relative_path(prepared->slug))
                                                               : written.error());
    auto n = memory_index_write(root);
    if (!n) return ToolOutcome::failure(n.error());
    return ToolOutcome::success(fmt::format("Saved {} ({} in {}/index.md).", memory_relative_path(prepared->slug),
                                            count_text(*n), MEMORY_FOLDER));
}

ToolOutcome memory_forget(MemoryLocks& locks, const std::string& root, std::string_view slug_arg) {
    std::lock_guard guard(locks.for_root(root));
    auto slug = memory_slug_check(slug_arg);
    if (!slug) return ToolOutcome::failure(slug.error());
    if (auto links = refuse_links({root, {}}, *slug); !links) return ToolOutcome::failure(links.error());
    auto missing = [&] { return ToolOutcome::failure(fmt::format("{} does not exist.", memory_relative_path(*slug))); };
    auto folder = open_own_folder(root, true, core::MissingDirs::Fail);
    if (!folder) return folder.os_code() == ENOENT ? missing() : ToolOutcome::failure(folder.error());
    const std::string name = *slug + ".md";
    switch (core::entry_kind_at(folder->get(), name)) {
        case core::EntryKind::Regular: break;
        case core::EntryKind::Link: return ToolOutcome::failure(link_refused(memory_relative_path(*slug)));
        default: return missing();
    }
    if (::unlinkat(folder->get(), name.c_str(), 0) != 0) return ToolOutcome::failure(core::last_os_error());
    auto n = memory_index_write(root);
    if (!n) return ToolOutcome::failure(n.error());
    return ToolOutcome::success(
        fmt::format("Forgot {} ({} left in {}/index.md).", memory_relative_path(*slug), count_text(*n), MEMORY_FOLDER));
}

core::Expected<ProjectContext> memory_load_context(std::string_view workspace) {
    workspace::WorkspaceFolders folders = TRY(workspace::workspace_check_folder(core::trim(workspace)));
    const std::string& root = folders.root;
    ProjectContext context;
    for (std::string_view name : {"AGENTS.md", "AGENT.md"}) {
        std::string path = fmt::format("{}/{}", root, name);
        if (!is_regular(path)) continue;
        if (std::optional<std::string> text = read_capped(path, INSTRUCTIONS_LIMIT)) {
            context.instructions_file = std::string(name);
            context.instructions = std::move(*text);
            break;
        }
    }
    // Read from the folder that was opened without following a link, and
    // never through one at its own name.
    if (auto folder = open_own_folder(root, false, core::MissingDirs::Fail))
        context.memory_index = read_capped_at(folder->get(), "index.md", MEMORY_INDEX_LIMIT).value_or(std::string());
    context.memories = memory_list(root).size();
    return context;
}

}  // namespace tools
