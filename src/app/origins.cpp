// Compiled once per executable with its own QUELT_APP_ORIGIN and
// QUELT_API_ORIGIN definitions; a library copy with the default origins
// serves the test programs.
#include "app/origins.h"

#ifndef QUELT_APP_ORIGIN
#error "QUELT_APP_ORIGIN must be defined by the build"
#endif
#ifndef QUELT_API_ORIGIN
#error "QUELT_API_ORIGIN must be defined by the build"
#endif

namespace app {

std::string_view compiled_app_origin() { return QUELT_APP_ORIGIN; }
std::string_view compiled_api_origin() { return QUELT_API_ORIGIN; }

}  // namespace app
