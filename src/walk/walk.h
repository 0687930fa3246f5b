#pragma once
// The folder walker of the search tools and the mention index: depth first,
// entries of a folder in the order the system lists them (never sorted),
// hidden entries walked like any other, symbolic links never followed, no
// depth limit unless asked, ignore files honoured (walk/ignore.h) in every
// walked folder and in the folders above the start. An entry that cannot be
// read (no permission, vanished) is left out silently.
//
// Only the start is named by its path (or handed in open): every folder
// below it is opened relative to the folder above it or to the start, in a
// lookup that follows no link and cannot leave the start, and so are the
// ignore files of the walked folders. A folder swapped for a link after it
// was listed is left out like a vanished one; nothing the walk lists lies
// outside the start. (The ignore files above the start, and the git folder
// a ".git" file names, are read by their paths, as git reads them.)
//
// Runs on the calling thread and blocks (walk_parallel adds helpers);
// keeps no state between walks.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/expected.h"
#include "core/fd.h"
#include "walk/ignore.h"

namespace walk {

enum class EntryType : uint8_t { File, Dir, Symlink, Other };

struct WalkEntry {
    std::string_view path;              // full path; valid only during the call
    std::string_view name;              // last component
    size_t depth = 0;                   // 0 for the start itself
    EntryType type = EntryType::Other;  // links not followed (but the start's are)
    // The open folder that holds the entry (for *at calls with `name`), or
    // -1 (the start, a folder too deep to keep open, or any entry of
    // walk_parallel); valid only during the call.
    int dir_fd = -1;
};

enum class WalkStep : uint8_t {
    Continue,
    SkipDir,  // do not enter this folder
    Stop,     // end the whole walk
};

struct WalkOptions {
    GlobalExcludes global_excludes = GlobalExcludes::Read;
    // Entries deeper than this are neither reported nor entered.
    size_t max_depth = SIZE_MAX;
    // Decides for every entry below the start, after the ignore files: false
    // leaves it out, and a folder left out is not entered. Optional.
    std::function<bool(const WalkEntry&)> filter;
};

// Walks `start` (absolute; a trailing "/" is dropped). The start itself is
// reported first at depth 0 (its type follows links; a missing start reports
// nothing); when it is a folder its entries follow. Returns true when the
// visitor stopped the walk.
bool walk(std::string_view start, const WalkOptions& options, const std::function<WalkStep(const WalkEntry&)>& visit);
// The same walk of a start the caller opened (`start_fd`: O_PATH will do;
// it stays the caller's and must stay open until the walk returns), named
// `start` in the entries' paths; the start is not looked up by its path.
bool walk_at(int start_fd, std::string_view start, const WalkOptions& options,
             const std::function<WalkStep(const WalkEntry&)>& visit);

// The same walk, with folders listed and their entries decided (ignore
// files, then `options.filter`, which must be safe on any thread) on
// `threads` helpers borrowed from the blocking pool ahead of the visitor.
// The visitor still runs on the calling thread and meets exactly the entries
// walk() gives, in the same order; `dir_fd` is always -1. Every helper is
// done before it returns.
// `helper_listing`, when set, is called on a helper about to list a folder
// (its path), with nothing held: a test can hold the helper there.
bool walk_parallel(std::string_view start, const WalkOptions& options, unsigned threads,
                   const std::function<WalkStep(const WalkEntry&)>& visit,
                   const std::function<void(std::string_view folder)>& helper_listing = {});
// walk_parallel from a start the caller opened, as walk_at.
bool walk_parallel_at(int start_fd, std::string_view start, const WalkOptions& options, unsigned threads,
                      const std::function<WalkStep(const WalkEntry&)>& visit,
                      const std::function<void(std::string_view folder)>& helper_listing = {});

// Opens `path`, the start or an entry a walk from `start` (open as
// `start_fd`) reported, as the walk opens its folders: relative to the
// start, following no link (a link at the last name too: ELOOP), with
// open(2) `flags` (see core::open_beneath). Any thread; blocks.
core::Expected<core::UniqueFd> walk_open_entry(int start_fd, std::string_view start, std::string_view path, int flags);

// The search tools' entry filter: true (walk it) unless the entry's name is
// exactly ".git" or "node_modules".
bool walk_keeps_entry(const WalkEntry& entry);

}  // namespace walk
