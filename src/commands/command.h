#pragma once
// One page command: its name, where its body runs and the body itself.
#include <functional>
#include <string>

#include "commands/args.h"
#include "core/expected.h"
#include "core/json.h"

namespace commands {

// Inline bodies run on the main thread, after the page's message has been
// handed over; Task bodies run on a worker thread of their own.
enum class RunMode { Inline, Task };

// A command body reads its arguments and does the work; its value answers
// the call, its error rejects it.
using CommandBody = std::function<core::Expected<core::OrderedJson>(const Args&)>;

struct Command {
    std::string name;
    RunMode mode = RunMode::Inline;
    CommandBody body;
};

}  // namespace commands
