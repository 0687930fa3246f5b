#pragma once
// Sends the outcome of one tool call to the API, retrying with growing waits
// for about two minutes.
//
// THREAD-SAFETY: thread-safe; blocks for as long as the retries last, so call
// it on the call's own task.
#include <optional>
#include <stop_token>
#include <string>

#include "core/clock.h"
#include "core/http.h"
#include "tools/outcome.h"
#include "tools/tool_call.h"

namespace bridge {

struct PostTarget {
    std::string api_base;
    const core::http::Client* client = nullptr;
    core::Clock* clock = &core::real_clock();
};

// The JSON body: keys in ascending byte order; the card's fields
// (tools::tool_call_view_json) but chat and memory only with a view, the
// image's only with an image.
std::string result_body(const std::string& call_id, const std::string& status, const std::string& output,
                        const std::optional<tools::ToolCallView>& view, const std::optional<tools::ToolImage>& image);

// POSTs the body to "{api}/bridge/result" with the secret as bearer token.
// Delivered on 2xx or 404; otherwise waits 1, 2, 4, 8, then 15 seconds
// between attempts and gives up once the waits add up to more than 119
// seconds. Returns whether it was delivered (callers ignore it).
bool bridge_post_result(const PostTarget& target, const std::string& secret, const std::string& call_id,
                        const std::string& status, const std::string& output,
                        const std::optional<tools::ToolCallView>& view, const std::optional<tools::ToolImage>& image,
                        std::stop_token stop = {});

}  // namespace bridge
