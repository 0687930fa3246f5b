#pragma once
// The mark, the calls' membership where no control group is offered
// (core/call_members.h): the guard's helper lowers its own hard limit on
// real-time CPU time one below this program's (MARK_LIMIT,
// core/group_guard_protocol.h) before it starts anything, and all it starts
// inherits the limit. Nobody can raise a hard limit without privilege, so
// the mark stays on what left the helper's group or session, and what a
// helper that died left behind (this program is its subreaper) is told from
// what this program started otherwise (the desktop's launches, the web
// views' processes). The limit itself is never reached: one microsecond
// less than unlimited.
//
// This program finds marked processes only among its own children: a kill
// reaches what a helper that died left, and, level by level as each of
// those dies and hands its children on, what they had started.
//
// Internal to the group guard. THREAD-SAFETY: as core/call_members.h says.
#include <memory>

#include "core/call_members.h"

namespace core {

// Marked against this program's own limit as it is now, before any call
// ran: a call may lower the program's limit too, and must not hide the mark
// by that.
std::unique_ptr<CallMembers> mark_call_members();

}  // namespace core
