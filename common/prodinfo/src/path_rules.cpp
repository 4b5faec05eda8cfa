#include "path_rules.h"

namespace prodinfo {

std::string binDirFromExePath(const std::string& exePath) {
    const size_t slash = exePath.rfind('/');
    if (slash == std::string::npos) return "/";
    return exePath.substr(0, slash) + "/";
}

std::string siblingDir(const std::string& binDir, const char* leaf) {
    std::string dir = binDir;
    if (dir.size() >= 2) {
        const size_t slash = dir.rfind('/', dir.size() - 2);
        if (slash != std::string::npos) dir.erase(slash + 1);
    }
    return dir + leaf;
}

std::string userDataBase(const char* home, const std::string& etcDir, const std::string& user) {
    if (home != nullptr) return std::string(home) + "/.config/";
    return etcDir + user;
}

std::string withSlash(const std::string& text) {
    if (!text.empty() && text.back() == '/') return text;
    return text + "/";
}

}  // namespace prodinfo
