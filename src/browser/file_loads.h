#pragma once
// Which local files the pages of a browser session may load. Every "file:"
// load the browser makes (a page, a frame, an image, a navigation a script
// starts) is paused by the DevTools Fetch domain and judged here: a file
// inside the folders of the session's latest call, or one whose address a
// call itself named (and that was approved with it), loads; anything else
// fails for the page without being read. Links are resolved before the
// test, so a link inside the folders that points out of them is outside.
//
// THREAD-SAFETY: FileLoadRule is thread-safe; its lock is held only to read
// or change its state, never while the file system is read.
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "browser/cdp.h"
#include "workspace/paths.h"

namespace browser {

class FileLoadRule {
public:
    // The folders of the call that runs now; loads from here on are judged
    // by them. Before the first call no folder holds anything.
    void set_folders(workspace::WorkspaceFolders folders);
    // The address a call named to open: its file may load from now on, in
    // or out of the folders. Anything but a file address is ignored.
    void admit(std::string_view url);
    // Whether a page may load `url`, a "file:" address. Reads the file
    // system (links); blocks briefly.
    bool allows(std::string_view url);

private:
    std::mutex m_mutex;
    workspace::WorkspaceFolders m_folders;
    std::set<std::string> m_admitted;  // resolved paths
};

// Answers one "Fetch.requestPaused" event at once, without waiting for the
// browser: continues the request when `rule` allows its address, fails it
// otherwise. Every paused request is answered, so a page cannot hold the
// browser's loads by them. Runs on the connection's reader task.
void browser_answer_file_load(FileLoadRule& rule, CdpConnection& connection,
                              const std::optional<std::string>& session_id, const nlohmann::json& params);

// The "Fetch.enable" parameters that pause every "file:" load.
nlohmann::json browser_file_load_patterns();

}  // namespace browser
