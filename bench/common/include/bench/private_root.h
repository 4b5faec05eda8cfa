// For the benchmarks with a main of their own (the console tools' views,
// which print on standard output): the product root is read once, by
// whichever library asks first, so the program starts again under a private
// one, and the reports go to standard error.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <iostream>

namespace bench {

// The private root this run owns; when the program does not run under one
// yet, it starts again under a new one and this returns only on failure
// (null).
inline const char* privateRoot(char** argv) {
    static const char kOwned[] = "KORMINE_BENCH_OWNED_ROOT";
    const char* owned = getenv(kOwned);
    const char* root = getenv("TOLVANE_ROOT");
    if (owned != nullptr && root != nullptr && strcmp(owned, root) == 0) return root;
    char tmpl[] = "/tmp/kormine-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        perror("mkdtemp");
        return nullptr;
    }
    setenv("TOLVANE_ROOT", tmpl, 1);
    setenv(kOwned, tmpl, 1);
    execv("/proc/self/exe", argv);
    perror("execv /proc/self/exe");
    rmdir(tmpl);
    return nullptr;
}

// Removes the root unless KORMINE_KEEP_BENCH_ROOT is set.
inline void removePrivateRoot(const char* root) {
    if (getenv("KORMINE_KEEP_BENCH_ROOT") != nullptr) return;
    nftw(
        root, [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

// Standard output on /dev/null: the views print there.
inline void silenceStdout() {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
}

// The registered benchmarks run with their reports on standard error.
inline void runReportingOnStderr(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
}

// The whole main of such a benchmark: under a private root, standard output
// silenced, the reports on standard error; `done` runs before the root goes.
inline int runUnderPrivateRoot(int argc, char** argv, void (*done)() = nullptr) {
    const char* root = privateRoot(argv);
    if (root == nullptr) return 2;
    silenceStdout();
    runReportingOnStderr(argc, argv);
    if (done != nullptr) done();
    removePrivateRoot(root);
    return 0;
}

}  // namespace bench
