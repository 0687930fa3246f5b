#pragma once
// Bringing one part of an index back in line with the disk: the one-level
// rescan of a folder, the re-walk of a subtree after its ignore files
// changed or its folder was replaced, the periodic staleness pass over
// ignore files and folder stamps, and the walk of the whole workspace that
// checks an index read from its file.
//
// A folder of the index is known by its stamp (mention/stamp.h) as it was
// when last listed: a folder at the same path with another inode is another
// folder, listed anew in depth; one with another time to the nanosecond has
// changed, and is listed again.
//
// THREAD-SAFETY: called on the index worker only. Each reads the disk
// without the state's lock and takes the exclusive lock only to apply what
// it found.
#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mention/model.h"
#include "mention/stamp.h"

namespace mention {

inline constexpr size_t WALK_ENTRY_LIMIT = INDEX_ENTRY_LIMIT;

// Watches a folder (relative path) that a refresh found new, or in the
// place of another, before the folder is read: whatever the walk does not
// see, a watch set up there tells of.
using WatchFolder = std::function<void(const std::string&)>;

// What the refresh steps work on: the workspace root (canonical), its
// index, the index's stop flag, the stamps of its folders, and what
// watches new folders (may be empty).
struct Refresh {
    const std::string& root;
    IndexState& state;
    const std::atomic<bool>& stop;
    FolderStamps& stamps;
    WatchFolder watch;
};

// `root` joined with a relative path ("" gives the root).
std::string mention_join(const std::string& root, std::string_view rel);

// Reconciles the direct children of `folder` and walks the new folders,
// and those that another folder replaced, in depth.
void mention_rescan_folder(const Refresh& r, std::string_view folder);
// Replaces everything below `folder` with a fresh walk; the folder's own
// time is taken too.
void mention_rewalk_subtree(const Refresh& r, std::string_view folder);
// Compares ignore files and folder stamps with the disk and refreshes what
// changed; returns the number of rescans and re-walks it ran.
size_t mention_stale_check(const Refresh& r);
// Walks the whole workspace and makes the index exactly what the walk
// found, while it stays searchable as it was: for an index read from its
// file, whatever the folders' times say of what changed while it was
// closed. Returns whether the walk stopped at its entry limit, or none when
// `stop` was set (the index is then left alone).
std::optional<bool> mention_rewalk_all(const Refresh& r);

}  // namespace mention
