// gzip through zlib's deflate with a header we set ourselves.
#include "chatgpt/gzip.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <zlib.h>

#include "core/text.h"

namespace chatgpt {

namespace {

constexpr size_t FILE_OUTPUT = 256 * 1024;

// Level 9 with our fixed header; false when zlib cannot start.
bool start_member(z_stream& z, gz_header& header) {
    // windowBits 15 + 16: a gzip wrapper around raw deflate.
    if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    header = gz_header{};
    header.os = 255;  // unknown: the output must not depend on the system
    deflateSetHeader(&z, &header);
    return true;
}

std::string deflate_error(const z_stream& z, int rc) { return z.msg ? z.msg : fmt::format("deflate error {}", rc); }

}  // namespace

core::Expected<std::string> gzip_bytes(std::string_view input) {
    z_stream z{};
    gz_header header;
    if (!start_member(z, header)) return core::fail("the gzip encoder could not start");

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
            std::string why = deflate_error(z, rc);
            deflateEnd(&z);
            return core::fail(why);
        }
    }
    deflateEnd(&z);
    out.resize(used);
    out.shrink_to_fit();
    return out;
}

struct GzipFileWriter::State {
    z_stream z{};
    gz_header header{};
    bool started = false;
    core::UniqueFd file;
    uint64_t written = 0;
    std::vector<unsigned char> out = std::vector<unsigned char>(FILE_OUTPUT);

    ~State() {
        if (started) deflateEnd(&z);
    }
};

GzipFileWriter::GzipFileWriter(std::unique_ptr<State> state) : m_state(std::move(state)) {}
GzipFileWriter::~GzipFileWriter() = default;
GzipFileWriter::GzipFileWriter(GzipFileWriter&&) noexcept = default;
GzipFileWriter& GzipFileWriter::operator=(GzipFileWriter&&) noexcept = default;

core::Expected<GzipFileWriter> GzipFileWriter::start() {
    auto state = std::make_unique<State>();
    state->file = TRY(open_spill_file());
    if (!start_member(state->z, state->header)) return core::fail("the gzip encoder could not start");
    state->started = true;
    return GzipFileWriter(std::move(state));
}

core::Expected<void> GzipFileWriter::deflate_into_file(std::string_view bytes, bool last) {
    State& s = *m_state;
    s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    size_t left_in = bytes.size();
    while (true) {
        if (s.z.avail_in == 0 && left_in > 0) {
            size_t take = std::min<size_t>(left_in, std::numeric_limits<uInt>::max());
            s.z.avail_in = static_cast<uInt>(take);
            left_in -= take;
        }
        s.z.next_out = s.out.data();
        s.z.avail_out = static_cast<uInt>(s.out.size());
        int rc = deflate(&s.z, last && left_in == 0 ? Z_FINISH : Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return core::fail(deflate_error(s.z, rc));
        size_t produced = s.out.size() - s.z.avail_out;
        for (size_t done = 0; done < produced;) {
            ssize_t n = ::pwrite(s.file.get(), s.out.data() + done, produced - done, static_cast<off_t>(s.written));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return core::fail(core::last_os_error());
            done += static_cast<size_t>(n);
            s.written += static_cast<uint64_t>(n);
        }
        if (rc == Z_STREAM_END) return core::ok();
        // Without Z_FINISH, deflate is done with the input once it leaves
        // room in the output.
        if (!last && left_in == 0 && s.z.avail_in == 0 && s.z.avail_out != 0) return core::ok();
    }
}

core::Expected<void> GzipFileWriter::add(std::string_view bytes) { return deflate_into_file(bytes, false); }

core::Expected<PartData> GzipFileWriter::finish() {
    TRY(deflate_into_file({}, true));
    std::unique_ptr<State> state = std::move(m_state);
    return PartData::in_file(std::move(state->file), state->written);
}

}  // namespace chatgpt
