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

core::Expected<ToolPlace> tools_open_place(std::string_view path, std::string_view within, core::MissingDirs missing) {
    QUELT_ASSERT_MAY_BLOCK();
    const std::string_view judged = within.empty() ? std::string_view("/") : within;
    if (!path_starts_with(path, judged)) return core::fail_os(EINVAL);
    std::string rest = path_rest_after(path, judged);
    size_t slash = rest.rfind('/');
    std::string name = slash == std::string::npos ? rest : rest.substr(slash + 1);
    rest.resize(slash == std::string::npos ? 0 : slash);
    // The name is opened by the tool with a plain *at call: it must name one
    // entry of the folder, no more.
    if (name.find('\0') != std::string::npos) return core::fail_os(ENOENT);
    if (name == "..") return core::fail_os(EINVAL);
    const bool create = missing == core::MissingDirs::Create;
    // A folder written into is opened for reading too: it is synced after
    // the write.
    auto top = TRY(core::open_no_links(judged, (create ? O_RDONLY : O_PATH) | O_DIRECTORY));
    if (name.empty()) return ToolPlace{std::move(top), {}};
    if (create) {
        // Made one name at a time, none followed.
        auto folder = TRY(core::open_dir_beneath(top.get(), rest, core::MissingDirs::Create));
        return ToolPlace{std::move(folder), std::move(name)};
    }
    auto folder = TRY(core::open_beneath(top.get(), rest, O_PATH | O_DIRECTORY));
    return ToolPlace{std::move(folder), std::move(name)};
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

}  // namespace workspace
