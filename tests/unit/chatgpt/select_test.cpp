// Which export entries the import takes, and as what.
#include <optional>

#include <gtest/gtest.h>

#include "chatgpt/scan.h"

namespace {

using chatgpt::ImportEntryKind;

TEST(SelectImportEntry, ByLowerCasedLastComponent) {
    constexpr auto LIST = ImportEntryKind::ConversationList;
    constexpr auto FILE = ImportEntryKind::WholeFile;
    struct Row {
        const char* name;
        uint64_t size;
        std::optional<ImportEntryKind> kind;
    } rows[] = {
        {"conversations.json", 10, LIST},
        {"Conversations.JSON", 10, LIST},
        {"export/conversations-007.json", 10, LIST},
        {"a/b/CONVERSATIONS-1.json", 10, LIST},
        {"conversations.json", 10ull << 30, LIST},  // lists have no size rule here
        {"conversations-.json", 10, std::nullopt},
        {"conversations-1a.json", 10, std::nullopt},
        {"conversations-\xd9\xa1.json", 10, std::nullopt},  // Arabic-Indic digit: not ASCII
        {"old_conversations.json", 10, std::nullopt},
        {"conversations.json/", 10, std::nullopt},
        {"conversations.txt", 10, std::nullopt},
        {".json", 10, std::nullopt},
        {"memory.json", 10, FILE},
        {"Memories-2024.json", 10, FILE},
        {"x/custom_instructions.json", 10, FILE},
        {"user_instructions.json", 10, FILE},
        {"customizations.json", 10, FILE},
        {"conversation_instructions.json", 10, std::nullopt},
        {"memory_of_conversations.json", 10, std::nullopt},
        {"memory.json", 2u << 20, FILE},
        {"memory.json", (2u << 20) + 1, std::nullopt},
        {"chat.html", 10, std::nullopt},
        {"shared_memory.json", 10, std::nullopt},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Only the name and uncompressed size are set, since those are all the rows vary.
        chatgpt::ZipEntry e;
        e.name = r.name;
        e.uncompressed_size = r.size;
        EXPECT_EQ(chatgpt::select_import_entry(e), r.kind);
    }
}

}  // namespace
