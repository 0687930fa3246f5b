#pragma once
// The export archives of the import tests, built once per test program by
// tests/support/make_export_zips.py from real zip producers, and the two
// oracles (python's zipfile and `unzip -p`) run as programs.
#include <string>
#include <vector>

#include "chatgpt/scan.h"

namespace chatgpt_test {

struct Ran {
    int status = -1;
    std::string out;
};
// Runs argv (argv[0] looked up in PATH) and collects its standard output.
Ran run_program(const std::vector<std::string>& argv);

// The folder holding every archive (the sparse ones too).
const std::string& archives();
std::string archive(const std::string& name);

// Python's zipfile: every entry's name and bytes, in directory order.
std::vector<std::pair<std::string, std::string>> python_entries(const std::string& zip);
// `unzip -p zip name`.
std::string unzip_read(const std::string& zip, const std::string& name);

// The scan with a given number of compressing threads, no events.
core::Expected<std::vector<chatgpt::ImportPart>> scan(const std::string& zip, unsigned threads = 0,
                                                      uint64_t max_total = chatgpt::MAX_GZIP_TOTAL);

}  // namespace chatgpt_test
