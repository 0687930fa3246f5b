#pragma once
// Folders that a program names by its process id ("quelt-guard-<pid>",
// "quelt-agent-browser-<pid>-<n>") stay behind when it is killed outright,
// and nobody else removes them. Whether the program of such a folder may
// still run: a live process with that id that is a quelt-agent, or that
// began before the folder was made, may be its program and keeps it; the
// id of a program that is gone, or one that went to a later program of
// another kind, keeps nothing. A live quelt-agent that took over an old id
// keeps that folder only as long as it runs.
//
// The times decide only for a folder nobody holds: a live program holds
// each folder it made for as long as it uses it (hold_folder), and a sweep
// keeps a held folder whatever the clocks say. A wall clock set forward
// since the folder was made makes a live program look as if it began after
// its folder, and a live program that is not a quelt-agent (a test, a
// renamed build) would lose its folders to that.
//
// THREAD-SAFETY: any thread. Blocks briefly (reads /proc).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "core/fd.h"

namespace core {

using WallTime = std::chrono::system_clock::time_point;

enum class FolderOwner {
    Gone,     // no such process, or a later one that is not a quelt-agent
    Running,  // may be the folder's program
    Unknown,  // /proc could not tell: a sweep keeps the folder
};

// How far before a process's start a folder's time may lie and still be
// taken for one the process made (file times lag the process clock).
inline constexpr std::chrono::milliseconds FOLDER_CLOCK_SLACK{100};

// The owner of a folder named by process id `pid` and made at `made`.
FolderOwner folder_owner(pid_t pid, WallTime made);

// Holds the folder open as `folder` (opened for reading, not O_PATH) for
// as long as that descriptor, or a copy a child inherited, stays open: a
// lock on the folder itself, which the system lets go of however the
// program ends. Never waits. False when the lock could not be taken.
bool hold_folder(int folder);
// Opens the folder at `path` (no link followed at its last name) and holds
// it; an empty descriptor when either fails.
UniqueFd hold_folder(const std::string& path);

// What one lookup of the entry `name` of the folder open as `dir` found,
// links not followed: when it was made (its birth time where the file
// system keeps one, else its last change of status, which is never
// earlier), its owner, whether it is a folder and whether a live process
// holds it (hold_folder). A folder is opened once and all of it read from
// that one object, so a swap of the entry cannot mix two; its hold is
// asked without taking any lock. Nothing when it cannot be looked up.
struct MadeEntry {
    WallTime made;
    uid_t owner = 0;
    bool is_directory = false;
    bool held = false;  // not when the question failed: the times decide then
};
std::optional<MadeEntry> look_up_made(int dir, const char* name);

// The process id in a name that is `prefix` followed by the id in decimal,
// as std::to_string writes a positive one; nothing for any other name.
std::optional<pid_t> pid_after_prefix(std::string_view name, std::string_view prefix);

}  // namespace core
