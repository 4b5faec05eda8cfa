// Test main: every test process runs under a product root of its own (and a
// HOME inside it), so tests never touch /etc, /var, /tmp/tolvane or a user's
// home and can run side by side.
//
// Libraries may read the product root while they load (before main runs), so
// the root cannot simply be set here: main makes the directory, puts it in the
// environment and executes itself again, and only that second image runs tests.
#include <ftw.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace kt {
std::string& testRootStorage();
}

namespace {

// Names the root that this process's earlier image created and owns.
const char kOwnedRootVar[] = "KORMINE_TEST_OWNED_ROOT";

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* owned = getenv(kOwnedRootVar);
    const char* root = getenv("TOLVANE_ROOT");
    if (owned == nullptr || root == nullptr || strcmp(owned, root) != 0) {
        char tmpl[] = "/tmp/kormine-test-XXXXXX";
        const char* made = mkdtemp(tmpl);
        if (made == nullptr) {
            perror("mkdtemp");
            return 2;
        }
        setenv("TOLVANE_ROOT", made, 1);
        setenv(kOwnedRootVar, made, 1);
        // Per-user files (run markers, the tools' own settings) stay in the
        // root too, never in the home of whoever runs the tests.
        std::string home = std::string(made) + "/home";
        mkdir(home.c_str(), 0700);
        setenv("HOME", home.c_str(), 1);
        execv("/proc/self/exe", argv);
        perror("execv /proc/self/exe");
        rmdir(made);
        return 2;
    }
    // Programs the tests start must not take this root for their own.
    std::string rootDir = root;
    unsetenv(kOwnedRootVar);
    kt::testRootStorage() = rootDir;

    ::testing::InitGoogleTest(&argc, argv);
    // Helpers write to pipes of children that may have exited.
    signal(SIGPIPE, SIG_IGN);

    int rc = RUN_ALL_TESTS();

    if (getenv("KORMINE_KEEP_TEST_ROOT") == nullptr)
        nftw(rootDir.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    else
        fprintf(stderr, "test root kept: %s\n", rootDir.c_str());
    return rc;
}
