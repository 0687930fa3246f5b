// The Notifier state and its settings file "notifications.json".
#include <filesystem>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.h"
#include "core/private_dir.h"
#include "core/text.h"
#include "core/threads.h"
#include "notify/notifier.h"

namespace notify {

namespace {

constexpr size_t MAX_IDS = 1024;
constexpr auto THROTTLE = std::chrono::seconds(4);
// The file is four booleans and a word; anything much larger is not ours.
constexpr uint64_t MAX_FILE = 64 * 1024;

std::string parent_of(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

Prefs read_file_prefs(const std::string& path) {
    // The fallback folder sits in the shared temporary folder: trust it only
    // when it is a real folder of ours, so nobody else can plant settings.
    std::string dir = parent_of(path);
    if (core::is_fallback_dir(dir) && !core::is_private_dir(dir)) return {};
    auto [read, error] = core::read_regular_file(path, MAX_FILE);
    if (!read || read->truncated || !core::is_valid_utf8(read->bytes)) return {};
    auto prefs = prefs_from_json(read->bytes);
    return prefs ? *prefs : Prefs{};
}

}  // namespace

Notifier::Notifier(std::string path, Prefs prefs) : m_path(std::move(path)), m_prefs(prefs) {}

Prefs Notifier::prefs() const {
    std::lock_guard lock(m_prefs_mutex);
    return m_prefs;
}

void Notifier::set_prefs_in_memory(const Prefs& prefs) {
    std::lock_guard lock(m_prefs_mutex);
    m_prefs = prefs;
}

bool Notifier::claim_message(int64_t mid) {
    std::lock_guard lock(m_ids_mutex);
    if (m_notified_ids.size() > MAX_IDS) m_notified_ids.clear();
    return m_notified_ids.insert(mid).second;
}

void Notifier::release_message(int64_t mid) {
    std::lock_guard lock(m_ids_mutex);
    m_notified_ids.erase(mid);
}

void Notifier::forget_messages() {
    std::lock_guard lock(m_ids_mutex);
    m_notified_ids.clear();
}

size_t Notifier::notified_count() const {
    std::lock_guard lock(m_ids_mutex);
    return m_notified_ids.size();
}

bool Notifier::claim_throttle(NotifyKind kind, const std::string& chat, core::Clock::Time now) {
    std::lock_guard lock(m_shown_mutex);
    std::erase_if(m_last_shown, [&](const auto& entry) { return now - entry.second >= THROTTLE; });
    return m_last_shown.try_emplace({kind, chat}, now).second;
}

std::shared_ptr<Notifier> notifier_load(std::string path) {
    Prefs prefs = read_file_prefs(path);
    return std::make_shared<Notifier>(std::move(path), prefs);
}

Prefs notifier_prefs(const Notifier& notifier) { return notifier.prefs(); }

void notifier_save_prefs(const Notifier& notifier) {
    QUELT_ASSERT_MAY_BLOCK();
    static std::mutex writing;
    std::lock_guard lock(writing);
    const Prefs prefs = notifier.prefs();
    const std::string& path = notifier.path();
    std::string dir = parent_of(path);
    if (core::is_fallback_dir(dir)) {
        if (!core::ensure_private_dir(dir)) return;
    } else {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
    }
    // Failures are ignored: the new preferences hold for this run anyway.
    // The folder is the user's own (or our private fallback): a link there is
    // the user's doing, and its target is what the user keeps the file in.
    (void)core::write_atomic(path, prefs_to_json(prefs), 0644, core::LinkPolicy::Follow);
}

void notifier_set_prefs(Notifier& notifier, const Prefs& prefs) {
    notifier.set_prefs_in_memory(prefs);
    notifier_save_prefs(notifier);
}

}  // namespace notify
