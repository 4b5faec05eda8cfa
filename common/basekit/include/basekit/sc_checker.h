// Single-instance lock: an exclusive record lock on a named file in the run directory.
#pragma once

#include <string>

class SCChecker {
public:
    SCChecker() = default;
    ~SCChecker() { unlock(); }  // a held lock is let go, and its file removed
    SCChecker(const SCChecker&) = delete;
    SCChecker& operator=(const SCChecker&) = delete;

    // True when this process now holds the lock of that name; false when another
    // process holds it or the run directory is missing or not writable.
    bool lock(const char* name);
    // Releases a held lock and removes its file; nothing when none is held.
    void unlock();

    bool wasAbsent = false;  // the lock file did not exist before the last lock()

private:
    int fd_ = -1;
    std::string path_;
};
