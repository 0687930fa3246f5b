#pragma once
// The whole of one gzip member, decompressed, for tests that check what was
// compressed. A member that does not end, or bytes after its end, fail the
// test that asked.
#include <string>

#include <gtest/gtest.h>
#include <zlib.h>

namespace testing_support {

inline std::string gunzip(const std::string& member) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    std::string out(member.size() * 4 + 1024, '\0');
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

}  // namespace testing_support
