/*
 * Runs a command body and turns its result into one resolve or reject of the page call. Exceptions
 * become failures. An Inline command's finish is queued on the blocking pool, and its result
 * answers the call from there.
 */
#include "commands/answer.h"

#include <exception>

#include <fmt/format.h>

#include "core/runtime.h"

namespace commands {

namespace {

// Any exception from step becomes a failure. A std::exception keeps its what() text; anything else
// gets a generic text naming the command.
template <class F>
core::Expected<core::OrderedJson> guarded(const shell::PageCall& call, F&& step) {
    try {
        return step();
    } catch (const std::exception& e) {
        return core::fail(e.what());
    } catch (...) {
        return core::fail(fmt::format("command {} failed", call.command()));
    }
}

void answer(const shell::PageCallPtr& call, core::Expected<core::OrderedJson> result) {
    if (result)
        call->resolve(std::move(result).value());
    else
        call->reject(result.error());
}

}  // namespace

void run_and_answer(const CommandBody& body, const shell::PageCallPtr& call, const CommandFinish& finish) {
    auto result = guarded(*call, [&] { return body(Args(*call)); });
    if (result && finish) {
        // The body's value is moved into the task and the call pointer is copied, so both outlive
        // this return.
        auto queued = core::blocking_detached([finish, call, value = std::move(result).value()]() mutable {
            answer(call, guarded(*call, [&] { return finish(std::move(value)); }));
        });
        if (!queued) call->reject(fmt::format("command {} failed: {}", call->command(), queued.error()));
        return;
    }
    answer(call, std::move(result));
}

}  // namespace commands
