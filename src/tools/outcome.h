#pragma once
// What running one request gave, whatever its tool: `ok` gives the call
// state "done", otherwise "error"; `output` is the report or one English
// sentence, bounded as a process's output is (cap_output).
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tools {

// An image attached to a result (the browser tool's screenshots).
struct ToolImage {
    std::string data;  // as text (base64)
    std::string mime;
    bool operator==(const ToolImage&) const = default;
};

struct ToolOutcome {
    bool ok = false;
    std::string output;
    std::optional<ToolImage> image;

    static ToolOutcome success(std::string output, std::optional<ToolImage> image = std::nullopt) {
        return {true, std::move(output), std::move(image)};
    }
    static ToolOutcome failure(std::string output) { return {false, std::move(output), std::nullopt}; }
    bool operator==(const ToolOutcome&) const = default;
};

// `text` as a fresh capture of a process's output renders it (OutputCapture,
// tools/exec.h): whole up to 30,000 bytes, else its first and last 15,000
// bytes with the cut marker between. The bound of a file tool's successful
// text. Pure.
std::string cap_output(std::string_view text);

}  // namespace tools
