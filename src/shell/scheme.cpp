// The local page scheme: quelt://localhost/<path>, answered from the app's
// lookup function.
#include <mutex>

#include "shell/internal.h"

namespace shell {

namespace detail {

namespace {

inline constexpr const char* LOCAL_HOST = "localhost";

// Guards the scheme name, which set_local_scheme_name writes and local_url reads, possibly on
// different threads.
std::mutex& scheme_mutex() {
    static std::mutex m;
    return m;
}

std::string& scheme_name() {
    static std::string name = "quelt";
    return name;
}

// An empty 404 answers paths off the local host, lookups that find nothing, and a missing runtime
// or lookup function.
void finish_not_found(WebKitURISchemeRequest* request) {
    GInputStream* empty = g_memory_input_stream_new();
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(empty, 0);
    webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(empty);
}

void on_request(WebKitURISchemeRequest* request, gpointer) {
    Runtime* rt = runtime();
    auto path = local_request_path(webkit_uri_scheme_request_get_uri(request));
    std::optional<SchemeResource> found;
    if (path && rt && rt->config.lookup) found = rt->config.lookup(*path);
    if (!found) return finish_not_found(request);

    // The bytes move into a heap string owned by the GBytes; its free function deletes the string
    // when the last reference to the bytes is dropped, so the data outlives this function.
    auto* owned = new std::string(std::move(found->bytes));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(owned->size()));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, found->mime.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace

std::optional<std::string> local_request_path(std::string_view uri) {
    GUri* parsed = g_uri_parse(std::string(uri).c_str(), G_URI_FLAGS_ENCODED, nullptr);
    if (!parsed) return std::nullopt;
    const char* host = g_uri_get_host(parsed);
    std::optional<std::string> path;
    if (host && g_ascii_strcasecmp(host, LOCAL_HOST) == 0) {
        // Still percent-encoded: the lookup decodes it by its own rules.
        path = g_uri_get_path(parsed);
        // Only one leading slash is removed; an empty path stays empty.
        if (!path->empty() && path->front() == '/') path->erase(0, 1);
    }
    g_uri_unref(parsed);
    return path;
}

void set_local_scheme_name(const std::string& scheme) {
    std::lock_guard lock(scheme_mutex());
    scheme_name() = scheme;
}

void register_local_scheme(WebKitWebContext* context, const std::string& scheme) {
    // Registered with no user data: on_request reads its lookup from the runtime on each request.
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_request, nullptr, nullptr);
    // A secure context, so the pages get the web APIs that need one.
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          scheme.c_str());
}

}  // namespace detail

std::string local_url(std::string_view path) {
    std::lock_guard lock(detail::scheme_mutex());
    // The path is appended as given, without escaping.
    return detail::scheme_name() + "://" + detail::LOCAL_HOST + "/" + std::string(path);
}

}  // namespace shell
