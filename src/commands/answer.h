#pragma once
// Answering one call from a command body.
#include "commands/command.h"
#include "shell/shell.h"

namespace commands {

// Runs `body` on this thread and answers `call` exactly once: its value
// resolves, its error rejects (unless the body answered already, through
// Args::resolve_now). A library exception inside a body is a fault of that
// body; the call still answers, with the exception's text. With a `finish`,
// a value of the body goes to it on the blocking pool instead, and the
// finish's result answers.
void run_and_answer(const CommandBody& body, const shell::PageCallPtr& call, const CommandFinish& finish = {});

}  // namespace commands
