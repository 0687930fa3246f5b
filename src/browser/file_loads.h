#pragma once
// Which local files the pages of a browser session may load. Every "file:"
// load the browser makes (a page, a frame, an image, a navigation a script
// starts) is paused by the DevTools Fetch domain and judged here: a file
// inside the folders of the session's latest call, or one whose address a
// call itself named (and that was approved with it), loads; anything else
// fails for the page without being read. Links are followed one name at a
// time before the test, so a link inside the folders that points out of them
// is outside, and a path that cannot be followed is refused.
//
// A file that may load is served from the very descriptor that was judged,
// so a link swapped in after the test cannot lead the load elsewhere.
//
// THREAD-SAFETY: FileLoadRule is thread-safe; its lock is held only to read
// or change its state, never while the file system is read.
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "browser/cdp.h"
#include "core/no_follow.h"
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
    // Where a "file:" address leads when a page may load it (the walk holds
    // what it reached open), nothing when it may not. Reads the file system;
    // blocks briefly; costs as much as the address is long.
    std::optional<core::PathWalk> judge(std::string_view url);
    bool allows(std::string_view url) { return judge(url).has_value(); }

private:
    std::mutex m_mutex;
    workspace::WorkspaceFolders m_folders;
    std::set<std::string> m_admitted;  // resolved paths
};

// Files larger than this are let through to the browser after the test
// instead of being served from the judged descriptor (their bytes would make
// one DevTools message too large).
inline constexpr size_t kServedFileLimit = 32u << 20;

// The answer to one paused load: the DevTools method and its parameters.
// Regular files up to kServedFileLimit are served from the walk's
// descriptor ("Fetch.fulfillRequest"); a folder or a larger file continues;
// a refused, missing or special file fails. Blocks (reads the file).
std::pair<std::string, nlohmann::json> browser_file_load_answer(FileLoadRule& rule, const nlohmann::json& request_id,
                                                                std::string_view url);

// Answers one "Fetch.requestPaused" event without waiting for the browser
// and without reading the file system on the calling thread (the reader
// task, which must stay free to deliver replies): the answer is worked out
// and queued on the blocking pool. Every paused request is answered, so a
// page cannot hold the browser's loads by them.
void browser_answer_file_load(std::shared_ptr<FileLoadRule> rule, CdpConnection& connection,
                              const std::optional<std::string>& session_id, const nlohmann::json& params);

// The "Fetch.enable" parameters that pause every "file:" load.
nlohmann::json browser_file_load_patterns();

}  // namespace browser
