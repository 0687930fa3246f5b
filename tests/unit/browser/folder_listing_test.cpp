// The listing a folder's address shows: made from the folder held open,
// names only, in byte order, each linked under the folder's own address.
#include <gtest/gtest.h>

#include <filesystem>

#include <fcntl.h>

#include <fmt/format.h>

#include "browser/folder_listing.h"
#include "core/fd.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

core::UniqueFd hold(const std::string& path) { return core::UniqueFd(::open(path.c_str(), O_PATH | O_CLOEXEC)); }

TEST(FolderListing, ShowsEachNameOnceLinkedAndEscaped) {
    TempDir base;
    const std::string dir = base.mkdir("my dir");
    base.write("my dir/b.html", "");
    base.write("my dir/a b?c#d.txt", "");
    base.write("my dir/<i>&'\".txt", "");
    base.write("my dir/\xff.bin", "");
    base.write("my dir/.hidden", "");
    base.mkdir("my dir/sub");
    fs::create_symlink("/etc", dir + "/door");
    auto fd = hold(dir);
    ASSERT_TRUE(fd);
    const std::string url = "file://" + base.path() + "/my%20dir";
    auto page = ASSERT_OK(browser::browser_folder_listing(fd.get(), url + "?q#f"));

    EXPECT_NE(page.find("<base href=\"" + url + "/\">"), std::string::npos) << page;
    EXPECT_NE(page.find("<title>Index of " + base.path() + "/my dir/</title>"), std::string::npos) << page;
    // Names in byte order; a folder ends with "/", a link is only a name
    // (where it leads is judged when it is loaded).
    const std::string list = "<li><a href=\"..\">[parent directory]</a></li>\n"
                             "<li><a href=\".hidden\">.hidden</a></li>\n"
                             "<li><a href=\"%3Ci%3E%26%27%22.txt\">&lt;i&gt;&amp;&#39;&quot;.txt</a></li>\n"
                             "<li><a href=\"a%20b%3Fc%23d.txt\">a b?c#d.txt</a></li>\n"
                             "<li><a href=\"b.html\">b.html</a></li>\n"
                             "<li><a href=\"door\">door</a></li>\n"
                             "<li><a href=\"sub/\">sub/</a></li>\n"
                             "<li><a href=\"%FF.bin\">\xEF\xBF\xBD.bin</a></li>\n"
                             "</ul>\n</body>";
    EXPECT_NE(page.find(list), std::string::npos) << page;
    EXPECT_EQ(page.find("/etc"), std::string::npos);
}

// A folder of more names than a listing shows: the first ones in byte
// order, and how many more there are.
TEST(FolderListing, ShowsTheFirstNamesOfALargeFolderAndCountsTheRest) {
    TempDir base;
    const std::string dir = base.mkdir("many");
    const size_t total = browser::kListingNames + 5;
    for (size_t i = 0; i < total; ++i) {
        core::UniqueFd f(::open(fmt::format("{}/f{:05}", dir, i).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        ASSERT_TRUE(f);
    }
    auto fd = hold(dir);
    auto page = ASSERT_OK(browser::browser_folder_listing(fd.get(), "file://" + dir + "/"));
    EXPECT_NE(page.find(fmt::format(">f{:05}<", browser::kListingNames - 1)), std::string::npos);
    EXPECT_EQ(page.find(fmt::format(">f{:05}<", browser::kListingNames)), std::string::npos);
    EXPECT_NE(page.find("<p>[5 more not shown]</p>"), std::string::npos);
}

// The listing reads the folder that was held, not the one its path names
// now: a folder swapped for a link to another after it was opened still
// shows its own names.
TEST(FolderListing, ReadsTheFolderHeldNotThePathAgain) {
    TempDir base;
    base.write("in/mine.txt", "");
    base.write("out/theirs.txt", "");
    auto fd = hold(base / "in");
    fs::rename(base / "in", base / "moved");
    fs::create_symlink(base / "out", base / "in");
    auto page = ASSERT_OK(browser::browser_folder_listing(fd.get(), "file://" + (base / "in")));
    EXPECT_NE(page.find("mine.txt"), std::string::npos);
    EXPECT_EQ(page.find("theirs.txt"), std::string::npos);
    // A folder that cannot be read says why.
    core::UniqueFd file = hold(base / "out/theirs.txt");
    auto failed = browser::browser_folder_listing(file.get(), "file:///x");
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("(os error 20)"), std::string::npos) << failed.error();
}

}  // namespace
