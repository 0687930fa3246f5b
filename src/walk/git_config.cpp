/*
 * Finds the last core.excludesFile value in the text of one git configuration file, and expands a
 * leading "~" in such a path. GitConfigReader walks the text once with a single forward cursor,
 * tracking the current section name and overwriting its result at every matching key, so a later
 * assignment wins. Section names and keys are lowercased so that matching ignores case. Values
 * have their quotes, escapes, trailing comments and trailing blanks handled before they are kept.
 * git_expand_user_path stands apart and reads HOME or the user database.
 */
#include "walk/git_config.h"

#include <cstdlib>
#include <vector>

#include <pwd.h>

namespace walk {

namespace {

// A one-shot reader: m_i only ever moves forward, so excludes_file gives a meaningful answer only
// on its first call.
class GitConfigReader {
public:
    explicit GitConfigReader(std::string_view text) : m_t(text) {}

    // The last value of core.excludesFile in the text, if any.
    bool excludes_file(std::string& value) {
        bool found = false;
        std::string section;
        // Each pass consumes one line or part of one; comment lines, unknown bytes and keys
        // without "=" are skipped to the next newline.
        while (m_i < m_t.size()) {
            skip_blank();
            if (m_i >= m_t.size()) break;
            char c = m_t[m_i];
            if (c == '\n') {
                ++m_i;
            } else if (c == '#' || c == ';') {
                skip_line();
            } else if (c == '[') {
                // A header replaces the current section; keys before any header have section ""
                // and never match.
                section = read_section();
            } else if (is_key_char(c)) {
                std::string key;
                while (m_i < m_t.size() && is_key_char(m_t[m_i])) key.push_back(lower(m_t[m_i++]));
                skip_blank();
                if (m_i < m_t.size() && m_t[m_i] == '=') {
                    ++m_i;
                    std::string v = read_value();
                    // Every matching assignment overwrites value, so with two core.excludesFile
                    // lines the second one is returned.
                    if (section == "core" && key == "excludesfile") {
                        value = v;
                        found = true;
                    }
                } else {
                    skip_line();
                }
            } else {
                skip_line();
            }
        }
        return found;
    }

private:
    static bool is_key_char(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    }
    // ASCII-only lowercasing: adding 32 maps 'A'..'Z' onto 'a'..'z'; all other bytes, UTF-8
    // included, are unchanged.
    static char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
    void skip_blank() {
        while (m_i < m_t.size() && (m_t[m_i] == ' ' || m_t[m_i] == '\t' || m_t[m_i] == '\r')) ++m_i;
    }
    void skip_line() {
        while (m_i < m_t.size() && m_t[m_i] != '\n') ++m_i;
    }
    // "[core]" gives "core"; "[a "b"]" and "[a.b]" give something else, which
    // is all that matters here.
    std::string read_section() {
        ++m_i;
        std::string name;
        while (m_i < m_t.size() && m_t[m_i] != ']' && m_t[m_i] != '\n') {
            char c = m_t[m_i++];
            if (c == '"') {
                // A quoted subsection adds a space, a quote and its text with case kept, so a
                // header such as [core "x"] never yields exactly "core".
                name += " \"";
                while (m_i < m_t.size() && m_t[m_i] != '"' && m_t[m_i] != '\n') name.push_back(m_t[m_i++]);
                if (m_i < m_t.size() && m_t[m_i] == '"') ++m_i;
            } else if (c != ' ' && c != '\t') {
                name.push_back(lower(c));
            } else {
                name.push_back(' ');
            }
        }
        if (m_i < m_t.size() && m_t[m_i] == ']') ++m_i;
        while (!name.empty() && name.back() == ' ') name.pop_back();
        return name;
    }
    // Reads from after "=" to the end of the logical line. keep moves past every quoted or
    // non-blank character, so blanks after the last one are cut: "  foo bar  # c" gives v = "foo
    // bar  ", keep = 7, result "foo bar".
    std::string read_value() {
        std::string v;
        bool quoted = false;
        size_t keep = 0;  // length without trailing unquoted blanks
        skip_blank();
        while (m_i < m_t.size()) {
            char c = m_t[m_i++];
            if (c == '\n') break;
            if (!quoted && (c == '#' || c == ';')) {
                skip_line();
                break;
            }
            if (c == '"') {
                quoted = !quoted;
                // Setting keep here preserves blanks written before a quote: x "y" gives "x y".
                keep = v.size();
                continue;
            }
            if (c == '\\') {
                if (m_i >= m_t.size()) break;
                char e = m_t[m_i++];
                if (e == '\n') continue;  // continuation line
                if (e == '\r' && m_i < m_t.size() && m_t[m_i] == '\n') {
                    ++m_i;
                    continue;
                }
                // \n, \t and \b become control characters; any other escaped character, such as \"
                // or \\, stands for itself and always counts toward keep.
                v.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e == 'b' ? '\b' : e);
                keep = v.size();
                continue;
            }
            v.push_back(c);
            if (quoted || (c != ' ' && c != '\t' && c != '\r')) keep = v.size();
        }
        v.resize(keep);
        return v;
    }

    std::string_view m_t;
    size_t m_i = 0;
};

// Unset and empty variables both give "".
std::string getenv_nonempty(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : std::string();
}

}  // namespace

std::optional<std::string> git_config_excludes_file(std::string_view text) {
    std::string value;
    // An assignment with an empty value still counts as found and returns "".
    if (!GitConfigReader(text).excludes_file(value)) return std::nullopt;
    return value;
}

// "~/x" and "~user/x" as git expands them in paths of its configuration.
std::string git_expand_user_path(const std::string& value) {
    if (value.empty() || value[0] != '~') return value;
    size_t slash = value.find('/');
    // user is the text between "~" and the first "/", or the end: "~/x" gives "", "~user/x" gives
    // "user".
    std::string user = value.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string home;
    if (user.empty()) {
        home = getenv_nonempty("HOME");
    } else {
        struct passwd pw {};
        struct passwd* found = nullptr;
        std::vector<char> buf(16384);
        // getpwnam_r returns 0 with found null when the user does not exist, so both are checked;
        // any failure leaves home empty.
        if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found) home = found->pw_dir;
    }
    if (home.empty()) return {};
    // "~" alone gives the home folder itself; "~/x" gives home + "/x".
    return slash == std::string::npos ? home : home + value.substr(slash);
}

}  // namespace walk
