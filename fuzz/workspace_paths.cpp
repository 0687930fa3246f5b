// Command words and path arguments come from the assistant: expansion,
// cleaning, resolution and containment must never crash, and cleaning must
// leave no "." step and ".." steps only at the start.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "workspace/paths.h"
#include "workspace/resolve.h"

namespace {

// Aborts unless the cleaned text is unchanged by cleaning again, and every part between slashes
// (after one leading "/") is non-empty, is not ".", and is ".." only before the first name. For
// example, "../../a/b" passes, while "a/../b" and "a//b" abort; a trailing slash, as in "a/",
// makes no extra part.
void check_clean(const std::string& cleaned) {
    if (workspace::workspace_clean_path(cleaned) != cleaned) std::abort();  // idempotent
    bool absolute = !cleaned.empty() && cleaned[0] == '/';
    bool names_seen = false;
    // Starting past the leading slash keeps "/" and other absolute paths from showing an empty
    // first part.
    size_t i = absolute ? 1 : 0;
    while (i < cleaned.size()) {
        size_t j = cleaned.find('/', i);
        if (j == std::string::npos) j = cleaned.size();
        std::string_view part(cleaned.data() + i, j - i);
        if (part.empty() || part == ".") std::abort();
        if (part == "..") {
            if (names_seen) std::abort();
        } else {
            names_seen = true;
        }
        // This steps past the slash; after the last part j equals the size, so i runs past it and
        // the loop ends.
        i = j + 1;
    }
}

}  // namespace

// Fixes HOME and TMP and removes USERPROFILE once, before any input, so anything read from them is
// the same on every run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::setenv("HOME", "/home/fuzz", 1);
    ::setenv("TMP", "/tmp", 1);
    ::unsetenv("USERPROFILE");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // "word\nbase": the base is the command's working folder.
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // With no newline, the whole input is the word and the base is "/tmp". Otherwise the rest gets
    // a leading "/", so the base is always absolute: "~/x\nsrc" gives the word "~/x" and the base
    // "/src".
    size_t nl = input.find('\n');
    std::string_view word = input.substr(0, nl);
    std::string base = nl == std::string_view::npos ? std::string("/tmp") : "/" + std::string(input.substr(nl + 1));

    workspace::WorkspaceFolders folders{"/tmp", {"/usr/share"}};
    auto expanded = workspace::workspace_expand_path(word, base);
    // Only a Path result is cleaned and resolved; any other kind must leave its path empty.
    if (expanded.kind == workspace::ExpandedPath::Kind::Path) {
        std::string cleaned = workspace::workspace_clean_path(expanded.path);
        check_clean(cleaned);
        auto resolved = workspace::workspace_resolve_path(cleaned);
        if (resolved) {
            // An absolute cleaned path must resolve to a non-empty absolute path, never a relative
            // one.
            if (!cleaned.empty() && cleaned[0] == '/' && (resolved->empty() || (*resolved)[0] != '/')) std::abort();
            (void)workspace::workspace_contains(folders, *resolved);
        } else if (resolved.error().empty()) {
            // A failed resolution must carry its reason.
            std::abort();
        }
    } else if (!expanded.path.empty()) {
        std::abort();
    }

    // For any word, the result must be absolute, and inside must hold exactly when there is no
    // problem and the folders contain the path.
    auto r = workspace::tools_resolve_path(folders, word);
    if (r.path.empty() || r.path[0] != '/') std::abort();
    if (r.inside != (r.problem.empty() && workspace::workspace_contains(folders, r.path))) std::abort();
    return 0;
}
