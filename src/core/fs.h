#pragma once
// Small file helpers: whole writes, atomic replace and bounded reads of
// regular files.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/expected.h"

namespace core {

// Writes all of `data` to `fd`, again after a short write or EINTR. False,
// with errno set, when a write fails (EIO for one that wrote nothing).
// Blocks as the descriptor does; async-signal-safe (no allocation).
bool write_all(int fd, std::string_view data);
// `parts` one after the other, gathered (writev): a pipe or socket that
// takes them whole takes them as one write.
bool write_all(int fd, std::span<const std::string_view> parts);

// What write_atomic does when the final name is a symbolic link.
enum class LinkPolicy {
    // Fails with the ELOOP text: a link may lead anywhere, and the file is
    // never written through it.
    Refuse,
    // Replaces the link's target and keeps the link: only for callers that
    // know where the link may lead (a settings file in the user's own folder).
    Follow,
};

// Writes `data` to `path` by a temporary file in the same folder, fsync and
// rename. An existing file keeps its mode; a new one gets `mode`. A failure
// leaves the old file whole. The temporary file has no name until it is
// complete where the file system allows (O_TMPFILE), else a ".quelt-*.tmp"
// name opened with O_EXCL | O_NOFOLLOW. Errors are os_error texts (ENOENT's
// for a path holding a NUL byte, as system_path gives it).
Expected<void> write_atomic(const std::string& path, std::string_view data, mode_t mode = 0644,
                            LinkPolicy links = LinkPolicy::Refuse);
// Same, but forces `mode` even when the file exists (secrets: 0600).
Expected<void> write_atomic_mode(const std::string& path, std::string_view data, mode_t mode,
                                 LinkPolicy links = LinkPolicy::Refuse);
// Same for `name` (one name, no "/") in the open folder `dir`: nothing above
// `dir` is looked up again, and a link at `name` is refused.
Expected<void> write_atomic_at(int dir, const std::string& name, std::string_view data, mode_t mode = 0644);

// True for the names write_atomic gives its temporary files.
bool is_stale_temporary(std::string_view name);
// Removes regular files of ours named like write_atomic's temporaries from
// `dir`: the leftovers of a program killed part way where the file system
// kept no unnamed files. Best effort; blocks.
void remove_stale_temporaries(const std::string& dir);

enum class ReadLimit { Whole, Capped };
struct BoundedRead {
    std::string bytes;
    bool truncated = false;  // the file holds more than `limit` bytes
};
// Reads a regular file without blocking on FIFOs or devices (O_NONBLOCK,
// then fstat: anything not regular fails with `not_regular` set). Never reads
// more than limit + 1 bytes. A path holding a NUL byte fails with ENOENT.
struct ReadError {
    int errnum = 0;  // 0 when the file is not regular
    bool not_regular = false;
    std::string message;  // os_error text, or "not a regular file"
};
std::pair<std::optional<BoundedRead>, ReadError> read_regular_file(const std::string& path, uint64_t limit);
// The same for a file already open for reading (opened O_NONBLOCK by the
// caller where it may name a FIFO); `fd` stays the caller's.
std::pair<std::optional<BoundedRead>, ReadError> read_regular_fd(int fd, uint64_t limit);

// Creates a folder owned by this user with mode 0700, or checks that an
// existing one is a real folder (not a link) owned by us; chmods it to 0700.
Expected<void> ensure_private_dir(const std::string& path);

// TMPDIR when set and absolute, else "/tmp".
std::string temp_dir();
// $HOME, else the passwd entry's home, else empty.
std::string home_dir();

}  // namespace core
