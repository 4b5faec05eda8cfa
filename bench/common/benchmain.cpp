// The benchmarks' main: the product root is read once, by whichever library
// asks first, so a private one is set before the program starts again; it is
// removed when the run ends.
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

const char kOwnedRootVar[] = "KORMINE_BENCH_OWNED_ROOT";

std::string g_root;

int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// Runs after the benchmarks' static fixtures (a module host among them) have
// ended, since it is registered before any of them is made.
void removeRoot() {
    if (getenv("KORMINE_KEEP_BENCH_ROOT") == nullptr) nftw(g_root.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

int main(int argc, char** argv) {
    const char* owned = getenv(kOwnedRootVar);
    const char* root = getenv("TOLVANE_ROOT");
    if (owned == nullptr || root == nullptr || strcmp(owned, root) != 0) {
        char tmpl[] = "/tmp/kormine-bench-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            perror("mkdtemp");
            return 2;
        }
        setenv("TOLVANE_ROOT", tmpl, 1);
        setenv(kOwnedRootVar, tmpl, 1);
        execv("/proc/self/exe", argv);
        perror("execv /proc/self/exe");
        rmdir(tmpl);
        return 2;
    }
    g_root = root;
    unsetenv(kOwnedRootVar);
    atexit(removeRoot);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
