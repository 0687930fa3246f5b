#include "browser/check_url.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <arpa/inet.h>

#include <fmt/format.h>
#include <glib.h>

#include "core/file_stat.h"
#include "core/system_path.h"
#include "core/text.h"
#include "workspace/resolve.h"

namespace browser {

namespace {

// ---- a small URL normaliser for the schemes that may be opened ----------
// It follows the WHATWG URL rules where they matter for these addresses:
// lower-case scheme and host, IDNA host, IPv4/IPv6 forms, default ports
// dropped, "." and ".." path steps, "\" as "/", percent-encoding by part.

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }

// The percent-encode sets; each adds its own characters to the controls and non-ASCII bytes that
// every set encodes.
enum class EncodeSet { Path, Query, Fragment, Userinfo };

bool needs_encoding(unsigned char c, EncodeSet set) {
    // Bytes are handled one at a time, so a UTF-8 character is encoded byte by byte, e.g. "é"
    // becomes "%C3%A9".
    if (c < 0x20 || c >= 0x7F) return true;
    switch (set) {
        case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
        case EncodeSet::Path:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
                   c == '}';
        case EncodeSet::Userinfo:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
                   c == '}' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
                   c == ']' || c == '^' || c == '|';
    }
    return false;
}

// No set encodes '%', so existing escapes such as "%20" pass through unchanged rather than
// becoming "%2520".
std::string percent_encode(std::string_view text, EncodeSet set) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (needs_encoding(c, set))
            out += fmt::format("%{:02X}", c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Only a '%' followed by two hex digits is decoded; "a%2" or "%zz" stay as written.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            // The decoded byte can be any value; parse_host checks UTF-8 and forbidden characters
            // after decoding.
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The WHATWG IPv4 number: decimal, 0x hex or 0 octal.
std::optional<uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int base = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        base = 8;
        part.remove_prefix(1);
    }
    // A prefix with no digits, such as "0x", counts as zero.
    if (part.empty()) return 0;
    uint64_t n = 0;
    for (char c : part) {
        int d = hex_value(c);
        if (d < 0 || d >= base) return std::nullopt;
        n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        // Stops once the number is beyond any value an IPv4 part can take, which also keeps long
        // digit strings from overflowing.
        if (n > 0xFFFFFFFFull * 256) return std::nullopt;
    }
    return n;
}

// Decides whether the host must be read as IPv4: after dropping one trailing empty label, the last
// label is all decimal digits or a valid 0x number. E.g. "example.123" and "1.2.3.4." say yes,
// "foo.0x1g" says no.
bool ends_in_number(std::string_view host) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = host.find('.', start);
        parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

std::optional<std::string> parse_ipv4(std::string_view host) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = host.find('.', start);
        parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    // More than four parts make the host invalid; it does not fall back to a domain name.
    if (parts.size() > 4) return std::nullopt;
    std::vector<uint64_t> numbers;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    // The last number fills the bytes left over: with n parts it must be below 2^(8*(5-n)), so
    // below 256 when there are four parts.
    if (numbers.back() >= (1ull << (8 * (5 - numbers.size())))) return std::nullopt;
    uint64_t value = numbers.back();
    for (size_t i = 0; i + 1 < numbers.size(); ++i) value += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (value >> 24) & 255, (value >> 16) & 255, (value >> 8) & 255, value & 255);
}

// inet_pton checks the text and gives the 16 bytes; the output is rebuilt in lower-case hex, so
// "0:0:0:0:0:0:0:1" becomes "[::1]".
std::optional<std::string> parse_ipv6(std::string_view inside) {
    std::string text(inside);
    std::array<unsigned char, 16> bytes{};
    if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
    std::array<unsigned, 8> pieces{};
    for (size_t i = 0; i < 8; ++i) pieces[i] = bytes[2 * i] << 8 | bytes[2 * i + 1];
    // Compress the first longest run of two or more zero pieces.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out = "[";
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            // At index 0 both colons are written; elsewhere the piece before already wrote one,
            // giving "1::2", and a run ending at piece 7 gives "1::".
            out += i == 0 ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        out += fmt::format("{:x}", pieces[i]);
        if (i != 7) out += ':';
    }
    return out + "]";
}

bool forbidden_domain_char(unsigned char c) {
    return c <= 0x20 || c == 0x7F || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
           c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

// A host as it is written in a special URL, or nothing when it is invalid.
std::optional<std::string> parse_host(std::string_view raw) {
    if (raw.empty()) return std::nullopt;
    // A bracketed host goes straight to the IPv6 parser, without percent-decoding or IDNA.
    if (raw.front() == '[') {
        if (raw.back() != ']') return std::nullopt;
        return parse_ipv6(raw.substr(1, raw.size() - 2));
    }
    // Decoding comes first, so "ex%41mple.com" ends up as "example.com", and the decoded bytes
    // must form valid UTF-8.
    std::string decoded = percent_decode(raw);
    if (!core::is_valid_utf8(decoded)) return std::nullopt;
    std::string ascii;
    bool plain = true;
    for (unsigned char c : decoded) plain = plain && c < 0x80;
    if (plain) {
        ascii = core::ascii_lower(decoded);
    } else {
        // GLib converts a non-ASCII name to its ASCII (punycode) form; a null result makes the
        // host invalid.
        gchar* converted = g_hostname_to_ascii(decoded.c_str());
        if (!converted) return std::nullopt;
        ascii = core::ascii_lower(converted);
        g_free(converted);
    }
    if (ascii.empty()) return std::nullopt;
    // The check runs after decoding and IDNA, so an escaped "%2F" in a host is still refused.
    for (unsigned char c : ascii)
        if (forbidden_domain_char(c)) return std::nullopt;
    if (ends_in_number(ascii)) return parse_ipv4(ascii);
    return ascii;
}

// "/a/b" from the path text of a special URL: "\" as "/", dot steps applied,
// segments percent-encoded.
std::string normalise_path(std::string_view raw) {
    // E.g. "/a/./b/../c" keeps a, skips ".", adds b, pops it for "..", then adds c, giving "/a/c";
    // an empty path gives "/".
    std::vector<std::string> segments;
    std::string text(raw);
    for (char& c : text)
        if (c == '\\') c = '/';
    std::string_view rest = text;
    // Only one leading slash is dropped, so "//x" keeps an empty first segment.
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    for (;;) {
        size_t slash = rest.find('/');
        std::string_view seg = rest.substr(0, slash);
        bool last = slash == std::string_view::npos;
        std::string lower = core::ascii_lower(seg);
        // The match ignores case, so "%2E" and "%2e" both count as a dot.
        bool dot = lower == "." || lower == "%2e";
        bool dotdot = lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
        if (dotdot) {
            if (!segments.empty()) segments.pop_back();
            // A final "." or ".." step leaves an empty segment, so "/a/b/.." gives "/a/" with its
            // trailing slash.
            if (last) segments.emplace_back();
        } else if (dot) {
            if (last) segments.emplace_back();
        } else {
            segments.push_back(percent_encode(seg, EncodeSet::Path));
        }
        if (last) break;
        rest.remove_prefix(slash + 1);
    }
    std::string out;
    for (const auto& s : segments) out += "/" + s;
    return out.empty() ? "/" : out;
}

// Splits "path?query#fragment" and writes them normalised.
std::string normalise_tail(std::string_view tail) {
    std::string_view fragment, query;
    bool has_fragment = false, has_query = false;
    // The fragment is split off first, so a '?' inside it stays there: "a#b?c" has no query.
    if (size_t hash = tail.find('#'); hash != std::string_view::npos) {
        fragment = tail.substr(hash + 1);
        tail = tail.substr(0, hash);
        has_fragment = true;
    }
    if (size_t q = tail.find('?'); q != std::string_view::npos) {
        query = tail.substr(q + 1);
        tail = tail.substr(0, q);
        has_query = true;
    }
    std::string out = normalise_path(tail);
    if (has_query) out += "?" + percent_encode(query, EncodeSet::Query);
    if (has_fragment) out += "#" + percent_encode(fragment, EncodeSet::Fragment);
    return out;
}

uint16_t default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return 0;
}

// http, https, ws, wss, ftp: "scheme://[userinfo@]host[:port]/path?q#f".
std::optional<std::string> parse_special(std::string_view scheme, std::string_view rest) {
    size_t skip = 0;
    while (skip < rest.size() && (rest[skip] == '/' || rest[skip] == '\\')) ++skip;
    rest.remove_prefix(skip);
    size_t end = rest.find_first_of("/\\?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);

    std::string userinfo;
    // The last '@' ends the userinfo, so an earlier '@' stays in it and is encoded: "a@b@host"
    // gives the user "a%40b".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view info = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        size_t colon = info.find(':');
        std::string user = percent_encode(info.substr(0, colon), EncodeSet::Userinfo);
        std::string pass = colon == std::string_view::npos
                               ? std::string{}
                               : percent_encode(info.substr(colon + 1), EncodeSet::Userinfo);
        // An empty user with an empty password drops the userinfo, so "@host" becomes "host".
        if (!user.empty() || !pass.empty()) userinfo = user + (pass.empty() ? "" : ":" + pass) + "@";
    }

    std::string_view host_text = authority, port_text;
    bool has_port = false;
    // A bracketed IPv6 host may contain colons, so a port is looked for only after the ']'.
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host_text = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port_text = after.substr(1);
            has_port = true;
        }
    } else if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
        host_text = authority.substr(0, colon);
        port_text = authority.substr(colon + 1);
        has_port = true;
    }
    auto host = parse_host(host_text);
    if (!host) return std::nullopt;

    std::string port;
    // An empty port, as in "host:", is dropped.
    if (has_port && !port_text.empty()) {
        if (port_text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        uint32_t value = 0;
        for (char c : port_text) {
            // The value is checked after each digit, so a long digit string cannot overflow.
            value = value * 10 + static_cast<uint32_t>(c - '0');
            if (value > 65535) return std::nullopt;
        }
        if (value != default_port(scheme)) port = fmt::format(":{}", value);
    }
    return fmt::format("{}://{}{}{}{}", scheme, userinfo, *host, port, normalise_tail(tail));
}

// file: "file://[host]/path?q#f"; a "localhost" host is dropped.
std::optional<std::string> parse_file(std::string_view rest) {
    std::string host;
    if (rest.size() >= 2 && (rest[0] == '/' || rest[0] == '\\') && (rest[1] == '/' || rest[1] == '\\')) {
        rest.remove_prefix(2);
        size_t end = rest.find_first_of("/\\?#");
        std::string_view raw_host = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
        if (!raw_host.empty()) {
            auto parsed = parse_host(raw_host);
            if (!parsed) return std::nullopt;
            if (*parsed != "localhost") host = *parsed;
        }
    }
    return fmt::format("file://{}{}", host, normalise_tail(rest));
}

struct AbsoluteUrl {
    std::string scheme;                     // lower case
    std::optional<std::string> normalised;  // set for http, https and file
};

// Nothing when `text` does not parse as an absolute address.
std::optional<AbsoluteUrl> parse_absolute(std::string_view trimmed) {
    // Tabs and line breaks inside an address are dropped, as browsers do.
    std::string text;
    // These characters are removed before the trimming, wherever they appear.
    for (char c : trimmed)
        if (c != '\t' && c != '\n' && c != '\r') text += c;
    size_t a = 0, b = text.size();
    while (a < b && is_c0_or_space(static_cast<unsigned char>(text[a]))) ++a;
    while (b > a && is_c0_or_space(static_cast<unsigned char>(text[b - 1]))) --b;
    std::string_view input(text.data() + a, b - a);

    // A scheme is a letter followed by letters, digits, '+', '-' or '.', then ':'. So
    // "localhost:3000" parses with the scheme "localhost" and no normalised form, and the caller
    // decides what to do with it.
    if (input.empty() || !g_ascii_isalpha(input[0])) return std::nullopt;
    size_t i = 1;
    while (i < input.size() && (g_ascii_isalnum(input[i]) || input[i] == '+' || input[i] == '-' || input[i] == '.'))
        ++i;
    if (i >= input.size() || input[i] != ':') return std::nullopt;
    AbsoluteUrl url{core::ascii_lower(input.substr(0, i)), std::nullopt};
    std::string_view rest = input.substr(i + 1);
    if (url.scheme == "http" || url.scheme == "https") {
        url.normalised = parse_special(url.scheme, rest);
        if (!url.normalised) return std::nullopt;
    } else if (url.scheme == "file") {
        url.normalised = parse_file(rest);
        if (!url.normalised) return std::nullopt;
    } else if (url.scheme == "ws" || url.scheme == "wss" || url.scheme == "ftp") {
        // ws, wss and ftp are only checked for validity; their normalised form stays empty, as it
        // does for every other scheme, so the caller refuses them.
        if (!parse_special(url.scheme, rest)) return std::nullopt;
    }
    return url;
}

// A file address of an absolute path, each byte that needs it escaped.
std::optional<std::string> file_url_of(const std::string& path) {
    // A relative path gives nothing.
    if (path.empty() || path.front() != '/') return std::nullopt;
    std::string out = "file://";
    for (unsigned char c : path) {
        // Unlike percent_encode, this also escapes the space and '%', so a literal '%' in a file
        // name survives the round trip through browser_file_url_path.
        if (c < 0x21 || c >= 0x7F || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
            c == '}' || c == '%')
            out += fmt::format("%{:02X}", c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

}  // namespace

// Gives the decoded path of a local file address, or an empty string. The scheme is matched
// case-insensitively, the host must be empty or "localhost", and the query and fragment are cut
// off. The result is used only when core::system_path accepts the decoded text.
std::string browser_file_url_path(std::string_view url) {
    if (!core::starts_with_ci(url, "file://")) return {};
    std::string_view rest = url.substr(7);
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return {};
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && core::ascii_lower(host) != "localhost") return {};
    std::string_view path = rest.substr(slash);
    path = path.substr(0, path.find_first_of("?#"));
    std::string decoded = percent_decode(path);
    if (!core::system_path(decoded)) return {};
    return decoded;
}

core::Expected<std::string> browser_check_url(std::string_view url, const workspace::WorkspaceFolders& folders) {
    std::string_view trimmed = core::trim(url);
    if (trimmed.empty()) return core::fail("url is empty.");
    std::string lower = core::ascii_lower(trimmed);
    // The check ignores case, and the trimmed text is returned without any normalising.
    if (lower.starts_with("data:") || lower == "about:blank") return std::string(trimmed);

    if (auto parsed = parse_absolute(trimmed)) {
        if (parsed->normalised) return *parsed->normalised;
        static constexpr std::array<std::string_view, 5> REFUSED = {"chrome", "javascript", "about", "blob",
                                                                    "view-source"};
        bool listed = false;
        for (auto s : REFUSED) listed = listed || s == parsed->scheme;
        // One-letter schemes are never refused. Others are refused only when the text has "://" or
        // the scheme is listed, so "localhost:3000" falls through to the path and host handling.
        if (parsed->scheme.size() > 1 && (trimmed.find("://") != std::string_view::npos || listed))
            return core::fail(
                fmt::format("Only http, https and file pages can be opened, not {}: links.", parsed->scheme));
    }

    auto resolved = workspace::tools_resolve_path(folders, trimmed);
    auto st = core::file_stat(resolved.path);
    bool exists = st.has_value();
    // Text starting with '/' is always taken as a file path; other text only when it names an
    // existing regular file, so a directory or a missing relative name falls through to the host
    // case.
    if (trimmed.front() == '/' || (exists && st->kind == core::FileKind::Regular)) {
        std::string shown = core::lossy_utf8(resolved.path);
        if (!exists) return core::fail(fmt::format("{} does not exist.", shown));
        // A resolved path that is not absolute cannot become a file address and gives the second
        // error.
        auto file_url = file_url_of(resolved.path);
        if (!file_url) return core::fail(fmt::format("{} cannot be opened as a page.", shown));
        return *file_url;
    }

    std::string_view host = std::string_view(lower).substr(0, lower.find_first_of("/:"));
    bool local = host == "localhost" || host == "0.0.0.0" || host.starts_with("127.") || lower.starts_with("[:") ||
                 lower.starts_with("[/");
    return fmt::format("{}{}", local ? "http://" : "https://", trimmed);
}

}  // namespace browser
