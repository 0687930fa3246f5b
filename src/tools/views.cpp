#include "tools/views.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/workspace_paths.h"
#include "core/text.h"

namespace tools {

std::string summary_line(std::string_view input, size_t n) {
    // Summaries end up in JSON for the page, so they must be valid UTF-8.
    std::string decoded;
    if (!core::is_valid_utf8(input)) {
        decoded = core::lossy_utf8(input);
        input = decoded;
    }

    std::string_view line;
    for (size_t pos = 0; pos <= input.size();) {
        size_t nl = input.find('\n', pos);
        std::string_view piece = input.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        std::string_view trimmed = core::trim(piece);
        if (!trimmed.empty()) {
            line = trimmed;
            break;
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }

    size_t pos = 0, chars = 0;
    while (pos < line.size() && chars < n) {
        core::next_code_point(line, pos);
        ++chars;
    }
    std::string out(line.substr(0, pos));
    bool longer = pos < line.size();
    if (longer || core::trim(input).find('\n') != std::string_view::npos) out.append(SUMMARY_CUT_MARKER);
    return out;
}

core::Expected<EditReplacement> edit_replace(std::string_view text, std::string_view old_text,
                                             std::string_view new_text, ReplaceAll replace_all) {
    if (old_text.empty()) return core::fail("old_text is empty; use write_file to create a file.");
    uint64_t count = 0;
    for (size_t at = text.find(old_text); at != std::string_view::npos; at = text.find(old_text, at + old_text.size()))
        ++count;
    if (count == 0)
        return core::fail("old_text was not found in the file. Read the file again and copy the text exactly.");
    if (count > 1 && replace_all == ReplaceAll::No)
        return core::fail(fmt::format(
            "old_text appears {} times. Add more surrounding lines to make it unique, or set replace_all.", count));

    std::string out;
    out.reserve(text.size() + count * new_text.size() - std::min<size_t>(count * old_text.size(), text.size()));
    size_t from = 0;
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
        if (!word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return needs_no_quotes(c); })) {
            out.push_back(word);
            continue;
        }
        std::string quoted = "'";
        for (char c : word) {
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

std::vector<std::string> command_outside_words(const app::WorkspaceFolders& folders, std::string_view command,
                                               const std::string& cwd) {
    static constexpr std::string_view SEPARATORS{" \t\n\r\"'`;|&<>()[],=", 18};
    std::vector<std::string> reported;
    size_t pos = 0;
    while (pos < command.size()) {
        size_t end = command.find_first_of(SEPARATORS, pos);
        if (end == std::string_view::npos) end = command.size();
        std::string_view word = command.substr(pos, end - pos);
        pos = end + 1;
        if (word.empty()) continue;

        app::ExpandedPath expanded = app::workspace_expand_path(word, cwd);
        switch (expanded.kind) {
        case app::ExpandedPath::Kind::NotPath:
            break;
        case app::ExpandedPath::Kind::Unresolvable:
            reported.emplace_back(word);
            break;
        case app::ExpandedPath::Kind::Path: {
            std::string resolved = app::workspace_resolve_path(app::workspace_clean_path(expanded.path));
            if (!app::workspace_contains(folders, resolved)) reported.emplace_back(word);
            break;
        }
        }
    }
    std::sort(reported.begin(), reported.end());
    reported.erase(std::unique(reported.begin(), reported.end()), reported.end());
    return reported;
}

}  // namespace tools
