// The lock wrappers: recursion, release on every exit, shared reads, timed waits.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "basekit/locks.h"
#include "kt/wait.h"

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

// Another thread that takes the lock: blocked() tells that it has started and
// sleeps on the lock, got() that it holds it.
template <class Guard, class Lockable>
class Contender {
public:
    explicit Contender(const Lockable& lockable)
        : thread_([this, &lockable] {
              tid_ = kt::threadId();
              Guard guard(lockable);
              got_ = true;
          }) {}
    // A contender that never gets the lock would hang the join: end the run
    // with the reason instead.
    ~Contender() {
        if (!kt::eventually([this] { return got_.load(); })) {
            fprintf(stderr, "a contender never got the lock\n");
            abort();
        }
        thread_.join();
    }
    bool blocked() {
        return kt::eventually([this] { return tid_ != 0; }) && kt::waitBlockedOnLock(tid_) && !got_;
    }
    bool got() {
        return kt::eventually([this] { return got_.load(); });
    }

private:
    std::atomic<pid_t> tid_{0};
    std::atomic<bool> got_{false};
    std::thread thread_;
};

using MutexContender = Contender<ObjectLevelLockable::Lock, ObjectLevelLockable>;
using WriterContender = Contender<ReadWriteLockable::WriteLock, ReadWriteLockable>;

}  // namespace

TEST(Locks, RecursiveLockIsFreeOnlyAfterEveryGuardEnded) {
    Counter counter;
    counter.addTwice();
    EXPECT_EQ(counter.value(), 2);
    auto outer = std::make_unique<ObjectLevelLockable::Lock>(counter);
    { ObjectLevelLockable::Lock inner(counter); }
    MutexContender other(counter);
    EXPECT_TRUE(other.blocked()) << "the outer guard still holds the lock";
    outer.reset();
    EXPECT_TRUE(other.got());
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
    // From other threads: this one could take its own recursive mutex again,
    // and a write lock it still held would only report a deadlock to it.
    MutexContender mutexUser(plain);
    EXPECT_TRUE(mutexUser.got());
    WriterContender writer(rw);
    EXPECT_TRUE(writer.got());
}

TEST(Locks, ReadersShareAndAWriterWaitsForAllOfThem) {
    ReadWriteLockable rw;
    std::atomic<int> readers{0};
    kt::Latch release;
    auto reader = [&] {
        ReadWriteLockable::ReadLock guard(rw);
        ++readers;
        release.wait();
    };
    std::thread r1(reader), r2(reader);
    // Both read guards are held at once.
    EXPECT_TRUE(kt::eventually([&] { return readers == 2; }));
    {
        WriterContender writer(rw);
        EXPECT_TRUE(writer.blocked()) << "a writer got in beside the readers";
        release.countDown();
        EXPECT_TRUE(writer.got());
    }
    release.countDown();
    r1.join();
    r2.join();
}

TEST(Locks, TimedWaitTimesOutWithinItsSecondOrWakesAtOnce) {
    ConditionVariable cv;
    {
        ConditionVariable::Lock guard(cv);
        auto start = Clock::now();
        EXPECT_FALSE(guard.TimedWait(1));
        // Whole calendar seconds: at most one, with room for a loaded machine.
        EXPECT_LE(Clock::now() - start, std::chrono::seconds(10));
    }
    // The waker notifies once this thread sleeps in its wait.
    const pid_t self = kt::threadId();
    bool ready = false;
    std::thread waker([&] {
        kt::waitBlockedOnLock(self);
        ConditionVariable::Lock guard(cv);
        ready = true;
        guard.NotifyAll();
    });
    ConditionVariable::Lock guard(cv);
    bool woken = true;
    while (!ready && woken) woken = guard.TimedWait(60);
    EXPECT_TRUE(woken);
    EXPECT_TRUE(ready);
    waker.join();
}

TEST(Locks, NotifyOneWakesAWaiterThatHoldsTheMutexRecursively) {
    ConditionVariable cv;
    std::atomic<bool> done{false};
    std::atomic<pid_t> waiterId{0};
    bool notified = false;
    std::thread waiter([&] {
        waiterId = kt::threadId();
        ConditionVariable::Lock guard(cv);
        while (!notified) guard.Wait();
        done = true;
    });
    EXPECT_TRUE(kt::eventually([&] { return waiterId != 0; }) && kt::waitBlockedOnLock(waiterId));
    {
        ConditionVariable::Lock outer(cv);
        ConditionVariable::Lock inner(cv);
        notified = true;
        inner.NotifyOne();
    }
    EXPECT_TRUE(kt::eventually([&] { return done.load(); })) << "the notification under two guards was lost";
    // Whatever went wrong above, the waiter is woken before it is joined.
    while (!done) {
        ConditionVariable::Lock guard(cv);
        guard.NotifyAll();
    }
    waiter.join();
}
