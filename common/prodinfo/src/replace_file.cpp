#include "prodinfo/replace_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace prodinfo {
namespace {

std::string directoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A name nobody else is likely to pick; O_EXCL settles any clash.
std::string temporaryName(const std::string& path, unsigned attempt) {
    static std::atomic<unsigned> counter{0};
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    char suffix[96];
    snprintf(suffix, sizeof suffix, ".tmp.%d.%u.%lx.%u", static_cast<int>(getpid()), counter.fetch_add(1),
             static_cast<unsigned long>(ts.tv_nsec), attempt);
    return path + suffix;
}

int createExclusive(const std::string& name) {
    return open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Opens a fresh temporary: at the fixed name after removing what stands there
// (unlink removes a link itself, never its target), or at a unique name.
int openTemporary(const std::string& path, const std::string& fixed, std::string& name) {
    for (unsigned attempt = 0; attempt < 16; ++attempt) {
        name = fixed.empty() ? temporaryName(path, attempt) : fixed;
        if (!fixed.empty() && unlink(name.c_str()) != 0 && errno != ENOENT) return -1;
        int fd = createExclusive(name);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

int writeAll(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

int replaceFile(const std::string& path, std::string_view bytes, mode_t mode, const ReplaceOptions& options) {
    ReplaceStep ignored;
    ReplaceStep& step = options.failedStep != nullptr ? *options.failedStep : ignored;
    step = ReplaceStep::Create;
    if (path.empty()) return EINVAL;
    // A fixed temporary elsewhere would turn the rename into a move across directories.
    if (!options.temporary.empty() &&
        (options.temporary == path || directoryOf(options.temporary) != directoryOf(path)))
        return EINVAL;
    struct stat old;
    const bool existing = options.how != ReplaceMode::Exact && lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    if (existing) mode = old.st_mode & 07777;
    std::string tmp;
    int fd = openTemporary(path, options.temporary, tmp);
    if (fd < 0) return errno;

    step = ReplaceStep::Write;
    int err = writeAll(fd, bytes);
    if (err == 0 && existing && options.how == ReplaceMode::KeepExistingAndOwner) {
        // The bits are set after this: a change of owner clears the set-id bits.
        if (fchown(fd, old.st_uid, old.st_gid) != 0) {
            // Not allowed to give the owner: the group alone, which a member may give.
            const int groupOnly = fchown(fd, static_cast<uid_t>(-1), old.st_gid);
            (void)groupOnly;
        }
    }
    if (err == 0 && fchmod(fd, mode) != 0) err = errno;
    if (err == 0 && fsync(fd) != 0) err = errno;
    if (close(fd) != 0 && err == 0) err = errno;
    if (err == 0) {
        step = ReplaceStep::Rename;
        if (rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    }
    if (err != 0) {
        unlink(tmp.c_str());
        return err;
    }
    step = ReplaceStep::None;
    int dirfd = open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd >= 0) {
        // The rename is done; a directory that cannot be synced still holds the new file.
        fsync(dirfd);
        close(dirfd);
    }
    return 0;
}

}  // namespace prodinfo
