#pragma once
// The process runner of the shell, run_tests and docker tools, and the
// head-and-tail capture that bounds what a call returns.
//
// A program runs as the leader of a process group of its own, with standard
// input on /dev/null; the calling thread polls both output pipes and the
// program's end.
// Every read goes to the page at once (the sink); a bounded copy (the first
// and last 15,000 bytes) becomes the call's output. A time-out or a stop
// kills the whole group with SIGKILL. Programs run under the group guard
// (core/group_guard.h): whatever a call started, also what left its group
// and what it left running after it ended, is killed when this program ends,
// also when it is killed outright.
//
// The one exception to "what was judged is what is used": a program needs
// paths, so the working folder and the command's words are handed to it by
// their names, and it looks them up itself when it runs. The approval card
// shows them, and a command whose words point outside the chat's folders
// counts as outside; every other tool opens the very folders and files the
// check judged (tools/file_tools.h).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/runtime.h"
#include "tools/outcome.h"

namespace tools {

// Bytes kept at each end of a captured output.
inline constexpr size_t CAPTURE_LIMIT = 15000;
// Size of one read from an output pipe (and so the largest live chunk).
inline constexpr size_t EXEC_READ_SIZE = 8192;

// A program to run: the runnable record of shell, run_tests and docker.
struct Exec {
    std::string program;            // looked up in PATH when it has no "/"
    std::vector<std::string> args;  // after the program name
    std::string cwd;                // resolved working folder
    uint64_t timeout = 120;         // whole seconds, 1 to 1800
    bool operator==(const Exec&) const = default;
};

// A head-and-tail byte buffer: the first `limit` bytes fed, and the last
// `limit` bytes fed after those. Memory is bounded by 2 x limit plus room
// for the reads whatever is fed. One owner: callers that share it guard it
// with their own lock.
class OutputCapture {
public:
    explicit OutputCapture(size_t limit = CAPTURE_LIMIT);

    void feed(std::string_view bytes);
    // Feeding in place, so that a pipe read lands where the tail keeps it:
    // space(n) is room for n bytes; commit(k) counts the first k of them as
    // fed and returns them, valid until the next space() or feed(). Only
    // space() and feed() move kept bytes: the room itself may be filled
    // without the owner's lock while render() runs elsewhere.
    std::span<char> space(size_t n);
    std::string_view commit(size_t k);
    // Head and tail, each decoded as lossy UTF-8 on its own; when bytes were
    // dropped between them, "{head}\n[... {n} bytes cut ...]\n{tail}".
    std::string render() const;
    uint64_t total() const { return m_total; }

private:
    size_t m_limit;
    std::string m_head;
    // The tail is the last m_limit bytes of m_buf[m_from, m_end). Reads run
    // on through the buffer; only when it is full are the bytes the tail
    // still needs moved back to its start, so most bytes are never copied.
    std::unique_ptr<char[]> m_buf;
    size_t m_size = 0;  // of m_buf
    size_t m_from = 0, m_end = 0;
    uint64_t m_total = 0;
};

// Receives each read of either pipe as lossy UTF-8, in the order reads
// complete; the chunk is valid during the call only. Called one read at a
// time: from exec_run's caller while it runs, then from a thread of its own
// when pipes are still open after the grace period: it must be thread-safe
// and own what it uses.
using OutputSink = std::function<void(std::string_view chunk)>;

// One read as the sink gets it: the bytes themselves when they are valid
// UTF-8 (no copy), else their lossy decoding, made in `scratch`. Each read
// is decoded on its own: a character split between two reads becomes two
// replacement characters.
std::string_view live_chunk(std::string_view read, std::string& scratch);

// Runs `request` to its end, a time-out or a stop, and returns the captured
// output with the note and exit-code line where they apply, "(no output)"
// when nothing but white space was written; only an exit code 0 without a
// note succeeds. A start failure fails with "{} is not installed or not on
// PATH." (also for a working folder that no longer exists) or "Could not
// start {}: {}". A signal on `stop` (also one stored before the call) kills
// the group. After the child ended, each pipe gets at most 2 seconds to reach
// its end. `clock` times the time-out and the grace. Blocks until the child
// has been waited for; any thread.
ToolOutcome exec_run(const Exec& request, core::StopSignal& stop, const OutputSink& sink,
                     core::Clock& clock = core::real_clock());

}  // namespace tools
