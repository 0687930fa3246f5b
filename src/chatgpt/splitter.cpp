// The conversation list splitter: plain bytes, only a few ASCII ones count.
#include "chatgpt/splitter.h"

#include <cstring>
#include <vector>

namespace chatgpt {

// Depth, string and escape state persist between calls, so an object may span chunks; its bytes
// reach the sink in pieces between object_begin and object_end.
core::Expected<void> ConversationSplitter::feed(std::string_view chunk, ConversationSink& sink) {
    const char* p = chunk.data();
    size_t n = chunk.size(), i = 0;
    while (i < n && !m_ended) {
        if (!m_started) {
            // Bytes before the first "[" are skipped; a chunk without one is dropped entirely.
            const void* at = std::memchr(p + i, '[', n - i);
            if (!at) return core::ok();
            m_started = true;
            i = static_cast<size_t>(static_cast<const char*>(at) - p) + 1;
            continue;
        }
        if (m_depth == 0) {
            // Between objects only "{" and "]" mean anything.
            while (i < n && p[i] != '{' && p[i] != ']') ++i;
            if (i == n) return core::ok();
            if (p[i] == ']') {
                m_ended = true;
                return core::ok();
            }
            m_depth = 1;
            m_in_string = false;
            m_escape = false;
            TRY(sink.object_begin());
            TRY(sink.object_bytes(std::string_view(p + i, 1)));
            ++i;
            continue;
        }
        // Each pass hands the sink one slice ending at the closing brace or the chunk's end: after
        // "{", the bytes "a":[1]}, reach depth 2 at "[" and 0 at "}", so the slice "a":[1]} is
        // sent and the comma is left for the scan between objects.
        size_t start = i;
        bool complete = false;
        while (i < n) {
            char c = p[i++];
            if (m_in_string) {
                if (m_escape) {
                    m_escape = false;
                } else if (c == '"') {
                    m_in_string = false;
                } else if (c == '\\') {
                    m_escape = true;
                } else {
                    // Plain string bytes: skip to the next quote or backslash.
                    while (i < n && p[i] != '"' && p[i] != '\\') ++i;
                }
            } else if (c == '"') {
                m_in_string = true;
            } else if (c == '[' || c == '{') {
                // Brackets and braces are counted alike and not matched here; a mismatch passes to
                // the sink unchecked.
                ++m_depth;
            } else if (c == ']' || c == '}') {
                if (--m_depth == 0) {
                    complete = true;
                    break;
                }
            }
        }
        TRY(sink.object_bytes(std::string_view(p + start, i - start)));
        if (complete) TRY(sink.object_end());
    }
    return core::ok();
}

core::Expected<void> ConversationSplitter::finish() const {
    if (m_ended) return core::ok();
    // A list that opened but never reached its closing "]" was cut short.
    if (m_started) return core::fail("conversations.json ends too early");
    return core::fail("conversations.json is not a JSON list");
}

core::Expected<void> split_conversations(ZipEntryReader& reader, ConversationSink& sink) {
    ConversationSplitter splitter;
    std::vector<char> buffer(SPLIT_READ);
    while (true) {
        size_t n = TRY(reader.read(buffer));
        if (n == 0) break;
        // After the closing "]" the rest of the entry is still read, but nothing more reaches the
        // sink.
        if (!splitter.ended()) TRY(splitter.feed(std::string_view(buffer.data(), n), sink));
    }
    return splitter.finish();
}

}  // namespace chatgpt
