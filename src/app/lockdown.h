#pragma once
// The lock-down script of window "main": it makes the page behave like an
// application rather than a browser tab (no context menu, no dragging, text
// selection only in message bodies and fields, no browser or developer
// shortcuts). Injected at document start in every frame; installs itself once
// per document however often it runs.
#include <string_view>

namespace app {

std::string_view lockdown_script();

}  // namespace app
