#include "bridge/post_result.h"

#include <map>

#include <fmt/format.h>

#include "core/json.h"

namespace bridge {

std::string result_body(const std::string& call_id, const std::string& status, const std::string& output,
                        const std::optional<tools::ToolCallView>& view, const std::optional<tools::ToolImage>& image) {
    // nlohmann's default object is a sorted map: ascending byte order.
    core::Json body = core::Json::object();
    body["call_id"] = call_id;
    body["output"] = output;
    body["status"] = status;
    if (view) {
        // The API knows the chat, and memory is the page's alone.
        const core::OrderedJson card = tools::tool_call_view_json(*view);
        for (const auto& [key, value] : card.items())
            if (key != "call_id" && key != "chat" && key != "memory") body[key] = core::Json(value);
    }
    if (image) {
        body["image"] = image->data;
        body["image_mime"] = image->mime;
    }
    return body.dump(-1, ' ', false, core::Json::error_handler_t::replace);
}

bool bridge_post_result(const PostTarget& target, const std::string& secret, const std::string& call_id,
                        const std::string& status, const std::string& output,
                        const std::optional<tools::ToolCallView>& view, const std::optional<tools::ToolImage>& image,
                        std::stop_token stop) {
    const std::string body = result_body(call_id, status, output, view, image);
    int delay = 1;
    int total = 0;
    for (;;) {
        core::http::Request request;
        request.method = "POST";
        request.url = target.api_base + "/bridge/result";
        request.headers = {{"Authorization", fmt::format("Bearer {}", secret)},
                           {"Content-Type", "application/json"}};
        request.body = body;
        auto [response, error] = target.client->send(request, stop);
        if (response && (response->status == 404 || (response->status >= 200 && response->status <= 299)))
            return true;
        if (total > 119 || stop.stop_requested()) return false;
        if (!target.clock->sleep_for(std::chrono::seconds(delay), stop)) return false;
        total += delay;
        delay = delay * 2 < 15 ? delay * 2 : 15;
    }
}

}  // namespace bridge
