#pragma once
// Whether any process still names a browser profile folder on its command
// line, found as the browser tool's exit routine finds them
// (browser::cmdline_names_profile). In the header alone: the support
// library does not link the browser's, which the tests that ask link.
#include <filesystem>
#include <string>

#include "browser/processes.h"
#include "core/fs.h"

namespace testing_support {

inline bool any_process_names(const std::string& profile) {
    for (auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto [read, why] = core::read_regular_file(entry.path() / "cmdline", 1 << 20);
        if (read && browser::cmdline_names_profile(read->bytes, profile)) return true;
    }
    return false;
}

}  // namespace testing_support
