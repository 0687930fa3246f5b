/*
 * Makes a private folder under the system temp path and writes files into it. On destruction it
 * first gives back owner permissions to its folders, then removes the whole tree; read_file is the
 * matching reader.
 */
#include "support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <stdlib.h>

namespace testing_support {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quelt-test-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so tmpl's buffer becomes the made path.
    char* made = mkdtemp(tmpl.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    m_path = made;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Make everything removable again (tests chmod things away).
    for (auto it = std::filesystem::recursive_directory_iterator(
             m_path, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Permissions are added at each entry before increment descends into it, so a folder a
        // test set to no access can still be walked. Symlinks are left alone so nothing outside
        // the folder changes, and all errors go to ec so the destructor never throws.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(m_path, ec);
}

// A plain join: rel is not normalized, and a leading '/' in it gives a double slash.
std::string TempDir::operator/(std::string_view rel) const { return m_path + "/" + std::string(rel); }

std::string TempDir::write(std::string_view rel, std::string_view bytes) const {
    std::filesystem::path p = *this / rel;
    std::filesystem::create_directories(p.parent_path());
    // An existing file is truncated and overwritten.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p.string();
}

std::string TempDir::mkdir(std::string_view rel) const {
    std::filesystem::path p = *this / rel;
    std::filesystem::create_directories(p);
    return p.string();
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    // A file that cannot be opened yields an empty string rather than an error.
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace testing_support
