// A bound on the log lines that outside events can cause (refusals of what
// arrives from the network): at most a burst of lines per interval; the
// events past it are counted, and the next line written carries the count
// of those that were not. Safe from any thread.
#pragma once

#include <stdint.h>

#include <chrono>
#include <mutex>

namespace elog {

class LineLimiter {
public:
    using clock = std::chrono::steady_clock;

    // The burst most refusal sources of the daemon allow: 10 lines in 5 seconds.
    static constexpr unsigned kBurst = 10;
    static constexpr clock::duration kInterval = std::chrono::seconds(5);

    explicit LineLimiter(unsigned burst = kBurst, clock::duration interval = kInterval)
        : burst_(burst), interval_(interval) {}

    // Whether the event at now gets its line. True: *withheld receives the
    // number of events whose line was not written since the last line that
    // was, and that count starts again. False: the event is counted.
    bool admit(clock::time_point now, uint64_t* withheld) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (written_ == 0 || now - start_ >= interval_) {
            start_ = now;
            written_ = 0;
        }
        if (written_ >= burst_) {
            ++withheld_;
            return false;
        }
        ++written_;
        *withheld = withheld_;
        withheld_ = 0;
        return true;
    }
    bool admit(uint64_t* withheld) { return admit(clock::now(), withheld); }

private:
    std::mutex mutex_;
    const unsigned burst_;
    const clock::duration interval_;
    clock::time_point start_{};
    unsigned written_ = 0;  // lines written in the interval that began at start_
    uint64_t withheld_ = 0;
};

}  // namespace elog
