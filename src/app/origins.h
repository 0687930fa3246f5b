#pragma once
// The two compiled-in service origins. They come from the build (the CMake
// cache variables QUELT_APP_ORIGIN and QUELT_API_ORIGIN), so the installed
// program and the loopback test program differ only in origins.cpp.
//
// THREAD-SAFETY: immutable constants; any thread.
#include <string_view>

namespace app {

// The assistant web origin, e.g. "https://app.quelt.example".
std::string_view compiled_app_origin();
// The API origin, e.g. "https://api.quelt.example".
std::string_view compiled_api_origin();

}  // namespace app
