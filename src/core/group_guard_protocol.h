#pragma once
// What the program's side of the group guard (group_guard.cpp) and its
// helper (group_guard_helper.cpp) say to each other, and the limits and
// the mark both keep (the mark's members: call_mark.cpp). Internal to
// those files.
#include <cstdint>

#include <sys/resource.h>

namespace core::guard_helper {

// One message each way, on SOCK_SEQPACKET sockets. On the control socket the
// program sends SPAWN with the call's socket, the request (a memfd), the
// output descriptors it has and the extra ones (their count above the
// flags); on a call's socket the program sends KILL and
// the helper answers FORKED (pid), then STARTED (pid) or FAILED (errno),
// later ENDED (status). The program knows the pid before the started
// program runs, so that it can take it over if that kills the helper.
enum Kind : int32_t { SPAWN = 1, KILL = 2, STARTED = 3, FAILED = 4, ENDED = 5, FORKED = 6 };
enum : int32_t { HAS_OUT = 1, HAS_ERR = 2, EXTRA_SHIFT = 8 };

struct Message {
    int32_t kind = 0;
    int32_t value = 0;
};

// The request (the memfd) holds what the helper's child needs to start the
// program: counts of arguments (argv[0] included) and environment entries
// (each a native uint32_t), then the folder, the arguments and the entries,
// each with its length (a uint32_t) and a NUL.

// More calls than this at once are refused (the runner has a handful).
constexpr int MAX_CALLS = 1024;
// Descriptors a started program gets as 3, 4, ... beside the standard ones.
constexpr int MAX_EXTRA_FDS = 4;
constexpr int MAX_FDS = 4 + MAX_EXTRA_FDS;  // call socket, request, output, error, extras

// Where no control group is offered, what a guard starts is marked, and
// so is all it starts in turn: its hard
// limit on real-time CPU time is below this program's. Nobody can raise a
// hard limit without privilege, so the mark stays on what left the guard's
// group or session, and what a killed guard left behind (this program is
// its subreaper) is told from what this program started otherwise (the
// desktop's launches, the web views' processes). The limit is unreachable
// all the same: one microsecond less than unlimited.
constexpr auto MARK_LIMIT = RLIMIT_RTTIME;

}  // namespace core::guard_helper
