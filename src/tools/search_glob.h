#pragma once
// How the glob tool and grep's file filter read a glob and what they match it
// against; the syntax itself is walk::GlobMatcher's.
#include <string>
#include <string_view>

#include "core/expected.h"
#include "walk/glob.h"

namespace tools {

// White space trimmed, every leading "./" removed, then compiled. Error:
// "Bad glob pattern: {}" with the syntax fault.
core::Expected<walk::GlobMatcher> search_glob_build(std::string_view pattern);

// The text a glob is matched against: `path` relative to `search_path`
// (compared component by component; "" when they are equal), or the whole
// path when it is not below it; lossy UTF-8, every "\" turned into "/". Pure.
std::string glob_candidate_path(std::string_view search_path, std::string_view path);

}  // namespace tools
