// The lock wrappers: recursion, release on every exit, shared reads, timed waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "basekit/locks.h"

using basekit::ConditionVariable;
using basekit::ObjectLevelLockable;
using basekit::ReadWriteLockable;
using Clock = std::chrono::steady_clock;

namespace {

class Counter : public ObjectLevelLockable {
public:
    void add() {
        Lock guard(*this);
        ++value_;
    }
    void addTwice() {
        Lock guard(*this);
        add();  // the same thread takes the lock again
        add();
    }
    int value() const {
        Lock guard(*this);  // const members can lock
        return value_;
    }

private:
    int value_ = 0;
};

// Another thread that tries to take the lock; got() tells whether it has.
class Contender {
public:
    explicit Contender(const ObjectLevelLockable& lockable)
        : thread_([this, &lockable] {
              ObjectLevelLockable::Lock guard(lockable);
              got_ = true;
          }) {}
    ~Contender() { thread_.join(); }
    bool gotWithin(std::chrono::milliseconds patience) {
        auto deadline = Clock::now() + patience;
        while (!got_ && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return got_;
    }

private:
    std::atomic<bool> got_{false};
    std::thread thread_;
};

}  // namespace

TEST(Locks, RecursiveLockIsFreeOnlyAfterEveryGuardEnded) {
    Counter counter;
    counter.addTwice();
    EXPECT_EQ(counter.value(), 2);
    auto outer = std::make_unique<ObjectLevelLockable::Lock>(counter);
    {
        ObjectLevelLockable::Lock inner(counter);
    }
    Contender other(counter);
    EXPECT_FALSE(other.gotWithin(std::chrono::milliseconds(50)));
    outer.reset();
    EXPECT_TRUE(other.gotWithin(std::chrono::seconds(10)));
}

TEST(Locks, GuardsEndedByAnExceptionReleaseTheLock) {
    ObjectLevelLockable plain;
    ReadWriteLockable rw;
    try {
        ObjectLevelLockable::Lock guard(plain);
        ReadWriteLockable::WriteLock write(rw);
        throw std::runtime_error("leave");
    } catch (const std::runtime_error&) {
    }
    Contender other(plain);
    EXPECT_TRUE(other.gotWithin(std::chrono::seconds(10)));
    ReadWriteLockable::WriteLock again(rw);  // would hang if the write lock were still held
}

TEST(Locks, ReadersShareAndAWriterWaitsForAllOfThem) {
    ReadWriteLockable rw;
    std::atomic<int> readers{0};
    std::atomic<bool> release{false}, writerIn{false};
    std::thread r1([&] {
        ReadWriteLockable::ReadLock guard(rw);
        ++readers;
        while (!release) std::this_thread::yield();
    });
    std::thread r2([&] {
        ReadWriteLockable::ReadLock guard(rw);
        ++readers;
        while (!release) std::this_thread::yield();
    });
    while (readers < 2) std::this_thread::yield();  // both read guards held at once
    std::thread writer([&] {
        ReadWriteLockable::WriteLock guard(rw);
        writerIn = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(writerIn);
    release = true;
    r1.join();
    r2.join();
    writer.join();
    EXPECT_TRUE(writerIn);
}

TEST(Locks, TimedWaitTimesOutWithinItsSecondOrWakesAtOnce) {
    ConditionVariable cv;
    {
        ConditionVariable::Lock guard(cv);
        auto start = Clock::now();
        EXPECT_FALSE(guard.TimedWait(1));
        EXPECT_LE(Clock::now() - start, std::chrono::milliseconds(1500));
    }
    bool ready = false;
    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ConditionVariable::Lock guard(cv);
        ready = true;
        guard.NotifyAll();
    });
    ConditionVariable::Lock guard(cv);
    auto start = Clock::now();
    bool woken = true;
    while (!ready && woken) woken = guard.TimedWait(10);
    EXPECT_TRUE(woken);
    EXPECT_TRUE(ready);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    waker.join();
}

TEST(Locks, NotifyOneWakesAWaiterThatHoldsTheMutexRecursively) {
    ConditionVariable cv;
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        ConditionVariable::Lock guard(cv);
        guard.Wait();
        done = true;
    });
    while (!done) {
        {
            ConditionVariable::Lock outer(cv);
            ConditionVariable::Lock inner(cv);
            inner.NotifyOne();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    waiter.join();
}
