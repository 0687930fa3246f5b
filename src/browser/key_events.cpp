#include "browser/key_events.h"

#include "browser/page_call.h"

namespace browser {

KeyEventParams browser_key_event_params(const KeyCombo& combo) {
    using nlohmann::json;
    json common = {{"modifiers", combo.modifiers},
                   {"key", combo.key},
                   {"code", combo.code},
                   {"windowsVirtualKeyCode", combo.windows_virtual_key_code}};
    KeyEventParams out{common, common};
    if (combo.text.empty()) {
        out.down["type"] = "rawKeyDown";
    } else {
        out.down["type"] = "keyDown";
        out.down["text"] = combo.text;
        out.down["unmodifiedText"] = combo.text;
    }
    out.up["type"] = "keyUp";
    return out;
}

core::Expected<void> browser_press_keys(BrowserSession& session, std::string_view key, std::stop_token stop) {
    KeyCombo combo = TRY(browser_parse_keys(key));
    KeyEventParams params = browser_key_event_params(combo);
    TRY(browser_page_call(session, "Input.dispatchKeyEvent", std::move(params.down), stop));
    TRY(browser_page_call(session, "Input.dispatchKeyEvent", std::move(params.up), stop));
    return core::ok();
}

}  // namespace browser
