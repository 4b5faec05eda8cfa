// Waiting on state in tests: never a fixed sleep, always a condition with a
// generous deadline, so tests hold on a loaded two-core machine.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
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

// The calling thread's kernel id, as the other helpers below take it.
inline pid_t threadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The system call a thread of this process is blocked in (its number), or -1
// while it runs or cannot be read. "Still blocked" checks use it to prove that
// the thread was started and really waits, instead of sleeping and hoping.
inline long blockedSyscall(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string first;
    if (!(in >> first) || first.empty() || first[0] < '0' || first[0] > '9') return -1;
    return std::stol(first);
}

// True while the thread sleeps on a futex: a mutex, a condition variable, a
// read-write lock or a join. An uncontended lock never enters the kernel, so a
// thread seen here after it announced itself is blocked where the test wants.
inline bool blockedOnLock(pid_t tid) {
    const long call = blockedSyscall(tid);
#ifdef SYS_futex_time64
    if (call == SYS_futex_time64) return true;
#endif
    return call == SYS_futex;
}

// Waits until the thread is blocked on a lock; false when it never was.
inline bool waitBlockedOnLock(pid_t tid, std::chrono::milliseconds deadline = kWaitDeadline) {
    return eventually([tid] { return blockedOnLock(tid); }, deadline);
}

// A call on a thread of its own, for "still waiting" checks: waitsOnLock()
// proves that the thread started and sleeps on a lock (false when the call
// returned instead, or the deadline passed). The destructor joins the thread,
// so the call must be one that the test ends.
class BackgroundCall {
public:
    template <typename Call>
    explicit BackgroundCall(Call call)
        : thread_([this, call] {
              tid_ = threadId();
              call();
              returned_ = true;
          }) {}
    ~BackgroundCall() { join(); }
    BackgroundCall(const BackgroundCall&) = delete;
    BackgroundCall& operator=(const BackgroundCall&) = delete;

    bool waitsOnLock(std::chrono::milliseconds deadline = kWaitDeadline) {
        eventually([this] { return returned_ || (tid_ != 0 && blockedOnLock(tid_)); }, deadline);
        return !returned_ && tid_ != 0 && blockedOnLock(tid_);
    }
    bool returned() const { return returned_; }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<pid_t> tid_{0};
    std::atomic<bool> returned_{false};
    std::thread thread_;  // last: started once the flags exist
};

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

// A gate that threads wait at until the test opens it; closing it again makes
// later waits block. Every wait has a deadline, so a test that fails before it
// opens the gate still ends.
class Gate {
public:
    void open() { set(true); }
    void close() { set(false); }
    // True when the gate was open before the deadline.
    bool wait(std::chrono::milliseconds deadline = kWaitDeadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, deadline, [this] { return open_; });
    }

private:
    void set(bool open) {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = open;
        cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

}  // namespace kt
