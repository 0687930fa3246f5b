/*
 * Refuses a path that holds a NUL byte; otherwise hands out its own C string.
 */
#include "core/system_path.h"

#include <cerrno>

#include "core/text.h"

namespace core {

Expected<const char*> system_path(const std::string& path) {
    if (path.find('\0') != std::string::npos) return fail(os_error(ENOENT));
    return path.c_str();
}

}  // namespace core
