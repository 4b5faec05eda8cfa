// A product root of the process's own for fuzz targets: the libraries fix
// the root (TOLVANE_ROOT) while they load, so setting it in the fuzzer's
// initialisation is too late. The program starts again once with the root
// set; only the image that made the tree removes it at exit, not the
// children libFuzzer may fork with the same environment.
#pragma once

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>
#include <string>

namespace kt {

namespace own_root_detail {
inline std::string& made() {
    static std::string root;
    return root;
}
inline int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }
inline void remove_made() { nftw(made().c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }
}  // namespace own_root_detail

// Call first in LLVMFuzzerInitialize with its argv. The tree holds the
// directories below the root (each path one level deeper than the last,
// e.g. "/var", "/var/tolvane"). Returns the root; aborts when it cannot.
inline std::string own_product_root(char** argv, const char* mark_var, std::initializer_list<const char*> dirs) {
    const std::string mark = std::to_string(getpid()) + ":";
    const char* owned = getenv(mark_var);
    const char* root = getenv("TOLVANE_ROOT");
    if (owned == nullptr || root == nullptr || std::string(owned).find(std::string(":") + root) == std::string::npos) {
        char fresh[] = "/tmp/kormine-fuzz-root-XXXXXX";
        if (mkdtemp(fresh) == nullptr) abort();
        for (const char* dir : dirs) mkdir((std::string(fresh) + dir).c_str(), 0700);
        if (setenv("TOLVANE_ROOT", fresh, 1) != 0 || setenv(mark_var, (mark + fresh).c_str(), 1) != 0) abort();
        execv("/proc/self/exe", argv);
        abort();
    }
    if (std::string(owned).compare(0, mark.size(), mark) == 0) {
        own_root_detail::made() = root;
        atexit(own_root_detail::remove_made);
    }
    return root;
}

}  // namespace kt
