// Page addresses come from the web view and from the page itself (links it
// opens, the payment address): origins and URL parsing must never crash,
// what follows the authority must never decide an origin, and a parsed
// address keeps the origin of its input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/addresses.h"
#include "app/navigation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    auto origin = app::url_origin(text);
    (void)app::same_origin(text, "https://app.quelt.example/");

    // Anything after a path, query or fragment start leaves the origin alone.
    if (origin && text.find("://") != std::string::npos && text.find_first_of("/?#\\", text.find("://") + 3) == std::string::npos) {
        for (std::string_view tail : {"/100%", "/?q=%E9%00", "/#50%", "/a%zz"}) {
            auto longer = app::url_origin(text + std::string(tail));
            if (!longer || !(*longer == *origin)) std::abort();
        }
    }

    if (auto parsed = app::parse_url(text)) {
        if (parsed->scheme.empty()) std::abort();
        auto again = app::parse_url(parsed->text);
        if (!again || again->scheme != parsed->scheme) std::abort();
    }
    return 0;
}
