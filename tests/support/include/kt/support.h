// Helpers shared by the test suites: temporary trees, commands, root checks.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kt {

// The per-process product root the test main created (also in $TOLVANE_ROOT).
const std::string& testRoot();

// A fresh directory under the test root, removed with the root.
std::string makeTempDir(const std::string& tag = "tmp");

bool isRoot();
// True when the program is found on PATH.
bool haveProgram(const std::string& name);

struct CommandResult {
    int status = -1;     // exit status, or -1 when the command did not run to an exit
    std::string output;  // standard output
};
// Runs argv[0] with the arguments (no shell), optionally feeding input; captures stdout.
CommandResult run(const std::vector<std::string>& argv, const std::string& input = {});
// run() under a changed environment: "NAME=value" sets, "-NAME" unsets (through env(1)).
CommandResult runWithEnv(const std::vector<std::string>& env, const std::vector<std::string>& argv,
                         const std::string& input = {});
// Runs a shell command line; for test fixtures only (never with outside input).
CommandResult shell(const std::string& command);

// Sets an environment variable (unsets it for nullptr) for the scope and puts
// back what was there before, so later cases and the programs they start see
// the process's own environment.
class ScopedEnv {
public:
    ScopedEnv(const std::string& name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

// For a case about state that a process sets once and never resets: unless
// this process runs that case alone, the case runs again in a process of its
// own (this binary with a filter) and its result becomes this run's.
enum class FreshRun { Here, Passed, Failed, Skipped };
FreshRun runInFreshProcess();

// Ends a child: sig, then SIGKILL if it has not ended within graceMs
// (a peer hung in its own shutdown must not hold the test forever); reaped.
void endChild(pid_t pid, int sig, int graceMs = 30000);

// The open descriptors of a process (0: this one) as /proc lists them, the
// listing's own not counted; -1 when the list cannot be read.
int openDescriptors(pid_t pid = 0);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);
bool fileExists(const std::string& path);

// How many times part stands in text (overlapping ones counted).
inline size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace kt

// Used at the start of such a case: goes on here when the process is fresh
// for it, otherwise reports the result of the run in a process of its own.
#define KT_RUN_IN_FRESH_PROCESS()                                                           \
    do {                                                                                    \
        const ::kt::FreshRun fresh = ::kt::runInFreshProcess();                             \
        if (fresh == ::kt::FreshRun::Here) break;                                           \
        if (fresh == ::kt::FreshRun::Skipped) GTEST_SKIP() << "skipped in its own process"; \
        return;                                                                             \
    } while (0)

// Skips the current test unless the process runs as root.
#define KT_REQUIRE_ROOT()                                  \
    do {                                                   \
        if (!::kt::isRoot()) GTEST_SKIP() << "needs root"; \
    } while (0)

// Skips the current test unless the program is installed.
#define KT_REQUIRE_PROGRAM(prog)                                          \
    do {                                                                  \
        if (!::kt::haveProgram(prog)) GTEST_SKIP() << "needs " << (prog); \
    } while (0)
