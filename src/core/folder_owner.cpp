#include "core/folder_owner.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fd.h"

namespace core {

namespace {

using namespace std::chrono;

WallTime wall_time(int64_t seconds, uint32_t nanoseconds) {
    return WallTime(duration_cast<system_clock::duration>(std::chrono::seconds(seconds) + nanoseconds * 1ns));
}

struct ProcessState {
    char state = '?';
    WallTime start;
};

enum class Read { Done, NoProcess, Failed };

// The state and start of process `pid` from /proc/<pid>/stat.
Read read_process(pid_t pid, ProcessState& out) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return errno == ENOENT || errno == ESRCH ? Read::NoProcess : Read::Failed;
    char text[1024];
    ssize_t n;
    while ((n = ::read(fd.get(), text, sizeof text - 1)) < 0 && errno == EINTR) {
    }
    // Gone between the open and the read.
    if (n < 0) return errno == ESRCH ? Read::NoProcess : Read::Failed;
    const std::string_view stat(text, static_cast<size_t>(n));
    // "pid (name) state ppid ...": the name may hold anything, the last ")"
    // ends it. The start time is the 22nd field, the state the 3rd.
    const size_t close = stat.rfind(')');
    if (close == std::string_view::npos || close + 2 >= stat.size()) return Read::Failed;
    std::string_view rest = stat.substr(close + 2);
    out.state = rest[0];
    for (int field = 3; field < 22; ++field) {
        const size_t space = rest.find(' ');
        if (space == std::string_view::npos) return Read::Failed;
        rest.remove_prefix(space + 1);
    }
    unsigned long long ticks = 0;
    if (std::from_chars(rest.data(), rest.data() + rest.size(), ticks).ec != std::errc()) return Read::Failed;
    const long per_second = ::sysconf(_SC_CLK_TCK);
    timespec real{}, boot{};
    if (per_second <= 0 || ::clock_gettime(CLOCK_REALTIME, &real) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0)
        return Read::Failed;
    // Since boot, in clock ticks, cut down: a process seems to begin no
    // later than it did.
    const auto since_boot = duration_cast<system_clock::duration>(duration<double>(double(ticks) / double(per_second)));
    const auto boot_at = wall_time(real.tv_sec, uint32_t(real.tv_nsec)) -
                         duration_cast<system_clock::duration>(std::chrono::seconds(boot.tv_sec) + boot.tv_nsec * 1ns);
    out.start = boot_at + since_boot;
    return Read::Done;
}

// The program or its loopback build, by the file it runs.
bool runs_quelt_agent(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/exe";
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return false;
    const std::string_view exe(target, static_cast<size_t>(n));
    const size_t slash = exe.rfind('/');
    return exe.substr(slash == std::string_view::npos ? 0 : slash + 1).starts_with("quelt-agent");
}

}  // namespace

FolderOwner folder_owner(pid_t pid, WallTime made) {
    if (pid <= 0) return FolderOwner::Gone;
    ProcessState process;
    switch (read_process(pid, process)) {
        case Read::NoProcess: return FolderOwner::Gone;
        case Read::Failed: return FolderOwner::Unknown;
        case Read::Done: break;
    }
    // Ended, and only not yet reaped.
    if (process.state == 'Z' || process.state == 'X') return FolderOwner::Gone;
    // Whatever its clock did since, a quelt-agent never loses a folder it
    // may have made; another program only one made after it began. A
    // folder's time comes from the kernel's coarse clock, up to a tick
    // behind the one that dates processes: one dated just before the
    // process began may still be its own.
    if (runs_quelt_agent(pid) || process.start <= made + FOLDER_CLOCK_SLACK) return FolderOwner::Running;
    return FolderOwner::Gone;
}

// A read lock of the open file description on the whole folder: it goes
// with the last descriptor of that description, and nothing ever asks for
// a write lock, so taking it never waits. The sweep only asks whether a
// write lock could be taken (look_up_made); it takes no lock, so a fork at
// that moment copies nothing that holds.
bool hold_folder(int folder) {
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    return ::fcntl(folder, F_OFD_SETLK, &lock) == 0;
}

UniqueFd hold_folder(const std::string& path) {
    UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder || !hold_folder(folder.get())) return {};
    return folder;
}

namespace {

// Whether another open description holds a lock on the folder open as
// `folder`: asked of a write lock, which nobody ever takes.
bool held_by_another(int folder) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return ::fcntl(folder, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

}  // namespace

std::optional<MadeEntry> look_up_made(int dir, const char* name) {
    // A folder is read through one descriptor; anything else (a link, a
    // file, a folder that cannot be opened) by the entry, links not followed.
    UniqueFd folder(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const unsigned mask = STATX_TYPE | STATX_UID | STATX_CTIME | STATX_BTIME;
    struct statx st {};
    const int looked = folder ? ::statx(folder.get(), "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, mask, &st)
                              : ::statx(dir, name, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, mask, &st);
    if (looked != 0) return std::nullopt;
    MadeEntry entry;
    const statx_timestamp& made = (st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_ctime;
    entry.made = wall_time(made.tv_sec, made.tv_nsec);
    entry.owner = st.stx_uid;
    entry.is_directory = S_ISDIR(st.stx_mode);
    entry.held = folder && held_by_another(folder.get());
    return entry;
}

std::optional<pid_t> pid_after_prefix(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) return std::nullopt;
    const std::string_view digits = name.substr(prefix.size());
    if (digits.empty() || digits.size() > 9 || digits[0] == '0' ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    pid_t pid = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    return pid;
}

}  // namespace core
