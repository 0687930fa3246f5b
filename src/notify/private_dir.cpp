#include "notify/private_dir.h"

#include "core/private_dir.h"

namespace notify {

// The same folder and the same trust as every other settings file.
std::string fallback_dir() { return core::fallback_dir(); }
bool is_fallback_dir(const std::string& dir) { return core::is_fallback_dir(dir); }
bool is_private_dir(const std::string& dir) { return core::is_private_dir(dir); }

}  // namespace notify
