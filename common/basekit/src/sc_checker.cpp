#include "basekit/sc_checker.h"

#include <fcntl.h>
#include <unistd.h>

#include "prodinfo.h"

bool SCChecker::lock(const char* name) {
    if (fd_ >= 0) ::close(fd_);  // do not leak an earlier lock's descriptor
    fd_ = -1;
    path_ = std::string(systemRunDir()) + (name ? name : "");
    // Existence, not readability: the file is created write-only, so a reopen for
    // reading would fail for its own owner and report a left-behind file as absent.
    wasAbsent = ::access(path_.c_str(), F_OK) != 0;
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0200);
    if (fd < 0) return false;
    if (::lockf(fd, F_TLOCK, 0) != 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

void SCChecker::unlock() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
}
