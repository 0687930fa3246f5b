// Which local-page requests reach the lookup, and file-filter patterns.
#include <gtest/gtest.h>

#include "shell/gtk_quirks.h"
#include "shell/internal.h"

namespace shell::detail {
namespace {

TEST(LocalScheme, OnlyTheLocalHostReachesTheLookupWithTheRawPath) {
    // A nullopt path means the request never reaches the lookup.
    struct Case {
        const char* uri;
        std::optional<std::string> path;
    } cases[] = {
        {"quelt://localhost/index.html", "index.html"},
        {"quelt://localhost/", ""},
        {"quelt://localhost", ""},
        {"quelt://LOCALHOST/error.html#offline", "error.html"},
        {"quelt://localhost/fonts/Shabnam.woff2?v=2", "fonts/Shabnam.woff2"},
        {"quelt://localhost/a%20b/c%2Fd", "a%20b/c%2Fd"},
        {"quelt://localhost/a/../b", "b"},
        {"quelt://localhost.example/index.html", std::nullopt},
        {"quelt://evil/index.html", std::nullopt},
        {"quelt:index.html", std::nullopt},
        {"not a uri", std::nullopt},
    };
    // The expected paths show a case-insensitive host match, query and fragment dropped, percent
    // escapes kept, and "a/../b" reduced to "b". Any other host, or a URI without an authority,
    // gives nullopt.
    for (const Case& c : cases) EXPECT_EQ(local_request_path(c.uri), c.path) << c.uri;
    // local_url prefixes the local origin and keeps the fragment.
    EXPECT_EQ(shell::local_url("error.html#server"), "quelt://localhost/error.html#server");
}

TEST(FileFilter, ExtensionsMatchInAnyCaseAndNeverAsPatterns) {
    // Each letter becomes a bracket with both cases, so "zip" also matches ".ZIP". Digits and dots
    // are copied as they are.
    EXPECT_EQ(quirks::extension_pattern("zip"), "*.[zZ][iI][pP]");
    EXPECT_EQ(quirks::extension_pattern("tar.gz"), "*.[tT][aA][rR].[gG][zZ]");
    EXPECT_EQ(quirks::extension_pattern("7z"), "*.7[zZ]");
    EXPECT_EQ(quirks::extension_pattern("*"), "*.?");
}

}  // namespace
}  // namespace shell::detail
