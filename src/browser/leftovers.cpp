/*
 * Sweeps the temporary folder, and /tmp as well when that is a different path, for the profile and
 * temp folders of browser runs whose process has ended. It kills any browsers still running on
 * such a folder and then removes it.
 */
#include "browser/leftovers.h"

#include <chrono>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "browser/launch.h"
#include "browser/processes.h"
#include "core/dir_stream.h"
#include "core/folder_owner.h"
#include "core/fs.h"

namespace browser {

namespace {

void remove_leftovers_in(const std::string& base) {
    core::DirStream dir = core::DirStream::open(base.c_str());
    if (!dir) return;
    const pid_t self = ::getpid();
    while (dirent* entry = dir.next()) {
        const std::string name = entry->d_name;
        auto pid = browser_profile_owner(name);
        // The pid comes from the folder's name; names that don't match and this process's own
        // folders are skipped.
        if (!pid || *pid == self) continue;
        auto judged = core::look_up_made(dir.fd(), name.c_str());
        // Only a directory owned by this effective user, and not held by a live run, is
        // considered; it is looked up relative to the open directory's descriptor.
        if (!judged || !judged->is_directory || judged->owner != ::geteuid() || judged->held) continue;
        // A folder is swept only when its named pid and its creation time judge its owner Gone.
        if (core::folder_owner(*pid, judged->made) != core::FolderOwner::Gone) continue;
        const std::string path = (std::filesystem::path(base) / name).string();
        browser_kill_leftovers(path);
        // The browsers just killed may still be writing into it.
        remove_folder_retrying(path, 8, std::chrono::milliseconds(100));
    }
}

}  // namespace

void browser_remove_leftovers() {
    remove_leftovers_in(core::temp_dir());
    // The browsers' own temporary folders, wherever the profiles were.
    if (std::filesystem::path(core::temp_dir()) != "/tmp") remove_leftovers_in("/tmp");
}

}  // namespace browser
