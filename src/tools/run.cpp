#include "tools/run.h"

#include "tools/memory.h"
#if __has_include("tools/search.h")  // TEMP until search lands
#include "tools/search.h"
#define HAVE_SEARCH 1
#endif

namespace tools {

FileToolResult file_tools_run(const std::string& root, const ToolRequest& request) {
    if (auto* r = std::get_if<ReadFile>(&request)) return read_file_tool(root, r->path, r->offset, r->limit);
    if (auto* w = std::get_if<WriteFile>(&request)) return write_file_tool(w->path, w->content);
    if (auto* e = std::get_if<EditFile>(&request))
        return edit_file_tool(root, e->path, e->current, e->updated, e->replacements);
    if (auto* l = std::get_if<ListDir>(&request)) return list_dir_tool(root, l->path);
#ifdef HAVE_SEARCH
    if (auto* g = std::get_if<Glob>(&request)) return glob_tool(root, g->path, g->pattern);
    if (auto* g = std::get_if<Grep>(&request)) return grep_tool(root, g->path, g->pattern, g->glob, g->ignore_case);
#endif
    if (auto* s = std::get_if<SaveMemory>(&request))
        return memory_save(root, s->slug, s->title, s->description, s->content);
    if (auto* f = std::get_if<ForgetMemory>(&request)) return memory_forget(root, f->slug);
    return FileToolResult::failure("This tool does not run here.");
}

}  // namespace tools
