#include "core/path_walk.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/text.h"
#include "core/threads.h"

namespace core {

std::string PathWalk::path() const {
    std::string out = existing;
    for (const auto& name : missing) {
        if (out.empty() || out.back() != '/') out.push_back('/');
        out.append(name);
    }
    return out;
}

namespace {

// As many as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

// Pushes the names of `text` on `pending` so that the first comes off first;
// empty names and "." steps are no names.
void push_names(std::vector<std::string_view>& pending, std::string_view text) {
    size_t end = text.size();
    while (end > 0) {
        size_t slash = text.rfind('/', end - 1);
        size_t start = slash == std::string_view::npos ? 0 : slash + 1;
        std::string_view name = text.substr(start, end - start);
        if (!name.empty() && name != ".") pending.push_back(name);
        if (slash == std::string_view::npos) break;
        end = slash;
    }
}

Unexpected walk_failure(const std::string& existing, std::string_view name, int err) {
    std::string place = existing;
    if (!name.empty()) {
        if (place.empty() || place.back() != '/') place.push_back('/');
        place.append(name);
    }
    Unexpected u = fail_os(err);
    u.error = fmt::format("{}: {}", lossy_utf8(place), u.error);
    return u;
}

// The text of the link held open by `fd` (O_PATH|O_NOFOLLOW); /proc's links
// report no size, so the buffer grows until the text fits.
Expected<std::string> link_text(int fd) {
    std::string buf(PATH_MAX, '\0');
    for (;;) {
        ssize_t n = ::readlinkat(fd, "", buf.data(), buf.size());
        if (n < 0) return fail_os(errno);
        if (static_cast<size_t>(n) < buf.size()) {
            buf.resize(static_cast<size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

Expected<UniqueFd> open_start(bool absolute) {
    int fd = ::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail_os(errno);
    return UniqueFd(fd);
}

UniqueFd dup_fd(int fd) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

// A link being followed: where the walk stood when it met the link, to
// return there when the link leads to nothing.
struct LinkFrame {
    std::string existing;
    UniqueFd fd;
    std::string_view name;  // the link's own name
    size_t mark;            // `pending` held this many names before the link's text
};

// One walk of a path, name by name. It stands in one of two states:
//  - on a place that exists (`m_walk.missing` empty): each name is looked up
//    below `m_walk.fd`. A name found moves the walk onto it; a link read
//    puts its text in front of the names left (and a LinkFrame on `m_links`
//    until that text is walked); a ".." moves it to the folder above;
//  - below it (`m_walk.missing` not empty), from the first missing name on:
//    names are kept lexically, a ".." taking back the last missing one, so
//    that once none is left the walk looks names up again.
// The names point into the path and into `m_texts`, which outlive them.
class Walker {
public:
    // The place the walk starts from: "/" or the working folder.
    Expected<void> start(std::string_view path) {
        const bool absolute = path.front() == '/';
        m_walk.fd = TRY(open_start(absolute));
        if (absolute) {
            m_walk.existing = "/";
        } else {
            std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
            if (!cwd) return walk_failure(".", "", errno);
            m_walk.existing = cwd.get();
        }
        push_names(m_pending, path);
        return ok();
    }

    // The next name of the path or of a link's text; nothing at the end.
    std::optional<std::string_view> next_name() {
        // Links whose text has been walked whole are behind the walk.
        while (!m_links.empty() && m_pending.size() <= m_links.back().mark) m_links.pop_back();
        if (m_pending.empty()) return std::nullopt;
        std::string_view name = m_pending.back();
        m_pending.pop_back();
        return name;
    }

    Expected<void> step(std::string_view name) {
        if (!m_walk.missing.empty()) {
            step_below_missing(name);
            return ok();
        }
        if (name == "..") return step_up();
        if (name.find('\0') != std::string_view::npos) {
            name_missing(name);
            return ok();
        }
        return look_up(name);
    }

    PathWalk finish() { return std::move(m_walk); }

private:
    // A name after the first missing one: nothing is looked up.
    void step_below_missing(std::string_view name) {
        if (name == "..")
            m_walk.missing.pop_back();
        else
            m_walk.missing.emplace_back(name);
    }

    // A ".." step: to the folder above the place; from a file, to the folder
    // it was found in (`m_parent`, when it was reached by a name).
    Expected<void> step_up() {
        if (m_walk.existing == "/") return ok();
        int up = ::openat(m_walk.fd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (up < 0 && errno == ENOTDIR && m_parent) up = ::fcntl(m_parent.get(), F_DUPFD_CLOEXEC, 0);
        if (up < 0) return walk_failure(m_walk.existing, "..", errno);
        m_walk.fd.reset(up);
        m_parent.reset();
        size_t slash = m_walk.existing.rfind('/');
        m_walk.existing.resize(slash == 0 ? 1 : slash);
        return ok();
    }

    // `name` below the place, not followed: found, a link, or missing.
    Expected<void> look_up(std::string_view name) {
        const std::string n(name);
        int next = ::openat(m_walk.fd.get(), n.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            int err = errno;
            if (err != ENOENT && err != ENOTDIR) return walk_failure(m_walk.existing, name, err);
            name_missing(name);
            return ok();
        }
        UniqueFd found(next);
        struct stat st {};
        if (::fstat(found.get(), &st) != 0) return walk_failure(m_walk.existing, name, errno);
        if (S_ISLNK(st.st_mode)) return follow_link(found.get(), name);
        enter(std::move(found), name);
        return ok();
    }

    // A name found that is no link: the walk stands on it.
    void enter(UniqueFd found, std::string_view name) {
        m_parent = std::move(m_walk.fd);
        m_walk.fd = std::move(found);
        if (m_walk.existing.back() != '/') m_walk.existing.push_back('/');
        m_walk.existing.append(name);
    }

    // A link read: its text is walked before the names after it, from "/"
    // when it is absolute, else from the folder holding the link.
    Expected<void> follow_link(int link, std::string_view name) {
        if (++m_followed > kMaxLinks) return walk_failure(m_walk.existing, name, ELOOP);
        auto text = link_text(link);
        if (!text) return walk_failure(m_walk.existing, name, text.os_code() ? text.os_code() : EIO);
        if (text->empty()) {  // the kernel finds nothing at an empty link
            name_missing(name);
            return ok();
        }
        UniqueFd here = dup_fd(m_walk.fd.get());
        if (!here) return walk_failure(m_walk.existing, name, errno);
        m_links.push_back(LinkFrame{m_walk.existing, std::move(here), name, m_pending.size()});
        m_texts.push_back(std::move(*text));
        push_names(m_pending, m_texts.back());
        if (m_texts.back().front() == '/') {
            auto root = open_start(true);
            if (!root) return walk_failure("/", "", root.os_code());
            m_walk.fd = std::move(*root);
            m_walk.existing = "/";
            m_parent.reset();
        }
        return ok();
    }

    // A name that does not exist: inside a link's text the outermost link
    // being followed is itself the missing name (a dangling link is judged
    // by its own place) and the rest of its text is dropped.
    void name_missing(std::string_view name) {
        if (!m_links.empty()) {
            LinkFrame& outer = m_links.front();
            m_pending.resize(outer.mark);
            m_walk.existing = std::move(outer.existing);
            m_walk.fd = std::move(outer.fd);
            name = outer.name;
            m_links.clear();
            m_parent.reset();
        }
        m_walk.missing.emplace_back(name);
    }

    PathWalk m_walk;
    UniqueFd m_parent;                        // the folder holding `m_walk.fd` when it was reached by a name
    std::vector<std::string_view> m_pending;  // the names left, the next one last
    std::deque<std::string> m_texts;          // the link texts `m_pending` points into
    std::vector<LinkFrame> m_links;           // the links whose text is being walked, outermost first
    int m_followed = 0;
};

}  // namespace

Expected<PathWalk> walk_path(std::string_view path) {
    QUELT_ASSERT_MAY_BLOCK();
    if (path.empty()) return fail_os(ENOENT);
    Walker walker;
    TRY(walker.start(path));
    while (auto name = walker.next_name()) TRY(walker.step(*name));
    return walker.finish();
}

}  // namespace core
