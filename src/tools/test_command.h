#pragma once
// Which test runner a folder uses, from its marker files.
//
// THREAD-SAFETY: no state; any thread. Blocks briefly (file reads).
#include <optional>
#include <string>

namespace tools {

// The test command for `folder` from its marker files (Cargo.toml,
// package.json with scripts.test and the lock files, go.mod, Python
// markers, a Makefile with a test target), or nothing. Blocks briefly.
std::optional<std::string> detect_test_command(const std::string& folder);

}  // namespace tools
