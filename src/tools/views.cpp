/*
 * Computes parts of a tool call's approval card: the text after an edit_file replacement, words
 * quoted for display, and the words of a command that reach outside the chat's folders.
 * edit_replace counts the matches before building anything, so an ambiguous edit fails with no
 * text made. command_outside_words hands each word to the workspace module to expand and resolve.
 */
#include "tools/views.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"
#include "workspace/paths.h"

namespace tools {

core::Expected<EditReplacement> edit_replace(std::string_view text, std::string_view old_text,
                                             std::string_view new_text, ReplaceAll replace_all) {
    // An empty old_text would match at every offset, and the counting loop would never move on.
    if (old_text.empty()) return core::fail("old_text is empty; use write_file to create a file.");
    uint64_t count = 0;
    // The search resumes past each match, so "aaaa" holds "aa" twice, not three times.
    for (size_t at = text.find(old_text); at != std::string_view::npos; at = text.find(old_text, at + old_text.size()))
        ++count;
    if (count == 0)
        return core::fail("old_text was not found in the file. Read the file again and copy the text exactly.");
    if (count > 1 && replace_all == ReplaceAll::No)
        return core::fail(fmt::format(
            "old_text appears {} times. Add more surrounding lines to make it unique, or set replace_all.", count));

    std::string out;
    // The exact result size. Non-overlapping matches never exceed the text; the min only keeps the
    // unsigned arithmetic from wrapping.
    out.reserve(text.size() + count * new_text.size() - std::min<size_t>(count * old_text.size(), text.size()));
    size_t from = 0;
    // The second pass finds the same matches the count did.
    for (size_t at = text.find(old_text); at != std::string_view::npos; at = text.find(old_text, from)) {
        out.append(text.substr(from, at - from));
        out.append(new_text);
        from = at + old_text.size();
    }
    out.append(text.substr(from));
    return EditReplacement{std::move(out), count};
}

namespace {

bool needs_no_quotes(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-_./:=@,+").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::vector<std::string> shell_quote(const std::vector<std::string>& words) {
    std::vector<std::string> out;
    out.reserve(words.size());
    for (const std::string& word : words) {
        // An empty word is quoted so that it shows as ''.
        if (!word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return needs_no_quotes(c); })) {
            out.push_back(word);
            continue;
        }
        std::string quoted = "'";
        for (char c : word) {
            // A single quote cannot sit inside single quotes, so the word closes, escapes one and
            // reopens: "it's" shows as 'it'\''s'.
            if (c == '\'')
                quoted.append("'\\''");
            else
                quoted.push_back(c);
        }
        quoted.push_back('\'');
        out.push_back(std::move(quoted));
    }
    return out;
}

std::vector<std::string> command_outside_words(const workspace::WorkspaceFolders& folders, std::string_view command,
                                               const std::string& cwd) {
    // Splitting on "=" and "," lets "--out=/tmp/x" yield "/tmp/x" as a word of its own.
    static constexpr std::string_view SEPARATORS{" \t\n\r\"'`;|&<>()[],=", 18};
    std::vector<std::string> reported;
    size_t pos = 0;
    while (pos < command.size()) {
        size_t end = command.find_first_of(SEPARATORS, pos);
        if (end == std::string_view::npos) end = command.size();
        std::string_view word = command.substr(pos, end - pos);
        // Adjacent separators give empty words, which are skipped below.
        pos = end + 1;
        if (word.empty()) continue;

        workspace::ExpandedPath expanded = workspace::workspace_expand_path(word, cwd);
        switch (expanded.kind) {
            case workspace::ExpandedPath::Kind::NotPath: break;
            case workspace::ExpandedPath::Kind::Unresolvable: reported.emplace_back(word); break;
            case workspace::ExpandedPath::Kind::Path: {
                // A path that cannot be followed counts as outside.
                auto resolved = workspace::workspace_resolve_path(workspace::workspace_clean_path(expanded.path));
                if (!resolved || !workspace::workspace_contains(folders, *resolved)) reported.emplace_back(word);
                break;
            }
        }
    }
    std::sort(reported.begin(), reported.end());
    reported.erase(std::unique(reported.begin(), reported.end()), reported.end());
    return reported;
}

}  // namespace tools
