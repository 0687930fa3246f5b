#pragma once
// Start-up and exit of the program.
#include <optional>
#include <string>

#include "app/state.h"
#include "shell/shell.h"

namespace app {

// The whole start-up: PATH probe, states, dispatcher, context, shell. Returns
// the exit status once the event loop has ended; fatal start-up errors write
// one line to standard error and abort.
int run();

// Fills the states that exist before any window, in order: Approvals,
// Status, Watchers, Watchdog, Mentions, RunningChats, BrowserSessions.
void register_states(const States& states);

// Brings window "main" forward: show, unminimize, focus, each asked for even
// when an earlier one failed. Does nothing without the window. Any thread.
void focus_main_window();

// The exit handler: asks every workspace index worker to stop (without
// waiting) and kills every browser the program started.
void on_exit(const States& states);

}  // namespace app
