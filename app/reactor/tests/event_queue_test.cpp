// The worker job driven by hand on a pool without workers: dispatch order,
// the event queue and its wake pipe, entry points.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "socket_pool.h"
#include "kt/wait.h"
#include "test_util.h"

namespace {

std::mutex g_lock;
std::vector<std::string> g_log;

void note(const std::string& what) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_log.push_back(what);
}
std::vector<std::string> takeLog() {
    std::lock_guard<std::mutex> guard(g_lock);
    std::vector<std::string> out;
    out.swap(g_log);
    return out;
}

void onEvent(const _em_dest_t* e) {
    note("event " + std::to_string(e->source) + "/" + std::to_string(e->destination) + "/" + std::to_string(e->value) +
         "/" + std::to_string(e->flag));
}
void onEntry2(const _em_dest_t* e) { note("entry2 " + std::to_string(e->value)); }
void onTimer(const _em_dest_t*) { note("timer"); }
void onSocket(const _em_dest_t* e) {
    auto* task = static_cast<udp_task*>(e->data);
    note("slot " + std::to_string(task->slot) + " " + std::string(reinterpret_cast<char*>(task->buffer), task->length));
    EM_FreeData(task->buffer);
}

time_t g_now = 5000;
time_t fakeClock() { return g_now; }

class ManualPool : public ::testing::Test {
protected:
    void SetUp() override {
        timers.setClock(&fakeClock);
        ASSERT_TRUE(pool.start(0));
        takeLog();
    }
    void TearDown() override { pool.shutdown(); }
    _em_dest_t event(int source, int destination, int value, em_handler_t handler = nullptr) {
        return _em_dest_t{source, destination, value, nullptr, handler, 0};
    }
    TimeService_t timers;
    VSocketPool pool{timers};
};

}  // namespace

TEST_F(ManualPool, EventsRunInPostingOrderOnePerJobWithOnePipeByteWhileQueued) {
    EXPECT_EQ(pool.wakePipeBytes(), 0);
    for (int v = 1; v <= 3; ++v) ASSERT_TRUE(pool.PutEvent(0, event(7, 8, v, onEvent)));
    EXPECT_EQ(pool.wakePipeBytes(), 1);
    for (int v = 1; v <= 3; ++v) {
        pool.doThreadJob(0);
        EXPECT_EQ(takeLog(), std::vector<std::string>{"event 7/8/" + std::to_string(v) + "/0"});
        EXPECT_EQ(pool.wakePipeBytes(), v < 3 ? 1 : 0);
    }
    EXPECT_EQ(pool.queuedEvents(), 0u);
}

TEST_F(ManualPool, LimitRefusesWhenMoreThanTheLimitAreQueued) {
    struct Case {
        unsigned limit;
        size_t accepted;
    } cases[] = {{3, 4}, {1, 2}, {0, 200}};
    for (const Case& c : cases) {
        size_t accepted = 0;
        while (accepted < 200 && pool.PutEvent(c.limit, event(0, 0, 0, onEvent))) ++accepted;
        EXPECT_EQ(accepted, c.accepted) << "limit " << c.limit;
        while (pool.queuedEvents() > 0) pool.doThreadJob(0);
    }
}

TEST_F(ManualPool, QueuedEventsWithoutHandlerGoToTheFirstEntryPointOfTheirDestination) {
    EXPECT_FALSE(pool.AddEntryPoint(0, onEvent));
    EXPECT_TRUE(pool.AddEntryPoint(2, onEntry2));
    EXPECT_TRUE(pool.AddEntryPoint(2, onEvent));  // a second registration is found second

    pool.PutEvent(0, event(1, 2, 10));
    pool.PutEvent(0, event(1, 99, 11));  // nobody listens: dropped
    pool.doThreadJob(0);
    pool.doThreadJob(0);
    EXPECT_EQ(takeLog(), std::vector<std::string>{"entry2 10"});
    EXPECT_EQ(pool.queuedEvents(), 0u);

    EXPECT_TRUE(pool.DelEntryPoint(2));
    pool.PutEvent(0, event(1, 2, 12));
    pool.doThreadJob(0);
    EXPECT_EQ(takeLog(), std::vector<std::string>{"event 1/2/12/0"});
    EXPECT_TRUE(pool.DelEntryPoint(2));
    EXPECT_FALSE(pool.DelEntryPoint(2));
}

TEST_F(ManualPool, SynchronousCallRunsTheEntryPointOnTheCaller) {
    pool.AddEntryPoint(5, onEvent);
    int found = -1;
    EXPECT_TRUE(pool.SyncModuleCall(3, 5, 9, nullptr, &found));
    EXPECT_EQ(found, 1);
    EXPECT_EQ(takeLog(), std::vector<std::string>{"event 3/5/9/1"});
    EXPECT_FALSE(pool.SyncModuleCall(3, 6, 9, nullptr, &found));
    EXPECT_EQ(found, 0);
    EXPECT_FALSE(pool.SyncModuleCall(3, 6, 9, nullptr, nullptr));
}

TEST_F(ManualPool, DueTimerThenSocketsByLowestSlotThenQueuedEvent) {
    rt::Peer sender;
    const int low = pool.AddSocket(1, 0, rt::loopback(), 0, 0, 0, onSocket);
    const int high = pool.AddSocket(1, 0, rt::loopback(), 0, 0, 0, onSocket);
    ASSERT_EQ(low, 1);
    ASSERT_EQ(high, 2);
    ASSERT_TRUE(sender.sendTo(static_cast<uint16_t>(pool.GetLocalPort(high)), "h1"));
    ASSERT_TRUE(sender.sendTo(static_cast<uint16_t>(pool.GetLocalPort(low)), "l1"));
    ASSERT_TRUE(sender.sendTo(static_cast<uint16_t>(pool.GetLocalPort(low)), "l2"));
    pool.PutEvent(0, event(0, 0, 1, onEvent));
    timers.set(0, 0, onTimer, 0);

    for (int job = 0; job < 5; ++job) pool.doThreadJob(0);
    EXPECT_EQ(takeLog(), (std::vector<std::string>{"timer", "slot 1 l1", "slot 1 l2", "slot 2 h1", "event 0/0/1/0"}));

    // Nothing left: the job waits out its second and runs nothing.
    pool.doThreadJob(0);
    EXPECT_TRUE(takeLog().empty());
}

TEST_F(ManualPool, DatagramsOfASocketWithoutCallbackAreReadAndReleased) {
    rt::Peer sender;
    const int slot = pool.AddSocket(1, 0, rt::loopback(), 0, 0, 0, nullptr);
    ASSERT_GT(slot, 0);
    ASSERT_TRUE(sender.sendTo(static_cast<uint16_t>(pool.GetLocalPort(slot)), std::string(3000, 'x')));
    pool.PutEvent(0, event(0, 0, 2, onEvent));
    pool.doThreadJob(0);  // the datagram (its buffer released; the leak checker would see it)
    EXPECT_TRUE(takeLog().empty());
    pool.doThreadJob(0);
    EXPECT_EQ(takeLog(), std::vector<std::string>{"event 0/0/2/0"});
}

namespace {
kt::Gate g_release;
std::atomic<int> g_started{0};
void holdFirst(const _em_dest_t* e) {
    ++g_started;
    if (e->value == 0) g_release.wait();
    note("drained " + std::to_string(e->value));
}
}  // namespace

TEST(SocketPoolShutdown, RunsTheEventsStillQueuedThenRefusesNewOnes) {
    TimeService_t timers;
    VSocketPool pool(timers);
    ASSERT_TRUE(pool.start(1));
    takeLog();
    g_release.close();
    g_started = 0;
    const _em_dest_t first{0, 0, 0, nullptr, holdFirst, 0};
    ASSERT_TRUE(pool.PutEvent(0, first));
    EXPECT_TRUE(kt::eventually([] { return g_started == 1; }));
    for (int v = 1; v <= 3; ++v) EXPECT_TRUE(pool.PutEvent(0, _em_dest_t{0, 0, v, nullptr, holdFirst, 0}));

    std::thread stopper([&] { EXPECT_TRUE(pool.shutdown()); });
    const _em_dest_t probe{0, 0, 0, nullptr, [](const _em_dest_t*) {}, 0};
    EXPECT_TRUE(kt::eventually([&] { return !pool.PutEvent(0, probe); }));
    g_release.open();
    stopper.join();
    EXPECT_EQ(takeLog(), (std::vector<std::string>{"drained 0", "drained 1", "drained 2", "drained 3"}));
    EXPECT_EQ(pool.liveCount(), 0u);
}
