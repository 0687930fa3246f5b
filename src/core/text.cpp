/*
 * Decodes, validates and builds UTF-8 and trims text, all through one validator that checks a
 * sequence's lead byte, its length and the range of its second byte. lossy_utf8 and is_valid_utf8
 * walk whole texts with it, next_code_point decodes one code point, and the trims step over code
 * points while asking the unicode table about white space. Also formats OS error numbers and
 * lowers ASCII letters.
 */
#include "core/text.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/expected.h"
#include "core/unicode.h"

namespace core {

namespace {

// Length of the valid UTF-8 sequence at `p`, or 0 when it is invalid; for an
// invalid one `bad` gets the length of its maximal subpart (at least 1).
size_t valid_sequence(const unsigned char* p, size_t n, size_t& bad) {
    unsigned char c = p[0];
    bad = 1;
    if (c < 0x80) return 1;
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        // The narrowed second-byte ranges reject overlong forms (E0 80..9F, F0 80..8F), UTF-16
        // surrogates (ED A0..BF) and values above U+10FFFF (F4 90..BF).
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (size_t i = 1; i < len; ++i) {
        // A sequence cut off by the end of the input is invalid, with bad covering the bytes that
        // were present.
        if (i >= n) return 0;
        unsigned char b = p[i];
        unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
        if (b < l || b > h) return 0;
        // bad becomes the count of bytes accepted so far: for E2 82 41 the byte 41 fails with bad
        // at 2, so lossy_utf8 writes one U+FFFD for E2 82 and resumes at 41.
        bad = i + 1;
    }
    return len;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t n = bytes.size(), i = 0;
    while (i < n) {
        // Fast path for ASCII runs.
        if (p[i] < 0x80) {
            size_t j = i;
            while (j < n && p[j] < 0x80) ++j;
            out.append(bytes.data() + i, j - i);
            i = j;
            continue;
        }
        size_t bad;
        size_t len = valid_sequence(p + i, n - i, bad);
        if (len) {
            out.append(bytes.data() + i, len);
            i += len;
        } else {
            // These three bytes are U+FFFD encoded in UTF-8.
            out.append("\xEF\xBF\xBD");
            // bad is at least 1, so the loop always advances.
            i += bad;
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t n = bytes.size(), i = 0, bad;
    while (i < n) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        size_t len = valid_sequence(p + i, n - i, bad);
        if (!len) return false;
        i += len;
    }
    return true;
}

std::string os_error(int errnum) {
    char buf[256];
    const char* text = strerror_r(errnum, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, errnum);
}

std::string last_os_error() { return os_error(errno); }

Unexpected fail_os(int errnum) { return Unexpected{os_error(errnum), errnum}; }

char32_t next_code_point(std::string_view text, size_t& pos) {
    auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
    size_t bad;
    size_t len = valid_sequence(p, text.size() - pos, bad);
    // Unlike lossy_utf8, an invalid sequence advances by one byte here, so E2 82 41 yields U+FFFD
    // twice before 41.
    if (!len) {
        pos += 1;
        return 0xFFFD;
    }
    char32_t cp;
    switch (len) {
        case 1: cp = p[0]; break;
        // Each continuation byte gives its low six bits; for example, C3 A9 gives (3 << 6) | 0x29
        // = 0xE9.
        case 2: cp = ((p[0] & 0x1F) << 6) | (p[1] & 0x3F); break;
        case 3: cp = ((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F); break;
        default: cp = ((p[0] & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    }
    pos += len;
    return cp;
}

void append_utf8(std::string& out, char32_t cp) {
    // Picks the shortest form for cp; for example, U+00E9 becomes 0xC0 | 3 = C3 followed by 0x80 |
    // 0x29 = A9.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string_view trim_start(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t next = pos;
        char32_t cp = next_code_point(text, next);
        if (!unicode::is_white_space(cp)) break;
        pos = next;
    }
    return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
    size_t end = text.size();
    while (end > 0) {
        // Step back to the start of the last code point.
        size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        // start lies at most three bytes before end, after skipping continuation bytes; decoding
        // from it must finish exactly at end, or the tail is not one whole code point and trimming
        // stops there.
        size_t pos = start;
        char32_t cp = next_code_point(text, pos);
        if (pos != end || !unicode::is_white_space(cp)) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::string_view trim_ascii(std::string_view text) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
    size_t b = 0, e = text.size();
    while (b < e && ws(text[b])) ++b;
    while (e > b && ws(text[e - 1])) --e;
    return text.substr(b, e - b);
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char a = text[i], b = prefix[i];
        // Adding 32 maps A..Z onto a..z; bytes of 0x80 and above are compared unchanged.
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
        if (a != b) return false;
    }
    return true;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

}  // namespace core
