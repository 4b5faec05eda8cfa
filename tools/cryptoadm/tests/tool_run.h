// Runs the cryptoadm program as a child with its standard output and error
// kept apart, under the environment given (the fake daemon's threads keep
// running in this process meanwhile, so the child is spawned, not forked).
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kt/support.h"

extern char** environ;

namespace cryptoadm_test {

struct ToolRun {
    int status = -1;  // exit status, -1 when it did not exit
    std::string out, err;
};

// env: "NAME=value" items set over this process's environment.
inline ToolRun runTool(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    const std::string dir = kt::makeTempDir("run");
    const std::string outPath = dir + "/out", errPath = dir + "/err";
    std::vector<std::string> words = {CRYPTOADM_PATH};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);

    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string var = *e;
        bool replaced = false;
        for (const std::string& set : env)
            if (var.compare(0, set.find('=') + 1, set, 0, set.find('=') + 1) == 0) replaced = true;
        if (!replaced) vars.push_back(var);
    }
    vars.insert(vars.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& v : vars) envp.push_back(&v[0]);
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ToolRun run;
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return run;
    int wstatus = 0;
    pid_t waited;
    do waited = waitpid(pid, &wstatus, 0);
    while (waited < 0 && errno == EINTR);
    if (waited == pid && WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
    run.out = kt::readFile(outPath);
    run.err = kt::readFile(errPath);
    return run;
}

}  // namespace cryptoadm_test
