// Kinds, preferences, the settings file and the fixed texts.
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/private_dir.h"
#include "notify/kinds.h"
#include "notify/notifier.h"
#include "notify/prefs.h"
#include "notify/send.h"
#include "support/temp_dir.h"

using notify::Lang;
using notify::NotifyKind;
using notify::Prefs;
using testing_support::TempDir;

namespace {

// Every caller passes well-formed JSON, because the parse result is dereferenced without a check;
// the tests that expect a reading error get it from read_kind or prefs_from_json, never from this
// helper.
core::OrderedJson json(std::string_view text) { return *core::parse_json_ordered(text); }

// Sets TMPDIR for one test so the fallback folder lands in a temp folder.
class ScopedTmpdir {
public:
    // Any earlier TMPDIR value is saved before it is overwritten. The last setenv argument of 1
    // replaces an existing value instead of keeping it.
    explicit ScopedTmpdir(const std::string& dir) {
        if (const char* old = std::getenv("TMPDIR")) m_old = old;
        ::setenv("TMPDIR", dir.c_str(), 1);
    }
    // Puts the environment back as it was, so later tests in the same process do not inherit the
    // temp folder. A saved value is written back, and a variable that did not exist before is
    // removed.
    ~ScopedTmpdir() {
        if (m_old)
            ::setenv("TMPDIR", m_old->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

private:
    // Empty when TMPDIR was unset. This is what tells the destructor to unsetenv rather than
    // setenv.
    std::optional<std::string> m_old;
};

}  // namespace

// Casting 0..7 to NotifyKind must give the names in array order, so the enum order is part of what
// is checked. read_kind accepts a kind in two forms: a bare string, and a one-key object whose
// value is null. For example, i = 3 gives "approval" and {"approval":null}, and both read as
// NotifyKind::Approval.
TEST(NotifyKind, NamesInCodeOrderAndExactMatching) {
    const char* names[] = {"done", "failed", "network", "approval", "offline", "online", "unlinked", "test"};
    // The bound 8 is the number of names. A new kind needs both this bound and the array extended.
    for (int i = 0; i < 8; ++i) {
        auto kind = static_cast<NotifyKind>(i);
        EXPECT_EQ(notify::kind_name(kind), names[i]);
        EXPECT_EQ(notify::kind_from_name(names[i]), kind);
        EXPECT_EQ(*notify::read_kind(json(fmt::format("\"{}\"", names[i]))), kind);
        // fmt doubles braces to print literal ones, so the format string yields {"done":null} for
        // i = 0.
        EXPECT_EQ(*notify::read_kind(json(fmt::format("{{\"{}\":null}}", names[i]))), kind);
    }
    // The rejected inputs are a wrong-case name, an unknown name, an object whose value is not
    // null, an object with two keys, a number, and null.
    for (auto bad : {R"("Done")", R"("ready")", R"({"done":1})", R"({"done":null,"test":null})", "3", "null"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(notify::read_kind(json(bad)));
    }
    // Matching is case-sensitive. The error lists every accepted name in code order, each in
    // backticks.
    auto err = notify::read_kind(json(R"("Done")"));
    EXPECT_EQ(err.error(),
              "unknown variant `Done`, expected one of `done`, `failed`, `network`, `approval`, `offline`, `online`, "
              "`unlinked`, `test`");
}

// Prefs fields go in the order enabled, sound, preview, lang, and Prefs{} means all on with
// Lang::Fa. Missing fields keep their defaults and unknown keys such as "extra" are ignored. lang
// takes the same string-or-object forms as a kind. An array fills the fields by position, so a
// short array keeps the remaining defaults, but a fifth element is an error. A wrong type, a null,
// an unknown or upper-case language, a duplicate key or a bare scalar is also an error.
TEST(Prefs, ReadingRules) {
    struct Case {
        const char* text;
        std::optional<Prefs> want;  // nullopt: a reading error
    };
    const Case cases[] = {
        {"{}", Prefs{}},
        {R"({"lang":"en"})", Prefs{true, true, true, Lang::En}},
        {R"({"enabled":false,"extra":[1,2]})", Prefs{false, true, true, Lang::Fa}},
        {R"({"sound":false,"preview":false,"lang":{"en":null}})", Prefs{true, false, false, Lang::En}},
        {"[false]", Prefs{false, true, true, Lang::Fa}},
        {R"([true,false,false,"en"])", Prefs{true, false, false, Lang::En}},
        {"[]", Prefs{}},
        {R"([true,true,true,"fa",1])", std::nullopt},
        {R"({"enabled":"false"})", std::nullopt},
        {R"({"enabled":null})", std::nullopt},
        {R"({"lang":"EN"})", std::nullopt},
        {R"({"lang":"de"})", std::nullopt},
        {R"({"sound":true,"sound":false})", std::nullopt},
        {"true", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = notify::prefs_from_json(c.text);
        // The ASSERT ends the case before *got is compared when presence differs. The reading
        // error is printed only when one came back unexpectedly.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? "" : got.error());
        if (c.want) {
            EXPECT_EQ(*got, *c.want);
        }
    }
    EXPECT_EQ(notify::prefs_from_json(R"({"sound":true,"sound":false})").error(), "duplicate field `sound`");
    // Text after the value is an error, yet surrounding whitespace and newlines are accepted.
    EXPECT_FALSE(notify::prefs_from_json(R"({"lang":"en"} x)"));
    EXPECT_TRUE(notify::prefs_from_json(" \n{\"lang\":\"en\"}\n "));
}

// The written form is compact, with keys always in the order enabled, sound, preview, lang, and
// the language as a lower-case string.
TEST(Prefs, WrittenCompactInKeyOrder) {
    EXPECT_EQ(notify::prefs_to_json(Prefs{}), R"({"enabled":true,"sound":true,"preview":true,"lang":"fa"})");
    EXPECT_EQ(notify::prefs_to_json(Prefs{true, false, true, Lang::En}),
              R"({"enabled":true,"sound":false,"preview":true,"lang":"en"})");
}

// notifier_load never fails. A file that is missing, unreadable or invalid in any way yields
// Prefs{} as a whole. In "one bad field", enabled:false is valid but sound:"no" is not, and the
// result still has enabled true: no field is taken from a rejected file.
TEST(Notifier, LoadGivesDefaultsForAnyBadFile) {
    TempDir dir;
    struct Case {
        const char* name;
        std::optional<std::string> content;  // nullopt: no file
        Prefs want;
    };
    const Case cases[] = {
        {"missing", std::nullopt, Prefs{}},
        {"lang only", R"({"lang":"en"})", Prefs{true, true, true, Lang::En}},
        {"one bad field", R"({"enabled":false,"sound":"no"})", Prefs{}},
        {"trailing text", R"({"enabled":false} {})", Prefs{}},
        {"duplicate key", R"({"sound":false,"sound":false})", Prefs{}},
        {"not utf-8", "{\"enabled\":false,\"x\":\"\xff\"}", Prefs{}},
        {"empty", "", Prefs{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own subfolder so the files cannot affect each other. The "missing"
        // case never writes, so its folder does not exist either.
        std::string path = dir / (std::string(c.name) + "/notifications.json");
        if (c.content) dir.write(std::string(c.name) + "/notifications.json", *c.content);
        auto notifier = notify::notifier_load(path);
        // path() gives back the path as given, even when nothing could be read from it.
        EXPECT_EQ(notifier->path(), path);
        EXPECT_EQ(notify::notifier_prefs(*notifier), c.want);
    }
    // A folder in place of the file is unreadable too.
    dir.mkdir("folder/notifications.json");
    // A directory standing at the file's path reads as defaults, the same as a bad file.
    EXPECT_EQ(notify::notifier_prefs(*notify::notifier_load(dir / "folder/notifications.json")), Prefs{});
}

// notifier_set_prefs creates the missing a/b folders, updates the in-memory value and writes the
// compact form. A fresh load then reads the same values back.
TEST(Notifier, SetPrefsCreatesFolderAndWritesFile) {
    TempDir dir;
    std::string path = dir / "a/b/notifications.json";
    auto notifier = notify::notifier_load(path);
    Prefs wanted{false, true, false, Lang::En};
    notify::notifier_set_prefs(*notifier, wanted);
    EXPECT_EQ(notify::notifier_prefs(*notifier), wanted);
    EXPECT_EQ(testing_support::read_file(path), R"({"enabled":false,"sound":true,"preview":false,"lang":"en"})");
    EXPECT_EQ(notify::notifier_prefs(*notify::notifier_load(path)), wanted);
}

// A failed write is not reported and does not undo the in-memory value.
TEST(Notifier, SetPrefsKeepsNewValueWhenFileCannotBeWritten) {
    TempDir dir;
    // A plain file where the folder should be: creating the folder fails.
    dir.write("blocked", "x");
    auto notifier = notify::notifier_load(dir / "blocked/notifications.json");
    Prefs wanted{true, false, true, Lang::Fa};
    notify::notifier_set_prefs(*notifier, wanted);
    EXPECT_EQ(notify::notifier_prefs(*notifier), wanted);
    // The blocking file still holds "x", so nothing was written over it.
    EXPECT_EQ(testing_support::read_file(dir / "blocked"), "x");
}

// The fallback folder is quelt-agent under TMPDIR. Writing creates it with mode 0700. Reading
// refuses it when it is open to others or when it is a symbolic link.
TEST(Notifier, FallbackFolderIsPrivateAndCheckedBeforeUse) {
    TempDir tmp;
    ScopedTmpdir scoped(tmp.path());
    const std::string fallback = core::fallback_dir();
    // ASSERT is used because every later step depends on the folder being inside the temp folder.
    ASSERT_EQ(fallback, tmp / "quelt-agent");

    // Written: the folder is made 0700.
    auto notifier = notify::notifier_load(fallback + "/notifications.json");
    notify::notifier_set_prefs(*notifier, Prefs{false, false, false, Lang::En});
    // lstat looks at the folder entry itself, not at a link target. Masking with 0777 drops the
    // file-type bits before the mode is compared.
    struct stat st {};
    ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(notify::notifier_prefs(*notify::notifier_load(fallback + "/notifications.json")),
              (Prefs{false, false, false, Lang::En}));

    // A folder that others may write to is not trusted when reading.
    ::chmod(fallback.c_str(), 0777);
    // The same file that just read back as all false now gives Prefs{}, only because the folder
    // mode changed.
    EXPECT_EQ(notify::notifier_prefs(*notify::notifier_load(fallback + "/notifications.json")), Prefs{});

    // A symbolic link planted in place of the folder is neither followed for
    // reading nor written through.
    std::filesystem::remove_all(fallback);
    std::string elsewhere = tmp.mkdir("elsewhere");
    tmp.write("elsewhere/notifications.json", R"({"enabled":false})");
    std::filesystem::create_directory_symlink(elsewhere, fallback);
    auto linked = notify::notifier_load(fallback + "/notifications.json");
    // The file behind the link says enabled:false, yet the result is the all-true defaults, so the
    // link was not followed.
    EXPECT_EQ(notify::notifier_prefs(*linked), Prefs{});
    notify::notifier_set_prefs(*linked, Prefs{true, true, true, Lang::En});
    // After set_prefs through the link, the target file still holds its original text.
    EXPECT_EQ(testing_support::read_file(elsewhere + "/notifications.json"), R"({"enabled":false})");
}

// The English texts for Done and Test are compared exactly. For every kind the Persian title must
// differ from the English one, and U+200C joiners are counted across all Persian titles and
// bodies.
TEST(FixedTexts, LanguagesAndJoiners) {
    auto en = notify::notify_fixed_text(NotifyKind::Done, Lang::En);
    EXPECT_EQ(en.title, "Reply ready");
    EXPECT_EQ(en.body, "Your Quelt AI reply is ready.");
    EXPECT_EQ(notify::notify_fixed_text(NotifyKind::Test, Lang::En).body,
              "If you can read this, Quelt Agent notifications are set up correctly.");
    // Every Persian text that holds one of the joined words keeps U+200C.
    const std::string zwnj = "\u200c";
    size_t joiners = 0;
    for (int i = 0; i < 8; ++i) {
        auto fa = notify::notify_fixed_text(static_cast<NotifyKind>(i), Lang::Fa);
        auto en_text = notify::notify_fixed_text(static_cast<NotifyKind>(i), Lang::En);
        EXPECT_NE(fa.title, en_text.title);
        for (auto text : {fa.title, fa.body}) {
            // Resuming the search at p + 1 moves past each match, so no joiner is counted twice.
            for (size_t p = text.find(zwnj); p != std::string_view::npos; p = text.find(zwnj, p + 1)) ++joiners;
        }
    }
    // This is the total over all eight kinds. Editing any Persian text so that it gains or loses a
    // joiner changes this count.
    EXPECT_EQ(joiners, 9u);
    // One whole title is compared code point by code point, so a joiner replaced by a space or
    // dropped fails here.
    EXPECT_EQ(notify::notify_fixed_text(NotifyKind::Approval, Lang::Fa).title,
              "\u0645\u0646\u062a\u0638\u0631 \u0627\u062c\u0627\u0632\u0647\u200c\u06cc \u0634\u0645\u0627");
}
