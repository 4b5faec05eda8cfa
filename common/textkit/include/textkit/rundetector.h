// RunDetector marks a running program with a pid file in the per-user common data
// directory (name + ".pid") and tells whether a program marked so is alive.
#pragma once

#include <stdint.h>

#include <string>

class RunDetector {
public:
    enum State { RUNNING = 0, NOT_MARKED = 1, STALE = 2 };

    // processName: the executable name a live instance must have; null: our own.
    explicit RunDetector(const char* name, const char* processName = nullptr);
    ~RunDetector() { unlock(); }
    RunDetector(const RunDetector&) = delete;
    RunDetector& operator=(const RunDetector&) = delete;

    int getState() const;
    // Writes our pid file unless a live instance is marked.
    bool lock();
    // Deletes the pid file when this object wrote it.
    void unlock();
    bool locked() const { return locked_; }
    const char* pidFile() const { return pidFile_.c_str(); }

    // The executable name of a process (after the last "/" of /proc/<pid>/exe), or null.
    static const char* getProcessNameByPid(uint64_t pid, char* buffer4096);

private:
    std::string processName_;
    std::string pidFile_;
    bool locked_ = false;
};
