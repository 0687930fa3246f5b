// gzip members: the fixed header, a valid member, the same bytes every time.
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "chatgpt/gzip.h"

namespace {

std::string gunzip(const std::string& member) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    std::string out(1 << 16, '\0');
    size_t used = 0;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
    z.avail_in = static_cast<uInt>(member.size());
    int rc;
    do {
        if (used == out.size()) out.resize(out.size() * 2);
        z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
        z.avail_out = static_cast<uInt>(out.size() - used);
        rc = inflate(&z, Z_NO_FLUSH);
        used = out.size() - z.avail_out;
    } while (rc == Z_OK);
    EXPECT_EQ(rc, Z_STREAM_END);
    EXPECT_EQ(z.avail_in, 0u) << "one member, nothing after it";
    inflateEnd(&z);
    out.resize(used);
    return out;
}

TEST(Gzip, FixedHeaderAndRoundTrip) {
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "{\"id\":\"conv-" + std::to_string(i) + "\",\"mapping\":{}},";
    for (const std::string& input : {std::string(), std::string("x"), text}) {
        auto member = chatgpt::gzip_bytes(input);
        ASSERT_TRUE(member);
        ASSERT_GE(member->size(), 18u);
        const unsigned char header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 2, 255};
        EXPECT_EQ(member->substr(0, 10), std::string(reinterpret_cast<const char*>(header), 10));
        EXPECT_EQ(gunzip(*member), input);
        EXPECT_EQ(*chatgpt::gzip_bytes(input), *member);
    }
    EXPECT_LT(chatgpt::gzip_bytes(text)->size(), text.size() / 10);
}

// The member written to a file as its input arrives, in pieces of any size,
// is the one made of the whole input at once.
TEST(Gzip, FileWriterMakesTheSameMember) {
    std::string text;
    for (int i = 0; i < 60000; ++i) text += "{\"id\":\"conv-" + std::to_string(i * 7919 % 100003) + "\"},";
    for (const std::string& input : {std::string(), text}) {
        auto whole = chatgpt::gzip_bytes(input);
        ASSERT_TRUE(whole);
        for (size_t piece : {size_t{1} << 20, size_t{65536}, size_t{4093}}) {
            SCOPED_TRACE(fmt::format("{} bytes in pieces of {}", input.size(), piece));
            auto writer = chatgpt::GzipFileWriter::start();
            ASSERT_TRUE(writer) << writer.error();
            for (size_t at = 0; at < input.size(); at += piece)
                ASSERT_TRUE(writer->add(std::string_view(input).substr(at, piece)));
            ASSERT_TRUE(writer->add({}));
            auto data = writer->finish();
            ASSERT_TRUE(data) << data.error();
            EXPECT_FALSE(data->in_memory());
            EXPECT_EQ(data->size(), whole->size());
            auto bytes = data->read_all();
            ASSERT_TRUE(bytes);
            EXPECT_EQ(*bytes, *whole);
            EXPECT_EQ(gunzip(*bytes), input);
        }
    }
}

}  // namespace
