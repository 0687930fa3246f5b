// The upload's small pieces: the "have" list, hex, the fingerprint and the
// token check.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "chatgpt/upload.h"
#include "support/temp_dir.h"

namespace {

using chatgpt::HaveEntry;

// An entry is kept only if it is an object with a non-negative integer n that fits in 64 bits and
// a string sha256. The hash's case is kept, an empty hash is kept, and extra keys are ignored.
// Anything else is dropped without an error. A list that is not an array, or is null, gives
// nothing.
TEST(HaveList, ReadsWellFormedEntriesOnly) {
    auto list = core::OrderedJson::parse(R"([
        {"n":0,"sha256":"ab"},
        {"n":1,"sha256":"CD","extra":true},
        {"n":-1,"sha256":"x"}, {"n":1.5,"sha256":"x"}, {"n":"2","sha256":"x"},
        {"n":3,"sha256":3}, {"n":4}, {"sha256":"x"}, 5, "s", null,
        {"n":18446744073709551615,"sha256":""}
    ])");
    std::vector<HaveEntry> expected = {{0, "ab"}, {1, "CD"}, {18446744073709551615ull, ""}};
    EXPECT_EQ(chatgpt::chatgpt_read_have_list(list), expected);
    EXPECT_TRUE(chatgpt::chatgpt_read_have_list(core::OrderedJson::parse(R"({"n":0,"sha256":"ab"})")).empty());
    EXPECT_TRUE(chatgpt::chatgpt_read_have_list(nullptr).empty());
}

TEST(HexAndSha, LowerCase) {
    const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    // Two lower-case digits per byte, with leading zeros kept: 0x0f becomes "0f".
    EXPECT_EQ(chatgpt::hex_lower(bytes), "000fa0ff");
    EXPECT_EQ(chatgpt::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Fingerprint, NameSizeAndMillisecondTime) {
    testing_support::TempDir dir;
    std::string file = dir.write("export \xff.zip", "12345");
    // UTIME_OMIT leaves the access time alone. The modification time becomes 1700000000 s and
    // 987654321 ns, which the fingerprint cuts to whole milliseconds: 1700000000987.
    timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 987654321}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    // The fingerprint is the first 32 hex digits of the SHA-256 of "name:size:milliseconds". The
    // name is the last component only, with its invalid byte written as in the expected text.
    EXPECT_EQ(chatgpt::import_fingerprint(file),
              chatgpt::sha256_hex("export \xef\xbf\xbd.zip:5:1700000000987").substr(0, 32));
    // A modification time before the epoch counts as 0.
    timespec before_epoch[2] = {{0, UTIME_OMIT}, {-5, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), before_epoch, 0), 0);
    EXPECT_EQ(chatgpt::import_fingerprint(file), chatgpt::sha256_hex("export \xef\xbf\xbd.zip:5:0").substr(0, 32));
    // A missing file still gets a 32-digit fingerprint, with size 0 and time 0.
    EXPECT_EQ(chatgpt::import_fingerprint(dir / "gone.zip"), chatgpt::sha256_hex("gone.zip:0:0").substr(0, 32));
    EXPECT_EQ(chatgpt::import_fingerprint(dir / "gone.zip").size(), 32u);
}

// Tokens containing ASCII space, control characters or DEL are refused, and so are the multi-byte
// sequences in these rows. The empty token and other non-ASCII text are accepted.
TEST(Token, NoControlCharactersOrWhiteSpace) {
    struct Row {
        const char* token;
        bool ok;
    } rows[] = {
        {"abc.DEF-123_~+/=", true},
        {"", true},
        {"a b", false},
        {"a\tb", false},
        {"a\r\nX-Evil: 1", false},
        {"a\nb", false},
        {"a\x7f", false},
        {"a\xc2\x85"
         "b",
         false},
        {"a\xe2\x80\xa8"
         "b",
         false},
        {"a\xc2\xa0"
         "b",
         false},
        {"\xd8\xb3", true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.token);
        EXPECT_EQ(chatgpt::import_token_ok(r.token), r.ok);
    }
}

}  // namespace
