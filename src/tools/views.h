#pragma once
// Text operations that fill the approval card of a tool call: summaries, the
// file text a change starts from, edit_file's replacement, quoting of docker
// words, and the check whether a command's words point outside the chat's
// folders.
//
// THREAD-SAFETY: pure functions of their inputs and the file system; any
// thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "workspace/summary.h"

namespace workspace {
struct WorkspaceFolders;
}

namespace tools {

// Length of command summaries (shell, run_tests, docker), in characters.
inline constexpr size_t COMMAND_SUMMARY_LENGTH = 120;
using workspace::summary_line;

// The file's text for a diff preview, lossily decoded; empty when it cannot be
// read, is not a regular file (FIFOs and devices are never opened for
// reading) or has a NUL byte in its first 8000 bytes. A file above 10 MiB
// gives its first 10 MiB. Blocks (reads the file). Lives with the file
// tools, which share its bounded reader.
std::string read_text_for_preview(const std::string& path);

enum class ReplaceAll : bool { No, Yes };
struct EditReplacement {
    std::string text;
    uint64_t replacements = 0;
};
// Replaces the non-overlapping occurrences of `old_text`, exactly, byte for
// byte. Fails when old_text is empty, missing, or (without ReplaceAll::Yes)
// found more than once, with the sentence the assistant is shown.
core::Expected<EditReplacement> edit_replace(std::string_view text, std::string_view old_text,
                                             std::string_view new_text, ReplaceAll replace_all);

// Quotes each word for display as a POSIX shell would need it ('my image').
std::vector<std::string> shell_quote(const std::vector<std::string>& words);

// The words of `command` that name a path outside the chat's folders (or one
// whose start cannot be known), sorted in byte order, each once. `cwd` is the
// command's resolved working folder. Blocks (resolves symbolic links).
std::vector<std::string> command_outside_words(const workspace::WorkspaceFolders& folders, std::string_view command,
                                               const std::string& cwd);

}  // namespace tools
