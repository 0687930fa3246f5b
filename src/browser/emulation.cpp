#include "browser/emulation.h"

#include <fmt/format.h>

#include "browser/page_call.h"
#include "browser/session.h"

namespace browser {

std::vector<std::pair<std::string, nlohmann::json>> browser_emulation_commands(uint32_t width, uint32_t height,
                                                                               std::string_view major_version,
                                                                               std::string_view user_agent) {
    using nlohmann::json;
    // 500 pixels and below are phones.
    bool mobile = width < 501;
    std::vector<std::pair<std::string, json>> out;
    out.emplace_back("Emulation.setDeviceMetricsOverride",
                     json{{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", mobile}});
    out.emplace_back("Emulation.setTouchEmulationEnabled",
                     mobile ? json{{"enabled", true}, {"maxTouchPoints", 5}} : json{{"enabled", false}});
    std::string agent = mobile ? fmt::format("Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, "
                                             "like Gecko) Chrome/{}.0.0.0 Mobile Safari/537.36",
                                             major_version)
                               : std::string(user_agent);
    if (!agent.empty()) out.emplace_back("Emulation.setUserAgentOverride", json{{"userAgent", agent}});
    return out;
}

core::Expected<void> browser_emulate_device(BrowserSession& session, std::stop_token stop) {
    for (auto& [method, params] :
         browser_emulation_commands(session.width, session.height, session.major_version, session.user_agent))
        TRY(browser_page_call(session, method, std::move(params), stop));
    return core::ok();
}

}  // namespace browser
