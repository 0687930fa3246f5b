#include "workspace/resolve.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "core/text.h"
#include "core/threads.h"

namespace workspace {

ResolvedPath tools_resolve_path(const workspace::WorkspaceFolders& folders, std::string_view text) {
    std::string_view trimmed = core::trim(text);
    std::string absolute;
    if (trimmed.empty() || trimmed == ".") {
        absolute = folders.root;
    } else if (trimmed.front() == '/') {
        absolute = std::string(trimmed);
    } else {
        // Taken literally: "~", "$VAR" and "\" are ordinary characters here.
        absolute = folders.root;
        if (absolute.empty() || absolute.back() != '/') absolute.push_back('/');
        absolute.append(trimmed);
    }
    ResolvedPath out;
    std::string cleaned = workspace::workspace_clean_path(absolute);
    auto resolved = workspace::workspace_resolve_path(cleaned);
    if (!resolved) {
        out.path = std::move(cleaned);
        out.problem = fmt::format("Cannot follow {}; it counts as outside the workspace.", resolved.error());
        return out;
    }
    out.path = std::move(*resolved);
    out.inside = workspace::workspace_contains(folders, out.path);
    return out;
}

namespace {

// `path` split below the folder it was judged inside: the folders on the way
// and the last name ("" for the judged folder itself).
struct Split {
    std::string folders;  // absolute: the judged folder and the folders below it
    std::string name;
    std::string_view judged;
};

// The common case is a canonical path (as the parser gives it) below a
// canonical folder: split by its bytes. Anything else goes name by name.
core::Expected<Split> split_judged(std::string_view path, std::string_view within) {
    Split out;
    out.judged = within.empty() ? std::string_view("/") : within;
    const std::string_view judged = out.judged;
    const bool plain = !path.empty() && path.front() == '/' && path.find("//") == std::string_view::npos &&
                       path.find("/./") == std::string_view::npos && !path.ends_with("/.") &&
                       (path.size() == 1 || path.back() != '/');
    const bool below = judged == "/" ||
                       (path.starts_with(judged) && (path.size() == judged.size() || path[judged.size()] == '/'));
    if (plain && below && (judged == "/" || judged.back() != '/')) {
        if (path.size() > judged.size() && !(judged == "/" && path == "/")) {
            size_t slash = path.rfind('/');
            out.name = path.substr(slash + 1);
            out.folders = slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
        } else {
            out.folders = judged;
        }
    } else {
        if (!path_starts_with(path, judged)) return core::fail_os(EINVAL);
        std::string rest = path_rest_after(path, judged);
        size_t slash = rest.rfind('/');
        out.name = slash == std::string::npos ? rest : rest.substr(slash + 1);
        rest.resize(slash == std::string::npos ? 0 : slash);
        out.folders = judged;
        if (!rest.empty()) {
            if (out.folders.back() != '/') out.folders.push_back('/');
            out.folders.append(rest);
        }
    }
    // The name is opened by the tool with a plain *at call: it must name one
    // entry of the folder, no more.
    if (out.name.find('\0') != std::string::npos) return core::fail_os(ENOENT);
    if (out.name == "..") return core::fail_os(EINVAL);
    return out;
}

}  // namespace

core::Expected<ToolPlace> tools_open_place(std::string_view path, std::string_view within, core::MissingDirs missing) {
    QUELT_ASSERT_MAY_BLOCK();
    auto split = TRY(split_judged(path, within));
    if (missing == core::MissingDirs::Create) {
        // A folder written into is opened for reading too: it is synced
        // after the write. The missing ones are made one name at a time
        // below the judged folder, none followed.
        auto top = TRY(core::open_no_links(split.judged, O_RDONLY | O_DIRECTORY));
        if (split.name.empty()) return ToolPlace{std::move(top), {}};
        std::string rest = path_rest_after(split.folders, split.judged);
        auto folder = TRY(core::open_dir_beneath(top.get(), rest, core::MissingDirs::Create));
        return ToolPlace{std::move(folder), std::move(split.name)};
    }
    // The judged folder and the folders below it in one lookup: the path is
    // canonical, so with no link followed and no ".." step it passes through
    // the judged folder and stays in it.
    auto folder = TRY(core::open_no_links(split.folders, O_PATH | O_DIRECTORY));
    return ToolPlace{std::move(folder), std::move(split.name)};
}

core::Expected<core::UniqueFd> tools_open_last(const ToolPlace& place, int flags) {
    const int dir = place.folder.get();
    const char* name = place.name.empty() ? "." : place.name.c_str();
    core::UniqueFd fd(::openat(dir, name, flags | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    // O_PATH with O_NOFOLLOW opens a link itself instead of failing.
    const bool link = fd && (flags & O_PATH) && ::fstat(fd.get(), &st) == 0 && S_ISLNK(st.st_mode);
    if (fd && !link) return fd;
    const int err = link ? ELOOP : errno;
    if ((err != ELOOP && err != ENOTDIR) || core::entry_kind_at(dir, place.name) != core::EntryKind::Link)
        return core::fail_os(err);
    struct stat target {};
    return core::fail_os(::fstatat(dir, name, &target, 0) == 0 ? ELOOP : ENOENT);
}

core::Expected<core::UniqueFd> tools_open_path(std::string_view path, std::string_view within, int flags) {
    QUELT_ASSERT_MAY_BLOCK();
    auto split = TRY(split_judged(path, within));
    std::string whole = std::move(split.folders);
    if (!split.name.empty()) {
        if (whole.back() != '/') whole.push_back('/');
        whole.append(split.name);
    }
    auto fd = core::open_no_links(whole, flags);
    if (fd || fd.os_code() != ELOOP) return fd;
    // A link on the way, or at the last name: told apart as tools_open_last
    // tells them.
    auto place = TRY(tools_open_place(path, within));
    return tools_open_last(place, flags);
}

}  // namespace workspace
