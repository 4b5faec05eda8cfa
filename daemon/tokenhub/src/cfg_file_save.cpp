#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tokenhub_internal.h"

namespace PKCS11 {

bool FileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

namespace {

bool WriteAll(int fd, const std::string& content) {
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool SaveCfgFile(const std::string& path, const std::string& content, const char* place, Logger& logger) {
    const std::string bak = path + ".bak";
    const int fd = open(bak.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        logger.LogError(1, place, 6, ("can't open file for writing: " + bak).c_str());
        return false;
    }
    // A ".bak" left by someone else may carry wider permissions.
    bool ok = fchmod(fd, 0600) == 0 && WriteAll(fd, content) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok) {
        logger.LogError(1, place, 6, ("error while writing data to backup file: " + bak).c_str());
        return false;
    }
    // rename replaces the old file in one step, so a crash leaves either one whole.
    if (rename(bak.c_str(), path.c_str()) != 0) {
        logger.LogError(1, place, 6, ("error while writing data to file: " + path).c_str());
        return false;
    }
    // The rename itself is made durable by syncing the directory.
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    return true;
}

}  // namespace PKCS11
