// Composition of a notification's title and body.
#include <re2/re2.h>

#include "core/text.h"
#include "notify/send.h"

namespace notify {

// Counts code points and remembers the byte offset where character n begins. If the text is longer
// than n characters, it cuts there, trims trailing space and appends an ellipsis, so the result
// stays at n characters. Example: "abcdef" with n = 4 sets cut = 3 when count is 3; count ends at
// 6 > 4, so the result is "abc…". Text of n characters or fewer is returned whole.
std::string notify_truncate(std::string_view text, size_t n) {
    size_t count = 0;
    size_t cut = std::string_view::npos;  // byte offset after n - 1 characters
    size_t pos = 0;
    while (pos < text.size()) {
        if (count + 1 == n) cut = pos;
        core::next_code_point(text, pos);
        ++count;
    }
    if (count <= n) return std::string(text);
    if (n == 0) return {};
    if (cut == std::string_view::npos) cut = 0;
    std::string out(core::trim_end(text.substr(0, cut)));
    out += "\u2026";
    return out;
}

// The text is used, or the fallback when the text is empty. The first part goes on its own line
// above it. Example: ("Chat", "Reply ready.", "") gives "Chat\nReply ready."; an empty first part
// returns the main text alone.
std::string notify_join(std::string_view first, std::string_view fallback, std::string_view text) {
    std::string_view main = text.empty() ? fallback : text;
    if (first.empty()) return std::string(main);
    std::string out(first);
    out += '\n';
    out += main;
    return out;
}

// Picks the first non-blank line outside ``` fences. It strips leading "#", ">", "-", "*" and
// spaces, then turns each [label](target) into its label. Example: "```\nx\n```\n## See [docs](u)"
// gives "See docs". The loop runs while start <= size so a last line without a newline is still
// read.
std::string notify_first_line(std::string_view text) {
    bool fence = false;
    std::string_view chosen;
    bool found = false;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = core::trim(text.substr(start, end - start));
        start = end + 1;
        if (line.starts_with("```")) {
            fence = !fence;
            continue;
        }
        if (fence || line.empty()) continue;
        chosen = line;
        found = true;
        break;
    }
    if (!found) return {};
    size_t skip = chosen.find_first_not_of("#>-* ");
    chosen.remove_prefix(skip == std::string_view::npos ? chosen.size() : skip);
    static const RE2 link(R"(\[([^\]]*)\]\([^)]*\))");
    std::string out(chosen);
    RE2::GlobalReplace(&out, link, R"(\1)");
    return out;
}

// The title is always the kind's fixed title; only the body varies. When preview is off, t and b
// stay empty.
Composed notify_compose(const NotifyRequest& request, const Prefs& prefs) {
    auto fixed = notify_fixed_text(request.kind, prefs.lang);
    std::string t, b;
    if (prefs.preview) {
        t = notify_truncate(core::trim(request.chat), 60);
        b = notify_truncate(core::trim(request.text), 140);
    }
    std::string body(fixed.body);
    switch (request.kind) {
        case NotifyKind::Done:
            // The chat name goes above the first line of the reply; the fixed body stands in if
            // that line is empty.
            if (prefs.preview) body = notify_join(t, fixed.body, notify_truncate(notify_first_line(request.text), 140));
            break;
        // The error text is shown even without preview, but only when it is non-empty.
        case NotifyKind::Failed: {
            std::string text = notify_truncate(core::trim(request.text), 140);
            if (prefs.preview)
                body = notify_join(t, fixed.body, text);
            else if (!text.empty())
                body = text;
            break;
        }
        case NotifyKind::Network:
            // Without preview t is empty, so the fixed body stays alone.
            if (!t.empty()) body = t + "\n" + std::string(fixed.body);
            break;
        case NotifyKind::Approval:
            if (!b.empty()) body = b;
            break;
        default: break;
    }
    return {std::string(fixed.title), std::move(body)};
}

}  // namespace notify
