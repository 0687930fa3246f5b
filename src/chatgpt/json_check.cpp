// The streaming JSON checker: one byte at a time through a flat state
// machine, with a fast path over the plain ASCII inside strings.
#include "chatgpt/json_check.h"

#include <string_view>

namespace chatgpt {

namespace {

bool is_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Value of one hex digit, or -1 for any other byte, which on_hex rejects.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The tracked top-level member names; each name's index is its slot in m_members.
constexpr std::string_view MEMBER_NAMES[3] = {"conversation_id", "id", "mapping"};

}  // namespace

// State carries over between calls, so a token may be split across chunks anywhere. Inside a
// string value that is neither a key nor a tracked top-level string, runs of printable ASCII other
// than a quote or backslash are skipped at once. Every other byte goes through step, and a byte
// that step did not use is read again in the new state. Once failed, the rest is ignored.
void JsonCheck::feed(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t n = bytes.size(), i = 0;
    while (i < n) {
        if (m_state == State::Failed) return;
        if (m_state == State::String && !m_in_key && m_string_member < 0) {
            while (i < n && p[i] >= 0x20 && p[i] < 0x80 && p[i] != '"' && p[i] != '\\') ++i;
            if (i == n) return;
        }
        if (step(p[i])) ++i;
    }
}

// Nesting stops at MAX_JSON_DEPTH, so m_stack never overflows; one more opener fails the check.
void JsonCheck::open(char kind) {
    if (m_depth == MAX_JSON_DEPTH) return fail();
    m_stack[m_depth++] = kind;
}

// The closer must match the innermost opener, so "[}" fails, as does any closer at depth 0.
void JsonCheck::close(char kind) {
    if (m_depth == 0 || m_stack[m_depth - 1] != kind) return fail();
    --m_depth;
    end_value();
}

// Back at depth 0 the top value is complete; otherwise a comma or a closer is expected next.
void JsonCheck::end_value() { m_state = m_depth == 0 ? State::Done : State::After; }

// A value that directly follows a tracked key in the top object records its kind in that key's
// slot: Object, Other, or EmptyString for a string until its first content byte. m_member is
// cleared for every value, so only the value right after the key counts. For literals, m_literal
// points at the letters still expected after the first one.
void JsonCheck::begin_value(unsigned char c) {
    if (m_depth == 1 && m_member >= 0) {
        m_members[m_member] = c == '{' ? Member::Object : c == '"' ? Member::EmptyString : Member::Other;
        if (c == '"') m_string_member = m_member;
    }
    m_member = -1;
    switch (c) {
        case '{':
            open('{');
            if (m_state != State::Failed) m_state = State::KeyOrEnd;
            return;
        case '[':
            open('[');
            if (m_state != State::Failed) m_state = State::ValueOrEnd;
            return;
        case '"':
            m_in_key = false;
            m_state = State::String;
            return;
        case '-': m_state = State::Minus; return;
        case '0': m_state = State::Zero; return;
        case 't':
            m_literal = "rue";
            m_state = State::Literal;
            return;
        case 'f':
            m_literal = "alse";
            m_state = State::Literal;
            return;
        case 'n':
            m_literal = "ull";
            m_state = State::Literal;
            return;
        default:
            if (c >= '1' && c <= '9') {
                m_state = State::Int;
                return;
            }
            fail();
    }
}

// A key in the top object is compared with the tracked names only when it was kept whole and in
// ASCII. A string value that ends with m_string_member still set had no content, so its slot stays
// EmptyString.
void JsonCheck::end_string() {
    if (m_in_key) {
        m_in_key = false;
        m_member = -1;
        if (m_depth == 1 && !m_key_long) {
            std::string_view key(m_key.data(), m_key_len);
            for (int k = 0; k < 3; ++k)
                if (key == MEMBER_NAMES[k]) m_member = k;
        }
        m_state = State::Colon;
        return;
    }
    m_string_member = -1;
    end_value();
}

// The first content byte of a tracked string, escapes included, turns its slot from EmptyString
// into String. It also stops the tracking, so the fast path in feed applies again.
void JsonCheck::mark_content() {
    if (m_string_member >= 0) {
        m_members[m_string_member] = Member::String;
        m_string_member = -1;
    }
}

// Collects only top-level keys. A non-ASCII character (-1), or a key longer than m_key, sets
// m_key_long, since such a key cannot equal any tracked name.
void JsonCheck::key_append(int ascii) {
    if (!m_in_key || m_depth != 1) return;
    if (ascii < 0 || m_key_len == m_key.size())
        m_key_long = true;
    else
        m_key[m_key_len++] = static_cast<char>(ascii);
}

// Each state reads one byte: true when it was used, false when the state
// only ended (a number ends at the first byte that is not its own) and the
// byte is to be read again in the state it left behind.

[[gnu::always_inline]] inline bool JsonCheck::on_start(unsigned char c) {
    // When m_top is Object the document must be an object, so anything other than leading
    // whitespace or '{' fails.
    if (is_ws(c)) return true;
    if (m_top == Top::Object && c != '{') {
        fail();
        return true;
    }
    begin_value(c);
    return true;
}

[[gnu::always_inline]] inline bool JsonCheck::on_value(unsigned char c) {
    if (!is_ws(c)) begin_value(c);
    return true;
}

// may_end holds only right after '{', so "{}" passes while a comma before '}' fails. A key string
// resets the collected key.
[[gnu::always_inline]] inline bool JsonCheck::on_key(unsigned char c, bool may_end) {
    if (may_end && c == '}') {
        close('{');
        return true;
    }
    if (is_ws(c)) return true;
    if (c != '"') {
        fail();
        return true;
    }
    m_in_key = true;
    m_key_len = 0;
    m_key_long = false;
    m_state = State::String;
    return true;
}

[[gnu::always_inline]] inline bool JsonCheck::on_colon(unsigned char c) {
    if (is_ws(c)) return true;
    if (c == ':')
        m_state = State::Value;
    else
        fail();
    return true;
}

[[gnu::always_inline]] inline bool JsonCheck::on_value_or_end(unsigned char c) {
    if (is_ws(c)) return true;
    if (c == ']')
        close('[');
    else
        begin_value(c);
    return true;
}

// m_depth is at least 1 here because After is set only inside a container. A comma leads to a key
// in an object and to a value in an array.
[[gnu::always_inline]] inline bool JsonCheck::on_after(unsigned char c) {
    if (is_ws(c)) return true;
    if (c == ',')
        m_state = m_stack[m_depth - 1] == '{' ? State::Key : State::Value;
    else if (c == '}')
        close('{');
    else if (c == ']')
        close('[');
    else
        fail();
    return true;
}

// Only whitespace may follow the top value.
[[gnu::always_inline]] inline bool JsonCheck::on_done(unsigned char c) {
    if (!is_ws(c)) fail();
    return true;
}

// Control bytes below 0x20 must be escaped, so raw ones fail. Bytes from 0x80 start a UTF-8
// sequence that is then checked byte by byte.
[[gnu::always_inline]] inline bool JsonCheck::on_string(unsigned char c) {
    if (c == '"') {
        end_string();
    } else if (c == '\\') {
        mark_content();
        m_state = State::Escape;
    } else if (c < 0x20) {
        fail();
    } else if (c < 0x80) {
        mark_content();
        key_append(c);
    } else {
        mark_content();
        key_append(-1);
        begin_utf8(c);
    }
    return true;
}

// The lead byte of a UTF-8 sequence: how many continuation bytes follow and
// the range of the first one (which rules out overlong forms, surrogates and
// code points past U+10FFFF).
void JsonCheck::begin_utf8(unsigned char c) {
    // Example: E0 80 80 is an overlong form and fails, because after E0 the next byte must be A0
    // to BF. After ED, the limit of 9F excludes the surrogates.
    if (c >= 0xC2 && c <= 0xDF) {
        m_utf8_left = 1, m_utf8_lo = 0x80, m_utf8_hi = 0xBF;
    } else if (c == 0xE0) {
        m_utf8_left = 2, m_utf8_lo = 0xA0, m_utf8_hi = 0xBF;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
        m_utf8_left = 2, m_utf8_lo = 0x80, m_utf8_hi = 0xBF;
    } else if (c == 0xED) {
        m_utf8_left = 2, m_utf8_lo = 0x80, m_utf8_hi = 0x9F;
    } else if (c == 0xF0) {
        m_utf8_left = 3, m_utf8_lo = 0x90, m_utf8_hi = 0xBF;
    } else if (c >= 0xF1 && c <= 0xF3) {
        m_utf8_left = 3, m_utf8_lo = 0x80, m_utf8_hi = 0xBF;
    } else if (c == 0xF4) {
        m_utf8_left = 3, m_utf8_lo = 0x80, m_utf8_hi = 0x8F;
    } else {
        return fail();
    }
    m_state = State::Utf8;
}

// Only the first continuation byte has the narrow range; the ones after it are reset to 80 to BF.
[[gnu::always_inline]] inline bool JsonCheck::on_utf8(unsigned char c) {
    if (c < m_utf8_lo || c > m_utf8_hi) {
        fail();
        return true;
    }
    m_utf8_lo = 0x80, m_utf8_hi = 0xBF;
    if (--m_utf8_left == 0) m_state = State::String;
    return true;
}

// SIMPLE and DECODED line up by position, so a key gets the decoded character; for example, "\n"
// appends a newline.
[[gnu::always_inline]] inline bool JsonCheck::on_escape(unsigned char c) {
    static constexpr std::string_view SIMPLE = "\"\\/bfnrt";
    static constexpr std::string_view DECODED = "\"\\/\b\f\n\r\t";
    if (c == 'u') {
        m_hex_left = 4;
        m_hex = 0;
        m_state = State::Hex;
    } else if (size_t at = SIMPLE.find(static_cast<char>(c)); at != std::string_view::npos) {
        key_append(static_cast<unsigned char>(DECODED[at]));
        m_state = State::String;
    } else {
        fail();
    }
    return true;
}

[[gnu::always_inline]] inline bool JsonCheck::on_hex(unsigned char c) {
    int v = hex_value(c);
    if (v < 0) {
        fail();
        return true;
    }
    m_hex = m_hex * 16 + static_cast<uint32_t>(v);
    if (--m_hex_left > 0) return true;
    bool high = m_hex >= 0xD800 && m_hex <= 0xDBFF;
    bool low = m_hex >= 0xDC00 && m_hex <= 0xDFFF;
    if (m_low_pending) {
        if (!low) {
            fail();
            return true;
        }
        m_low_pending = false;
        m_state = State::String;
    } else if (high) {
        key_append(-1);
        m_low_pending = true;
        m_state = State::LowBackslash;
    } else if (low) {
        fail();
    } else {
        key_append(m_hex < 0x80 ? static_cast<int>(m_hex) : -1);
        m_state = State::String;
    }
    return true;
}

// After a high surrogate, only a backslash and then 'u' may follow.
[[gnu::always_inline]] inline bool JsonCheck::on_low_backslash(unsigned char c) {
    if (c == '\\')
        m_state = State::LowU;
    else
        fail();
    return true;
}

[[gnu::always_inline]] inline bool JsonCheck::on_low_u(unsigned char c) {
    if (c == 'u') {
        m_hex_left = 4;
        m_hex = 0;
        m_state = State::Hex;
    } else {
        fail();
    }
    return true;
}

// A minus needs a digit. "-0" goes to Zero, which takes no more digits.
[[gnu::always_inline]] inline bool JsonCheck::on_minus(unsigned char c) {
    if (c == '0')
        m_state = State::Zero;
    else if (c >= '1' && c <= '9')
        m_state = State::Int;
    else
        fail();
    return true;
}

// After the integer part ("0", or digits from 1 to 9 when more may follow).
[[gnu::always_inline]] inline bool JsonCheck::on_int(unsigned char c, bool more_digits) {
    if (more_digits && is_digit(c)) return true;
    if (c == '.') {
        m_state = State::FracStart;
        return true;
    }
    if (c == 'e' || c == 'E') {
        m_state = State::ExpStart;
        return true;
    }
    end_value();
    return false;
}

// A '.' needs at least one digit after it, so "1.}" fails.
[[gnu::always_inline]] inline bool JsonCheck::on_frac_start(unsigned char c) {
    if (is_digit(c))
        m_state = State::Frac;
    else
        fail();
    return true;
}

[[gnu::always_inline]] inline bool JsonCheck::on_frac(unsigned char c) {
    if (is_digit(c)) return true;
    if (c == 'e' || c == 'E') {
        m_state = State::ExpStart;
        return true;
    }
    end_value();
    return false;
}

// An exponent may have one sign and needs at least one digit.
[[gnu::always_inline]] inline bool JsonCheck::on_exp_start(unsigned char c) {
    if (c == '+' || c == '-')
        m_state = State::ExpSign;
    else if (is_digit(c))
        m_state = State::Exp;
    else
        fail();
    return true;
}

[[gnu::always_inline]] inline bool JsonCheck::on_exp_sign(unsigned char c) {
    if (is_digit(c))
        m_state = State::Exp;
    else
        fail();
    return true;
}

[[gnu::always_inline]] inline bool JsonCheck::on_exp(unsigned char c) {
    if (is_digit(c)) return true;
    end_value();
    return false;
}

// m_literal walks the letters still expected, and the terminating NUL ends the value. So "tru" at
// the end of input leaves the check short of Done.
[[gnu::always_inline]] inline bool JsonCheck::on_literal(unsigned char c) {
    if (static_cast<char>(c) != *m_literal) {
        fail();
        return true;
    }
    if (*++m_literal == '\0') end_value();
    return true;
}

// Failed consumes every byte without change.
[[gnu::always_inline]] inline bool JsonCheck::step(unsigned char c) {
    switch (m_state) {
        case State::Start: return on_start(c);
        case State::Value: return on_value(c);
        case State::KeyOrEnd: return on_key(c, true);
        case State::Key: return on_key(c, false);
        case State::Colon: return on_colon(c);
        case State::ValueOrEnd: return on_value_or_end(c);
        case State::After: return on_after(c);
        case State::Done: return on_done(c);
        case State::String: return on_string(c);
        case State::Utf8: return on_utf8(c);
        case State::Escape: return on_escape(c);
        case State::Hex: return on_hex(c);
        case State::LowBackslash: return on_low_backslash(c);
        case State::LowU: return on_low_u(c);
        case State::Minus: return on_minus(c);
        case State::Int: return on_int(c, true);
        case State::Zero: return on_int(c, false);
        case State::FracStart: return on_frac_start(c);
        case State::Frac: return on_frac(c);
        case State::ExpStart: return on_exp_start(c);
        case State::ExpSign: return on_exp_sign(c);
        case State::Exp: return on_exp(c);
        case State::Literal: return on_literal(c);
        case State::Failed: return true;
    }
    return true;
}

// A number at the very end has no byte to end it, so it is ended here; "42" alone stays Int until
// finish. Any other state short of Done, such as an open string or container, is a failure.
bool JsonCheck::finish() {
    switch (m_state) {
        case State::Zero:
        case State::Int:
        case State::Frac:
        case State::Exp: end_value(); break;
        default: break;
    }
    return m_state == State::Done;
}

// conversation_id decides whenever it is anything but Absent, even when it is not a string; only
// otherwise does id count. The document must be complete and valid, the key a non-empty string,
// and mapping an object.
bool JsonCheck::is_conversation() const {
    Member key = conversation_id() != Member::Absent ? conversation_id() : id();
    return m_state == State::Done && key == Member::String && mapping() == Member::Object;
}

}  // namespace chatgpt
