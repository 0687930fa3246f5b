// memory_parse reads hand-edited files: it must take anything, and what the
// writer produces must read back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.h"
#include "tools/memory.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool quoted(std::string_view v) {
    return v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Files are decoded lossily before they are parsed.
    std::string text = core::lossy_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
    tools::MemoryRecord record = tools::memory_parse("slug", text);
    check(!record.title.empty());
    check(core::is_valid_utf8(record.body));
    std::string index = tools::memory_index_text({record});
    check(core::is_valid_utf8(index));

    // The first line as a title, written the way save_memory writes it.
    std::string title = tools::memory_one_line(text.substr(0, text.find('\n')));
    if (!title.empty() && !quoted(title)) {
        std::string file = "---\ntitle: " + title + "\ndescription: \ncreated: c\nupdated: u\n---\n\n" + text;
        tools::MemoryRecord back = tools::memory_parse("slug", file);
        check(back.title == title);
        check(back.created == "c" && back.updated == "u");
    }
    return 0;
}
