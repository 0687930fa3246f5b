#pragma once
// The one conversion of a path text into the name a system call reads.
//
// A system call reads a name only up to its first NUL byte, so a text that
// holds one would reach another file: the name before the NUL. Every path
// that comes from the page or the assistant passes here (directly, or
// through the helpers that do: file_stat, read_regular_file, write_atomic,
// open_dir, the working folder of start_guarded) before it
// reaches the system.
//
// THREAD-SAFETY: pure; any thread.
#include <string>

#include "core/expected.h"

namespace core {

// `path` as the C string the system is to read, or the ENOENT text
// ("No such file or directory (os error 2)") when it holds a NUL byte: such
// a text names nothing. The pointer lives as long as `path` is unchanged.
// The empty text passes: the system itself answers ENOENT for it.
Expected<const char*> system_path(const std::string& path);

}  // namespace core
