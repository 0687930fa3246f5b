#pragma once
// One page command: its name, where its body runs and the body itself.
#include <functional>
#include <string>
#include <utility>

#include "commands/args.h"
#include "core/expected.h"
#include "core/json.h"

namespace commands {

// Inline bodies run on the main thread, after the page's message has been
// handed over; Task bodies run on a worker of the blocking pool.
enum class RunMode { Inline, Task };

// A command body reads its arguments and does the work; its value answers
// the call, its error rejects it (Args::resolve_now answers earlier).
using CommandBody = std::function<core::Expected<core::OrderedJson>(const Args&)>;
// The slow end of an Inline command: it gets the body's value on the
// blocking pool, and its own result answers the call in the body's stead.
// The body keeps the main thread's order (arguments, state changes); the
// finish keeps file work off that thread and still ends before the answer.
using CommandFinish = std::function<core::Expected<core::OrderedJson>(core::OrderedJson)>;

struct Command {
    Command() = default;
    Command(std::string name, RunMode mode, CommandBody body, CommandFinish finish = {})
        : name(std::move(name)), mode(mode), body(std::move(body)), finish(std::move(finish)) {}

    std::string name;
    RunMode mode = RunMode::Inline;
    CommandBody body;
    CommandFinish finish;  // Inline commands only; empty: the body answers
};

// A body that reads `state` (a subsystem's handles) when it runs: one row's
// function, `body(state, args)`.
template <class State, class Body>
CommandBody with_state(State state, Body body) {
    return [state = std::move(state), body](const Args& args) { return body(state, args); };
}

}  // namespace commands
