#pragma once
// One gzip member (RFC 1952) of a byte string at the highest level, with a
// fixed header (no name, time 0, extra flags 2, system 255), so the same
// input always gives the same bytes on any thread.
//
// THREAD-SAFETY: any thread; shares nothing. A GzipFileWriter has one owner.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "chatgpt/part_data.h"
#include "core/expected.h"
#include "core/fd.h"

namespace chatgpt {

core::Expected<std::string> gzip_bytes(std::string_view input);

// What a GzipFileWriter does when its file fails.
struct SpillOptions {
    // Makes the file (open_spill_file when empty); tests give one that fills.
    std::function<core::Expected<core::UniqueFd>()> open_file;
    // The most input the member may have taken and still go on in memory
    // when the file cannot be made or written; 0: never.
    uint64_t memory_input = 0;
};

// The kinds of a GzipFileWriter's failures that concern the temporary
// folder; the text is the system's reason.
enum class SpillFailure {
    TooLarge = 1,  // the file failed, and the input is past memory_input
    Folder,        // what the file holds could not be read back
};

// The same member, compressed as its input arrives and written to an
// unnamed temporary file: for a part too large to hold in memory. When the
// file cannot be made, or a write to it fails (a folder that fills up), the
// member goes on in memory with what the file took, as long as the input
// stays within memory_input; only the compressed bytes are held then.
class GzipFileWriter {
public:
    static core::Expected<GzipFileWriter> start(SpillOptions options = {});  // blocks
    ~GzipFileWriter();
    GzipFileWriter(GzipFileWriter&&) noexcept;
    GzipFileWriter& operator=(GzipFileWriter&&) noexcept;

    // The next input bytes. Blocks.
    core::Expected<void> add(std::string_view bytes);
    // Closes the member; the writer is spent. Blocks.
    core::Expected<PartData> finish();

private:
    struct State;
    explicit GzipFileWriter(std::unique_ptr<State> state);
    core::Expected<void> deflate_into_file(std::string_view bytes, bool last);
    std::unique_ptr<State> m_state;
};

}  // namespace chatgpt
