// Creating directories, and refusing shared temporary directories that another
// user could have planted (a link or a foreign-owned directory in /tmp).
#pragma once

#include <string>

namespace prodinfo {

enum class MkdirResult { Created, Existed, Failed };

// mkdir with mode 0770 (before the umask).
MkdirResult makeDir(const char* path);

// True when path is a directory itself (not a symbolic link) owned by the
// process's effective user.
bool ownedRealDir(const char* path);

// True when path lies in a world-writable temporary directory: the system's
// /tmp or the product root's tmp directory.
bool underSharedTmp(const std::string& path, const std::string& tmpDir);

}  // namespace prodinfo
