// The resumable upload of an import's parts.
#include "chatgpt/upload.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <glib.h>

#include "core/file_stat.h"
#include "core/runtime.h"
#include "core/system_path.h"
#include "core/text.h"
#include "core/unicode.h"

namespace chatgpt {

namespace {

using namespace std::chrono_literals;

// Retry waits start at FIRST_WAIT and double up to LONGEST_WAIT; with HTTP_ATTEMPTS at 5 there are
// four waits, so the cap is never reached.
constexpr auto FIRST_WAIT = 1s;
constexpr auto LONGEST_WAIT = 10s;

// A signed integer passes only when it is at least 0, so a later get<uint64_t>() on a value that
// passed reads it exactly.
bool is_non_negative_integer(const core::OrderedJson& v) {
    return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
}

// The last component after the final '/', made valid UTF-8 so it can go into JSON:
// "/tmp/export.zip" gives "export.zip", while "dir/", "." and ".." give an empty name.
std::string file_name(const std::string& path) {
    std::string_view p = path;
    size_t slash = p.rfind('/');
    std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (last == "." || last == "..") return {};
    return core::lossy_utf8(last);
}

// The reply's JSON, or null when the body is empty or not JSON.
core::OrderedJson parse_reply(const std::string& body) {
    auto parsed = core::parse_json_ordered(body);
    return parsed ? std::move(*parsed) : core::OrderedJson(nullptr);
}

// The progress sink is optional; without one, events are dropped.
void report(const ImportEnv& env, ImportProgress progress) {
    if (env.progress) env.progress(progress);
}

// Part bytes are read and encoded this many at a time (a multiple of 3, so
// that only the last piece of a part is padded).
constexpr size_t ENCODE_PIECE = 3 * 16 * 1024;

// Standard base64 alphabet with '=' padding: each 3 input bytes become 4 digits. A 2-byte tail
// such as "Ma" becomes "TWE=", and a 1-byte tail gets two '='.
void base64_append(std::string_view in, std::string& out) {
    static constexpr char DIGITS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(in[i])); };
    size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out += {DIGITS[v >> 18], DIGITS[(v >> 12) & 63], DIGITS[(v >> 6) & 63], DIGITS[v & 63]};
    }
    if (size_t left = in.size() - i) {
        uint32_t v = byte(i) << 16 | (left == 2 ? byte(i + 1) << 8 : 0);
        out += {DIGITS[v >> 18], DIGITS[(v >> 12) & 63], left == 2 ? DIGITS[(v >> 6) & 63] : '=', '='};
    }
}

// The base64 text of the part's bytes from `byte_offset` (a multiple of 3),
// at most `max_bytes` of them, into `text`.
core::Expected<void> encode_piece(const PartData& data, uint64_t byte_offset, size_t max_bytes, std::string& raw,
                                  std::string& text) {
    // The buffer is grown to max_bytes and then shrunk to what read_at returned, so the last piece
    // of a part comes out short and is padded there only.
    raw.resize(max_bytes);
    raw.resize(TRY(data.read_at(byte_offset, raw)));
    text.clear();
    base64_append(raw, text);
    return core::ok();
}

// The hash the server lists in "have": of the base64 text, not the bytes.
core::Expected<std::string> data_sha256(const PartData& data) {
    // The part is encoded in ENCODE_PIECE steps, a multiple of 3, so the pieces joined equal the
    // base64 of the whole part. An empty part hashes the empty text. The checksum is freed on the
    // error path too.
    GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
    std::string raw, text;
    for (uint64_t at = 0; at < data.size(); at += ENCODE_PIECE) {
        if (auto done = encode_piece(data, at, ENCODE_PIECE, raw, text); !done) {
            g_checksum_free(sum);
            return core::fail(done.error());
        }
        g_checksum_update(sum, reinterpret_cast<const guchar*>(text.data()), static_cast<gssize>(text.size()));
    }
    std::string hex = g_checksum_get_string(sum);
    g_checksum_free(sum);
    return hex;
}

// The part request's body, {"data":"<base64>","kind":..,"name":..,
// "sha256":..,"size":..}, made piece by piece as it is sent: the base64 text
// of a large part is never held whole.
class PartBody {
public:
    // m_encoded is the padded base64 length, for example 10 bytes give (10+2)/3*4 = 16 characters.
    // kind and name are dumped as JSON strings so their quotes and escapes are right, and the
    // final "}}" in the format yields the object's closing brace. The part's data is held by
    // reference, so the part must outlive this body.
    PartBody(const ImportPart& part, const std::string& sha)
        : m_data(part.data),
          m_prefix("{\"data\":\""),
          m_encoded((part.data.size() + 2) / 3 * 4),
          m_suffix(fmt::format("\",\"kind\":{},\"name\":{},\"sha256\":\"{}\",\"size\":{}}}",
                               core::dump_compact(core::OrderedJson(part_kind_name(part.kind))),
                               core::dump_compact(core::OrderedJson(part.name)), sha, part.data.size())) {}

    // The declared body length, fixed before sending, and handed to the BodySource as its size.
    uint64_t size() const { return m_prefix.size() + m_encoded + m_suffix.size(); }

    // Fills `out` from `offset`, crossing from prefix to base64 to suffix within one call when
    // needed. It answers fewer bytes only at the end of the body or when the part's file is
    // shorter than it was.
    core::Expected<size_t> read(uint64_t offset, std::span<char> out) {
        size_t put = 0;
        while (put < out.size() && offset < size()) {
            std::string_view from;
            uint64_t at = offset;
            if (at < m_prefix.size()) {
                from = std::string_view(m_prefix).substr(at);
            } else if ((at -= m_prefix.size()) < m_encoded) {
                // Whole 4-character groups from the one holding `at`.
                uint64_t group = at / 4;
                // Enough 4-character groups to cover the rest of `out` from position at%4, capped
                // at one ENCODE_PIECE of input. For example, 100 free bytes at at%4 = 2 give
                // (100+2+3)/4 = 26 groups, or 104 characters, of which 102 follow the skipped 2.
                size_t groups = std::min<size_t>((out.size() - put + at % 4 + 3) / 4, ENCODE_PIECE / 3);
                // Each call re-encodes from a group start, whose byte offset group*3 is a multiple
                // of 3 as encode_piece requires; nothing is kept between calls.
                TRY(encode_piece(m_data, group * 3, groups * 3, m_raw, m_text));
                from = std::string_view(m_text).substr(at % 4);
            } else {
                from = std::string_view(m_suffix).substr(at - m_encoded);
            }
            size_t n = std::min(from.size(), out.size() - put);
            // When the file is shorter, encode_piece gives less text than m_encoded promises, so
            // the slice runs out and the loop stops rather than spinning.
            if (n == 0) break;  // the part's file shorter than it was written
            std::copy_n(from.data(), n, out.data() + put);
            put += n;
            offset += n;
        }
        return put;
    }

private:
    const PartData& m_data;
    std::string m_prefix;
    uint64_t m_encoded;
    std::string m_suffix;
    std::string m_raw, m_text;  // the piece being sent
};

constexpr const char* UNREACHABLE = "Could not reach the server. Check your internet connection.";
constexpr const char* TOO_SLOW = "The server answered too slowly. Try again later.";

// too_slow carries the response's timed_out flag, because a 2xx reply cut short still counts as
// success.
struct Reply {
    core::OrderedJson json;
    bool too_slow = false;  // its body did not all come within the time-out
};

// One request with the retries of chatgpt_http_call.
core::Expected<Reply> send_with_retries(const core::http::Client& client, core::Clock& clock,
                                        const core::http::Request& request) {
    core::Clock::Duration wait = FIRST_WAIT;
    for (int attempt = 1;; ++attempt) {
        // On the last attempt any failure is returned instead of waiting.
        bool last = attempt == HTTP_ATTEMPTS;
        auto response = client.send(request);
        if (!response) {
            // A server that took the request and kept its answer past the
            // limit was reached: it is slow, not out of reach.
            if (last) return core::fail(response.failed_as(core::http::ErrorKind::SlowAnswer) ? TOO_SLOW : UNREACHABLE);
        } else {
            // A reply cut short is still the server's answer; its body arrives
            // empty, which reads as null.
            core::OrderedJson reply = parse_reply(response->body);
            // Any 2xx succeeds even when its body was cut short; the caller decides what a null
            // reply means, using too_slow.
            if (response->status >= 200 && response->status <= 299) return Reply{std::move(reply), response->timed_out};
            std::string message = "The server refused the request.";
            // The server's "message" string replaces the default text only when the reply is an
            // object and that field is a string.
            if (reply.is_object()) {
                auto m = reply.find("message");
                if (m != reply.end() && m->is_string()) message = m->get<std::string>();
            }
            // Statuses outside 500–599 (4xx, but also 1xx and 3xx) fail without a retry. A 5xx is
            // retried until the last attempt.
            if (response->status < 500 || response->status > 599 || last) return core::fail(message);
        }
        // Waits go through the given Clock, not a direct sleep.
        clock.sleep_for(wait);
        // The wait doubles: 1, 2, 4, 8 seconds, each capped at LONGEST_WAIT.
        wait = std::min<core::Clock::Duration>(wait * 2, LONGEST_WAIT);
    }
}

// The URL is api_base and path joined with nothing between them, so callers strip the base's
// trailing '/' and start the path with '/'. The body is left for the caller to set.
core::http::Request api_request(const std::string& api_base, const std::string& method, const std::string& path,
                                std::string_view token, bool json) {
    core::http::Request request;
    request.method = method;
    request.url = api_base + path;
    request.headers.emplace_back("Authorization", fmt::format("Bearer {}", token));
    request.headers.emplace_back("X-Quelt-Client", "agent");
    if (json) request.headers.emplace_back("Content-Type", "application/json");
    return request;
}

}  // namespace

// A missing or wrongly typed "n" or "sha256" gives nullopt instead of an error.
std::optional<HaveEntry> chatgpt_read_have_entry(const core::OrderedJson& value) {
    if (!value.is_object()) return std::nullopt;
    auto n = value.find("n");
    auto sha = value.find("sha256");
    if (n == value.end() || sha == value.end() || !is_non_negative_integer(*n) || !sha->is_string())
        return std::nullopt;
    return HaveEntry{n->get<uint64_t>(), sha->get<std::string>()};
}

// Unreadable entries are skipped, so a partly broken list still yields its good entries.
std::vector<HaveEntry> chatgpt_read_have_list(const core::OrderedJson& list) {
    std::vector<HaveEntry> out;
    if (!list.is_array()) return out;
    for (const auto& v : list)
        if (auto e = chatgpt_read_have_entry(v)) out.push_back(std::move(*e));
    return out;
}

// For example, the bytes {0xAB, 0x01} give "ab01".
std::string hex_lower(std::span<const unsigned char> bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out.push_back(DIGITS[b >> 4]);
        out.push_back(DIGITS[b & 15]);
    }
    return out;
}

// The digest length comes back from g_checksum_get_digest, 32 bytes for SHA-256, so the result has
// 64 hex digits.
std::string sha256_hex(std::string_view text) {
    GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(sum, reinterpret_cast<const guchar*>(text.data()), static_cast<gssize>(text.size()));
    guint8 digest[32];
    gsize len = sizeof digest;
    g_checksum_get_digest(sum, digest, &len);
    g_checksum_free(sum);
    return hex_lower(std::span<const unsigned char>(digest, len));
}

// Only the file's last name component is hashed, not its folder. The mtime is whole milliseconds:
// tv_sec 5 and tv_nsec 250000000 give 5250. Negative seconds leave mtime at 0.
std::string import_fingerprint(const std::string& path) {
    uint64_t size = 0;
    uint64_t mtime_ms = 0;
    if (auto st = core::file_stat(path)) {
        size = st->size;
        if (st->modified.tv_sec >= 0)
            mtime_ms = static_cast<uint64_t>(st->modified.tv_sec) * 1000 +
                       static_cast<uint64_t>(st->modified.tv_nsec) / 1000000;
    }
    return sha256_hex(fmt::format("{}:{}:{}", file_name(path), size, mtime_ms)).substr(0, 32);
}

// The check works on code points, so Unicode spaces and controls are refused as well as ASCII
// ones. An empty token passes.
bool import_token_ok(std::string_view token) {
    size_t pos = 0;
    while (pos < token.size()) {
        char32_t cp = core::next_code_point(token, pos);
        if (cp < 0x20 || cp == 0x7f || core::unicode::is_control(cp) || core::unicode::is_white_space(cp)) return false;
    }
    return true;
}

core::Expected<core::OrderedJson> chatgpt_http_call(const core::http::Client& client, core::Clock& clock,
                                                    const std::string& api_base, const std::string& method,
                                                    const std::string& path, std::string_view token,
                                                    const std::optional<std::string>& json_body) {
    // Content-Type is sent only when a JSON body is given.
    core::http::Request request = api_request(api_base, method, path, token, json_body.has_value());
    request.body = json_body;
    return TRY(send_with_retries(client, clock, request)).json;
}

core::Expected<core::OrderedJson> chatgpt_import(const std::string& path, const std::string& token,
                                                 const ImportEnv& env) {
    // The token becomes a request header: refuse one that would change the
    // request before anything is read or sent.
    std::string_view bearer = core::trim(token);
    // The token is trimmed first, so surrounding white space is dropped, while white space inside
    // it is refused.
    if (!import_token_ok(bearer)) return core::fail("invalid token");
    core::Clock& clock = env.clock ? *env.clock : core::real_clock();
    // A path that names nothing fails as opening a missing file does.
    TRY(core::system_path(path));

    ScanOptions scan_options;
    scan_options.progress = env.progress;
    scan_options.gzip_threads = env.gzip_threads;
    scan_options.spill_batch = env.spill_batch;
    // run_on_pool wraps the scan's own Expected: the first TRY unwraps a pool failure, the next
    // line the scan's failure.
    auto scanned = TRY(core::run_on_pool([&] { return run_chatgpt_import_scan(path, scan_options); }));
    std::vector<ImportPart> parts = TRY(std::move(scanned));

    // raw_bytes goes to the server in the create request, and zip_bytes goes into the final
    // "processing" event.
    uint64_t raw_bytes = 0, zip_bytes = 0;
    for (const ImportPart& p : parts) {
        raw_bytes += p.raw_len;
        zip_bytes += p.data.size();
    }
    // The client is checked only after the scan, so a missing client still costs a full scan.
    if (!env.client) return core::fail("the import's HTTP client is missing");
    const core::http::Client& client = *env.client;
    std::string base = env.api_base;
    while (!base.empty() && base.back() == '/') base.pop_back();

    core::OrderedJson create = core::OrderedJson::object();
    // The create request carries the file's name, its fingerprint, the part count and the raw
    // size; the reply's "have" list decides which parts are skipped below.
    create["filename"] = file_name(path);
    create["fingerprint"] = import_fingerprint(path);
    create["parts"] = static_cast<uint64_t>(parts.size());
    create["raw_bytes"] = raw_bytes;
    core::http::Request create_request = api_request(base, "POST", "/imports/chatgpt", bearer, true);
    create_request.body = core::dump_compact(create);
    Reply create_reply = TRY(send_with_retries(client, clock, create_request));
    const core::OrderedJson& created = create_reply.json;

    const core::OrderedJson* import = nullptr;
    if (created.is_object()) {
        auto it = created.find("import");
        if (it != created.end() && it->is_object()) import = &*it;
    }
    const core::OrderedJson* id_value = nullptr;
    if (import) {
        auto it = import->find("id");
        if (it != import->end()) id_value = &*it;
    }
    // A number lost with the end of a slow reply is no refusal to start.
    if (!id_value || !is_non_negative_integer(*id_value))
        return core::fail(create_reply.too_slow ? TOO_SLOW : "The server did not start an import.");
    uint64_t id = id_value->get<uint64_t>();
    std::vector<HaveEntry> have;
    // Without a "have" list, every part is sent.
    if (auto it = import->find("have"); it != import->end()) have = chatgpt_read_have_list(*it);

    uint64_t sent_bytes = 0;
    for (size_t n = 0; n < parts.size(); ++n) {
        ImportPart& part = parts[n];
        // Every part is hashed, even one the server may hold, because the hash decides whether it
        // is held; this reads each part's data once before any upload.
        std::string sha = TRY(data_sha256(part.data));
        // A part is skipped only when both its 0-based index and its hash match a "have" entry, so
        // a changed part at the same index is sent again.
        bool held =
            std::any_of(have.begin(), have.end(), [&](const HaveEntry& h) { return h.n == n && h.sha256 == sha; });
        if (!held) {
            // shared_ptr lets the copyable body_source callback share one PartBody and its scratch
            // buffers.
            auto body = std::make_shared<PartBody>(part, sha);
            core::http::Request request =
                api_request(base, "PUT", fmt::format("/imports/chatgpt/{}/parts/{}", id, n), bearer, true);
            request.body_source = core::http::BodySource{
                body->size(), [body](uint64_t offset, std::span<char> out) { return body->read(offset, out); }};
            TRY(send_with_retries(client, clock, request));
        }
        // Held parts count as sent too, so progress reaches the total when an import is resumed.
        sent_bytes += part.data.size();
        report(env, {"uploading", n + 1, parts.size(), sent_bytes});
        // A sent part is not needed again; let its memory or file go.
        part.data.clear();
    }
    // The start request has no body and so no Content-Type. Its reply JSON is answered unchanged.
    auto started = TRY(chatgpt_http_call(client, clock, base, "POST", fmt::format("/imports/chatgpt/{}/start", id),
                                         bearer, std::nullopt));
    report(env, {"processing", 0, 0, zip_bytes});
    return started;
}

}  // namespace chatgpt
