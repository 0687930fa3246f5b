// gzip through zlib's deflate with a header we set ourselves.
#include "chatgpt/gzip.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <zlib.h>

#include "core/text.h"

namespace chatgpt {

namespace {

// Size of the output buffer each GzipFileWriter reuses; every deflate call hands at most this many
// bytes to put.
constexpr size_t FILE_OUTPUT = 256 * 1024;

// Level 9 with our fixed header; false when zlib cannot start.
bool start_member(z_stream& z, gz_header& header) {
    // windowBits 15 + 16: a gzip wrapper around raw deflate.
    if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    // zlib keeps a pointer to the header until it has written it, which is why the header lives
    // with the caller rather than inside this function.
    header = gz_header{};
    header.os = 255;  // unknown: the output must not depend on the system
    deflateSetHeader(&z, &header);
    return true;
}

// zlib's message when it set one, otherwise the bare return code.
std::string deflate_error(const z_stream& z, int rc) { return z.msg ? z.msg : fmt::format("deflate error {}", rc); }

}  // namespace

// Grows a single output string. It starts at a quarter of the input plus 64 bytes (1000 input
// bytes give 314) and doubles whenever it is full. Input goes to zlib in pieces of at most uInt's
// range, since avail_in is 32-bit, and Z_FINISH is requested only once the last piece is handed
// over. Z_BUF_ERROR only means no progress was possible with the buffers given, so the loop
// continues and grows the output. Empty input still yields a complete member.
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
        // The room offered minus what zlib left unused is what this call produced.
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

// Holds the deflate stream and the place its output goes: the file, written at offset written, or
// memory once the file has failed. input counts every byte handed to add, for the memory_input
// check.
struct GzipFileWriter::State {
    z_stream z{};
    gz_header header{};
    bool started = false;
    SpillOptions options;
    uint64_t input = 0;
    core::UniqueFd file;  // none once the member went on in memory
    uint64_t written = 0;
    std::string memory;                       // the member, once the file failed
    std::optional<std::string> file_failure;  // why it failed
    std::vector<unsigned char> out = std::vector<unsigned char>(FILE_OUTPUT);

    ~State() {
        if (started) deflateEnd(&z);
    }

    // Goes on in memory with what the file holds, if the input allows.
    core::Expected<void> to_memory(std::string why) {
        // Fails with TooLarge when the input already exceeds memory_input. Otherwise it reads the
        // written bytes back, closes the file, and keeps the reason so that later TooLarge
        // failures in add can report it. deflateBound of memory_input is the most the member can
        // grow to for that much input.
        if (input > options.memory_input) return core::fail(SpillFailure::TooLarge, std::move(why));
        // Room for all the member can come to, reserved but not touched:
        // growing would copy it, holding it twice.
        std::string held;
        held.reserve(deflateBound(&z, options.memory_input));
        held.resize(written);
        for (uint64_t at = 0; at < written;) {
            // Reads at offset at, retrying on EINTR; a read that returns 0 before all written
            // bytes are back means the file is shorter than expected.
            ssize_t n = ::pread(file.get(), held.data() + at, written - at, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return core::fail(SpillFailure::Folder, core::last_os_error());
            if (n == 0) return core::fail(SpillFailure::Folder, "the temporary file is shorter than was written");
            at += static_cast<uint64_t>(n);
        }
        file = core::UniqueFd();
        memory = std::move(held);
        file_failure = std::move(why);
        return core::ok();
    }

    // Writes at the file's end with pwrite and follows partial writes. A failed write, or one that
    // takes nothing, moves the member to memory, and whatever this chunk still had left is
    // appended there. If that move fails, its error is returned.
    core::Expected<void> put(const unsigned char* bytes, size_t n) {
        while (n > 0 && file) {
            ssize_t w = ::pwrite(file.get(), bytes, n, static_cast<off_t>(written));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                TRY(to_memory(w < 0 ? core::last_os_error() : "the temporary file took no more bytes"));
                break;
            }
            bytes += w;
            n -= static_cast<size_t>(w);
            written += static_cast<uint64_t>(w);
        }
        if (!file) memory.append(reinterpret_cast<const char*>(bytes), n);
        return core::ok();
    }
};

GzipFileWriter::GzipFileWriter(std::unique_ptr<State> state) : m_state(std::move(state)) {}
GzipFileWriter::~GzipFileWriter() = default;
GzipFileWriter::GzipFileWriter(GzipFileWriter&&) noexcept = default;
GzipFileWriter& GzipFileWriter::operator=(GzipFileWriter&&) noexcept = default;

// The deflate stream is started before the file is opened because to_memory needs it for
// deflateBound. A failed open therefore goes straight to memory, subject to memory_input.
core::Expected<GzipFileWriter> GzipFileWriter::start(SpillOptions options) {
    auto state = std::make_unique<State>();
    state->options = std::move(options);
    if (!start_member(state->z, state->header)) return core::fail("the gzip encoder could not start");
    state->started = true;
    auto file = state->options.open_file ? state->options.open_file() : open_spill_file();
    if (file)
        state->file = std::move(*file);
    else
        TRY(state->to_memory(file.error()));
    return GzipFileWriter(std::move(state));
}

// Each round points deflate at the whole reusable output buffer and hands what it produced to put
// before the next round. Input is handed over in pieces within uInt's range, and Z_FINISH is
// requested only when last is set and no input is left.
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
        TRY(s.put(s.out.data(), s.out.size() - s.z.avail_out));
        if (rc == Z_STREAM_END) return core::ok();
        // Without Z_FINISH, deflate is done with the input once it leaves
        // room in the output.
        if (!last && left_in == 0 && s.z.avail_in == 0 && s.z.avail_out != 0) return core::ok();
    }
}

// The input is counted before compressing, so in memory the check covers the total taken so far.
// Past memory_input it fails with TooLarge and the reason the file failed.
core::Expected<void> GzipFileWriter::add(std::string_view bytes) {
    State& s = *m_state;
    s.input += bytes.size();
    if (!s.file && s.input > s.options.memory_input) return core::fail(SpillFailure::TooLarge, *s.file_failure);
    return deflate_into_file(bytes, false);
}

// Finishing with no new input makes deflate emit the rest of the data and the trailer. Moving the
// state out leaves the writer spent, so add and finish must not be called again. While the file is
// still in use, the result is the file and its length.
core::Expected<PartData> GzipFileWriter::finish() {
    TRY(deflate_into_file({}, true));
    std::unique_ptr<State> state = std::move(m_state);
    if (state->file) return PartData::in_file(std::move(state->file), state->written);
    // Most of the room reserved went unused: let it go, copying what is
    // held, which is then at most half of it.
    if (state->memory.size() < state->memory.capacity() / 2) state->memory.shrink_to_fit();
    return PartData(std::move(state->memory));
}

}  // namespace chatgpt
