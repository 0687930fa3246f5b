// The export's zip reader over arbitrary bytes: the directory, the overlap
// check over all its entries and every entry read to its end, without
// crashes, leaks or unbounded allocations.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "chatgpt/zip_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fd = memfd_create("zip", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    auto entries = chatgpt::read_zip_directory(path);
    if (entries) {
        std::vector<const chatgpt::ZipEntry*> all;
        for (const auto& e : *entries) all.push_back(&e);
        (void)chatgpt::check_entries_apart(path, all);
        std::vector<char> buf(4096);
        for (const auto& e : *entries) {
            auto reader = chatgpt::open_zip_entry(path, e);
            if (!reader) continue;
            while (true) {
                auto n = reader->read(buf);
                if (!n || *n == 0) break;
            }
        }
    }
    close(fd);
    return 0;
}
