#pragma once
// Runs a real program (patch, diff) for the diff tests, without a shell.
#include <string>
#include <vector>

namespace diff_tests {

struct ProgramResult {
    int status = -1;     // exit status, or -1 when it did not exit normally
    std::string output;  // standard output and standard error together
};

// Runs `argv` (looked up in PATH) with standard input from /dev/null.
ProgramResult run_program(const std::vector<std::string>& argv, const std::string& scratch_dir);

}  // namespace diff_tests
