// Arbitrary tool calls against a small temporary workspace: the parser must
// not crash or hang, and must leave every file as it was.
//
// Input: a whole Call as JSON ({"id", "tool", "args", ...}); or, when the
// first byte is below 0x20, that byte picks one of the thirteen tools and the
// rest is its args as JSON.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include <unistd.h>

#include "core/json.h"
#include "tools/parse.h"
#include "workspace/paths.h"

namespace {

namespace fs = std::filesystem;

struct Entry {
    fs::file_type type;
    std::string bytes;  // file contents or link target
    fs::file_time_type mtime;
    bool operator==(const Entry&) const = default;
};
using Snapshot = std::map<std::string, Entry>;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

Snapshot snapshot(const fs::path& root) {
    Snapshot s;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        auto status = it->symlink_status();
        Entry e{status.type(), {}, {}};
        // Times of links would be their targets' (/tmp changes all the time).
        if (status.type() != fs::file_type::symlink) e.mtime = fs::last_write_time(it->path());
        if (status.type() == fs::file_type::regular) e.bytes = slurp(it->path());
        if (status.type() == fs::file_type::symlink) e.bytes = fs::read_symlink(it->path()).string();
        s[it->path().string()] = std::move(e);
    }
    return s;
}

void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

struct Workspace {
    Workspace() {
        std::string tmpl = (fs::temp_directory_path() / "quelt-fuzz-XXXXXX").string();
        root = mkdtemp(tmpl.data());
        write(root / "a.txt", "alpha\nbeta\ngamma\n");
        write(root / "src/main.c", "int main(void) { return 0; }\n");
        write(root / "package.json", R"({"scripts": {"test": "jest"}})");
        write(root / "yarn.lock", "");
        write(root / "Makefile", "test:\n\ttrue\n");
        write(root / ".quelt-agent/memory/notes.md", "---\ntitle: Notes\n---\n\nbody\n");
        write(root / ".git/config", "[core]\n");
        fs::create_directory_symlink("/tmp", root / "tmp-link");
        folders.root = fs::canonical(root).string();
        before = snapshot(root);
    }
    fs::path root;
    workspace::WorkspaceFolders folders;
    Snapshot before;
};

Workspace& fuzz_workspace() {
    static Workspace* w = new Workspace;
    return *w;
}

constexpr std::array<const char*, 13> TOOLS = {"shell",       "run_tests",     "docker",   "wsl",  "read_file",
                                               "write_file",  "edit_file",     "list_dir", "grep", "glob",
                                               "save_memory", "forget_memory", "browser"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& ws = fuzz_workspace();
    std::string_view input(reinterpret_cast<const char*>(data), size);
    tools::ToolCall call;
    if (!input.empty() && static_cast<unsigned char>(input[0]) < 0x20) {
        auto args = core::OrderedJson::parse(input.substr(1), nullptr, false);
        if (args.is_discarded()) return 0;
        call.id = "fuzz";
        call.chat = "chat";
        call.tool = TOOLS[static_cast<unsigned char>(input[0]) % TOOLS.size()];
        call.args = std::move(args);
    } else {
        auto json = core::OrderedJson::parse(input, nullptr, false);
        if (json.is_discarded()) return 0;
        auto read = tools::read_call(json);
        if (!read) return 0;
        call = std::move(read).value();
    }
    auto parsed = tools::tools_parse_call(call, ws.folders);
    if (parsed) {
        // Every card field must be readable as JSON text by the page.
        (void)core::dump_compact(tools::tool_call_view_json(parsed->view));
    } else if (parsed.error().empty()) {
        std::abort();  // a refusal always says why
    }
    if (snapshot(ws.root) != ws.before) std::abort();
    return 0;
}
