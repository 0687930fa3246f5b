#include "bridge/post_result.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"

namespace bridge {

std::string result_body(const std::string& call_id, const std::string& status, const std::string& output,
                        const std::optional<tools::ToolCallView>& view, const std::optional<tools::ToolImage>& image) {
    // Written field by field in ascending byte order of the keys, rather
    // than through a sorted object: the same text without building a tree.
    std::vector<std::pair<std::string, core::OrderedJson>> fields;
    fields.reserve(12);
    fields.emplace_back("call_id", call_id);
    fields.emplace_back("output", output);
    fields.emplace_back("status", status);
    if (view) {
        // The API knows the chat, and memory is the page's alone.
        core::OrderedJson card = tools::tool_call_view_json(*view);
        for (auto& [key, value] : card.items())
            if (key != "call_id" && key != "chat" && key != "memory") fields.emplace_back(key, std::move(value));
    }
    if (image) {
        fields.emplace_back("image", image->data);
        fields.emplace_back("image_mime", image->mime);
    }
    std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string body = "{";
    for (size_t i = 0; i < fields.size(); ++i) {
        // A key given twice keeps its last value, as in an object.
        if (i + 1 < fields.size() && fields[i + 1].first == fields[i].first) continue;
        if (body.size() > 1) body += ',';
        // The keys are this program's own names: nothing to escape.
        body += '"';
        body += fields[i].first;
        body += "\":";
        body += fields[i].second.dump(-1, ' ', false, core::OrderedJson::error_handler_t::replace);
    }
    body += '}';
    return body;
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
        request.headers = {{"Authorization", fmt::format("Bearer {}", secret)}, {"Content-Type", "application/json"}};
        request.body = body;
        auto response = target.client->send(request, stop);
        if (response && (response->status == 404 || (response->status >= 200 && response->status <= 299))) return true;
        if (total > 119 || stop.stop_requested()) return false;
        if (!target.clock->sleep_for(std::chrono::seconds(delay), stop)) return false;
        total += delay;
        delay = delay * 2 < 15 ? delay * 2 : 15;
    }
}

}  // namespace bridge
