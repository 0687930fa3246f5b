/*
 * Turns a glob given to the glob tool or grep's file filter into a compiled matcher, and builds
 * the text each walked path is matched against: relative to the search path, with forward slashes.
 */
#include "tools/search_glob.h"

#include "core/text.h"
#include "workspace/paths.h"

namespace tools {

core::Expected<walk::GlobMatcher> search_glob_build(std::string_view pattern) {
    std::string_view p = core::trim(pattern);
    while (p.starts_with("./")) p.remove_prefix(2);
    auto m = walk::GlobMatcher::compile(p);
    if (!m) return core::fail("Bad glob pattern: " + m.error());
    return m;
}

std::string glob_candidate_path(std::string_view search_path, std::string_view path) {
    std::string rest = workspace::path_starts_with(path, search_path) ? workspace::path_rest_after(path, search_path)
                                                                      : std::string(path);
    std::string out = core::is_valid_utf8(rest) ? std::move(rest) : core::lossy_utf8(rest);
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

}  // namespace tools
