// Every message of a page's relay reaches this reader first: it must never
// crash, whatever the header or the argument text, and every request it
// accepts is answered by its own id.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto request = shell::detail::parse_request(text);
    if (!request) {
        auto id = shell::detail::leading_request_id(text);
        if (id && *id < 0) std::abort();
        return 0;
    }
    if (request->id < 0) std::abort();
    auto args = shell::detail::parse_args(*request);
    std::string answer = args ? shell::detail::envelope_ok(request->id, *args)
                              : shell::detail::envelope_error(request->id, args.error());
    if (!answer.starts_with("{\"id\":" + std::to_string(request->id) + ",")) std::abort();
    return 0;
}
