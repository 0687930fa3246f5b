#pragma once
// The import command's body: scan the export on the blocking pool, then
// upload its parts resumably (open or resume the import, send what the
// server does not hold yet, start it) with progress events, and answer the
// server's reply to the start request unchanged.
//
// THREAD-SAFETY: chatgpt_import and chatgpt_http_call block (network, and
// waiting for the scan): run them on a task. The rest is pure.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chatgpt/scan.h"
#include "core/clock.h"
#include "core/expected.h"
#include "core/http.h"
#include "core/json.h"

namespace chatgpt {

// One part the server already holds, from the create reply's "have" list.
struct HaveEntry {
    uint64_t n = 0;
    std::string sha256;
    bool operator==(const HaveEntry&) const = default;
};

// An object with a non-negative integer "n" and a string "sha256".
std::optional<HaveEntry> chatgpt_read_have_entry(const core::OrderedJson& value);
// The readable entries of a list; anything but a list gives none.
std::vector<HaveEntry> chatgpt_read_have_list(const core::OrderedJson& list);

// Two lower-case hex digits per byte.
std::string hex_lower(std::span<const unsigned char> bytes);
// Lower-case hex SHA-256 of `text`.
std::string sha256_hex(std::string_view text);

// The first 32 hex digits of SHA-256("{name}:{size}:{mtime ms}") of the
// file at `path`; size and mtime 0 when they cannot be read. Blocks.
std::string import_fingerprint(const std::string& path);

// Whether `token` may go into the Authorization header: no control
// characters and no white space.
bool import_token_ok(std::string_view token);

struct ImportEnv {
    std::string api_base;  // the API base; trailing "/" are stripped
    // The import's own client (120-second time-out, the program's user agent).
    std::shared_ptr<const core::http::Client> client;
    core::Clock* clock = nullptr;        // retry waits; null: the real clock
    ProgressSink progress;               // "chatgpt-import" events
    unsigned gzip_threads = 0;           // see ScanOptions
    uint64_t spill_batch = SPILL_BATCH;  // see ScanOptions
};

inline constexpr int HTTP_ATTEMPTS = 5;

// One API request with up to 5 attempts: requests that get no reply and 5xx
// replies are tried again after 1, 2, 4 and 8 seconds; any other status
// fails at once with the reply's "message" or "The server refused the
// request.". When the last attempt's request went out whole and its answer
// did not come within the client's time-out, it fails with "The server
// answered too slowly. Try again later." instead of "Could not reach the
// server...". Answers the reply's JSON (null when it is not JSON or was cut
// short). Blocks.
core::Expected<core::OrderedJson> chatgpt_http_call(const core::http::Client& client, core::Clock& clock,
                                                    const std::string& api_base, const std::string& method,
                                                    const std::string& path, std::string_view token,
                                                    const std::optional<std::string>& json_body);

// The whole import. Blocks until the server has answered the start request.
core::Expected<core::OrderedJson> chatgpt_import(const std::string& path, const std::string& token,
                                                 const ImportEnv& env);

}  // namespace chatgpt
