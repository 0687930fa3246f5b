#pragma once
// A value or the English sentence that says why there is none. Failures are
// values in this program: no exception crosses a module boundary.
#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace core {

struct Unexpected {
    std::string error;
    // The errno behind `error` when it came from the system, else 0: callers
    // that branch on the reason test this, never the text.
    int os_code = 0;
    // What sort of failure it is, for callers that branch on it (never on
    // the text); 0 when nobody does. Each module numbers its own kinds with
    // an enum from 1, and only its callers read them.
    int kind = 0;
};

// `return core::fail("...");` from any function returning Expected<T>.
inline Unexpected fail(std::string error) { return Unexpected{std::move(error)}; }
// A failure of a kind its callers branch on.
template <class Kind>
requires std::is_enum_v<Kind> Unexpected fail(Kind kind, std::string error) {
    return Unexpected{std::move(error), 0, static_cast<int>(kind)};
}
// A system error: its os_error text, with the errno kept beside it.
Unexpected fail_os(int errnum);

template <class T>
class [[nodiscard]] Expected {
public:
    Expected(T value) : m_v(std::in_place_index<0>, std::move(value)) {}
    Expected(Unexpected u) : m_v(std::in_place_index<1>, std::move(u)) {}
    template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Unexpected> &&
             !std::is_same_v<std::decay_t<U>, Expected> && !std::is_same_v<std::decay_t<U>, T>) Expected(U&& u)
        : m_v(std::in_place_index<0>, T(std::forward<U>(u))) {}

    bool has_value() const { return m_v.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & {
        assert(has_value());
        return std::get<0>(m_v);
    }
    const T& value() const& {
        assert(has_value());
        return std::get<0>(m_v);
    }
    T&& value() && {
        assert(has_value());
        return std::get<0>(std::move(m_v));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const std::string& error() const {
        assert(!has_value());
        return std::get<1>(m_v).error;
    }
    int os_code() const {
        assert(!has_value());
        return std::get<1>(m_v).os_code;
    }
    // Whether this is a failure of `kind`.
    template <class Kind>
    bool failed_as(Kind kind) const {
        return !has_value() && std::get<1>(m_v).kind == static_cast<int>(kind);
    }
    // The failure as it is, to return from a function of another type.
    Unexpected failure() const& {
        assert(!has_value());
        return std::get<1>(m_v);
    }
    template <class U>
    T value_or(U&& fallback) const& {
        return has_value() ? value() : T(std::forward<U>(fallback));
    }

private:
    std::variant<T, Unexpected> m_v;
};

template <>
class [[nodiscard]] Expected<void> {
public:
    Expected() = default;
    Expected(Unexpected u) : m_error(std::move(u)), m_failed(true) {}
    bool has_value() const { return !m_failed; }
    explicit operator bool() const { return has_value(); }
    const std::string& error() const {
        assert(m_failed);
        return m_error.error;
    }
    int os_code() const {
        assert(m_failed);
        return m_error.os_code;
    }
    template <class Kind>
    bool failed_as(Kind kind) const {
        return m_failed && m_error.kind == static_cast<int>(kind);
    }
    Unexpected failure() const& {
        assert(m_failed);
        return m_error;
    }
    void value() const { assert(!m_failed); }

private:
    Unexpected m_error;
    bool m_failed = false;
};

inline Expected<void> ok() { return {}; }

}  // namespace core

// Unwraps an Expected or returns its error from the enclosing function.
#define TRY(expr) \
    __extension__({ \
        auto _try_result = (expr); \
        if (!_try_result) return _try_result.failure(); \
        std::move(_try_result).value(); \
    })
