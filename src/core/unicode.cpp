/*
 * Lower-cases UTF-8 text and answers character-property questions from ICU's Unicode tables rather
 * than the C library's locale. Lowering takes a shortcut through ascii_lower when every byte is
 * below 0x80. Otherwise it passes the text through lossy_utf8 and hands it to an ICU case map,
 * retrying once with the size ICU reports when the first buffer was too small. The
 * single-character functions each ask ICU about one code point and hold no state.
 */
#include "core/unicode.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "core/text.h"

namespace core::unicode {

std::string to_lower(std::string_view utf8) {
    // ASCII needs no tables.
    bool ascii = true;
    // Any byte from 0x80 up belongs to a multi-byte sequence or is invalid, so one such byte is
    // enough to need ICU.
    for (char c : utf8)
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii) return ascii_lower(utf8);

    // The lossy_utf8 result is what ICU reads, and it is also what comes back unchanged when the
    // case map cannot be opened or lowering fails.
    std::string valid = lossy_utf8(utf8);
    UErrorCode status = U_ZERO_ERROR;
    // Root locale: the language-independent mapping.
    UCaseMap* map = ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);
    if (U_FAILURE(status)) return valid;
    // Sixteen spare bytes, because lowering can lengthen text: U+0130 takes two bytes but lowers
    // to "i" plus a combining dot, three bytes.
    std::string out(valid.size() + 16, '\0');
    int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), valid.data(),
                                     static_cast<int32_t>(valid.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        // ICU calls do nothing when handed a status that already holds a failure, so the overflow
        // status must be cleared before the second call.
        status = U_ZERO_ERROR;
        out.assign(static_cast<size_t>(n), '\0');
        n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), valid.data(),
                                 static_cast<int32_t>(valid.size()), &status);
    }
    ucasemap_close(map);
    if (U_FAILURE(status)) return valid;
    // n is the length ICU wrote, so this cuts off the unused slack.
    out.resize(static_cast<size_t>(n));
    return out;
}

// A one-to-one mapping, so a character whose full lowering is several characters comes back as a
// single one or unchanged.
char32_t simple_lower(char32_t cp) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))); }
bool is_alphabetic(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC); }
bool is_white_space(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE); }
bool is_numeric(char32_t cp) {
    auto t = u_charType(static_cast<UChar32>(cp));
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}
bool is_alphanumeric(char32_t cp) { return is_alphabetic(cp) || is_numeric(cp); }
bool is_control(char32_t cp) { return u_charType(static_cast<UChar32>(cp)) == U_CONTROL_CHAR; }

}  // namespace core::unicode
