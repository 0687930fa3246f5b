/*
 * Bounds text by feeding it through a fresh output capture and rendering the result.
 */
#include "tools/outcome.h"

#include "tools/exec.h"

namespace tools {

std::string cap_output(std::string_view text) {
    OutputCapture capture(CAPTURE_LIMIT);
    capture.feed(text);
    return capture.render();
}

}  // namespace tools
