// Values fixed when the library is loaded: the installation record and the
// base of the per-user directories.
#pragma once

#include <string>

namespace prodinfo {

struct InstallRecord {
    std::string binDir;
    std::string libDir;
    std::string etcDir;
    std::string userName;
    std::string userDataBase;  // with a trailing "/"
};

const InstallRecord& installRecord();

}  // namespace prodinfo
