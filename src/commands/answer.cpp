#include "commands/answer.h"

#include <exception>

#include <fmt/format.h>

namespace commands {

void run_and_answer(const CommandBody& body, const shell::CallPtr& call) {
    core::Expected<core::OrderedJson> result = core::fail("");
    try {
        result = body(Args(*call));
    } catch (const std::exception& e) {
        result = core::fail(e.what());
    } catch (...) {
        result = core::fail(fmt::format("command {} failed", call->command()));
    }
    if (result)
        call->resolve(std::move(result).value());
    else
        call->reject(result.error());
}

}  // namespace commands
