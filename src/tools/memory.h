#pragma once
// Project memory: one Markdown file per memory under
// {root}/.quelt-agent/memory, an index.md rebuilt after every change, and the
// project context (instructions file and index) the page asks for.
//
// THREAD-SAFETY: any thread. Writes (memory_save, memory_forget) of one
// workspace root are serialised by that root's lock in the MemoryLocks
// passed in; reads take no lock.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/expected.h"
#include "tools/outcome.h"
#include "workspace/paths.h"

namespace tools {

inline constexpr std::string_view MEMORY_FOLDER = ".quelt-agent";
inline constexpr size_t MEMORY_SLUG_LENGTH = 60;
inline constexpr uint64_t INSTRUCTIONS_LIMIT = 32768;
inline constexpr uint64_t MEMORY_INDEX_LIMIT = 16384;
// The most of one memory file that is read (for the preview, the created
// value and the index); the front matter is at its start.
inline constexpr uint64_t MEMORY_READ_LIMIT = 10 * 1024 * 1024;

struct MemoryRecord {
    std::string slug;
    std::string title;
    std::string description;
    std::string created;
    std::string updated;
    std::string body;
};

struct PreparedMemory {
    std::string slug;
    std::string previous;  // the existing file's text, or empty
    std::string text;      // the complete new file text
};

struct ProjectContext {
    std::string instructions_file;  // "AGENTS.md", "AGENT.md" or empty
    std::string instructions;
    std::string memory_index;
    uint64_t memories = 0;
};

// One lock per workspace root, made on first use and kept: the number of
// roots a session touches is small. The program holds one for all its calls.
//
// THREAD-SAFETY: thread-safe.
class MemoryLocks {
public:
    std::mutex& for_root(const std::string& root);

private:
    std::mutex m_mutex;
    std::map<std::string, std::unique_ptr<std::mutex>> m_locks;
};

struct MemoryEntry {
    std::string slug;
    std::string path;
};

// Pieces split at CR and LF, trimmed, blanks dropped, joined by one space.
std::string memory_one_line(std::string_view text);

// The trimmed slug without a ".md" ending, or the sentence saying why it
// cannot name a memory file.
core::Expected<std::string> memory_slug_check(std::string_view slug);

// Checks the arguments, settles the slug (given, or derived from the title)
// and builds the new file text, keeping the created time of an existing
// memory. After the title, content, slug and folder checks come the links:
// memory_rel_path's refusal when the memory file resolves outside
// `folders`, then "{} is a symbolic link, so Quelt Agent will not touch it."
// for a link at the program's own folders or files that stays inside (never
// read or written through). Blocks (reads the old file, bounded and only when
// regular, and the clock).
core::Expected<PreparedMemory> memory_prepare(const workspace::WorkspaceFolders& folders, std::string_view slug,
                                              std::string_view title, std::string_view description,
                                              std::string_view content, const core::Clock& clock = core::real_clock());

// ".quelt-agent/memory/{slug}.md", the path shown to the assistant.
std::string memory_relative_path(std::string_view slug);
// That path, or "{} points outside the workspace, so Quelt Agent will not
// touch it." with it when it resolves outside the folders (".quelt-agent",
// "memory" or the file being a link to another place). Blocks briefly.
core::Expected<std::string> memory_rel_path(const workspace::WorkspaceFolders& folders, std::string_view slug);
std::string memory_file_path(const std::string& root, std::string_view slug);
std::string memory_dir(const std::string& root);
std::string memory_index_path(const std::string& root);

// Regular "*.md" files of the memory folder, sorted by slug then path; empty
// when the folder cannot be listed. Blocks.
std::vector<MemoryEntry> memory_list(const std::string& root);
// Reads and parses each listed file, skipping unreadable ones. Blocks.
std::vector<MemoryRecord> memory_load_all(const std::vector<MemoryEntry>& entries);
// Reads a memory file's text: optional front matter between "---" lines, then
// the body. Never fails.
MemoryRecord memory_parse(std::string_view slug, std::string_view text);

// The index.md text for these records (sorted here, newest first).
std::string memory_index_text(std::vector<MemoryRecord> records);
// Rebuilds index.md from the memory files (atomic replace); returns the number
// of memories, or the system error text. Blocks.
core::Expected<uint64_t> memory_index_write(const std::string& root);

// The tool arms save_memory and forget_memory, run against the checked
// workspace root (a link that leads out of it is refused as pointing
// outside). Serialised per root by `locks`. Blocks.
ToolOutcome memory_save(MemoryLocks& locks, const std::string& root, std::string_view slug, std::string_view title,
                        std::string_view description, std::string_view content,
                        const core::Clock& clock = core::real_clock());
ToolOutcome memory_forget(MemoryLocks& locks, const std::string& root, std::string_view slug);

// The instructions file, the memory index and the number of memories of a
// workspace; fails with the workspace check's sentence. Blocks.
core::Expected<ProjectContext> memory_load_context(std::string_view workspace);

// At most `limit` bytes of a regular file's text, with a cut marker when it
// is longer; nothing when it cannot be opened or read or is not a regular
// file. Reads at most limit + 4 bytes. Blocks. Lives with the file tools.
std::optional<std::string> read_capped(const std::string& path, uint64_t limit);

// "YYYY-MM-DDTHH:MM:SSZ" for seconds since 1970 (negative counts as 0).
std::string memory_timestamp(int64_t seconds);

}  // namespace tools
