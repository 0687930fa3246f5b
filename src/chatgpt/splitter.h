#pragma once
// Splits a streamed conversation list ("[ {...}, {...} ]") into its
// top-level objects without parsing the list: brackets and braces are
// counted, strings and their escapes inside objects are tracked, and
// everything between objects is skipped.
//
// THREAD-SAFETY: thread-compatible; one owner.
#include <cstdint>
#include <string_view>

#include "chatgpt/zip_reader.h"
#include "core/expected.h"

namespace chatgpt {

inline constexpr size_t SPLIT_READ = 65536;

// Receives each object: begin, its bytes in one or more pieces, end.
class ConversationSink {
public:
    virtual ~ConversationSink() = default;
    virtual core::Expected<void> object_begin() = 0;
    virtual core::Expected<void> object_bytes(std::string_view bytes) = 0;
    virtual core::Expected<void> object_end() = 0;
};

class ConversationSplitter {
public:
    // The next bytes of the list, in any piece size. A sink error stops it.
    core::Expected<void> feed(std::string_view chunk, ConversationSink& sink);
    // At the end of the stream: whether the list was whole ("conversations.json
    // ends too early", "conversations.json is not a JSON list").
    core::Expected<void> finish() const;
    bool ended() const { return m_ended; }

private:
    bool m_started = false;
    bool m_ended = false;
    uint32_t m_depth = 0;
    bool m_in_string = false;
    bool m_escape = false;
};

// Reads `reader` to its end in 64 KiB pieces through a splitter (the bytes
// after the closing "]" are read, so the reader's size and checksum checks
// still run). Blocks.
core::Expected<void> split_conversations(ZipEntryReader& reader, ConversationSink& sink);

}  // namespace chatgpt
