#pragma once
// What a program killed outright leaves of its browsers: profile folders
// ("quelt-agent-browser-<pid>-<n>" under the temporary folder), the
// browsers' own temporary folders ("quelt-agent-tmp-<pid>-<n>" under /tmp),
// and browsers still running on them.
//
// THREAD-SAFETY: any thread.

namespace browser {

// Kills the browsers of each such folder whose program is gone (never this
// program's, nor another live program's: core/folder_owner.h) and removes
// the folder, when it is a folder of this user and not a link (a few
// attempts while the killed browser lets go of it). Blocks (reads /proc,
// removes folders).
void browser_remove_leftovers();

}  // namespace browser
