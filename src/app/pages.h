#pragma once
// Serving the embedded local pages under the shell's local page scheme.
// Every path the store lacks answers the connecting page, so the local
// address never answers with a missing page.
//
// THREAD-SAFETY: pure over the immutable store; any thread.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace app {

// Reads a store key ("/index.html") and answers its bytes, or nothing.
using PageStore = std::function<std::optional<std::string>(const std::string& key)>;

// The store key a request path is answered from: one trailing "/" removed,
// percent-decoded (invalid UTF-8 replaced), one leading "/" removed; then
// "/{name}", "/{name}.html", "/{name}/index.html" and finally "/index.html"
// are tried in this order ("" names index.html). Nothing only when the store
// lacks "/index.html" too.
std::optional<std::string> local_page_key(std::string_view request_path, const PageStore& store);

// The media type a store key is served with.
std::string local_page_mime(std::string_view key);

// The shell's lookup over the embedded store. `path` is the request path
// without its leading "/", as the shell hands it over. error.html gets the
// compiled-in app address written in.
std::optional<shell::SchemeResource> local_page_lookup(const std::string& path);
std::optional<shell::SchemeResource> local_page_lookup(const std::string& path, const PageStore& store,
                                                       const std::string& app_url);

}  // namespace app
