// The streaming JSON checker: the same verdict whatever the piece sizes, and
// nothing it accepts is refused by a full JSON parser (except numbers beyond
// a double's range, which the grammar allows and that parser refuses).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "chatgpt/json_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t piece = 1 + data[0] % 7;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    for (auto top : {chatgpt::JsonCheck::Top::AnyValue, chatgpt::JsonCheck::Top::Object}) {
        chatgpt::JsonCheck whole(top), pieces(top);
        whole.feed(text);
        for (size_t i = 0; i < text.size(); i += piece) pieces.feed(text.substr(i, piece));
        bool valid = whole.finish();
        if (valid != pieces.finish() || whole.is_conversation() != pieces.is_conversation()) std::abort();
        if (valid && !nlohmann::json::accept(text)) {
            try {
                (void)nlohmann::json::parse(text);
            } catch (const nlohmann::json::exception& e) {
                if (std::string_view(e.what()).find("number overflow") == std::string_view::npos) std::abort();
            }
        }
    }
    return 0;
}
