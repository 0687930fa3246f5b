#include "support/test_browser.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace testing_support {

std::string test_browser_wrapper() {
    static std::once_flag once;
    static std::string path;
    std::call_once(once, [] {
        char folder[] = "/tmp/quelt-test-browser-XXXXXX";
        if (!mkdtemp(folder)) std::abort();
        path = std::string(folder) + "/chromium";
        std::ofstream out(path);
        out << "#!/bin/sh\n"
               "exec /usr/bin/chromium '--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1 , EXCLUDE "
               "localhost' \"$@\"\n";
        out.close();
        chmod(path.c_str(), 0755);
    });
    return path;
}

std::string fixture_page(const std::string& title, const std::string& body) {
    return "<!doctype html><html><head><meta charset=\"utf-8\"><link rel=\"icon\" href=\"data:,\"><title>" + title +
           "</title></head><body>" + body + "</body></html>";
}

}  // namespace testing_support
