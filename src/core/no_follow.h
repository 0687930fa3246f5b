#pragma once
// Opens that follow no symbolic link, for files whose place was checked
// earlier and must not have moved since (a path a tool call named and the
// check judged, the program's own memory files): whatever such an open
// reaches lies where the check looked, or the open fails. They start from a
// folder already open or from "/"; open_dir alone follows links, to open
// such a starting folder that was checked whole. The walk that follows links
// by hand to find where a path leads is core/path_walk.h.
//
// THREAD-SAFETY: free functions; any thread. An open folder has one owner.
#include <string>
#include <string_view>

#include "core/expected.h"
#include "core/fd.h"

namespace core {

// Opens the folder at `path`, following links in it (a checked root).
// Errors are os_error texts. Blocks.
Expected<UniqueFd> open_dir(const std::string& path);

enum class MissingDirs { Fail, Create };

// Opens `relative` (names separated by "/"; empty is `base` itself) below
// the open folder `base`, one name at a time, never following a symbolic
// link and never leaving `base`: "." and ".." steps are refused (EINVAL).
// With MissingDirs::Create an absent folder is made (0777 less the umask).
// A link on the way fails with the ELOOP text, a file with the ENOTDIR one.
// Blocks.
Expected<UniqueFd> open_dir_beneath(int base, std::string_view relative, MissingDirs missing = MissingDirs::Fail);

// Opens `relative` below the open folder `base` (an O_PATH one will do) in
// one lookup that follows no symbolic link, the last name included, and
// never leaves `base`: names separated by "/", where "" and "." name `base`
// itself; a ".." step or a text starting with "/" is refused (EINVAL), a NUL
// byte names nothing (ENOENT). `flags` are open(2)'s without O_CREAT and
// O_NOFOLLOW (O_CLOEXEC is added); a link is never opened, not even with
// O_PATH. A link on the way fails with the ELOOP text, with its errno kept.
// Where the kernel has no openat2 (before 5.6, or a sandbox filters it) the
// same walk is made one name at a time. Blocks.
Expected<UniqueFd> open_beneath(int base, std::string_view relative, int flags);

// The same for the absolute `path`, from "/": what lies at that place now,
// reached without a link on the way. Blocks.
Expected<UniqueFd> open_no_links(std::string_view path, int flags);

// The name-by-name walk open_beneath falls back on, for its tests. Blocks.
Expected<UniqueFd> open_beneath_by_names(int base, std::string_view relative, int flags);

enum class EntryKind { Missing, Regular, Directory, Link, Other };
// What `name` in the folder `dir` is, without following a link; Missing
// also when it cannot be looked up. Blocks.
EntryKind entry_kind_at(int dir, const std::string& name);

}  // namespace core
