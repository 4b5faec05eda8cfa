// Directory iteration filtered by entry type.
#include <dirent.h>
#include <string.h>
#include <sys/stat.h>

#include "textkit/utf8file.h"

ZFindFile::ZFindFile(const char* path) : directory_(path != nullptr ? path : ".") {
    dir_ = opendir(directory_.c_str());
}

void ZFindFile::release() {
    if (dir_ != nullptr) closedir(static_cast<DIR*>(dir_));
    dir_ = nullptr;
}

bool ZFindFile::next() {
    while (dir_ != nullptr) {
        struct dirent* entry = readdir(static_cast<DIR*>(dir_));
        if (entry == nullptr) break;
        int type = entry->d_type;
        if (type == DT_UNKNOWN) {
            // Some file systems give no type in the entry: ask for it.
            struct stat st;
            std::string full = directory_ + "/" + entry->d_name;
            if (lstat(full.c_str(), &st) == 0) type = IFTODT(st.st_mode);
        }
        if ((type & includeMask) == 0 || (type & excludeMask) != 0) continue;
        if (type == DT_DIR && (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)) continue;
        type_ = type;
        name_ = entry->d_name;
        return true;
    }
    release();
    return false;
}
