// Lets a report of a repeated trouble through at most once per interval, so
// that what a peer can make happen again and again cannot fill the log.
#pragma once

#include <time.h>

#include <mutex>

namespace cmdlink {

class ReportGate {
public:
    explicit ReportGate(long intervalMs) : intervalMs_(intervalMs) {}

    // Counts one occurrence. True when a report is due: the first occurrence,
    // then the first one after the interval has passed since the last report;
    // count is then the occurrences since that report, this one included.
    bool Note(unsigned long& count) {
        std::lock_guard<std::mutex> guard(lock_);
        ++pending_;
        const long now = nowMs();
        if (reported_ && now - lastMs_ < intervalMs_) return false;
        reported_ = true;
        lastMs_ = now;
        count = pending_;
        pending_ = 0;
        return true;
    }

    // Forgets what was reported: the next occurrence is reported at once.
    void Reset() {
        std::lock_guard<std::mutex> guard(lock_);
        reported_ = false;
        pending_ = 0;
    }

private:
    static long nowMs() {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
    }

    const long intervalMs_;
    std::mutex lock_;
    bool reported_ = false;
    long lastMs_ = 0;
    unsigned long pending_ = 0;
};

}  // namespace cmdlink
