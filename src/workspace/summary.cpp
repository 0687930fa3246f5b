#include "workspace/summary.h"

#include "core/text.h"

namespace workspace {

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

}  // namespace workspace
