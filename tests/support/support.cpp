#include "kt/support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kt {

std::string& testRootStorage() {
    static std::string root;
    return root;
}

const std::string& testRoot() { return testRootStorage(); }

std::string makeTempDir(const std::string& tag) {
    std::string tmpl = testRoot() + "/" + tag + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + tmpl);
    return std::string(buf.data());
}

bool isRoot() { return geteuid() == 0; }

int openDescriptors(pid_t pid) {
    DIR* dir = opendir(pid == 0 ? "/proc/self/fd" : ("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) return -1;
    int count = 0;
    while (struct dirent* entry = readdir(dir)) count += entry->d_name[0] != '.' ? 1 : 0;
    closedir(dir);
    return pid == 0 ? count - 1 : count;
}

bool haveProgram(const std::string& name) { return shell("command -v '" + name + "' >/dev/null 2>&1").status == 0; }

static CommandResult collect(pid_t pid, int outFd) {
    CommandResult result;
    char buf[4096];
    ssize_t n;
    while ((n = read(outFd, buf, sizeof buf)) > 0) result.output.append(buf, static_cast<size_t>(n));
    close(outFd);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

CommandResult run(const std::vector<std::string>& argv, const std::string& input) {
    // The argument vector is built before the fork: the child of a process
    // with other threads may only make async-signal-safe calls, and an
    // allocation there can wait forever on a lock another thread held.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    size_t off = 0;
    while (off < input.size()) {
        ssize_t w = write(in[1], input.data() + off, input.size() - off);
        if (w <= 0) break;
        off += static_cast<size_t>(w);
    }
    close(in[1]);
    return collect(pid, out[0]);
}

CommandResult runWithEnv(const std::vector<std::string>& env, const std::vector<std::string>& argv,
                         const std::string& input) {
    // env(1) takes its -u options before the assignments.
    std::vector<std::string> command = {"/usr/bin/env"}, sets;
    for (const std::string& change : env) {
        if (!change.empty() && change[0] == '-') {
            command.push_back("-u");
            command.push_back(change.substr(1));
        } else {
            sets.push_back(change);
        }
    }
    command.insert(command.end(), sets.begin(), sets.end());
    command.insert(command.end(), argv.begin(), argv.end());
    return run(command, input);
}

CommandResult shell(const std::string& command) { return run({"/bin/sh", "-c", command}); }

ScopedEnv::ScopedEnv(const std::string& name, const char* value) : name_(name) {
    const char* old = getenv(name.c_str());
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr)
        setenv(name.c_str(), value, 1);
    else
        unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (had_)
        setenv(name_.c_str(), old_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

FreshRun runInFreshProcess() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    if (GTEST_FLAG_GET(filter) == name) return FreshRun::Here;
    const CommandResult child = run({"/proc/self/exe", "--gtest_filter=" + name});
    if (child.status == 0 && child.output.find("[  SKIPPED ] 1 test") != std::string::npos) return FreshRun::Skipped;
    EXPECT_EQ(0, child.status) << "in a process of its own:\n" << child.output;
    EXPECT_NE(std::string::npos, child.output.find("[  PASSED  ] 1 test")) << child.output;
    return child.status == 0 ? FreshRun::Passed : FreshRun::Failed;
}

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
    if (!f) throw std::runtime_error("cannot write " + path);
}

bool fileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

void endChild(pid_t pid, int sig, int graceMs) {
    if (pid <= 0) return;
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    kill(pid, sig);
    bool ended = false;
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        ended = poll(&p, 1, graceMs) == 1;
        close(pidfd);
    }
    if (!ended) kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

}  // namespace kt
