// Waiting on state in tests: never a fixed sleep, always a condition with a
// generous deadline, so tests hold on a loaded two-core machine.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kt {

// The deadline every wait takes unless it names one: long enough for a loaded
// machine, short enough that a real hang fails the test instead of CI.
constexpr std::chrono::milliseconds kWaitDeadline{30000};

// Polls `condition` until it holds or `deadline` passes; true when it held.
// The poll interval grows from 1 ms to 20 ms.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds deadline = kWaitDeadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    std::chrono::milliseconds step{1};
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= end) return condition();
        std::this_thread::sleep_for(step);
        if (step < std::chrono::milliseconds{20}) step *= 2;
    }
}

// A one-shot latch: count down to zero, wait for zero.
class Latch {
public:
    explicit Latch(int count = 1) : count_(count) {}
    void countDown() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (count_ > 0 && --count_ == 0) cv_.notify_all();
    }
    bool done() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_ == 0;
    }
    // True when the count reached zero before the deadline.
    bool wait(std::chrono::milliseconds deadline = kWaitDeadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, deadline, [this] { return count_ == 0; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    int count_;
};

}  // namespace kt
