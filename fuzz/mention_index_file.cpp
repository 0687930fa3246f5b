// Index files are read back from disk, where anything may have replaced
// them: the reader must reject or accept any bytes without reading past
// them, and what it accepts must be sorted, unique, valid UTF-8 and within
// its limits, and must read the same once written back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.h"
#include "mention/index_file.h"

namespace {

void check(std::string_view bytes) {
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const size_t size = bytes.size();
    // The root is the file's own when it has one, so that deeper fields get reached.
    std::string root = "/w";
    if (size >= 12) {
        uint32_t len = 0;
        for (int i = 0; i < 4; ++i) len |= uint32_t(data[8 + i]) << (8 * i);
        if (len <= size - 12) root.assign(bytes.substr(12, len));
    }
    auto loaded = mention::mention_index_parse(bytes, root);
    if (!loaded) return;
    if (loaded->entries.size() > mention::INDEX_FILE_MAX_ENTRIES) std::abort();
    if (loaded->picked.size() > mention::MAX_PICKED) std::abort();
    for (size_t i = 0; i < loaded->entries.size(); ++i) {
        const auto e = loaded->entries[i];
        if (!core::is_valid_utf8(e.path) || e.name_start > e.path.size()) std::abort();
        if (!mention::mention_is_clean_rel_path(e.path)) std::abort();
        if (i > 0 && !(loaded->entries[i - 1].path < e.path)) std::abort();
    }
    for (const auto& p : loaded->picked)
        if (!core::is_valid_utf8(p) || !mention::mention_is_clean_rel_path(p)) std::abort();
    // Writing back and reading again gives the same index.
    auto again =
        mention::mention_index_parse(mention::mention_index_serialize(root, loaded->picked, loaded->entries), root);
    if (!again || again->entries != loaded->entries || again->picked != loaded->picked) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    check(bytes);
    // The same bytes with a checksum that fits, so that mutations reach the
    // fields behind it.
    if (size >= 8) {
        bytes.resize(size - 8);
        uint64_t h = mention::mention_fnv1a64(bytes);
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((h >> (8 * i)) & 0xff));
        check(bytes);
    }
    return 0;
}
