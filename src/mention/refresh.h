#pragma once
// Bringing one part of an index back in line with the disk: the one-level
// rescan of a folder, the re-walk of a subtree after its ignore files
// changed, and the periodic staleness pass over ignore files and folder
// times.
//
// THREAD-SAFETY: called on the index worker only. Each reads the disk
// without the state's lock and takes the exclusive lock only to apply what
// it found.
#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "mention/model.h"

namespace mention {

inline constexpr size_t WALK_ENTRY_LIMIT = INDEX_ENTRY_LIMIT;

// Receives each newly found folder (relative path) before the folder is
// read, so that a watch set up there misses nothing the walk does not see.
using FolderReport = std::function<void(const std::string&)>;

// `root` joined with a relative path ("" gives the root).
std::string mention_join(const std::string& root, std::string_view rel);

// Reconciles the direct children of `folder` and walks the new folders.
void mention_rescan_folder(const std::string& root, IndexState& state, const std::atomic<bool>& stop,
                           std::string_view folder, const FolderReport& report);
// Replaces everything below `folder` with a fresh walk.
void mention_rewalk_subtree(const std::string& root, IndexState& state, const std::atomic<bool>& stop,
                            std::string_view folder, const FolderReport& report);
// Compares ignore files and folder times with the disk and refreshes what
// changed; returns the number of rescans and re-walks it ran.
size_t mention_stale_check(const std::string& root, IndexState& state, const std::atomic<bool>& stop,
                           const FolderReport& report);
// Compares the time of every file of the index with the disk (a write does
// not change its folder's time) and rescans the folders of files that are
// gone; returns the number of entries it changed or rescans it ran.
size_t mention_check_file_times(const std::string& root, IndexState& state, const std::atomic<bool>& stop,
                                const FolderReport& report);

}  // namespace mention
