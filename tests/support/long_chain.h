#pragma once
// A folder whose real path is longer than PATH_MAX, reached from a short
// path through three links: the kernel opens the short path (each lookup
// stays short), while realpath gives up with ENAMETOOLONG. Built and taken
// down one name at a time, as no call takes its whole path.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace testing_support {

class LongChain {
public:
    // Made in the existing folder `folder` (an absolute, canonical path).
    explicit LongChain(const std::string& folder) : m_folder(folder) {
        real_end = folder;
        short_end = folder;
        int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        EXPECT_GE(dir, 0);
        m_fds.push_back(dir);
        std::string text;
        for (int i = 0; i < kNames; ++i) {
            std::string name = std::string(kNameLength - 2, 'a' + i) + std::to_string(10 + i);
            m_names.push_back(name);
            EXPECT_EQ(::mkdirat(m_fds.back(), name.c_str(), 0755), 0);
            int next = ::openat(m_fds.back(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            EXPECT_GE(next, 0);
            real_end += "/" + name;
            text += (text.empty() ? "" : "/") + name;
            // Every sixth folder, a link beside the run that leads down it.
            if ((i + 1) % kPerLink == 0) {
                int at = m_fds[m_fds.size() - kPerLink];
                std::string link = "j" + std::to_string(i / kPerLink);
                EXPECT_EQ(::symlinkat(text.c_str(), at, link.c_str()), 0);
                short_end += "/" + link;
                text.clear();
            }
            m_fds.push_back(next);
        }
        int file = ::openat(m_fds.back(), "f.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_GE(file, 0);
        EXPECT_EQ(::write(file, "deep", 4), 4);
        ::close(file);
    }
    ~LongChain() {
        for (size_t i = m_fds.size(); i-- > 1;) {
            clear(m_fds[i]);
            ::unlinkat(m_fds[i - 1], m_names[i - 1].c_str(), AT_REMOVEDIR);
        }
        ::unlinkat(m_fds[0], "j0", 0);
        for (int fd : m_fds) ::close(fd);
    }
    LongChain(const LongChain&) = delete;
    LongChain& operator=(const LongChain&) = delete;

    std::string real_end;   // the deepest folder's real path, longer than PATH_MAX; holds f.txt ("deep")
    std::string short_end;  // the same folder through the links, far shorter

private:
    static constexpr int kNames = 18;
    static constexpr int kPerLink = 6;
    static constexpr size_t kNameLength = 251;

    // Removes what is in the folder but its subfolders (already gone).
    static void clear(int fd) {
        DIR* d = ::fdopendir(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        if (!d) return;
        std::vector<std::string> names;
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        ::closedir(d);
        for (const auto& n : names)
            if (::unlinkat(fd, n.c_str(), 0) != 0) ::unlinkat(fd, n.c_str(), AT_REMOVEDIR);
    }

    std::string m_folder;
    std::vector<int> m_fds;  // the folder, then each name's folder
    std::vector<std::string> m_names;
};

}  // namespace testing_support
