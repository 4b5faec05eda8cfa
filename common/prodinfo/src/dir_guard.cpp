#include "dir_guard.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

namespace prodinfo {

MkdirResult makeDir(const char* path) {
    if (path == nullptr) return MkdirResult::Failed;
    if (mkdir(path, 0770) == 0) return MkdirResult::Created;
    return errno == EEXIST ? MkdirResult::Existed : MkdirResult::Failed;
}

bool ownedRealDir(const char* path) {
    // A trailing "/" would make lstat follow a link.
    std::string name = path;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    struct stat st;
    if (lstat(name.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

// Strictly below head: the temporary directory itself is not in question.
static bool below(const std::string& text, const std::string& head) {
    return !head.empty() && text.size() > head.size() && text.compare(0, head.size(), head) == 0;
}

bool underSharedTmp(const std::string& path, const std::string& tmpDir) {
    return below(path, "/tmp/") || below(path, tmpDir);
}

}  // namespace prodinfo
