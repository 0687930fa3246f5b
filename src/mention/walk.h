#pragma once
// Which files and folders of a workspace get into the index, and one walk of
// the root or of a folder below it. The ignore files (.gitignore, .ignore,
// the repository's info/exclude; never the user's global excludes file) are
// applied first, then the program's own rules for dependency, build and
// cache folders and for archives and binaries.
//
// Every function here blocks on the file system and keeps no state: any
// thread, several at once.
#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "mention/model.h"
#include "mention/stamp.h"

namespace mention {

inline constexpr size_t WALK_DEPTH_LIMIT = 24;
inline constexpr size_t WALK_PATH_LIMIT = INDEX_PATH_LIMIT;

// Skip or keep a folder: `rel` is relative to the workspace root ("" when
// unknown), `name` its last component, `full` its absolute path. The rules
// with markers read the disk (one listing or one metadata read).
bool mention_rule_dir_skips(std::string_view rel, std::string_view name, const std::string& full);
// Skip or keep a non-folder by its name.
bool mention_rule_file_skips(std::string_view name);
// ".ignore" or ".gitignore", exactly.
bool mention_is_ignore_file(std::string_view name);

// Walks `folder` ("" for the root) below `root` (canonical), handing each
// admitted entry to `visit` in walk order: only direct children when
// `one_level`, never deeper than 24 components below the root, at most
// `limit` entries. Returns true when the walk ended because it reached the
// limit; false when it ended normally or because `stop` was set.
bool mention_walk(const std::string& root, std::string_view folder, bool one_level, const std::atomic<bool>& stop,
                  size_t limit, const std::function<void(IndexEntry)>& visit);
// The same, each entry with its stamp (meaningful for folders), read before
// the walk lists the folder.
using StampedVisitor = std::function<void(IndexEntry, const FolderStamp&)>;
bool mention_walk_stamped(const std::string& root, std::string_view folder, bool one_level,
                          const std::atomic<bool>& stop, size_t limit, const StampedVisitor& visit);

}  // namespace mention
