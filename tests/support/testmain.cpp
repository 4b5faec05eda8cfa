// Test main: every test process runs under a product root of its own, so
// tests never touch /etc, /var or /tmp/tolvane and can run side by side.
#include <ftw.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace kt {
std::string& testRootStorage();
}

static int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Helpers write to pipes of children that may have exited.
    signal(SIGPIPE, SIG_IGN);

    char tmpl[] = "/tmp/kormine-test-XXXXXX";
    const char* root = mkdtemp(tmpl);
    if (root == nullptr) {
        perror("mkdtemp");
        return 2;
    }
    kt::testRootStorage() = root;
    setenv("TOLVANE_ROOT", root, 1);

    int rc = RUN_ALL_TESTS();

    if (getenv("KORMINE_KEEP_TEST_ROOT") == nullptr)
        nftw(root, removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    else
        fprintf(stderr, "test root kept: %s\n", root);
    return rc;
}
