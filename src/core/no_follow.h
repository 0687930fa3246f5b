#pragma once
// Folders opened one step at a time without following symbolic links, for
// files whose place was checked earlier and must not have moved since (a
// write approved inside the workspace, the program's own memory files).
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

enum class EntryKind { Missing, Regular, Directory, Link, Other };
// What `name` in the folder `dir` is, without following a link; Missing
// also when it cannot be looked up. Blocks.
EntryKind entry_kind_at(int dir, const std::string& name);

}  // namespace core
