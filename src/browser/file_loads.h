#pragma once
// Which local files the pages of a browser session may load, and how they
// get them. Every "file:" load the browser makes (a page, a frame, an
// image, a navigation a script starts, a call's own open) is paused by the
// DevTools Fetch domain and judged here: a file inside the folders of the
// session's latest call, or one whose address a call itself named (and that
// was approved with it), loads; anything else fails for the page without
// being read. Links are followed one name at a time before the test, so a
// link inside the folders that points out of them is outside, and a path
// that cannot be followed is refused.
//
// What was judged is what is used: a file is served from the very
// descriptor that was judged, and a folder shows the listing this program
// makes from the judged folder (folder_listing.h). The browser is never
// sent on to a path, which a link swapped after the test could lead
// elsewhere. A file over kServedFileLimit, like every load that is refused,
// fails with a net error, and the page's console says why.
//
// Bodies are read, encoded and queued under the program's budget
// (serve_budget.h: 128 MiB held at once, 16 loads worked on at once, 8,192
// waiting their turn): a load takes the bytes its message needs before it
// reads one and keeps them until the browser has answered the message.
//
// THREAD-SAFETY: FileLoadRule is thread-safe; its lock is held only to read
// or change its state, never while the file system is read.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "browser/cdp.h"
#include "browser/serve_budget.h"
#include "core/expected.h"
#include "core/path_walk.h"
#include "workspace/paths.h"

namespace browser {

struct PageEvents;

class FileLoadRule {
public:
    // The folders of the call that runs now; loads from here on are judged
    // by them. Before the first call no folder holds anything.
    void set_folders(workspace::WorkspaceFolders folders);
    // The address a call named to open: its file may load from now on, in
    // or out of the folders. Anything but a file address is ignored.
    void admit(std::string_view url);
    // Where a "file:" address leads when a page may load it (the walk holds
    // what it reached open); else why not, as the end of a sentence ("it is
    // outside the chat's folders"). Reads the file system; blocks briefly;
    // costs as much as the address is long.
    core::Expected<core::PathWalk> judged(std::string_view url);
    std::optional<core::PathWalk> judge(std::string_view url);
    bool allows(std::string_view url) { return judge(url).has_value(); }

    // The page record whose console hears why a load failed (the one that
    // holds this rule, which outlives it); lines before it is set are lost.
    void set_page(PageEvents* page);
    // Writes `line` into that console as an error (and so among the
    // problems the next report lists). Takes the page record's lock.
    void note(std::string line);

private:
    std::mutex m_mutex;
    workspace::WorkspaceFolders m_folders;
    std::set<std::string> m_admitted;  // resolved paths
    PageEvents* m_page = nullptr;
};

// The largest file a page may load: 64 MiB, whose message (about 85 MiB)
// stays below the 100 MiB the browser reads as one DevTools message (a
// longer one stops the browser reading its pipe). A larger file fails with
// net::ERR_BLOCKED_BY_CLIENT.
inline constexpr size_t kServedFileLimit = 64u << 20;

// What heads the frame that answers one paused load.
struct FileLoadHead {
    uint64_t frame_id = 0;
    std::optional<std::string> session_id;
    nlohmann::json request_id;
};

// The answer to one paused load: the whole DevTools frame, whose method is
// "Fetch.fulfillRequest" (a file, or a folder's listing) or
// "Fetch.failRequest"; the share of the budget its body holds, to be kept
// until the browser has answered the frame; and for a failure, the console
// line that says why.
struct FileLoadAnswer {
    std::string method;
    std::string frame;
    std::optional<ServeBudget::Hold> hold;
    std::string refusal;
};

// Judges the address and makes the answer on the calling thread. Blocks:
// reads the file system and waits for its share of `budget`.
FileLoadAnswer browser_file_load_answer(FileLoadRule& rule, ServeBudget& budget, const FileLoadHead& head,
                                        std::string_view url);

// Answers one "Fetch.requestPaused" event without waiting for the browser
// and without reading the file system on the calling thread (the reader
// task, which must stay free to deliver replies): the load is handed to the
// program's budget, which answers it on the blocking pool in its turn, or
// refuses it at once when too many wait. Every paused request is answered,
// so a page cannot hold the browser's loads by them. `budget` must outlive
// the loads handed to it.
void browser_answer_file_load(std::shared_ptr<FileLoadRule> rule, CdpConnection& connection,
                              const std::optional<std::string>& session_id, const nlohmann::json& params,
                              ServeBudget& budget = browser_serve_budget());

// The "Fetch.enable" parameters that pause every "file:" load.
nlohmann::json browser_file_load_patterns();

}  // namespace browser
