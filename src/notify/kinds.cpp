// Notification kinds, their fixed texts and the preferences record.
#include <array>

#include <fmt/format.h>

#include "notify/kinds.h"
#include "notify/prefs.h"
#include "notify/send.h"

namespace notify {

namespace {

// The order matches the NotifyKind codes 0 to 7; kind_name and kind_from_name convert by index.
constexpr std::array<std::string_view, 8> KIND_NAMES = {"done",    "failed", "network",  "approval",
                                                        "offline", "online", "unlinked", "test"};
// Indexed by Lang: Fa = 0, En = 1.
constexpr std::array<std::string_view, 2> LANG_NAMES = {"fa", "en"};

struct KindTexts {
    std::string_view en_title, en_body, fa_title, fa_body;
};

// The Persian texts keep their zero-width non-joiners (U+200C).
constexpr std::array<KindTexts, 8> TEXTS = {{
    {"Reply ready", "Your Quelt AI reply is ready.", "پاسخ آماده است", "پاسخ دستیار کوئلت آماده شد."},  // done
    {"The reply failed", "The assistant could not answer. Please try again.", "پاسخ ناموفق بود",
     "دستیار نتوانست پاسخ بدهد. دوباره تلاش کنید."},  // failed
    {"Connection lost", "Cannot reach the server. Check your internet connection. The reply may still arrive.",
     "ارتباط قطع شد",
     "ارتباط با سرور برقرار نیست. اتصال اینترنت را بررسی کنید. پاسخ ممکن است همچنان برسد."},  // network
    {"Waiting for your approval", "The assistant needs your approval to continue.", "منتظر اجازه‌ی شما",
     "دستیار برای ادامه به اجازه‌ی شما نیاز دارد."},  // approval
    {"Quelt Agent is offline", "The connection to the assistant dropped. Retrying in the background.",
     "دستیار دورونیکا آفلاین است",
     "ارتباط با دستیار قطع شد و برنامه در پس‌زمینه دوباره تلاش می‌کند."},  // offline
    {"Back online", "Quelt Agent is connected to the assistant again.", "دوباره وصل شد",
     "دستیار دورونیکا دوباره به دستیار وصل شد."},  // online
    {"This computer was disconnected", "Sign in again to reconnect it.", "اتصال این رایانه قطع شد",
     "برای وصل شدن دوباره وارد حساب خود شوید."},  // unlinked
    {"Notifications work", "If you can read this, Quelt Agent notifications are set up correctly.",
     "اعلان‌ها کار می‌کنند",
     "اگر این پیام را می‌بینید، اعلان‌های دستیار دورونیکا درست تنظیم شده‌اند."},  // test
}};

// Adapts read_bool to the field-reader shape: it stores the value and propagates a read error.
core::Expected<void> read_flag(const core::OrderedJson& v, bool& out) {
    out = TRY(core::read_bool(v));
    return core::ok();
}

}  // namespace

std::string_view kind_name(NotifyKind kind) { return KIND_NAMES[static_cast<size_t>(kind)]; }

// A linear search by exact match. Example: "done" gives Done and "Done" gives nullopt.
std::optional<NotifyKind> kind_from_name(std::string_view name) {
    for (size_t i = 0; i < KIND_NAMES.size(); ++i)
        if (KIND_NAMES[i] == name) return static_cast<NotifyKind>(i);
    return std::nullopt;
}

core::Expected<NotifyKind> read_kind(const core::OrderedJson& value) {
    auto name = core::read_choice(value, KIND_NAMES);
    if (!name) return core::fail(name.error());
    // read_choice accepts only one of KIND_NAMES, so this lookup always finds a kind.
    return *kind_from_name(*name);
}

core::OrderedJson kind_to_json(NotifyKind kind) { return std::string(kind_name(kind)); }

core::Expected<Prefs> read_prefs(const core::OrderedJson& value) {
    Prefs prefs;
    // Each field's reader writes straight into `prefs`; read_record decides which keys are
    // accepted and how errors are reported.
    std::array<core::Field, 4> fields = {{
        {"enabled", [&](const core::OrderedJson& v) { return read_flag(v, prefs.enabled); }},
        {"sound", [&](const core::OrderedJson& v) { return read_flag(v, prefs.sound); }},
        {"preview", [&](const core::OrderedJson& v) { return read_flag(v, prefs.preview); }},
        {"lang",
         [&](const core::OrderedJson& v) -> core::Expected<void> {
             auto name = core::read_choice(v, LANG_NAMES);
             if (!name) return core::fail(name.error());
             // read_choice limits the name to "fa" or "en", so anything other than "en" is "fa".
             prefs.lang = *name == "en" ? Lang::En : Lang::Fa;
             return core::ok();
         }},
    }};
    TRY(core::read_record(value, "Prefs", fields));
    return prefs;
}

core::Expected<Prefs> prefs_from_json(std::string_view text) {
    // A repeated key is an error rather than a silent overwrite.
    auto value = TRY(core::parse_json_ordered(text, core::DuplicateKeys::Error));
    return read_prefs(value);
}

core::OrderedJson prefs_to_ordered_json(const Prefs& prefs) {
    // The ordered object keeps insertion order, so the output always lists enabled, sound, preview
    // and lang.
    core::OrderedJson out = core::OrderedJson::object();
    out["enabled"] = prefs.enabled;
    out["sound"] = prefs.sound;
    out["preview"] = prefs.preview;
    out["lang"] = std::string(LANG_NAMES[static_cast<size_t>(prefs.lang)]);
    return out;
}

std::string prefs_to_json(const Prefs& prefs) { return core::dump_compact(prefs_to_ordered_json(prefs)); }

FixedText notify_fixed_text(NotifyKind kind, Lang lang) {
    // TEXTS follows the NotifyKind code order, the same as KIND_NAMES.
    const auto& t = TEXTS[static_cast<size_t>(kind)];
    // Any language other than En gets the Persian texts.
    if (lang == Lang::En) return {t.en_title, t.en_body};
    return {t.fa_title, t.fa_body};
}

// Every outcome other than Shown is named "skipped".
std::string_view outcome_name(NotifyOutcome outcome) { return outcome == NotifyOutcome::Shown ? "shown" : "skipped"; }

}  // namespace notify
