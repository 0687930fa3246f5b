#include "browser/file_loads.h"

#include "browser/check_url.h"

namespace browser {

using json = nlohmann::json;

namespace {

// The file an address names, as the tools judge paths: cleaned the way the
// browser cleaned the address, then links resolved. Empty when the address
// names no local file.
std::string resolved_file(std::string_view url) {
    std::string path = browser_file_url_path(url);
    if (path.empty()) return {};
    return workspace::workspace_resolve_path(workspace::workspace_clean_path(path));
}

}  // namespace

void FileLoadRule::set_folders(workspace::WorkspaceFolders folders) {
    std::lock_guard lock(m_mutex);
    m_folders = std::move(folders);
}

void FileLoadRule::admit(std::string_view url) {
    std::string path = resolved_file(url);
    if (path.empty()) return;
    std::lock_guard lock(m_mutex);
    m_admitted.insert(std::move(path));
}

bool FileLoadRule::allows(std::string_view url) {
    std::string path = resolved_file(url);
    if (path.empty()) return false;
    std::lock_guard lock(m_mutex);
    return workspace::workspace_contains(m_folders, path) || m_admitted.contains(path);
}

void browser_answer_file_load(FileLoadRule& rule, CdpConnection& connection,
                              const std::optional<std::string>& session_id, const json& params) {
    if (!params.is_object() || !params.contains("requestId") || !params["requestId"].is_string()) return;
    const json& id = params["requestId"];
    std::string url;
    if (params.contains("request") && params["request"].is_object() && params["request"].contains("url") &&
        params["request"]["url"].is_string())
        url = params["request"]["url"].get<std::string>();
    // Sent, not called: this runs on the reader task, which alone could
    // deliver a reply.
    if (rule.allows(url))
        cdp_send(connection, "Fetch.continueRequest", session_id, json{{"requestId", id}});
    else
        cdp_send(connection, "Fetch.failRequest", session_id, json{{"requestId", id}, {"errorReason", "AccessDenied"}});
}

json browser_file_load_patterns() { return json{{"patterns", json::array({json{{"urlPattern", "file:*"}}})}}; }

}  // namespace browser
