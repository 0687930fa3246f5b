#include "browser/folder_listing.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <queue>
#include <vector>

#include <fmt/format.h>

#include "browser/check_url.h"
#include "core/dir_stream.h"
#include "core/text.h"

namespace browser {

namespace {

struct Entry {
    std::string name;
    bool folder = false;
    bool operator<(const Entry& other) const { return name < other.name; }
};

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// A name as one step of an address: every byte but the unreserved ones
// escaped, so that no name reads as a query, a fragment or a folder step.
std::string name_step(std::string_view name) {
    std::string out;
    for (unsigned char c : name) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~';
        if (plain)
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Whether `name` in `dir` is a folder, its link not followed: a link shows
// as a name, and where it leads is judged when it is loaded.
bool is_folder(int dir, const dirent& entry) {
    if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
    struct stat st {};
    return ::fstatat(dir, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// The first kListingNames names in byte order, and how many the folder
// holds in all; never more than those names held at once.
struct Names {
    std::vector<Entry> first;
    size_t total = 0;
};

core::Expected<Names> read_names(int dir) {
    core::UniqueFd opened(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened) return core::fail(core::last_os_error());
    core::DirStream stream = core::DirStream::adopt(std::move(opened));
    if (!stream) return core::fail(core::last_os_error());
    std::priority_queue<Entry> kept;  // the largest kept name on top
    Names out;
    for (;;) {
        errno = 0;
        const dirent* entry = stream.next();
        if (!entry) {
            if (errno != 0) return core::fail(core::last_os_error());
            break;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        ++out.total;
        if (kept.size() == kListingNames && !(std::string(name) < kept.top().name)) continue;
        kept.push(Entry{std::string(name), is_folder(stream.fd(), *entry)});
        if (kept.size() > kListingNames) kept.pop();
    }
    out.first.reserve(kept.size());
    while (!kept.empty()) {
        out.first.push_back(kept.top());
        kept.pop();
    }
    std::reverse(out.first.begin(), out.first.end());
    return out;
}

}  // namespace

core::Expected<std::string> browser_folder_listing(int dir, std::string_view url) {
    Names names = TRY(read_names(dir));
    std::string base(url.substr(0, url.find_first_of("?#")));
    if (!base.ends_with('/')) base += '/';
    std::string path = core::lossy_utf8(browser_file_url_path(base));
    if (path.empty()) path = core::lossy_utf8(base);
    const std::string shown = html_escape(path);

    // Names link relative to the folder's own address, said once.
    std::string page = fmt::format(
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><base href=\"{}\"><title>Index of {}</title></head>\n"
        "<body><h1>Index of {}</h1>\n<ul>\n",
        html_escape(base), shown, shown);
    const size_t head = page.size();
    if (path != "/") page += "<li><a href=\"..\">[parent directory]</a></li>\n";
    size_t shown_names = 0;
    for (const Entry& entry : names.first) {
        const char* slash = entry.folder ? "/" : "";
        std::string line = fmt::format("<li><a href=\"{}{}\">{}{}</a></li>\n", name_step(entry.name), slash,
                                       html_escape(core::lossy_utf8(entry.name)), slash);
        if (page.size() - head + line.size() > kListingPageBytes) break;
        page += line;
        ++shown_names;
    }
    page += "</ul>\n";
    if (shown_names < names.total) page += fmt::format("<p>[{} more not shown]</p>\n", names.total - shown_names);
    page += "</body></html>\n";
    return page;
}

}  // namespace browser
