/*
 * Starts a program from argv through posix_spawnp, searching PATH, with no shell. Standard input
 * comes from /dev/null, and standard output and standard error both go to one file in the scratch
 * folder. It waits for the program to end, then returns its exit status together with the text
 * read back from that file.
 */
#include "run_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.h"

extern char** environ;

namespace diff_tests {

ProgramResult run_program(const std::vector<std::string>& argv, const std::string& scratch_dir) {
    std::string out_path = scratch_dir + "/program-output.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The dup2 action runs after the open action, so descriptor 2 shares descriptor 1's file and
    // both streams land in it in the order they were written.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    ProgramResult result;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        result.output = "could not start " + argv[0];
        return result;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // A failing waitpid, for example one interrupted by a signal, is simply retried until it
    // reports the child.
    while (waitpid(pid, &status, 0) < 0) {
    }
    // A child ended by a signal gets -1, the same value as the struct's default and the
    // failed-start result.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.output = testing_support::read_file(out_path);
    return result;
}

}  // namespace diff_tests
