#pragma once
// One gzip member (RFC 1952) of a byte string at the highest level, with a
// fixed header (no name, time 0, extra flags 2, system 255), so the same
// input always gives the same bytes on any thread.
//
// THREAD-SAFETY: any thread; shares nothing. A GzipFileWriter has one owner.
#include <memory>
#include <string>
#include <string_view>

#include "chatgpt/part_data.h"
#include "core/expected.h"

namespace chatgpt {

core::Expected<std::string> gzip_bytes(std::string_view input);

// The same member, compressed as its input arrives and written to an
// unnamed temporary file: for a part too large to hold in memory.
class GzipFileWriter {
public:
    static core::Expected<GzipFileWriter> start();  // blocks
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
