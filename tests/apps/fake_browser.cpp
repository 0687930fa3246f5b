// A stand-in browser for the launch tests: reads DevTools commands from its
// pipe (descriptor 3) as a browser would, notes each one in $FAKE_SEEN and
// the TMPDIR it got in its profile folder, and answers on descriptor 4.
// Without FAKE_GIVE_SESSION=1 the attach answers without a page session.
// A program of its own rather than a script, so that its start costs next
// to nothing on a busy machine.
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include <unistd.h>

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

json answer(const std::string& method) {
    if (method == "Target.createTarget") return {{"targetId", "T1"}};
    if (method == "Target.attachToTarget") {
        const char* give = std::getenv("FAKE_GIVE_SESSION");
        return give && std::string_view(give) == "1" ? json{{"sessionId", "S1"}} : json{{"other", 1}};
    }
    if (method == "Page.getFrameTree") return {{"frameTree", {{"frame", {{"id", "F1"}}}}}};
    if (method == "Browser.getVersion")
        return {{"product", "HeadlessChrome/131.0.6778.85"},
                {"userAgent", "Mozilla/5.0 (X11; Linux x86_64) HeadlessChrome/131.0.0.0 Safari/537.36"}};
    return json::object();
}

}  // namespace

int main(int argc, char** argv) {
    constexpr std::string_view profile_flag = "--user-data-dir=";
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (!arg.starts_with(profile_flag)) continue;
        const char* tmpdir = std::getenv("TMPDIR");
        std::ofstream(std::string(arg.substr(profile_flag.size())) + "/tmpdir-seen") << (tmpdir ? tmpdir : "");
    }
    const char* seen_path = std::getenv("FAKE_SEEN");
    if (!seen_path) return 2;
    std::ofstream seen(seen_path, std::ios::app);

    std::string buffer;
    char chunk[65536];
    for (;;) {
        ssize_t got = ::read(3, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return 0;
        buffer.append(chunk, static_cast<size_t>(got));
        for (size_t nul; (nul = buffer.find('\0')) != std::string::npos;) {
            std::string message = buffer.substr(0, nul);
            buffer.erase(0, nul + 1);
            seen << message << '\n' << std::flush;
            json request = json::parse(message, nullptr, false);
            if (!request.is_object()) continue;
            json reply = {{"id", request.value("id", json())}, {"result", answer(request.value("method", ""))}};
            if (!write_all(4, reply.dump() + '\0')) return 0;
        }
    }
}
