#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kt/wait.h"
#include "thread_pool.h"

namespace {

// Jobs that take a millisecond; optionally the very first job ends its worker,
// and optionally every job blocks while `hold` is set.
class TestPool : public VThreadPool {
public:
    ~TestPool() override { stopThreads(StopJoin); }

    std::atomic<int> jobs{0};
    std::atomic<bool> endFirst{false};
    std::atomic<bool> hold{false};
    std::atomic<int> badLiveArgs{0};

protected:
    bool doThreadJob(unsigned live) override {
        thread_local bool first = true;
        // The first job of a worker sees 0, later ones the live count (at least this worker).
        if ((first && live != 0) || (!first && live == 0)) ++badLiveArgs;
        first = false;
        const int n = jobs++;
        while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return !(endFirst && n == 0);
    }
};

}  // namespace

TEST(ThreadPool, StartsAndRefusesASecondStart) {
    TestPool empty;
    EXPECT_TRUE(empty.startThreads(0));
    EXPECT_TRUE(empty.ready());
    EXPECT_EQ(empty.threadCount(), 0u);

    TestPool pool;
    ASSERT_TRUE(pool.startThreads(3));
    EXPECT_FALSE(pool.startThreads(2));
    EXPECT_EQ(pool.threadCount(), 3u);
    EXPECT_TRUE(kt::eventually([&] { return pool.ready() && pool.liveCount() == 3; }));
    EXPECT_TRUE(kt::eventually([&] { return pool.jobs > 10; }));
    EXPECT_TRUE(pool.stopThreads(VThreadPool::StopJoin));
    EXPECT_EQ(pool.threadCount(), 0u);
    EXPECT_EQ(pool.liveCount(), 0u);
    EXPECT_EQ(pool.badLiveArgs, 0);
}

TEST(ThreadPool, ResizeActsOnlyOnARunningPoolThatChanges) {
    TestPool pool;
    EXPECT_FALSE(pool.resizeThreads(4));
    EXPECT_EQ(pool.threadCount(), 0u);

    ASSERT_TRUE(pool.startThreads(10));
    EXPECT_FALSE(pool.resizeThreads(10));
    EXPECT_EQ(pool.threadCount(), 10u);

    // Shrinking restarts the whole pool with the new size.
    EXPECT_TRUE(pool.resizeThreads(4));
    EXPECT_EQ(pool.threadCount(), 4u);
    EXPECT_TRUE(kt::eventually([&] { return pool.liveCount() == 4; }));

    EXPECT_TRUE(pool.resizeThreads(6));
    EXPECT_EQ(pool.threadCount(), 6u);
    EXPECT_TRUE(kt::eventually([&] { return pool.liveCount() == 6 && pool.ready(); }));
    EXPECT_TRUE(pool.stopThreads(VThreadPool::StopJoin));
}

TEST(ThreadPool, SleepingStopLeavesBusyWorkersForALaterJoin) {
    TestPool pool;
    pool.hold = true;
    ASSERT_TRUE(pool.startThreads(2));
    ASSERT_TRUE(kt::eventually([&] { return pool.liveCount() == 2; }));

    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(pool.stopThreads(VThreadPool::StopSleep));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(990));
    EXPECT_EQ(pool.threadCount(), 2u);

    EXPECT_FALSE(pool.stopThreads(static_cast<VThreadPool::StopMode_t>(7)));
    pool.hold = false;
    EXPECT_TRUE(pool.stopThreads(VThreadPool::StopJoin));
    EXPECT_EQ(pool.threadCount(), 0u);
}

TEST(ThreadPool, AJobReturningFalseEndsOnlyItsWorker) {
    TestPool pool;
    pool.endFirst = true;
    ASSERT_TRUE(pool.startThreads(3));
    EXPECT_TRUE(kt::eventually([&] { return pool.liveCount() == 2; }));
    const int before = pool.jobs;
    EXPECT_TRUE(kt::eventually([&] { return pool.jobs > before + 10; }));
    EXPECT_EQ(pool.liveCount(), 2u);
    EXPECT_FALSE(pool.ready());
    EXPECT_TRUE(pool.stopThreads(VThreadPool::StopJoin));
}
