#include "browser/file_loads.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <glib.h>

#include "browser/check_url.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/threads.h"

namespace browser {

using json = nlohmann::json;

namespace {

// Where an address leads, as the tools judge paths: cleaned the way the
// browser cleaned the address, then followed. Nothing when the address
// names no local file or cannot be followed.
std::optional<core::PathWalk> walk_file(std::string_view url) {
    std::string path = browser_file_url_path(url);
    if (path.empty()) return std::nullopt;
    auto walk = core::walk_path(workspace::workspace_clean_path(path));
    if (!walk) return std::nullopt;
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

json failed(const json& id, std::string_view reason) { return json{{"requestId", id}, {"errorReason", reason}}; }

// The bytes of the regular file held by `fd` (an O_PATH descriptor),
// reopened through the descriptor itself so that no name is looked up again;
// nothing when it cannot be read or holds more than `limit` bytes.
std::optional<std::string> read_held(int fd, size_t limit) {
    int file = ::open(fmt::format("/proc/self/fd/{}", fd).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (file < 0) return std::nullopt;
    core::UniqueFd owner(file);
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(file, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return out;
        if (out.size() + static_cast<size_t>(n) > limit) return std::nullopt;
        out.append(buf, static_cast<size_t>(n));
    }
}

std::string base64(const std::string& bytes) {
    gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string out(text);
    g_free(text);
    return out;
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

std::optional<core::PathWalk> FileLoadRule::judge(std::string_view url) {
    auto walk = walk_file(url);
    if (!walk) return std::nullopt;
    std::string path = walk->path();
    std::lock_guard lock(m_mutex);
    if (!workspace::workspace_contains(m_folders, path) && !m_admitted.contains(path)) return std::nullopt;
    return walk;
}

std::pair<std::string, json> browser_file_load_answer(FileLoadRule& rule, const json& request_id,
                                                      std::string_view url) {
    QUELT_ASSERT_MAY_BLOCK();
    auto walk = rule.judge(url);
    if (!walk) return {"Fetch.failRequest", failed(request_id, "AccessDenied")};
    // Nothing there yet: letting the browser look would let a file made
    // after the test (a link out, say) load unjudged.
    if (!walk->missing.empty()) return {"Fetch.failRequest", failed(request_id, "Failed")};
    struct stat st {};
    if (::fstat(walk->fd.get(), &st) != 0) return {"Fetch.failRequest", failed(request_id, "Failed")};
    // The browser lists a folder itself; a folder's listing shows names only.
    if (S_ISDIR(st.st_mode)) return {"Fetch.continueRequest", json{{"requestId", request_id}}};
    if (!S_ISREG(st.st_mode)) return {"Fetch.failRequest", failed(request_id, "AccessDenied")};
    if (static_cast<uint64_t>(st.st_size) > kServedFileLimit)
        return {"Fetch.continueRequest", json{{"requestId", request_id}}};
    auto bytes = read_held(walk->fd.get(), kServedFileLimit);
    if (!bytes) return {"Fetch.failRequest", failed(request_id, "Failed")};
    json headers = json::array();
    if (auto type = content_type(browser_file_url_path(url)); !type.empty())
        headers.push_back(json{{"name", "Content-Type"}, {"value", type}});
    return {"Fetch.fulfillRequest", json{{"requestId", request_id},
                                         {"responseCode", 200},
                                         {"responseHeaders", std::move(headers)},
                                         {"body", base64(*bytes)}}};
}

void browser_answer_file_load(std::shared_ptr<FileLoadRule> rule, CdpConnection& connection,
                              const std::optional<std::string>& session_id, const json& params) {
    if (!params.is_object() || !params.contains("requestId") || !params["requestId"].is_string()) return;
    json id = params["requestId"];
    std::string url;
    if (params.contains("request") && params["request"].is_object() && params["request"].contains("url") &&
        params["request"]["url"].is_string())
        url = params["request"]["url"].get<std::string>();
    // The id is taken here, the frame queued from the pool: the answer
    // needs nothing of the connection but its queue, which outlives it.
    uint64_t frame_id = connection.next_id.fetch_add(1);
    auto send = [queue = connection.outgoing, session_id, frame_id](const std::string& method, json answer) {
        json frame{{"id", frame_id}, {"method", method}, {"params", std::move(answer)}};
        if (session_id) frame["sessionId"] = *session_id;
        (void)queue->push(frame.dump(-1, ' ', false, json::error_handler_t::replace));
    };
    auto queued = core::blocking_detached([rule = std::move(rule), send, id, url = std::move(url)] {
        auto [method, answer] = browser_file_load_answer(*rule, id, url);
        send(method, std::move(answer));
    });
    // Nothing judged, nothing loaded: the page must not wait for an answer.
    if (!queued) send("Fetch.failRequest", failed(id, "Failed"));
}

json browser_file_load_patterns() { return json{{"patterns", json::array({json{{"urlPattern", "file:*"}}})}}; }

}  // namespace browser
