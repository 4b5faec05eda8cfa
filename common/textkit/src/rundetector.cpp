// Run marker files.
#include "textkit/rundetector.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <prodinfo.h>

RunDetector::RunDetector(const char* name, const char* processName) {
    const char* dir = userDataCommonDirForWrite_utf8();
    pidFile_ = std::string(dir != nullptr ? dir : "") + (name != nullptr ? name : "") + ".pid";
    if (processName != nullptr) {
        processName_ = processName;
    } else {
        char buffer[4096];
        const char* own = getProcessNameByPid(static_cast<uint64_t>(getpid()), buffer);
        if (own != nullptr) processName_ = own;
    }
}

const char* RunDetector::getProcessNameByPid(uint64_t pid, char* buffer) {
    char link[64];
    snprintf(link, sizeof link, "/proc/%llu/exe", static_cast<unsigned long long>(pid));
    ssize_t n = readlink(link, buffer, 4095);
    if (n < 0) return nullptr;
    buffer[n] = 0;
    const char* slash = strrchr(buffer, '/');
    return slash != nullptr ? slash + 1 : buffer;
}

int RunDetector::getState() const {
    FILE* file = fopen(pidFile_.c_str(), "rb");
    if (file == nullptr) return NOT_MARKED;
    unsigned long long pid = 0;
    int fields = fscanf(file, "%llu", &pid);
    fclose(file);
    // Ids that are no single process (0, or beyond pid_t, which kill reads as a group) are stale.
    if (fields != 1 || pid == 0 || pid > static_cast<unsigned long long>(INT32_MAX)) return STALE;
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return STALE;
    char buffer[4096];
    const char* name = getProcessNameByPid(pid, buffer);
    if (name == nullptr || processName_.empty()) return RUNNING;
    return processName_ == name ? RUNNING : STALE;
}

bool RunDetector::lock() {
    if (getState() == RUNNING) return false;
    FILE* file = fopen(pidFile_.c_str(), "wb");
    if (file == nullptr) return false;
    char text[32];
    int n = snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(getpid()));
    bool written = fwrite(text, 1, n, file) == static_cast<size_t>(n);
    bool closed = fclose(file) == 0;
    if (!written || !closed) {
        unlink(pidFile_.c_str());
        return false;
    }
    locked_ = true;
    return true;
}

void RunDetector::unlock() {
    if (!locked_) return;
    unlink(pidFile_.c_str());
    locked_ = false;
}
