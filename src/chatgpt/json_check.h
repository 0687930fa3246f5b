#pragma once
// A streaming JSON checker: it is fed the bytes of one JSON text in pieces
// of any size and says whether they form exactly one value (RFC 8259: UTF-8
// strings, escapes and surrogate pairs, numbers, literals). It never
// recurses and bounds the nesting depth, so no input can exhaust a stack,
// and it keeps nothing of the text but the few facts a conversation needs.
//
// THREAD-SAFETY: thread-compatible; one owner.
#include <array>
#include <cstdint>
#include <string_view>

namespace chatgpt {

// Deeper nesting is refused as not valid JSON.
inline constexpr size_t MAX_JSON_DEPTH = 512;

class JsonCheck {
public:
    enum class Top { Object, AnyValue };
    // What the top-level object held under a member (the last one written
    // when a key is repeated).
    enum class Member : uint8_t { Absent, EmptyString, String, Object, Other };

    explicit JsonCheck(Top top = Top::AnyValue) : m_top(top) {}

    // Checks the next bytes. After the first fault the rest is ignored.
    void feed(std::string_view bytes);
    // True when the bytes fed so far are one whole value and white space.
    bool finish();
    bool failed() const { return m_state == State::Failed; }

    // Members of the top-level object.
    Member conversation_id() const { return m_members[0]; }
    Member id() const { return m_members[1]; }
    Member mapping() const { return m_members[2]; }

    // A conversation as the import counts it: an object whose
    // "conversation_id" (or, when that is absent, "id") is a non-empty
    // string and whose "mapping" is an object. Call after finish().
    bool is_conversation() const;

private:
    enum class State : uint8_t {
        Start,     // before the top-level value
        Value,     // a value must follow
        KeyOrEnd,  // after "{"
        Key,       // after "," in an object
        Colon,
        ValueOrEnd,  // after "["
        After,       // after a value
        String,
        Escape,
        Hex,
        LowBackslash,  // a high surrogate needs "\u" next
        LowU,
        Utf8,
        Minus,
        Zero,
        Int,
        FracStart,
        Frac,
        ExpStart,
        ExpSign,
        Exp,
        Literal,
        Done,
        Failed,
    };

    void fail() { m_state = State::Failed; }
    bool step(unsigned char c);  // false: reprocess `c` in the new state
    // One per state (step() picks it); same answer as step().
    bool on_start(unsigned char c);
    bool on_value(unsigned char c);
    bool on_key(unsigned char c, bool may_end);
    bool on_colon(unsigned char c);
    bool on_value_or_end(unsigned char c);
    bool on_after(unsigned char c);
    bool on_done(unsigned char c);
    bool on_string(unsigned char c);
    void begin_utf8(unsigned char c);
    bool on_utf8(unsigned char c);
    bool on_escape(unsigned char c);
    bool on_hex(unsigned char c);
    bool on_low_backslash(unsigned char c);
    bool on_low_u(unsigned char c);
    bool on_minus(unsigned char c);
    bool on_int(unsigned char c, bool more_digits);
    bool on_frac_start(unsigned char c);
    bool on_frac(unsigned char c);
    bool on_exp_start(unsigned char c);
    bool on_exp_sign(unsigned char c);
    bool on_exp(unsigned char c);
    bool on_literal(unsigned char c);
    void begin_value(unsigned char c);
    void end_value();
    void end_string();
    void mark_content();
    void key_append(int ascii);  // -1: not ASCII
    void open(char kind);
    void close(char kind);

    Top m_top;
    State m_state = State::Start;
    std::array<char, MAX_JSON_DEPTH> m_stack{};
    size_t m_depth = 0;

    // Strings.
    bool m_in_key = false;
    unsigned m_hex_left = 0;
    uint32_t m_hex = 0;
    bool m_low_pending = false;  // the \u escape being read must be a low surrogate
    unsigned m_utf8_left = 0;
    unsigned char m_utf8_lo = 0x80, m_utf8_hi = 0xBF;  // range of the next continuation byte

    // Literals.
    const char* m_literal = nullptr;

    // Top-level members: the key being read (ASCII, short) and the member
    // whose string value is open.
    std::array<char, 16> m_key{};
    size_t m_key_len = 0;
    bool m_key_long = false;
    int m_member = -1;         // member named by the last top-level key
    int m_string_member = -1;  // member whose string value is being read
    std::array<Member, 3> m_members{Member::Absent, Member::Absent, Member::Absent};
};

}  // namespace chatgpt
