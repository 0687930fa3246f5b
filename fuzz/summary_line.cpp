// summary_line takes any command text: the summary must be valid UTF-8, one
// line, and at most n characters plus the marker.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.h"
#include "workspace/summary.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    size_t n = data[0];
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string summary = workspace::summary_line(text, n);
    if (!core::is_valid_utf8(summary)) std::abort();
    if (summary.find('\n') != std::string::npos) std::abort();
    std::string_view body = summary;
    if (body.ends_with(workspace::SUMMARY_CUT_MARKER)) body.remove_suffix(workspace::SUMMARY_CUT_MARKER.size());
    size_t chars = 0;
    for (size_t pos = 0; pos < body.size(); ++chars) core::next_code_point(body, pos);
    if (chars > n) std::abort();
    return 0;
}
