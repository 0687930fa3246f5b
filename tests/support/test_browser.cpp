#include "support/test_browser.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace testing_support {

namespace {

// The wrapper's folder, removed when the test program that made it exits
// (not by a forked child of it that exits).
struct WrapperFolder {
    std::string path;
    pid_t maker = 0;
    ~WrapperFolder() {
        // A forked child that exits runs the same static destructors; the pid check keeps it from
        // deleting a folder its parent still uses.
        if (path.empty() || ::getpid() != maker) return;
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

}  // namespace

std::string test_browser_wrapper() {
    static std::once_flag once;
    static std::string path;
    static WrapperFolder made;
    // call_once keeps threads that race on first use from writing the script twice.
    std::call_once(once, [] {
        char folder[] = "/tmp/quelt-test-browser-XXXXXX";
        // There is no way to report a failure from here, so the test program stops.
        if (!mkdtemp(folder)) std::abort();
        made.path = folder;
        made.maker = ::getpid();
        path = std::string(folder) + "/chromium";
        std::ofstream out(path);
        out << "#!/bin/sh\n"
               "exec /usr/bin/chromium '--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1 , EXCLUDE "
               "localhost' \"$@\"\n";
        out.close();
        // The script must be executable, since it is run as the browser.
        chmod(path.c_str(), 0755);
    });
    return path;
}

std::string fixture_page(const std::string& title, const std::string& body) {
    // Title and body go in unescaped, so body may carry markup and scripts.
    return "<!doctype html><html><head><meta charset=\"utf-8\"><link rel=\"icon\" href=\"data:,\"><title>" + title +
           "</title></head><body>" + body + "</body></html>";
}

}  // namespace testing_support
