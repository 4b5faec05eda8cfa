#include "install_record.h"

#include "path_rules.h"
#include "prodinfo.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace prodinfo {
namespace {

std::string readBinDir() {
    char path[4096];
    const std::string link = "/proc/" + std::to_string(getpid()) + "/exe";
    const ssize_t n = readlink(link.c_str(), path, sizeof path - 1);
    if (n > 0) return binDirFromExePath(std::string(path, static_cast<size_t>(n)));
    if (getcwd(path, sizeof path) != nullptr) return std::string(path) + "/";
    return "";
}

std::string realUserName() {
    const struct passwd* pw = getpwuid(getuid());
    return (pw != nullptr && pw->pw_name != nullptr) ? pw->pw_name : "";
}

InstallRecord buildRecord() {
    InstallRecord r;
    r.binDir = readBinDir();
    r.libDir = siblingDir(r.binDir, "lib/");
    r.etcDir = siblingDir(r.binDir, "etc/");
    r.userName = realUserName();
    r.userDataBase = withSlash(userDataBase(getenv("HOME"), r.etcDir, r.userName));
    return r;
}

// Built at load so that a later change of HOME or of the working directory
// changes nothing.
[[maybe_unused]] const bool builtAtLoad = (installRecord(), true);

}  // namespace

const InstallRecord& installRecord() {
    static const InstallRecord record = buildRecord();
    return record;
}

}  // namespace prodinfo

using prodinfo::installRecord;

extern "C" const char* agentBinDir(void) { return installRecord().binDir.c_str(); }
extern "C" const char* agentLibDir(void) { return installRecord().libDir.c_str(); }
extern "C" const char* agentEtcDir(void) { return installRecord().etcDir.c_str(); }
extern "C" const char* curproc_userName(void) { return installRecord().userName.c_str(); }
