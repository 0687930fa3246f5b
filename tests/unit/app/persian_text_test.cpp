// Every Persian text the program shows (the local pages as embedded, and the
// texts in the sources: window titles, dialog titles, notifications) writes
// the zero-width non-joiner where Persian orthography puts it, and nowhere
// else. Without it the words render glued ("حافظهی" for "حافظه‌ی").
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "app/config.h"

namespace {

namespace fs = std::filesystem;

const std::string ZWNJ = "\u200c";

// Each word as written with its non-joiner; the same word without it is the
// fault this test looks for.
const char* const JOINED_WORDS[] = {
    // the local pages
    "می‌کنیم",
    "می‌شود",
    "صفحه‌ی",
    "گفت‌وگو",
    "گفت‌وگوها",
    "به‌محض",
    "می‌شویم",
    "می‌کنید",
    "برنامه‌ی",
    "نمی‌دهد",
    "به‌روزرسانی",
    "به‌طور",
    "وب‌سایت",
    "حافظه‌ی",
    "شده‌اند",
    "راه‌اندازی",
    "دکمه‌ی",
    "فایل‌های",
    "نسخه‌ی",
    "شناسه‌ی",
    "می‌مانند",
    // notifications and dialogs
    "اجازه‌ی",
    "پس‌زمینه",
    "می‌کند",
    "اعلان‌ها",
    "اعلان‌های",
    "می‌بینید",
    "می‌کنند",
    "پوشه‌ی",
};

std::string without_joiner(std::string word) {
    for (size_t at = word.find(ZWNJ); at != std::string::npos; at = word.find(ZWNJ)) word.erase(at, ZWNJ.size());
    return word;
}

// Letters (and their marks) of the Arabic script, and the non-joiner.
bool word_char(char32_t c) {
    return (c >= 0x0621 && c <= 0x065F) || (c >= 0x0670 && c <= 0x06D3) || (c >= 0x06FA && c <= 0x06FF) || c == 0x200C;
}

// The Persian words of `text` (UTF-8), in order.
std::vector<std::string> persian_words(const std::string& text) {
    std::vector<std::string> words;
    std::string current;
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t c = len == 1 ? lead : lead & (0xFF >> (len + 1));
        for (size_t k = 1; k < len && i + k < text.size(); ++k)
            c = c << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        if (word_char(c)) {
            current += text.substr(i, len);
        } else if (!current.empty()) {
            words.push_back(std::move(current));
            current.clear();
        }
        i += len;
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

// Source texts write the non-joiner as an escape; read it as the character.
std::string unescape_joiners(std::string text) {
    for (const char* escape : {"\\u200c", "\\u200C"})
        for (size_t at = text.find(escape); at != std::string::npos; at = text.find(escape)) text.replace(at, 6, ZWNJ);
    return text;
}

// Name -> text of everything the program shows: the embedded pages and
// every source file.
std::map<std::string, std::string> program_texts() {
    std::map<std::string, std::string> texts;
    for (const std::string& path : app::embedded_page_paths())
        if (path.ends_with(".html")) texts["embedded " + path] = app::embedded_page(path).value_or("");
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(QUELT_SOURCE_DIR) / "src")) {
        const std::string ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream body;
        body << in.rdbuf();
        texts[entry.path().string()] = unescape_joiners(body.str());
    }
    return texts;
}

TEST(PersianTexts, JoinedWordsKeepTheirNonJoinerAndNoOtherWordHasOne) {
    std::map<std::string, std::string> glued_to_joined;
    for (const char* word : JOINED_WORDS) glued_to_joined[without_joiner(word)] = word;
    const std::set<std::string> allowed(std::begin(JOINED_WORDS), std::end(JOINED_WORDS));

    const auto texts = program_texts();
    ASSERT_TRUE(texts.count("embedded /index.html") && texts.count("embedded /error.html"));
    size_t persian = 0;
    for (const auto& [name, text] : texts) {
        for (const std::string& word : persian_words(text)) {
            ++persian;
            auto glued = glued_to_joined.find(word);
            EXPECT_TRUE(glued == glued_to_joined.end())
                << name << ": «" << word << "» is written without its non-joiner (" << glued->second << ")";
            if (word.find(ZWNJ) != std::string::npos) {
                EXPECT_TRUE(allowed.count(word))
                    << name << ": «" << word << "» has a non-joiner Persian does not put there";
            }
        }
    }
    // The pages alone hold a few hundred Persian words.
    EXPECT_GT(persian, 300u);
}

}  // namespace
