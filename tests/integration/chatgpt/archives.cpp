#include "archives.h"

#include <filesystem>
#include <memory>
#include <stdexcept>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include "chatgpt/upload.h"
#include "core/json.h"
#include "support/temp_dir.h"

extern char** environ;

namespace chatgpt_test {

Ran run_program(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    Ran ran;
    if (rc != 0) {
        close(fds[0]);
        return ran;
    }
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) ran.out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

// Built once per version of the script into the build folder and shared by
// the test processes: a fresh folder is filled and then renamed into place,
// so a process never sees a half-made set.
const std::string& archives() {
    static const std::string dir = [] {
        const std::string script = QUELT_SOURCE_DIR "/tests/support/make_export_zips.py";
        const std::string root = QUELT_BINARY_DIR "/test-archives";
        const std::string done =
            root + "/chatgpt-" + chatgpt::sha256_hex(testing_support::read_file(script)).substr(0, 16);
        if (std::filesystem::is_directory(done)) return done;
        std::filesystem::create_directories(root);
        std::string fresh = root + "/making-XXXXXX";
        if (!mkdtemp(fresh.data())) throw std::runtime_error("mkdtemp failed");
        Ran made = run_program({"python3", script, fresh, "--sparse"});
        if (made.status != 0) throw std::runtime_error("make_export_zips.py failed");
        std::error_code ec;
        std::filesystem::rename(fresh, done, ec);
        if (ec) std::filesystem::remove_all(fresh);  // another process was first
        return done;
    }();
    return dir;
}

std::string archive(const std::string& name) { return archives() + "/" + name; }

std::vector<std::pair<std::string, std::string>> python_entries(const std::string& zip) {
    Ran r =
        run_program({"python3", "-c",
                     "import base64,json,sys,zipfile\n"
                     "z = zipfile.ZipFile(sys.argv[1])\n"
                     "print(json.dumps([[i.filename, base64.b64encode(z.read(i)).decode()] for i in z.infolist()]))",
                     zip});
    EXPECT_EQ(r.status, 0);
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& item : core::Json::parse(r.out)) {
        gsize len = 0;
        guchar* bytes = g_base64_decode(item[1].get<std::string>().c_str(), &len);
        out.emplace_back(item[0].get<std::string>(), std::string(reinterpret_cast<char*>(bytes), len));
        g_free(bytes);
    }
    return out;
}

std::string unzip_read(const std::string& zip, const std::string& name) {
    Ran r = run_program({"unzip", "-p", zip, name});
    EXPECT_EQ(r.status, 0) << name;
    return r.out;
}

core::Expected<std::vector<chatgpt::ImportPart>> scan(const std::string& zip, unsigned threads, uint64_t max_total) {
    chatgpt::ScanOptions options;
    options.gzip_threads = threads;
    options.max_gzip_total = max_total;
    return chatgpt::run_chatgpt_import_scan(zip, options);
}

}  // namespace chatgpt_test
