#pragma once
// Line diffs in the unified form of `diff -u`, for the approval card of a
// file change.
//
// THREAD-SAFETY: pure functions; any thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tools {

inline constexpr size_t DIFF_CONTEXT = 3;
inline constexpr size_t DIFF_SIZE_LIMIT = 20000;
inline constexpr std::string_view DIFF_CUT_MARKER = "\n[... diff cut ...]";

// How much work the exact (Myers) search may do before the diff falls back to
// a coarser alignment. The defaults keep any two texts of up to 10 MiB well
// under a second; tests lower them to exercise the fallback.
struct DiffLimits {
    // Comparisons and diagonal steps allowed over the whole diff.
    uint64_t total_work = 8'000'000;
    // Largest edit distance one exact search may reach (its trace costs
    // (d + 1)^2 / 2 integers of memory).
    uint32_t max_distance = 1200;
    // Lines of both texts, not counting the lines they share at the start
    // and the end, above which no alignment is tried: they are written as one
    // replaced block (keeps texts of millions of tiny lines cheap).
    uint64_t max_lines = 1'000'000;
};

// The whole unified diff of `before` -> `after` (lines keep their endings;
// "\ No newline at end of file" after a line without one), headed by
// "--- {label}" and "+++ {label}". Empty when the texts are equal. Every
// result, the fallback's included, is a correct patch from `before` to
// `after`; it is minimal whenever the limits allow the exact search.
std::string unified_diff(std::string_view label, std::string_view before, std::string_view after,
                         const DiffLimits& limits = {});

// unified_diff cut for display: at most DIFF_SIZE_LIMIT bytes, ending on a
// character boundary, then DIFF_CUT_MARKER.
std::string diff_preview(std::string_view label, std::string_view before, std::string_view after);

// Cuts `text` as diff_preview does (exposed for tests).
std::string cut_diff(std::string text);

}  // namespace tools
