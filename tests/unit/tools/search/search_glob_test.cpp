// How the glob tool and grep's file filter read a glob and what they match.
#include <string>

#include <gtest/gtest.h>

#include "tools/search_glob.h"

namespace {

TEST(SearchGlob, SyntaxErrorsAreReported) {
    const char* bad[] = {"[abc", "a[", "[!", "{a,b", "x/{a,{b}", "[z-a]", "abc\\"};
    for (const char* p : bad) {
        SCOPED_TRACE(p);
        auto m = tools::search_glob_build(p);
        ASSERT_FALSE(m);
        EXPECT_TRUE(m.error().starts_with("Bad glob pattern: ")) << m.error();
    }
    EXPECT_NE(tools::search_glob_build("[z-a]").error().find("range"), std::string::npos);
    // Deeply nested groups are refused, not recursed into without bound.
    std::string deep(10000, '{');
    EXPECT_FALSE(tools::search_glob_build(deep));
}

TEST(SearchGlob, BuildTrimsAndDropsLeadingDotSlash) {
    auto m = tools::search_glob_build("  ././src/*.rs\t");
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->matches("src/main.rs"));
    EXPECT_FALSE(m->matches("./src/main.rs"));
}

TEST(GlobCandidate, IsRelativeToTheSearchPath) {
    EXPECT_EQ(tools::glob_candidate_path("/ws", "/ws/src/a.rs"), "src/a.rs");
    EXPECT_EQ(tools::glob_candidate_path("/ws", "/ws"), "");
    EXPECT_EQ(tools::glob_candidate_path("/ws/", "/ws/a"), "a");
    EXPECT_EQ(tools::glob_candidate_path("/ws", "/ws2/a"), "/ws2/a");  // component-wise
    EXPECT_EQ(tools::glob_candidate_path("/ws", "/ws/a\\b"), "a/b");
    EXPECT_EQ(tools::glob_candidate_path("/ws", "/ws/x\xff.rs"), "x\xEF\xBF\xBD.rs");
}

}  // namespace
