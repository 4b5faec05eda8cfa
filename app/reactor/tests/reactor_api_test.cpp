// The exported functions, with and without the process's pool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "reactor.h"
#include "socket_pool.h"
#include "test_util.h"
#include "kt/wait.h"
#include "tracebuf.h"

// The pointer-carrying words follow the host; the others stay 32 bits.
static_assert(sizeof(_em_dest_t::source) == 4 && sizeof(_em_dest_t::destination) == 4 &&
                  sizeof(_em_dest_t::value) == 4 && sizeof(_em_dest_t::flag) == 4,
              "integer words are 32 bits");
static_assert(sizeof(_em_dest_t::data) == sizeof(void*) && sizeof(_em_dest_t::handler) == sizeof(void*),
              "pointer words are pointer-wide");
static_assert(offsetof(_em_dest_t, source) < offsetof(_em_dest_t, destination) &&
                  offsetof(_em_dest_t, destination) < offsetof(_em_dest_t, value) &&
                  offsetof(_em_dest_t, value) < offsetof(_em_dest_t, data) &&
                  offsetof(_em_dest_t, data) < offsetof(_em_dest_t, handler) &&
                  offsetof(_em_dest_t, handler) < offsetof(_em_dest_t, flag),
              "words in their order");

namespace {

struct Seen {
    _em_dest_t record;
    udp_task task;
    std::string bytes;
    std::thread::id thread;
};

std::mutex g_lock;
std::condition_variable g_changed;
std::vector<Seen> g_seen;

void remember(const _em_dest_t* e, bool isRead) {
    Seen s{*e, {}, {}, std::this_thread::get_id()};
    if (isRead) {
        s.task = *static_cast<udp_task*>(e->data);
        s.bytes.assign(reinterpret_cast<char*>(s.task.buffer), s.task.length);
        EM_FreeData(s.task.buffer);  // the callback owns the buffer
    }
    std::lock_guard<std::mutex> guard(g_lock);
    g_seen.push_back(s);
    g_changed.notify_all();
}
void onRead(const _em_dest_t* e) { remember(e, true); }
void onCall(const _em_dest_t* e) { remember(e, false); }

bool waitSeen(size_t n) {
    std::unique_lock<std::mutex> guard(g_lock);
    return g_changed.wait_for(guard, kt::kWaitDeadline, [n] { return g_seen.size() >= n; });
}
Seen seen(size_t i) {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_seen.at(i);
}

// Each case starts with nothing seen and an empty error trace, and leaves
// both so for the next one in the same process.
class WithoutReactor : public ::testing::Test {
protected:
    void SetUp() override { forget(); }
    void TearDown() override { forget(); }
    static void forget() {
        ClearCallstackInfo();
        std::lock_guard<std::mutex> guard(g_lock);
        g_seen.clear();
    }
};

class WithReactor : public WithoutReactor {
protected:
    void SetUp() override {
        WithoutReactor::SetUp();
        ASSERT_EQ(InitReactor(), 0);
    }
    void TearDown() override {
        FreeReactor();
        WithoutReactor::TearDown();
    }
};

}  // namespace

TEST_F(WithoutReactor, EveryFunctionGivesItsFixedResult) {
    int found = 42;
    int local = 0;
    EXPECT_EQ(EM_SocketAddUdp(1, 0, 0, onRead), 0);
    EXPECT_EQ(EM_SocketAddUdpRemote(1, 0, 0, 0, 0, onRead), 0);
    EXPECT_EQ(EM_SocketDel(1), 0);
    EXPECT_EQ(EM_SocketSendTo(1, 0, 0, "x", 1), 0);
    EXPECT_EQ(EM_SocketConnect(1, rt::loopback(), 1), 2);
    EXPECT_EQ(EM_GetLocalAddr(1), 0);
    EXPECT_EQ(EM_GetLocalPort(1), 0);
    EXPECT_EQ(EM_SocketGetHandle(0, 0), 0);
    EXPECT_FALSE(EM_PutEventEx(0, 1, 2, 3, nullptr));
    EXPECT_FALSE(EM_AddEntryPoint(2, onCall));
    EXPECT_FALSE(EM_DelEntryPoint(2));
    EXPECT_FALSE(EM_SyncModuleCall(1, 2, 3, nullptr, &found));
    EXPECT_EQ(found, 42);
    EXPECT_EQ(EM_SetTimer(0, 0, onCall, 0), 0);
    EXPECT_EQ(EM_DelTimer(onCall), 0);
    EM_FreeData(nullptr);
    EXPECT_TRUE(StopReactor());
    FreeReactor();

    // An asynchronous call runs at once on the caller, flagged as such.
    EM_AsyncCall(onCall, &local);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].record.flag, 1);
    EXPECT_EQ(g_seen[0].record.data, &local);
    EXPECT_EQ(g_seen[0].thread, std::this_thread::get_id());
}

TEST_F(WithoutReactor, AFailedStartLeavesNoPoolAndTwoTraceEntries) {
    // The sanitizers' runtime checks need a pipe of their own the first time
    // they meet an object's type: let them meet the pool's types before starving.
    {
        VSocketPool warm;
        warm.start(0);
        warm.shutdown();
    }
    APPEND_CALLSTACK_INFO("before");
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    // Leave a single descriptor free: the wake pipe needs two.
    std::vector<int> spent;
    for (int fd; (fd = dup(0)) >= 0;) spent.push_back(fd);
    ASSERT_FALSE(spent.empty());
    close(spent.back());
    spent.pop_back();

    const int status = InitReactor();
    for (int fd : spent) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);

    EXPECT_EQ(status, 9);
    const std::string trace = GetCallstackInfo();
    const size_t first = trace.find("\nFailed to start socket pool (file: ");
    const size_t second = trace.find("\nFailed to initialize event manager (file: ");
    ASSERT_NE(first, std::string::npos) << trace;
    ASSERT_NE(second, std::string::npos) << trace;
    EXPECT_LT(trace.find("\nbefore (file: "), first);
    EXPECT_LT(first, second);
    EXPECT_EQ(EM_SocketConnect(1, rt::loopback(), 1), 2);  // still no pool
    FreeReactor();
    EXPECT_EQ(InitReactor(), 0);
    FreeReactor();
}

TEST_F(WithReactor, DatagramsFromAnIndependentSenderReachTheCallback) {
    rt::Peer sender;
    const int slot = EM_SocketAddUdp(42, rt::loopback(), 0, onRead);
    ASSERT_GT(slot, 0);
    const uint16_t port = static_cast<uint16_t>(EM_GetLocalPort(slot));
    EXPECT_EQ(EM_SocketGetHandle(rt::loopback(), port), slot);

    const std::string big(20000, 'q');
    ASSERT_TRUE(sender.sendTo(port, "first datagram"));
    ASSERT_TRUE(sender.sendTo(port, big));
    ASSERT_TRUE(waitSeen(2));
    // Two reads of one socket may be handled in parallel, so in either order.
    const bool smallFirst = seen(0).bytes.size() < seen(1).bytes.size();
    const Seen a = seen(smallFirst ? 0 : 1);
    EXPECT_EQ(a.record.source, 1);
    EXPECT_EQ(a.record.destination, 42);
    EXPECT_EQ(a.record.value, 0);
    EXPECT_EQ(a.record.flag, 0);
    EXPECT_EQ(a.record.handler, &onRead);
    EXPECT_EQ(a.bytes, "first datagram");
    EXPECT_EQ(a.task.slot, slot);
    EXPECT_EQ(a.task.local_addr, rt::loopback());
    EXPECT_EQ(a.task.local_port, port);
    EXPECT_EQ(a.task.peer_addr, rt::loopback());
    EXPECT_EQ(a.task.peer_port, sender.port());
    EXPECT_NE(a.thread, std::this_thread::get_id());
    EXPECT_TRUE(seen(smallFirst ? 1 : 0).bytes == big);  // sized to the datagram, no fixed maximum

    // And back: the slot's datagram carries its port as the source.
    ASSERT_EQ(EM_SocketSendTo(slot, static_cast<int>(rt::loopback()), static_cast<short>(sender.port()), "reply", 5),
              1);
    uint16_t from = 0;
    EXPECT_EQ(sender.receive(&from), "reply");
    EXPECT_EQ(from, port);
}

TEST_F(WithReactor, DescriptorsAbove1023AreServed) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < 2048) GTEST_SKIP() << "descriptor limit too low";
    if (limit.rlim_cur < 2048) {
        limit.rlim_cur = 2048;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    rt::Peer sender;
    // Occupy every descriptor up to 1100 so that the pool's socket lands above them.
    std::vector<int> spent;
    for (int fd = 0; fd >= 0 && fd < 1100;) {
        fd = dup(0);
        if (fd >= 0) spent.push_back(fd);
    }
    const int slot = EM_SocketAddUdp(5, rt::loopback(), 0, onRead);
    ASSERT_GT(slot, 0);
    ASSERT_TRUE(sender.sendTo(static_cast<uint16_t>(EM_GetLocalPort(slot)), "high"));
    EXPECT_TRUE(waitSeen(1));
    for (int fd : spent) close(fd);
    EXPECT_EQ(seen(0).bytes, "high");
}

TEST_F(WithReactor, EventsReachEntryPointsAndAsyncCallsRunOnWorkers) {
    int payload = 0;
    EXPECT_TRUE(EM_AddEntryPoint(12, onCall));
    EXPECT_TRUE(EM_PutEventEx(3, 4, 12, 99, &payload));
    ASSERT_TRUE(waitSeen(1));
    const Seen e = seen(0);
    EXPECT_EQ(e.record.source, 4);
    EXPECT_EQ(e.record.destination, 12);
    EXPECT_EQ(e.record.value, 99);
    EXPECT_EQ(e.record.data, &payload);
    EXPECT_EQ(e.record.handler, &onCall);
    EXPECT_EQ(e.record.flag, 0);
    EXPECT_NE(e.thread, std::this_thread::get_id());

    EM_AsyncCall(onCall, &payload);
    ASSERT_TRUE(waitSeen(2));
    EXPECT_EQ(seen(1).record.flag, 0);
    EXPECT_NE(seen(1).thread, std::this_thread::get_id());

    int found = 0;
    EXPECT_TRUE(EM_SyncModuleCall(1, 12, 2, nullptr, &found));
    EXPECT_EQ(found, 1);
    EXPECT_EQ(seen(2).thread, std::this_thread::get_id());
    EXPECT_TRUE(EM_DelEntryPoint(12));
}

TEST_F(WithReactor, ATimerRunsOnAWorkerWithItsValue) {
    ASSERT_EQ(EM_SetTimer(0, 0, onCall, 5), 0);
    ASSERT_TRUE(waitSeen(1));
    EXPECT_EQ(seen(0).record.data, reinterpret_cast<void*>(5));
    EXPECT_NE(seen(0).thread, std::this_thread::get_id());
    EM_DelTimer(onCall);
}

TEST_F(WithReactor, AfterStopTheTableStaysButEventsAreRefused) {
    EXPECT_TRUE(StopReactor());
    EXPECT_TRUE(StopReactor());
    EXPECT_FALSE(EM_PutEventEx(0, 0, 1, 0, nullptr));
    EM_AsyncCall(onCall, nullptr);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].record.flag, 1);
    const int slot = EM_SocketAddUdp(1, rt::loopback(), 0, nullptr);
    EXPECT_GT(slot, 0);
    EXPECT_GT(EM_GetLocalPort(slot), 0);
}
