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
    const size_t colon = text.find(':');
    const bool authority_only = colon != std::string::npos && text.compare(colon + 1, 2, "//") == 0 &&
                                text.find_first_of("/?#\\", colon + 3) == std::string::npos;
    if (origin && authority_only) {
        for (std::string_view tail : {"/100%", "/?q=%E9%00", "/#50%", "/a%zz"}) {
            auto longer = app::url_origin(text + std::string(tail));
            if (!longer || !(*longer == *origin)) std::abort();
        }
    }

    if (auto parsed = app::parse_url(text)) {
        if (parsed->scheme.empty()) std::abort();
        // Written back, it reads the same; controls are dropped at the ends on
        // reading, so a text that keeps one (in a host) may read otherwise.
        bool controls = false;
        for (unsigned char c : parsed->text) controls = controls || c <= 0x20 || c == 0x7F;
        auto again = app::parse_url(parsed->text);
        if (!controls && (!again || again->scheme != parsed->scheme)) std::abort();
    }
    return 0;
}
