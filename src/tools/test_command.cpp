/*
 * Chooses a test command for a folder from its marker files, checked in a fixed order so that the
 * first match wins: Cargo, a package.json with a test script, Go, Python, then a Makefile with a
 * test target. Marker files are read only through read_marker; for the rest, the presence of a
 * name decides.
 */
#include "tools/test_command.h"

#include "core/file_stat.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/text.h"
#include "tools/file_tools.h"

namespace tools {

namespace {

// A marker file's text: regular files only, bounded, valid UTF-8. A FIFO
// planted under a marker's name must not hang the parse.
std::optional<std::string> read_marker(const std::string& path) {
    constexpr uint64_t LIMIT = 16 * 1024 * 1024;
    auto [read, error] = core::read_regular_file(path, LIMIT);
    // A truncated read means the file is above 16 MiB. It is then treated as absent, never parsed
    // in part.
    if (!read || read->truncated || !core::is_valid_utf8(read->bytes)) return std::nullopt;
    return std::move(read->bytes);
}

bool dir_has_entry(const std::string& folder, std::string_view name) {
    return core::path_exists(folder + "/" + std::string(name));
}

bool makefile_has_test_target(const std::string& folder) {
    for (std::string_view name : {"Makefile", "makefile", "GNUmakefile"}) {
        auto text = read_marker(folder + "/" + std::string(name));
        if (!text) continue;
        // Only a line starting exactly "test:" counts, so "test :" or an indented target is not
        // seen.
        for (auto line : split_lines(*text))
            if (line.starts_with("test:")) return true;
    }
    return false;
}

std::optional<std::string> package_json_runner(const std::string& folder) {
    auto text = read_marker(folder + "/package.json");
    if (!text) return std::nullopt;
    auto json = core::parse_json(*text);
    if (!json || !json->is_object()) return std::nullopt;
    auto scripts = json->find("scripts");
    if (scripts == json->end() || !scripts->is_object()) return std::nullopt;
    auto test = scripts->find("test");
    if (test == scripts->end() || !test->is_string()) return std::nullopt;
    // Lock files settle the runner: bun before pnpm before yarn, and npm when none is present.
    if (dir_has_entry(folder, "bun.lock") || dir_has_entry(folder, "bun.lockb")) return "bun run test";
    if (dir_has_entry(folder, "pnpm-lock.yaml")) return "pnpm test";
    if (dir_has_entry(folder, "yarn.lock")) return "yarn test";
    return "npm test";
}

}  // namespace

std::optional<std::string> detect_test_command(const std::string& folder) {
    // A folder with both Cargo.toml and package.json gets "cargo test".
    if (dir_has_entry(folder, "Cargo.toml")) return "cargo test";
    if (auto runner = package_json_runner(folder)) return runner;
    if (dir_has_entry(folder, "go.mod")) return "go test ./...";
    for (std::string_view marker : {"pytest.ini", "pyproject.toml", "setup.py", "tox.ini"})
        if (dir_has_entry(folder, marker)) return "python -m pytest -q";
    if (makefile_has_test_target(folder)) return "make test";
    return std::nullopt;
}

}  // namespace tools
