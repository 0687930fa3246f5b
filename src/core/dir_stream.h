#pragma once
// One owner of a directory stream: closes it, and the descriptor it reads,
// when the owner goes away.
//
// THREAD-SAFETY: one owner; moving hands the stream over.
#include <dirent.h>

#include <utility>

#include "core/fd.h"

namespace core {

class DirStream {
public:
    DirStream() = default;
    // The folder at `path`; empty (errno tells why) when it cannot be read.
    static DirStream open(const char* path) { return DirStream(::opendir(path)); }
    // The folder `fd` names. The descriptor is the stream's from here on:
    // closed with it, or at once when no stream can be made of it.
    static DirStream adopt(UniqueFd fd) {
        DirStream out(::fdopendir(fd.get()));
        if (out) fd.release();
        return out;
    }

    ~DirStream() { reset(); }
    DirStream(DirStream&& other) noexcept : m_dir(std::exchange(other.m_dir, nullptr)) {}
    DirStream& operator=(DirStream&& other) noexcept {
        if (this != &other) {
            reset();
            m_dir = std::exchange(other.m_dir, nullptr);
        }
        return *this;
    }
    DirStream(const DirStream&) = delete;
    DirStream& operator=(const DirStream&) = delete;

    explicit operator bool() const { return m_dir != nullptr; }
    // The descriptor the stream reads, for the *at calls on its entries.
    int fd() const { return ::dirfd(m_dir); }
    // The next entry ("." and ".." among them), or nullptr at the end.
    // Valid until the next call.
    dirent* next() { return ::readdir(m_dir); }

private:
    explicit DirStream(DIR* dir) : m_dir(dir) {}
    void reset() {
        if (m_dir) ::closedir(std::exchange(m_dir, nullptr));
    }

    DIR* m_dir = nullptr;
};

}  // namespace core
