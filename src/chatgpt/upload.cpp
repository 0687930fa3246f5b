// The resumable upload of an import's parts.
#include "chatgpt/upload.h"

#include <algorithm>
#include <exception>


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

constexpr auto FIRST_WAIT = 1s;
constexpr auto LONGEST_WAIT = 10s;

bool is_non_negative_integer(const core::OrderedJson& v) {
    return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
}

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

void report(const ImportEnv& env, ImportProgress progress) {
    if (env.progress) env.progress(progress);
}

std::string part_body(const ImportPart& part, const std::string& data, const std::string& sha) {
    // Built by hand: the base64 text is the bulk of it and is copied once.
    std::string body;
    body.reserve(data.size() + part.name.size() + 160);
    body += "{\"data\":\"";
    body += data;
    body += "\",\"kind\":";
    body += core::dump_compact(core::OrderedJson(part.kind));
    body += ",\"name\":";
    body += core::dump_compact(core::OrderedJson(part.name));
    body += ",\"sha256\":\"";
    body += sha;
    body += "\",\"size\":";
    body += std::to_string(part.data.size());
    body += "}";
    return body;
}

std::string base64(const std::string& bytes) {
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string out(encoded);
    g_free(encoded);
    return out;
}

}  // namespace

std::optional<HaveEntry> chatgpt_read_have_entry(const core::OrderedJson& value) {
    if (!value.is_object()) return std::nullopt;
    auto n = value.find("n");
    auto sha = value.find("sha256");
    if (n == value.end() || sha == value.end() || !is_non_negative_integer(*n) || !sha->is_string())
        return std::nullopt;
    return HaveEntry{n->get<uint64_t>(), sha->get<std::string>()};
}

std::vector<HaveEntry> chatgpt_read_have_list(const core::OrderedJson& list) {
    std::vector<HaveEntry> out;
    if (!list.is_array()) return out;
    for (const auto& v : list)
        if (auto e = chatgpt_read_have_entry(v)) out.push_back(std::move(*e));
    return out;
}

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

std::string sha256_hex(std::string_view text) {
    GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(sum, reinterpret_cast<const guchar*>(text.data()), static_cast<gssize>(text.size()));
    guint8 digest[32];
    gsize len = sizeof digest;
    g_checksum_get_digest(sum, digest, &len);
    g_checksum_free(sum);
    return hex_lower(std::span<const unsigned char>(digest, len));
}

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

bool import_token_ok(std::string_view token) {
    size_t pos = 0;
    while (pos < token.size()) {
        char32_t cp = core::next_code_point(token, pos);
        if (cp < 0x20 || cp == 0x7f || core::unicode::is_control(cp) || core::unicode::is_white_space(cp))
            return false;
    }
    return true;
}

core::Expected<core::OrderedJson> chatgpt_http_call(const core::http::Client& client, core::Clock& clock,
                                                    const std::string& api_base, const std::string& method,
                                                    const std::string& path, std::string_view token,
                                                    const std::optional<std::string>& json_body) {
    core::http::Request request;
    request.method = method;
    request.url = api_base + path;
    request.headers.emplace_back("Authorization", fmt::format("Bearer {}", token));
    request.headers.emplace_back("X-Quelt-Client", "agent");
    if (json_body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = json_body;
    }
    core::Clock::Duration wait = FIRST_WAIT;
    for (int attempt = 1;; ++attempt) {
        bool last = attempt == HTTP_ATTEMPTS;
        auto [response, error] = client.send(request);
        if (!response) {
            if (last) return core::fail("Could not reach the server. Check your internet connection.");
        } else {
            core::OrderedJson reply = parse_reply(response->body);
            if (response->status >= 200 && response->status <= 299) return reply;
            std::string message = "The server refused the request.";
            if (reply.is_object()) {
                auto m = reply.find("message");
                if (m != reply.end() && m->is_string()) message = m->get<std::string>();
            }
            if (response->status < 500 || response->status > 599 || last) return core::fail(message);
        }
        clock.sleep_for(wait);
        wait = std::min<core::Clock::Duration>(wait * 2, LONGEST_WAIT);
    }
}

core::Expected<core::OrderedJson> chatgpt_import(const std::string& path, const std::string& token,
                                                 const ImportEnv& env) {
    // The token becomes a request header: refuse one that would change the
    // request before anything is read or sent.
    std::string_view bearer = core::trim(token);
    if (!import_token_ok(bearer)) return core::fail("invalid token");
    core::Clock& clock = env.clock ? *env.clock : core::real_clock();
    // A path that names nothing fails as opening a missing file does.
    TRY(core::system_path(path));

    ScanOptions scan_options{env.progress, env.gzip_threads};
    auto scanned = TRY(core::await_blocking([&] { return run_chatgpt_import_scan(path, scan_options); }));
    std::vector<ImportPart> parts = TRY(std::move(scanned));

    uint64_t raw_bytes = 0, zip_bytes = 0;
    for (const ImportPart& p : parts) {
        raw_bytes += p.raw_len;
        zip_bytes += p.data.size();
    }
    if (!env.client) return core::fail("the import's HTTP client is missing");
    const core::http::Client& client = *env.client;
    std::string base = env.api_base;
    while (!base.empty() && base.back() == '/') base.pop_back();

    core::OrderedJson create = core::OrderedJson::object();
    create["filename"] = file_name(path);
    create["fingerprint"] = import_fingerprint(path);
    create["parts"] = static_cast<uint64_t>(parts.size());
    create["raw_bytes"] = raw_bytes;
    auto created =
        TRY(chatgpt_http_call(client, clock, base, "POST", "/imports/chatgpt", bearer, core::dump_compact(create)));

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
    if (!id_value || !is_non_negative_integer(*id_value)) return core::fail("The server did not start an import.");
    uint64_t id = id_value->get<uint64_t>();
    std::vector<HaveEntry> have;
    if (auto it = import->find("have"); it != import->end()) have = chatgpt_read_have_list(*it);

    uint64_t sent_bytes = 0;
    for (size_t n = 0; n < parts.size(); ++n) {
        ImportPart& part = parts[n];
        {
            std::string data = base64(part.data);
            std::string sha = sha256_hex(data);
            bool held = std::any_of(have.begin(), have.end(),
                                    [&](const HaveEntry& h) { return h.n == n && h.sha256 == sha; });
            if (!held) {
                std::string body = part_body(part, data, sha);
                data.clear();
                data.shrink_to_fit();
                TRY(chatgpt_http_call(client, clock, base, "PUT", fmt::format("/imports/chatgpt/{}/parts/{}", id, n),
                                      bearer, std::move(body)));
            }
        }
        sent_bytes += part.data.size();
        report(env, {"uploading", n + 1, parts.size(), sent_bytes});
        // A sent part is not needed again; let its memory go.
        std::string().swap(part.data);
    }
    auto started = TRY(chatgpt_http_call(client, clock, base, "POST", fmt::format("/imports/chatgpt/{}/start", id),
                                         bearer, std::nullopt));
    report(env, {"processing", 0, 0, zip_bytes});
    return started;
}

}  // namespace chatgpt
