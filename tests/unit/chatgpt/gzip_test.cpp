// gzip members: the fixed header, a valid member, the same bytes every time.
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "chatgpt/gzip.h"
#include "support/filling_file.h"
#include "support/gunzip.h"

namespace {

using testing_support::gunzip;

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

// A file that fills up at any point, the last write included: the member
// goes on in memory with what the file took, the same bytes, while its input
// is within the memory bound; past it the failure says so, with the file's
// reason.
TEST(Gzip, FileThatFillsUpLeavesTheMemberInMemory) {
    std::string text;
    for (int i = 0; i < 60000; ++i) text += "{\"id\":\"conv-" + std::to_string(i * 7919 % 100003) + "\"},";
    auto whole = chatgpt::gzip_bytes(text);
    ASSERT_TRUE(whole);
    const uint64_t size = whole->size();
    for (uint64_t room : {uint64_t{0}, uint64_t{4096}, size / 2, size - 1, size}) {
        for (uint64_t memory : {uint64_t{text.size()}, uint64_t{text.size() - 1}}) {
            SCOPED_TRACE(fmt::format("room for {} of {} bytes, memory for {} of {}", room, size, memory, text.size()));
            chatgpt::SpillOptions options;
            options.open_file = [room] { return testing_support::filling_file(room); };
            options.memory_input = memory;
            auto writer = chatgpt::GzipFileWriter::start(options);
            ASSERT_TRUE(writer) << writer.error();
            core::Expected<chatgpt::PartData> data = core::fail("not finished");
            core::Expected<void> added;
            for (size_t at = 0; at < text.size() && added; at += 65536)
                added = writer->add(std::string_view(text).substr(at, 65536));
            if (added) data = writer->finish();
            bool fits = room >= size;
            if (!fits && memory < text.size()) {
                core::Expected<void> failed = added ? core::Expected<void>(data.failure()) : added;
                ASSERT_FALSE(failed);
                EXPECT_TRUE(failed.failed_as(chatgpt::SpillFailure::TooLarge));
                EXPECT_EQ(failed.error(), "Operation not permitted (os error 1)");
                continue;
            }
            ASSERT_TRUE(added) << added.error();
            ASSERT_TRUE(data) << data.error();
            EXPECT_EQ(data->in_memory(), !fits);
            EXPECT_EQ(*data->read_all(), *whole);
        }
    }
}

}  // namespace
