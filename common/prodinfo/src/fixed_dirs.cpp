// The fixed system directories, all taken under $TOLVANE_ROOT when it is set.
#include "dir_guard.h"
#include "prodinfo.h"

#include <stdlib.h>

#include <string>

namespace {

std::string readRootPrefix() {
    const char* root = getenv("TOLVANE_ROOT");
    std::string prefix = root != nullptr ? root : "";
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    return prefix;
}

const std::string& rootPrefix() {
    static const std::string prefix = readRootPrefix();
    return prefix;
}

// One fixed directory: a function-local static per name keeps the text alive.
#define FIXED_DIR(function, path)                             \
    extern "C" const char* function(void) {                   \
        static const std::string dir = rootPrefix() + (path); \
        return dir.c_str();                                   \
    }

}  // namespace

extern "C" const char* productRootPrefix(void) { return rootPrefix().c_str(); }

FIXED_DIR(systemEtcDir, "/etc/tolvane/")
FIXED_DIR(systemLogDir, "/var/tolvane/log/")
FIXED_DIR(systemVarDir, "/var/tolvane/")
FIXED_DIR(systemVarEtcDir, "/var/tolvane/etc/")
FIXED_DIR(systemRunDir, "/var/run/tolvane/")
FIXED_DIR(systemTmpDir, "/tmp/")
FIXED_DIR(agentTmpDir, "/tmp/tolvane/")

extern "C" const char* agentTmpDirForWrite(void) {
    const char* dir = agentTmpDir();
    // Under a product root the tmp level itself may be missing.
    if (!rootPrefix().empty()) prodinfo::makeDir(systemTmpDir());
    if (prodinfo::makeDir(dir) == prodinfo::MkdirResult::Failed) return "";
    // Anyone can create /tmp/tolvane first; a link or a foreign directory there
    // would let that user read or replace what we write.
    return prodinfo::ownedRealDir(dir) ? dir : "";
}

static bool mkdirIfNotExist(const char* path) {
    switch (prodinfo::makeDir(path)) {
        case prodinfo::MkdirResult::Created: return true;
        case prodinfo::MkdirResult::Existed:
            return !prodinfo::underSharedTmp(path, systemTmpDir()) || prodinfo::ownedRealDir(path);
        case prodinfo::MkdirResult::Failed: break;
    }
    return false;
}

extern "C" bool agent_fs_mkdir_if_not_exist_rwx_usr(const char* path) { return mkdirIfNotExist(path); }
extern "C" bool agent_fs_mkdir_if_not_exist_inherit(const char* path) { return mkdirIfNotExist(path); }
