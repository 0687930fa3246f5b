// gzip through zlib's deflate with a header we set ourselves.
#include "chatgpt/gzip.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <zlib.h>

namespace chatgpt {

core::Expected<std::string> gzip_bytes(std::string_view input) {
    z_stream z{};
    // windowBits 15 + 16: a gzip wrapper around raw deflate.
    if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return core::fail("the gzip encoder could not start");
    gz_header header{};
    header.os = 255;  // unknown: the output must not depend on the system
    header.done = 0;
    deflateSetHeader(&z, &header);

    std::string out;
    out.resize(input.size() / 4 + 64);
    size_t used = 0;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    size_t left_in = input.size();
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        if (used == out.size()) out.resize(out.size() * 2);
        z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
        size_t room = std::min<size_t>(out.size() - used, std::numeric_limits<uInt>::max());
        z.avail_out = static_cast<uInt>(room);
        if (z.avail_in == 0 && left_in > 0) {
            size_t take = std::min<size_t>(left_in, std::numeric_limits<uInt>::max());
            z.avail_in = static_cast<uInt>(take);
            left_in -= take;
        }
        rc = deflate(&z, left_in == 0 ? Z_FINISH : Z_NO_FLUSH);
        used += room - z.avail_out;
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
            std::string why = z.msg ? z.msg : fmt::format("deflate error {}", rc);
            deflateEnd(&z);
            return core::fail(why);
        }
    }
    deflateEnd(&z);
    out.resize(used);
    out.shrink_to_fit();
    return out;
}

}  // namespace chatgpt
