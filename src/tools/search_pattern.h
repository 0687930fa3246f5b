#pragma once
// What grep learns from its regular expression before it reads a file: how
// the expression may be run over a block of lines, and a run of bytes every
// matching line holds, so that most files are passed over unsplit.
//
// THREAD-SAFETY: pure functions; any thread.
#include <string>
#include <string_view>

namespace tools {

// True when the expression says something about the ends of the whole text
// (\A, \z, or multi-line mode turned off), which a block of several lines
// would read differently from a single line; such expressions are run line by
// line. False positives only cost speed.
bool needs_line_by_line(std::string_view pattern);

// A run of bytes that every line the expression matches holds, or "" when
// none is found worth looking for (shorter than 3 bytes). Read
// conservatively: an expression with "|" at the top, any "(?" or an escape
// other than punctuation and the plain classes gives none; groups and
// classes are passed over; a quantified item ends a run (and is dropped from
// it unless it must appear). Only ASCII bytes other than line ends take part
// (so the run is the same in the raw bytes as in the decoded, CR-stripped
// text), and no letters when case is ignored.
std::string required_run(std::string_view pattern, bool ignore_case);

}  // namespace tools
