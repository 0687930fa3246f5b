#include "browser/file_loads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "browser/check_url.h"
#include "browser/folder_listing.h"
#include "browser/page_events.h"
#include "browser/remote_values.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/threads.h"

namespace browser {

using json = nlohmann::json;

namespace {

// Where an address leads, as the tools judge paths: cleaned the way the
// browser cleaned the address, then followed. Why not, when the address
// names no local file or cannot be followed.
core::Expected<core::PathWalk> walk_file(std::string_view url) {
    std::string path = browser_file_url_path(url);
    if (path.empty()) return core::fail("it names no file on this computer");
    auto walk = core::walk_path(workspace::workspace_clean_path(path));
    if (!walk) return core::fail(fmt::format("its path could not be followed ({})", walk.error()));
    return std::move(*walk);
}

// The types the browser itself gives local files of these name endings; any
// other file goes without one and the browser sniffs it.
std::string_view content_type(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> TYPES[] = {
        {"html", "text/html"},
        {"htm", "text/html"},
        {"shtml", "text/html"},
        {"xhtml", "application/xhtml+xml"},
        {"xht", "application/xhtml+xml"},
        {"css", "text/css"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"json", "application/json"},
        {"txt", "text/plain"},
        {"md", "text/plain"},
        {"xml", "text/xml"},
        {"svg", "image/svg+xml"},
        {"svgz", "image/svg+xml"},
        {"png", "image/png"},
        {"apng", "image/apng"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"avif", "image/avif"},
        {"bmp", "image/bmp"},
        {"ico", "image/x-icon"},
        {"wasm", "application/wasm"},
        {"pdf", "application/pdf"},
        {"mp4", "video/mp4"},
        {"webm", "video/webm"},
        {"ogv", "video/ogg"},
        {"mp3", "audio/mpeg"},
        {"ogg", "audio/ogg"},
        {"oga", "audio/ogg"},
        {"wav", "audio/wav"},
        {"flac", "audio/flac"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
    };
    size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string ending = core::ascii_lower(name.substr(dot + 1));
    for (const auto& [end, type] : TYPES)
        if (end == ending) return type;
    return {};
}

// How much a read takes at a time: whole groups of three bytes, so that
// each read's text joins the last one's.
constexpr size_t kReadChunk = 3 << 14;

constexpr size_t base64_size(size_t bytes) { return (bytes + 2) / 3 * 4; }

// Appends the base64 text of `bytes` to `out`, which must have room for it
// (so that a body is never copied to grow).
void append_base64(std::string& out, const unsigned char* bytes, size_t size) {
    static constexpr char DIGITS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const size_t at = out.size();
    out.resize(at + base64_size(size));
    char* o = out.data() + at;
    size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        *o++ = DIGITS[v >> 18];
        *o++ = DIGITS[(v >> 12) & 63];
        *o++ = DIGITS[(v >> 6) & 63];
        *o++ = DIGITS[v & 63];
    }
    if (i == size) return;
    const uint32_t v = uint32_t(bytes[i]) << 16 | (i + 1 < size ? uint32_t(bytes[i + 1]) << 8 : 0);
    *o++ = DIGITS[v >> 18];
    *o++ = DIGITS[(v >> 12) & 63];
    *o++ = i + 1 < size ? DIGITS[(v >> 6) & 63] : '=';
    *o = '=';
}

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string frame_of(const FileLoadHead& head, std::string_view method, json params) {
    json frame{{"id", head.frame_id}, {"method", method}, {"params", std::move(params)}};
    if (head.session_id) frame["sessionId"] = *head.session_id;
    return dump(frame);
}

FileLoadAnswer refuse(const FileLoadHead& head, std::string_view url, std::string_view reason, std::string_view why) {
    FileLoadAnswer out;
    out.method = "Fetch.failRequest";
    out.frame = frame_of(head, out.method, json{{"requestId", head.request_id}, {"errorReason", reason}});
    std::string shown = url.empty() ? "A file load without an address"
                                    : browser_cut_text(core::lossy_utf8(url), kRequestUrlChars);
    out.refusal = fmt::format("{} was not loaded: {}.", shown, why);
    return out;
}

// A fulfilling frame is written around its body, which is encoded straight
// into it: the frame up to the body, and from the body on. Keys in the
// order the other frames have them.
struct FulfilFrame {
    std::string head;
    std::string tail;
    FulfilFrame(const FileLoadHead& h, std::string_view type) {
        head = fmt::format("{{\"id\":{},\"method\":\"Fetch.fulfillRequest\",\"params\":{{\"body\":\"", h.frame_id);
        json headers = json::array();
        if (!type.empty()) headers.push_back(json{{"name", "Content-Type"}, {"value", type}});
        tail = fmt::format("\",\"requestId\":{},\"responseCode\":200,\"responseHeaders\":{}}}", dump(h.request_id),
                           dump(headers));
        if (h.session_id) tail += fmt::format(",\"sessionId\":{}", dump(*h.session_id));
        tail += '}';
    }
    size_t size(size_t body) const { return head.size() + base64_size(body) + tail.size(); }
};

FileLoadAnswer served(std::string frame, ServeBudget::Hold hold) {
    return FileLoadAnswer{"Fetch.fulfillRequest", std::move(frame), std::move(hold), {}};
}

// The file held by `walk` (checked to be a regular file of `size` bytes),
// reopened through the descriptor itself so that no name is looked up
// again, and read at most to its size then.
FileLoadAnswer serve_file(ServeBudget& budget, const FileLoadHead& head, std::string_view url,
                          const core::PathWalk& walk, size_t size) {
    FulfilFrame parts(head, content_type(browser_file_url_path(url)));
    auto hold = budget.take(parts.size(size) + kReadChunk);
    if (!hold) return refuse(head, url, "BlockedByClient", "it is larger than what this program holds at once");
    core::UniqueFd file(
        ::open(fmt::format("/proc/self/fd/{}", walk.fd.get()).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file) return refuse(head, url, "Failed", fmt::format("it could not be read ({})", core::last_os_error()));
    std::string frame;
    frame.reserve(parts.size(size));
    frame += parts.head;
    unsigned char chunk[kReadChunk];
    size_t have = 0, left = size;
    while (left > 0) {
        ssize_t n = ::read(file.get(), chunk + have, std::min(kReadChunk - have, left));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return refuse(head, url, "Failed", fmt::format("it could not be read ({})", core::last_os_error()));
        if (n == 0) break;  // it shrank: what it holds now
        have += static_cast<size_t>(n);
        left -= static_cast<size_t>(n);
        const size_t whole = have / 3 * 3;
        append_base64(frame, chunk, whole);
        std::memmove(chunk, chunk + whole, have - whole);
        have -= whole;
    }
    append_base64(frame, chunk, have);
    frame += parts.tail;
    return served(std::move(frame), std::move(*hold));
}

FileLoadAnswer serve_listing(ServeBudget& budget, const FileLoadHead& head, std::string_view url,
                             const core::PathWalk& walk) {
    FulfilFrame parts(head, "text/html; charset=utf-8");
    const size_t page_bytes = browser_listing_bytes(url.size());
    auto hold = budget.take(page_bytes + parts.size(page_bytes));
    if (!hold) return refuse(head, url, "BlockedByClient", "its address is too long to list the folder under");
    auto page = browser_folder_listing(walk.fd.get(), url);
    if (!page) return refuse(head, url, "Failed", fmt::format("the folder could not be read ({})", page.error()));
    std::string frame;
    frame.reserve(parts.size(page->size()));
    frame += parts.head;
    append_base64(frame, reinterpret_cast<const unsigned char*>(page->data()), page->size());
    frame += parts.tail;
    return served(std::move(frame), std::move(*hold));
}

}  // namespace

void FileLoadRule::set_folders(workspace::WorkspaceFolders folders) {
    std::lock_guard lock(m_mutex);
    m_folders = std::move(folders);
}

void FileLoadRule::admit(std::string_view url) {
    auto walk = walk_file(url);
    if (!walk) return;
    std::lock_guard lock(m_mutex);
    m_admitted.insert(walk->path());
}

core::Expected<core::PathWalk> FileLoadRule::judged(std::string_view url) {
    auto walk = TRY(walk_file(url));
    std::string path = walk.path();
    std::lock_guard lock(m_mutex);
    if (!workspace::workspace_contains(m_folders, path) && !m_admitted.contains(path))
        return core::fail("it is outside the chat's folders");
    return walk;
}

std::optional<core::PathWalk> FileLoadRule::judge(std::string_view url) {
    auto walk = judged(url);
    if (!walk) return std::nullopt;
    return std::move(*walk);
}

void FileLoadRule::set_page(PageEvents* page) {
    std::lock_guard lock(m_mutex);
    m_page = page;
}

void FileLoadRule::note(std::string line) {
    PageEvents* page = nullptr;
    {
        std::lock_guard lock(m_mutex);
        page = m_page;
    }
    if (!page) return;
    std::lock_guard lock(page->mutex);
    browser_record_log(*page, LogEntry{"error", std::move(line)});
}

FileLoadAnswer browser_file_load_answer(FileLoadRule& rule, ServeBudget& budget, const FileLoadHead& head,
                                        std::string_view url) {
    QUELT_ASSERT_MAY_BLOCK();
    auto walk = rule.judged(url);
    if (!walk) return refuse(head, url, "AccessDenied", walk.error());
    // Nothing there yet: letting the browser look would let a file made
    // after the test (a link out, say) load unjudged.
    if (!walk->missing.empty()) return refuse(head, url, "Failed", "there is no such file or folder");
    struct stat st {};
    if (::fstat(walk->fd.get(), &st) != 0)
        return refuse(head, url, "Failed", fmt::format("it could not be read ({})", core::last_os_error()));
    if (S_ISDIR(st.st_mode)) return serve_listing(budget, head, url, *walk);
    if (!S_ISREG(st.st_mode)) return refuse(head, url, "AccessDenied", "it is neither a file nor a folder");
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size > kServedFileLimit)
        return refuse(
            head, url, "BlockedByClient",
            fmt::format("the file holds {} bytes, more than the {} bytes (64 MiB) a page may load from a file", size,
                        kServedFileLimit));
    return serve_file(budget, head, url, *walk, static_cast<size_t>(size));
}

void browser_answer_file_load(std::shared_ptr<FileLoadRule> rule, CdpConnection& connection,
                              const std::optional<std::string>& session_id, const json& params, ServeBudget& budget) {
    if (!params.is_object() || !params.contains("requestId") || !params["requestId"].is_string()) return;
    FileLoadHead head{0, session_id, params["requestId"]};
    std::string url;
    if (params.contains("request") && params["request"].is_object() && params["request"].contains("url") &&
        params["request"]["url"].is_string())
        url = params["request"]["url"].get<std::string>();
    // The answer is made and sent from the pool, where the connection may be
    // gone: its queue outlives it, and its reply is registered here, on the
    // reader task, which fails it when the browser ends.
    head.frame_id = connection.next_id.fetch_add(1);
    auto reply = CdpReplySlot::make();
    {
        std::lock_guard lock(connection.pending_mutex);
        connection.pending.emplace(head.frame_id, reply);
    }
    // Sends the answer; whether the browser will answer its frame.
    auto send = [queue = connection.outgoing, rule](FileLoadAnswer& answer) {
        if (!answer.refusal.empty()) rule->note(std::move(answer.refusal));
        return !queue->push(std::move(answer.frame));
    };
    // What a load keeps while it waits its turn, shared by its two ends.
    struct Paused {
        FileLoadHead head;
        std::string url;
    };
    auto load = std::make_shared<const Paused>(Paused{std::move(head), std::move(url)});
    const size_t carried = sizeof(Paused) + load->url.size() + 256;
    budget.submit(
        carried,
        [rule, &budget, load, reply, send] {
            FileLoadAnswer answer = browser_file_load_answer(*rule, budget, load->head, load->url);
            // A body's share is kept until the browser has answered its
            // frame, which it does once it has read it all.
            std::optional<ServeBudget::Hold> hold = std::move(answer.hold);
            if (!send(answer) || !hold) return;
            std::optional<core::Expected<json>> answered;
            (void)reply->wait(answered);
        },
        [load, send](ServeBudget::Refusal why) {
            FileLoadAnswer answer = why == ServeBudget::Refusal::Busy
                                        ? refuse(load->head, load->url, "BlockedByClient",
                                                 "too many other file loads were waiting their turn")
                                        : refuse(load->head, load->url, "Failed", "no thread was free to read it");
            (void)send(answer);
        });
}

json browser_file_load_patterns() { return json{{"patterns", json::array({json{{"urlPattern", "file:*"}}})}}; }

}  // namespace browser
