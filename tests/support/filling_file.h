#pragma once
// A file that fills up: it takes the first `room` bytes written to it and
// refuses every write past them (EPERM), as a temporary folder on a disk
// that runs full does with ENOSPC. In memory, sealed against growing.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "core/expected.h"
#include "core/fd.h"
#include "core/text.h"

namespace testing_support {

inline core::Expected<core::UniqueFd> filling_file(uint64_t room) {
    core::UniqueFd fd(::memfd_create("filling", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(room)) != 0 ||
        ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK) != 0)
        return core::fail(core::last_os_error());
    return fd;
}

}  // namespace testing_support
