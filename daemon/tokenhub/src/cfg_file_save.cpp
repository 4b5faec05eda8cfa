#include <sys/stat.h>

#include "prodinfo/replace_file.h"
#include "tokenhub_internal.h"

namespace PKCS11 {

bool FileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool SaveCfgFile(const std::string& path, const std::string& content, const char* place, Logger& logger) {
    const std::string bak = path + ".bak";
    prodinfo::ReplaceOptions options;
    options.temporary = bak;  // left behind only by a save cut short, which the next load reports
    prodinfo::ReplaceStep failed = prodinfo::ReplaceStep::None;
    options.failedStep = &failed;
    if (prodinfo::replaceFile(path, content, 0600, options) == 0) return true;
    switch (failed) {
        case prodinfo::ReplaceStep::Create:
            logger.LogError(1, place, 6, ("can't open file for writing: " + bak).c_str());
            break;
        case prodinfo::ReplaceStep::Write:
            logger.LogError(1, place, 6, ("error while writing data to backup file: " + bak).c_str());
            break;
        default: logger.LogError(1, place, 6, ("error while writing data to file: " + path).c_str()); break;
    }
    return false;
}

}  // namespace PKCS11
