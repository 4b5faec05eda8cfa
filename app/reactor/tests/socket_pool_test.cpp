// The slot table and socket operations of the pool, over loopback.
#include <gtest/gtest.h>
#include <dirent.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kt/support.h"
#include "kt/wait.h"
#include "socket_pool.h"
#include "test_util.h"

namespace {

class SocketTable : public ::testing::Test {
protected:
    int addUdp(uint16_t port = 0, uint32_t remoteAddr = 0, uint16_t remotePort = 0) {
        return pool.AddSocket(1, 0, rt::loopback(), port, remoteAddr, remotePort, nullptr);
    }
    VSocketPool pool;
};

}  // namespace

TEST_F(SocketTable, LowestFreeSlotIsUsedFirst) {
    EXPECT_EQ(addUdp(), 1);
    pool.DelSocket(1);
    EXPECT_EQ(addUdp(), 1);
    EXPECT_EQ(addUdp(), 2);
    EXPECT_EQ(addUdp(), 3);
    EXPECT_EQ(pool.DelSocket(2), -1);
    EXPECT_EQ(pool.DelSocket(2), -1);
    EXPECT_EQ(addUdp(), 2);
    EXPECT_EQ(addUdp(), 4);
}

TEST_F(SocketTable, TheThousandthSocketFindsNoSlotAndLeaksNothing) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 1100) {
        if (limit.rlim_max < 1100) GTEST_SKIP() << "descriptor limit too low";
        limit.rlim_cur = 1100;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    for (int i = 1; i <= 999; ++i) ASSERT_EQ(addUdp(), i);
    const int before = kt::openDescriptors();
    EXPECT_EQ(addUdp(), -7);
    EXPECT_EQ(kt::openDescriptors(), before);
    pool.DelSocket(500);
    EXPECT_EQ(addUdp(), 500);
}

TEST_F(SocketTable, AFailedBindReturnsItsCodeAndLeaksNothing) {
    const int before = kt::openDescriptors();
    // 192.0.2.1 (documentation range) is not an address of this host.
    EXPECT_EQ(pool.AddSocket(1, 0, htonl(0xC0000201), 0, 0, 0, nullptr), -3);
    rt::Peer taken;  // binds without address reuse, so ours cannot share its port
    const int afterPeer = kt::openDescriptors();
    EXPECT_EQ(addUdp(taken.port()), -3);
    EXPECT_EQ(kt::openDescriptors(), afterPeer);
    EXPECT_EQ(afterPeer, before + 1);
}

TEST_F(SocketTable, LocalAddressAndSystemChosenPortAreRecorded) {
    const int slot = addUdp();
    const int port = pool.GetLocalPort(slot);
    EXPECT_GT(port, 0);
    EXPECT_EQ(static_cast<uint32_t>(pool.GetLocalAddr(slot)), rt::loopback());
    EXPECT_EQ(pool.GetSocketHandle(rt::loopback(), static_cast<uint16_t>(port)), slot);
    EXPECT_EQ(pool.FindByPort(static_cast<uint16_t>(port)), slot);
    EXPECT_EQ(pool.GetSocketHandle(0, static_cast<uint16_t>(port)), -1);

    for (int bad : {0, -1, slot + 1, 1000}) {
        EXPECT_EQ(pool.GetLocalPort(bad), -1) << bad;
        EXPECT_EQ(pool.GetLocalAddr(bad), -1) << bad;
        EXPECT_EQ(pool.SendTo(bad, 0, 0, "x", 1), 0) << bad;
        EXPECT_EQ(pool.Connect(bad, rt::loopback(), 1), 1) << bad;
    }
}

TEST_F(SocketTable, SendToDefaultsToTheRemoteGivenWhenAdded) {
    rt::Peer first, second;
    const int slot = addUdp(0, rt::loopback(), first.port());
    const uint16_t local = static_cast<uint16_t>(pool.GetLocalPort(slot));

    EXPECT_EQ(pool.SendTo(slot, 0, 0, "to-default", 10), 1);
    uint16_t from = 0;
    EXPECT_EQ(first.receive(&from), "to-default");
    EXPECT_EQ(from, local);

    EXPECT_EQ(pool.SendTo(slot, static_cast<int>(rt::loopback()), static_cast<short>(second.port()), "explicit", 8), 1);
    EXPECT_EQ(second.receive(), "explicit");

    EXPECT_EQ(pool.Send(slot, "x", 1), 0);  // streams only
    pool.ClearSockets();
    EXPECT_EQ(pool.SendTo(slot, 0, 0, "closed", 6), 0);
    EXPECT_EQ(pool.GetLocalPort(slot), local);  // the record stays

    // The slot given again: sends take the new socket and its remote.
    pool.DelSocket(slot);
    ASSERT_EQ(addUdp(0, rt::loopback(), second.port()), slot);
    EXPECT_EQ(pool.SendTo(slot, 0, 0, "reused", 6), 1);
    EXPECT_EQ(second.receive(&from), "reused");
    EXPECT_EQ(from, static_cast<uint16_t>(pool.GetLocalPort(slot)));
}

TEST_F(SocketTable, ConnectShowsTheLocalAddressTowardsADestination) {
    const int slot = pool.AddSocket(1, 0, 0, 0, 0, 0, nullptr);
    EXPECT_EQ(pool.GetLocalAddr(slot), 0);
    rt::Peer target;
    EXPECT_EQ(pool.Connect(slot, rt::loopback(), target.port()), 0);
    EXPECT_EQ(static_cast<uint32_t>(pool.GetLocalAddr(slot)), rt::loopbackSource());

    // A stream connect to a port where nobody listens.
    rt::Peer udpOnly;
    const int stream = pool.AddSocket(2, 0, 0, 0, 0, 0, nullptr);
    EXPECT_EQ(pool.GetLocalPort(stream), 0);
    EXPECT_EQ(pool.Connect(stream, rt::loopback(), udpOnly.port()), 3);
}

namespace {

std::mutex g_lock;
std::condition_variable g_changed;
std::vector<std::string> g_reads;
std::vector<udp_task> g_tasks;

void onStream(const _em_dest_t* e) {
    auto* task = static_cast<udp_task*>(e->data);
    std::lock_guard<std::mutex> guard(g_lock);
    g_reads.push_back(task->buffer ? std::string(reinterpret_cast<char*>(task->buffer), task->length) : "<closed>");
    g_tasks.push_back(*task);
    EXPECT_EQ(e->destination, 77);
    EM_FreeData(task->buffer);
    g_changed.notify_all();
}

bool waitReads(size_t n) {
    std::unique_lock<std::mutex> guard(g_lock);
    return g_changed.wait_for(guard, kt::kWaitDeadline, [n] { return g_reads.size() >= n; });
}

}  // namespace

// A pool of four workers with one stream slot connected to a local listener.
class StreamSlot : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> guard(g_lock);
            g_reads.clear();
            g_tasks.clear();
        }
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = rt::loopback();
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        socklen_t len = sizeof sa;
        getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
        listen(listener, 1);
        ASSERT_TRUE(pool.start(4));
        slot = pool.AddSocket(2, 77, 0, 0, rt::loopback(), sa.sin_port, onStream);
        ASSERT_GT(slot, 0);
        ASSERT_EQ(pool.Connect(slot, rt::loopback(), sa.sin_port), 0);
        peer = accept(listener, nullptr, nullptr);
        ASSERT_GE(peer, 0);
    }
    void TearDown() override {
        pool.shutdown();
        if (peer >= 0) close(peer);
        close(listener);
    }
    int listener = -1;
    int peer = -1;
    int slot = 0;
    sockaddr_in sa{};
    VSocketPool pool;
};

TEST_F(StreamSlot, ReadsSendsAndReportsThePeerClosingOnce) {
    EXPECT_EQ(static_cast<uint32_t>(pool.GetLocalAddr(slot)), rt::loopbackSource());
    ASSERT_EQ(send(peer, "hello", 5, 0), 5);
    ASSERT_TRUE(waitReads(1));
    EXPECT_EQ(pool.Send(slot, "ping", 4), 1);
    char buf[8] = {};
    EXPECT_EQ(recv(peer, buf, sizeof buf, 0), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");

    close(peer);
    peer = -1;
    ASSERT_TRUE(waitReads(2));
    EXPECT_TRUE(kt::eventually([&] { return pool.GetLocalPort(slot) == -1; }));  // the slot is free again

    std::lock_guard<std::mutex> guard(g_lock);
    ASSERT_EQ(g_reads, (std::vector<std::string>{"hello", "<closed>"}));
    EXPECT_EQ(g_tasks[0].slot, slot);
    EXPECT_EQ(g_tasks[0].peer_port, sa.sin_port);
    EXPECT_EQ(g_tasks[1].length, 0u);
}

TEST_F(StreamSlot, UrgentDataClosesTheSocketWithOneNotice) {
    ASSERT_EQ(send(peer, "!", 1, MSG_OOB), 1);
    ASSERT_TRUE(waitReads(1));
    EXPECT_TRUE(kt::eventually([&] { return pool.GetLocalPort(slot) == -1; }));
    std::lock_guard<std::mutex> guard(g_lock);
    EXPECT_EQ(g_reads, std::vector<std::string>{"<closed>"});
}

namespace {

std::vector<std::string> g_datagrams;

void onDatagram(const _em_dest_t* e) {
    auto* task = static_cast<udp_task*>(e->data);
    g_datagrams.push_back(std::to_string(e->destination) + ":" +
                          std::string(reinterpret_cast<char*>(task->buffer), task->length));
    EM_FreeData(task->buffer);
}

}  // namespace

// The set a wait watches is kept between waits: each wait still watches the
// sockets as they are now, one added since the last wait and one that took a
// removed socket's slot (and, as a rule, its descriptor number).
TEST(SocketWaits, EachWaitWatchesTheSocketsAsTheyAreNow) {
    VSocketPool pool;
    ASSERT_TRUE(pool.start(0));  // no workers: each job runs here
    rt::Peer peer;
    g_datagrams.clear();
    auto add = [&](int value) { return pool.AddSocket(1, value, rt::loopback(), 0, 0, 0, onDatagram); };
    auto port = [&](int slot) { return static_cast<uint16_t>(pool.GetLocalPort(slot)); };  // network order
    const int a = add(11);
    ASSERT_GT(a, 0);
    ASSERT_TRUE(peer.sendTo(port(a), "one"));
    pool.doThreadJob(0);
    const int b = add(22);
    ASSERT_GT(b, 0);
    ASSERT_TRUE(peer.sendTo(port(b), "two"));
    pool.doThreadJob(0);
    pool.DelSocket(a);
    const int c = add(33);
    EXPECT_EQ(c, a);
    ASSERT_TRUE(peer.sendTo(port(c), "three"));
    pool.doThreadJob(0);
    pool.DelSocket(b);
    ASSERT_TRUE(peer.sendTo(port(c), "four"));
    pool.doThreadJob(0);
    EXPECT_EQ(g_datagrams, (std::vector<std::string>{"11:one", "22:two", "33:three", "33:four"}));
    pool.shutdown();
}

namespace {

// This process's datagram socket on our loopback address and port (network
// order), -1 when there is none. It is looked for in our own descriptors:
// /proc/net/udp is read in pieces, and the sockets that tests running
// beside this one open and close meanwhile can make a read pass over ours.
int socketOn(uint16_t port) {
    for (int fd = 0; fd < 4096; ++fd) {
        int type = 0;
        socklen_t typeLen = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLen) != 0 || type != SOCK_DGRAM) continue;
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) continue;
        if (local.sin_addr.s_addr == rt::loopback() && local.sin_port == port) return fd;
    }
    return -1;
}

// Bytes waiting in the receive queue of our UDP socket on port, as the
// system counts them; -1 when there is no such socket.
long receiveQueueBytes(uint16_t port) {
    const int fd = socketOn(port);
    uint32_t memory[SK_MEMINFO_VARS] = {};
    socklen_t len = sizeof memory;
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_MEMINFO, memory, &len) != 0) return -1;
    return memory[SK_MEMINFO_RMEM_ALLOC];
}

// Sends count datagrams "<tag><n>" (n from first, all of one size) and waits
// until they all wait in the socket on port, so that the next wake finds them.
void sendBurst(const rt::Peer& peer, uint16_t port, const std::string& tag, int first, int count) {
    const long before = receiveQueueBytes(port);
    long each = 0;
    for (int n = first; n < first + count; ++n) {
        char text[16];
        snprintf(text, sizeof text, "%04d", n);
        ASSERT_TRUE(peer.sendTo(port, tag + text));
        if (n == first) {
            ASSERT_TRUE(kt::eventually([&] { return receiveQueueBytes(port) > before; }));
            each = receiveQueueBytes(port) - before;
        }
    }
    ASSERT_TRUE(kt::eventually([&] { return receiveQueueBytes(port) == before + each * count; }));
}

std::string datagram(const std::string& tag, int n) {
    char text[16];
    snprintf(text, sizeof text, "%04d", n);
    return "5:" + tag + text;
}

// A new loopback datagram socket of the pool whose datagrams go to
// callback: its port (network order), 0 when the pool refused it.
uint16_t loopbackSocket(VSocketPool& pool, em_handler_t callback) {
    const int slot = pool.AddSocket(1, 5, rt::loopback(), 0, 0, 0, callback);
    return slot > 0 ? static_cast<uint16_t>(pool.GetLocalPort(slot)) : 0;
}

// Starts the pool without workers (the test runs its jobs) with one loopback
// datagram socket whose datagrams go to onDatagram: its port, 0 on failure.
uint16_t startWithOneSocket(VSocketPool& pool) {
    if (!pool.start(0)) return 0;
    g_datagrams.clear();
    return loopbackSocket(pool, onDatagram);
}

void onQueuedEvent(const _em_dest_t* e) { g_datagrams.push_back("event " + std::to_string(e->value)); }

}  // namespace

// One wake takes every datagram that waits in the socket: the job serves the
// first, the others wait in the pool and are served by the next jobs in the
// order they arrived, before an event queued after them.
TEST(SocketReadAhead, OneWakeDrainsTheSocketAndTheBurstIsServedInOrder) {
    VSocketPool pool;
    rt::Peer peer;
    const uint16_t port = startWithOneSocket(pool);
    ASSERT_NE(0, port);
    constexpr int kBurst = 40;  // well inside the receive buffer
    sendBurst(peer, port, "d", 0, kBurst);
    ASSERT_TRUE(pool.PutEvent(0, {0, 0, 9, nullptr, onQueuedEvent, 0}));

    pool.doThreadJob(0);
    EXPECT_EQ(receiveQueueBytes(port), 0);
    EXPECT_EQ(pool.readAheadDatagrams(), static_cast<size_t>(kBurst - 1));
    ASSERT_EQ(g_datagrams.size(), 1u);

    // More arrive behind those read ahead: they queue behind them.
    sendBurst(peer, port, "d", kBurst, 5);
    for (int job = 1; job < kBurst + 5 + 1; ++job) pool.doThreadJob(0);
    std::vector<std::string> expected;
    for (int n = 0; n < kBurst + 5; ++n) expected.push_back(datagram("d", n));
    expected.push_back("event 9");
    EXPECT_EQ(g_datagrams, expected);
    EXPECT_EQ(pool.readAheadDatagrams(), 0u);
    pool.shutdown();
}

// A datagram of no bytes reads as a size of 0, as an empty socket does: it
// is served as such in its place, and neither it nor those behind it are
// lost, whether it comes first or behind one read in the same wake.
TEST(SocketReadAhead, AnEmptyDatagramIsServedInItsPlace) {
    VSocketPool pool;
    rt::Peer peer;
    const uint16_t port = startWithOneSocket(pool);
    ASSERT_NE(0, port);
    const std::vector<std::string> sent = {"", "a", "", "", "b", ""};
    for (const std::string& d : sent) ASSERT_TRUE(peer.sendTo(port, d));
    ASSERT_TRUE(kt::eventually([&] { return receiveQueueBytes(port) > 0; }));
    for (size_t job = 0; job < 3 * sent.size() && g_datagrams.size() < sent.size(); ++job) pool.doThreadJob(0);
    std::vector<std::string> expected;
    for (const std::string& d : sent) expected.push_back("5:" + d);
    EXPECT_EQ(g_datagrams, expected);
    EXPECT_EQ(pool.readAheadDatagrams(), 0u);
    pool.shutdown();
}

// What was read ahead for a socket goes with it: a deleted socket's callback
// is not called again, and shutdown releases what no job served (the leak
// check of the sanitizer build sees the buffers).
TEST(SocketReadAhead, DeletingTheSocketOrShuttingDownDropsWhatWasReadAhead) {
    VSocketPool pool;
    ASSERT_TRUE(pool.start(0));
    g_datagrams.clear();
    rt::Peer peer;
    const int gone = pool.AddSocket(1, 5, rt::loopback(), 0, 0, 0, onDatagram);
    const int kept = pool.AddSocket(1, 5, rt::loopback(), 0, 0, 0, onDatagram);
    ASSERT_GT(gone, 0);
    ASSERT_GT(kept, 0);
    sendBurst(peer, static_cast<uint16_t>(pool.GetLocalPort(gone)), "g", 0, 3);
    sendBurst(peer, static_cast<uint16_t>(pool.GetLocalPort(kept)), "k", 0, 3);
    pool.doThreadJob(0);  // the lowest slot's first datagram; five read ahead
    EXPECT_EQ(pool.readAheadDatagrams(), 5u);
    pool.DelSocket(gone);
    EXPECT_EQ(pool.readAheadDatagrams(), 3u);
    pool.doThreadJob(0);
    EXPECT_EQ(g_datagrams, (std::vector<std::string>{datagram("g", 0), datagram("k", 0)}));
    pool.shutdown();
    EXPECT_EQ(pool.readAheadDatagrams(), 0u);
    EXPECT_EQ(g_datagrams.size(), 2u);
}

namespace {

std::mutex g_countLock;
std::condition_variable g_counted;
std::vector<int> g_order;

void onNumbered(const _em_dest_t* e) {
    auto* task = static_cast<udp_task*>(e->data);
    std::lock_guard<std::mutex> guard(g_countLock);
    g_order.push_back(std::stoi(std::string(reinterpret_cast<char*>(task->buffer), task->length)));
    EM_FreeData(task->buffer);
    g_counted.notify_all();
}

}  // namespace

// Bursts of datagrams that each fit the receive buffer, sent back to back to
// a running pool, all reach the callback, in the order they were sent.
TEST(SocketReadAhead, BurstsReachTheCallbackInOrderWithNoneLost) {
    VSocketPool pool;
    ASSERT_TRUE(pool.start(1));  // one worker: handlers run in the order served
    {
        std::lock_guard<std::mutex> guard(g_countLock);
        g_order.clear();
    }
    rt::Peer peer;
    const uint16_t port = loopbackSocket(pool, onNumbered);
    ASSERT_NE(0, port);
    constexpr int kBursts = 50, kBurst = 32;
    for (int b = 0; b < kBursts; ++b) {
        for (int n = b * kBurst; n < (b + 1) * kBurst; ++n) ASSERT_TRUE(peer.sendTo(port, std::to_string(n)));
        std::unique_lock<std::mutex> guard(g_countLock);
        ASSERT_TRUE(g_counted.wait_for(guard, kt::kWaitDeadline, [&] { return g_order.size() >= (b + 1u) * kBurst; }))
            << "burst " << b << ": " << g_order.size() << " arrived";
    }
    pool.shutdown();
    std::vector<int> expected(kBursts * kBurst);
    for (size_t n = 0; n < expected.size(); ++n) expected[n] = static_cast<int>(n);
    EXPECT_EQ(g_order, expected);
}

// With several workers the reader and the workers that come free read the
// socket side by side: every datagram is still served exactly once, and in
// the order sent while a single worker serves.
TEST(SocketReadAhead, WithAReaderAndServingWorkersEveryDatagramIsServedOnce) {
    struct Case {
        unsigned workers;
        bool inOrder;  // one worker serves, the other reads
    };
    for (const Case& c : {Case{2, true}, Case{4, false}, Case{10, false}}) {
        SCOPED_TRACE(c.workers);
        {
            std::lock_guard<std::mutex> guard(g_countLock);
            g_order.clear();
        }
        VSocketPool pool;
        ASSERT_TRUE(pool.start(c.workers));
        rt::Peer peer;
        const uint16_t port = loopbackSocket(pool, onNumbered);
        ASSERT_NE(0, port);
        constexpr int kBursts = 50, kBurst = 32;  // each burst fits the receive buffer
        for (int b = 0; b < kBursts; ++b) {
            for (int n = b * kBurst; n < (b + 1) * kBurst; ++n) ASSERT_TRUE(peer.sendTo(port, std::to_string(n)));
            std::unique_lock<std::mutex> guard(g_countLock);
            ASSERT_TRUE(
                g_counted.wait_for(guard, kt::kWaitDeadline, [&] { return g_order.size() >= (b + 1u) * kBurst; }))
                << "burst " << b << ": " << g_order.size() << " arrived";
        }
        pool.shutdown();
        std::vector<int> got = g_order;
        if (!c.inOrder) std::sort(got.begin(), got.end());
        std::vector<int> expected(kBursts * kBurst);
        for (size_t n = 0; n < expected.size(); ++n) expected[n] = static_cast<int>(n);
        EXPECT_EQ(got, expected);
    }
}

namespace {

kt::Gate g_held;
std::atomic<int> g_entered{0};

// Every datagram holds its worker until the test opens the gate.
void onHeld(const _em_dest_t* e) {
    ++g_entered;
    g_held.wait();
    onNumbered(e);
}

}  // namespace

// While every worker but one is inside a handler, the last one keeps to the
// sockets: what arrives is read into the pool (the socket's receive queue
// stays empty) and waits there until a worker comes free, instead of the last
// worker taking a handler and nobody reading.
TEST(SocketReadAhead, TheLastFreeWorkerKeepsReadingWhileTheOthersRunHandlers) {
    g_held.close();
    g_entered = 0;
    {
        std::lock_guard<std::mutex> guard(g_countLock);
        g_order.clear();
    }
    VSocketPool pool;
    ASSERT_TRUE(pool.start(3));
    rt::Peer peer;
    const uint16_t port = loopbackSocket(pool, onHeld);
    ASSERT_NE(0, port);
    for (int n = 0; n < 2; ++n) {
        ASSERT_TRUE(peer.sendTo(port, std::to_string(n)));
        EXPECT_TRUE(kt::eventually([&] { return g_entered == n + 1; }));
    }
    constexpr int kMore = 150;  // about twice what the receive buffer holds
    for (int n = 2; n < 2 + kMore; ++n) {
        ASSERT_TRUE(peer.sendTo(port, std::to_string(n)));
        if (n % 25 == 0) {
            EXPECT_TRUE(kt::eventually([&] { return receiveQueueBytes(port) == 0; })) << n;
        }
    }
    EXPECT_TRUE(kt::eventually([&] { return pool.readAheadDatagrams() == static_cast<size_t>(kMore); }));
    EXPECT_EQ(receiveQueueBytes(port), 0);
    EXPECT_EQ(g_entered, 2);

    g_held.open();
    {
        std::unique_lock<std::mutex> guard(g_countLock);
        EXPECT_TRUE(g_counted.wait_for(guard, kt::kWaitDeadline, [&] { return g_order.size() >= 2u + kMore; }));
    }
    pool.shutdown();
    std::vector<int> got = g_order;
    std::sort(got.begin(), got.end());
    std::vector<int> expected(2 + kMore);
    for (size_t n = 0; n < expected.size(); ++n) expected[n] = static_cast<int>(n);
    EXPECT_EQ(got, expected);
}

namespace {

// A clock for the pool's own timers that, once armed, holds the next worker
// that asks it until the test opens the gate.
std::atomic<bool> g_clockArmed{false};
std::atomic<int> g_clockHeld{0};
kt::Gate g_clock;

time_t heldClock() {
    if (g_clockArmed.exchange(false)) {
        ++g_clockHeld;
        g_clock.wait();
    }
    return time(nullptr);
}

// The first datagram's handler holds its worker until the test opens the
// gate; the others are counted and go.
void onFirstHeld(const _em_dest_t* e) {
    auto* task = static_cast<udp_task*>(e->data);
    if (std::string(reinterpret_cast<char*>(task->buffer), task->length) == "0") {
        ++g_entered;
        g_held.wait();
    }
    onNumbered(e);
}

}  // namespace

// A worker that leaves its handler while the other reads does not take the
// reading over: the reader goes on reading, so a burst that arrives while
// the worker that came free is still on its way to the next job (here held
// at the timers) is read into the pool rather than overflowing the socket.
TEST(SocketReadAhead, ABurstIsReadWhileAWorkerComesFreeAndTheReaderWouldHandOver) {
    g_held.close();
    g_clock.close();
    g_entered = 0;
    g_clockHeld = 0;
    g_clockArmed = false;
    {
        std::lock_guard<std::mutex> guard(g_countLock);
        g_order.clear();
    }
    TimeService_t timers;
    timers.setClock(heldClock);
    VSocketPool pool(timers);
    ASSERT_TRUE(pool.start(2));
    rt::Peer peer;
    const uint16_t port = loopbackSocket(pool, onFirstHeld);
    ASSERT_NE(0, port);
    ASSERT_TRUE(peer.sendTo(port, "0"));
    ASSERT_TRUE(kt::eventually([&] { return g_entered == 1; }));

    // The worker leaving the handler meets the held clock on its way on.
    g_clockArmed = true;
    g_held.open();
    ASSERT_TRUE(kt::eventually([&] { return g_clockHeld == 1; }));
    constexpr int kMore = 150;  // about twice what the receive buffer holds
    for (int n = 1; n <= kMore; ++n) {
        ASSERT_TRUE(peer.sendTo(port, std::to_string(n)));
        if (n % 25 == 0) {
            EXPECT_TRUE(kt::eventually([&] { return receiveQueueBytes(port) == 0; })) << n;
        }
    }
    EXPECT_TRUE(kt::eventually([&] { return pool.readAheadDatagrams() == static_cast<size_t>(kMore); }));

    g_clock.open();
    {
        std::unique_lock<std::mutex> guard(g_countLock);
        EXPECT_TRUE(g_counted.wait_for(guard, kt::kWaitDeadline, [&] { return g_order.size() >= 1u + kMore; }));
    }
    pool.shutdown();
    std::vector<int> expected(1 + kMore);
    for (size_t n = 0; n < expected.size(); ++n) expected[n] = static_cast<int>(n);
    EXPECT_EQ(g_order, expected);  // one worker serves: in arrival order
}

namespace {

std::mutex g_policyLock;
std::vector<int> g_handlerPolicies;  // the scheduling policy each handler ran under

void onPolicy(const _em_dest_t* e) {
    auto* task = static_cast<udp_task*>(e->data);
    EM_FreeData(task->buffer);
    std::lock_guard<std::mutex> guard(g_policyLock);
    g_handlerPolicies.push_back(sched_getscheduler(0) & ~SCHED_RESET_ON_FORK);
    g_counted.notify_all();
}

// How many threads of this process are in the real-time FIFO class.
int fifoThreads() {
    int found = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        const int policy = sched_getscheduler(atoi(entry->d_name));
        if (policy >= 0 && (policy & ~SCHED_RESET_ON_FORK) == SCHED_FIFO) ++found;
    }
    closedir(tasks);
    return found;
}

// Whether this process may put a thread in the real-time class.
bool mayUseRealtime() {
    bool may = false;
    std::thread probe([&] {
        sched_param lowest{};
        lowest.sched_priority = sched_get_priority_min(SCHED_FIFO);
        may = sched_setscheduler(0, SCHED_FIFO, &lowest) == 0;
    });
    probe.join();
    return may;
}

}  // namespace

// The reader waits for the sockets in the real-time class when the process
// may (so that a burst is read before busier threads finish their slices),
// and only the reader: every handler runs in the fair class, also on a
// thread that read before, and none is left in it once the pool shrinks to
// one worker.
TEST(SocketReadAhead, OnlyTheReaderTakesTheRealtimeClassAndHandlersNever) {
    ASSERT_EQ(0, fifoThreads());
    const bool realtime = mayUseRealtime();
    g_handlerPolicies.clear();  // no pool runs yet
    VSocketPool pool;
    ASSERT_TRUE(pool.start(3));
    rt::Peer peer;
    const uint16_t port = loopbackSocket(pool, onPolicy);
    ASSERT_NE(0, port);
    auto served = [&](size_t count) {
        std::unique_lock<std::mutex> guard(g_policyLock);
        return g_counted.wait_for(guard, kt::kWaitDeadline, [&] { return g_handlerPolicies.size() >= count; });
    };
    // An idle pool: its reader waits in poll.
    EXPECT_TRUE(kt::eventually([&] { return fifoThreads() == (realtime ? 1 : 0); }))
        << fifoThreads() << " threads in the real-time class";
    // Bursts that each fit the receive buffer, whatever the machine's load.
    for (size_t burst = 1; burst <= 10; ++burst) {
        for (int n = 0; n < 20; ++n) ASSERT_TRUE(peer.sendTo(port, "x"));
        ASSERT_TRUE(served(burst * 20)) << "burst " << burst;
    }
    EXPECT_TRUE(kt::eventually([&] { return fifoThreads() == (realtime ? 1 : 0); }));

    ASSERT_TRUE(pool.resizeThreads(1));
    for (int n = 0; n < 20; ++n) ASSERT_TRUE(peer.sendTo(port, "y"));
    ASSERT_TRUE(served(220));
    EXPECT_TRUE(kt::eventually([&] { return fifoThreads() == 0; })) << "the one worker left serves in the fair class";
    pool.shutdown();
    std::lock_guard<std::mutex> guard(g_policyLock);
    EXPECT_EQ(std::vector<int>(g_handlerPolicies.size(), SCHED_OTHER), g_handlerPolicies);
}

namespace {

// The kernel's scheduling priority of a thread of this process (field 18 of
// its stat: 20 plus the nice value in the fair class, -1 - the priority in
// the real-time class).
long threadPriority(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t end = text.rfind(')');
    if (end == std::string::npos) return 1000;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    for (int n = 3; n <= 18 && fields >> field; ++n) {
    }
    return std::stol(field);
}

}  // namespace

// The sockets' lock is recursive and lends its holder the priority of a
// real-time waiter (the reader), so that a worker of the fair class that
// holds it runs at once instead of leaving the reader, and the sockets,
// waiting behind the fair class's busy threads.
TEST(SocketLock, IsRecursiveAndLendsTheHolderTheWaitersPriority) {
    InheritingRecursiveMutex lock;
    lock.lock();
    ASSERT_TRUE(lock.try_lock()) << "recursive";
    lock.unlock();
    lock.unlock();
    if (!mayUseRealtime()) GTEST_SKIP() << "needs the right to the real-time class";

    std::atomic<pid_t> holderTid{0};
    std::atomic<bool> acquired{false};
    kt::Gate release;
    std::thread holder([&] {
        lock.lock();
        holderTid = static_cast<pid_t>(syscall(SYS_gettid));
        release.wait(std::chrono::minutes(5));  // a boost shows on a sleeping holder too
        lock.unlock();
    });
    ASSERT_TRUE(kt::eventually([&] { return holderTid != 0; }));
    const long fair = threadPriority(holderTid);
    ASSERT_GE(fair, 0) << "the holder is in the fair class";
    std::thread waiter([&] {
        sched_param lowest{};
        lowest.sched_priority = sched_get_priority_min(SCHED_FIFO);
        if (sched_setscheduler(0, SCHED_FIFO, &lowest) != 0) return;
        lock.lock();
        acquired = true;
        lock.unlock();
    });
    EXPECT_TRUE(kt::eventually([&] { return threadPriority(holderTid) == -1 - sched_get_priority_min(SCHED_FIFO); }))
        << "the holder runs at " << threadPriority(holderTid);
    EXPECT_FALSE(acquired.load());
    release.open();
    waiter.join();
    holder.join();
    EXPECT_TRUE(acquired.load());
}

namespace {

// Empties the ring, oldest first.
std::vector<int> ringValues(ReadAheadRing& ring) {
    std::vector<int> out;
    while (!ring.empty()) {
        out.push_back(ring.front().value);
        ring.pop_front();
    }
    return out;
}

ReadAhead readAheadOf(int value) {
    ReadAhead item{};
    item.value = value;
    return item;
}

// The read-ahead keeps arrival order across its wrap, a growth past its
// room (stream reads) and the drops of a deleted slot.
TEST(ReadAheadRingOrder, ArrivalOrderHoldsAcrossWrapGrowthAndDrops) {
    ReadAheadRing ring(4);
    for (int v = 1; v <= 3; ++v) ring.push_back(readAheadOf(v));
    ring.pop_front();
    ring.pop_front();  // the next pushes wrap round the block's end
    for (int v = 4; v <= 6; ++v) ring.push_back(readAheadOf(v));
    EXPECT_EQ(ring.size(), 4u);
    ring.push_back(readAheadOf(7));  // full: grows, wrapped part in order
    for (int v = 8; v <= 12; ++v) ring.push_back(readAheadOf(v));
    EXPECT_EQ(ringValues(ring), (std::vector<int>{3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));

    ReadAheadRing wrapped(8);
    for (int v = 1; v <= 6; ++v) wrapped.push_back(readAheadOf(v));
    for (int i = 0; i < 5; ++i) wrapped.pop_front();
    for (int v = 7; v <= 12; ++v) wrapped.push_back(readAheadOf(v));  // 6..12 across the end
    std::vector<int> dropped;
    wrapped.dropIf([&dropped](const ReadAhead& item) {
        if (item.value % 3 != 0) return false;
        dropped.push_back(item.value);
        return true;
    });
    EXPECT_EQ(dropped, (std::vector<int>{6, 9, 12}));
    EXPECT_EQ(wrapped.size(), 4u);
    wrapped.push_back(readAheadOf(13));  // behind what was kept
    EXPECT_EQ(ringValues(wrapped), (std::vector<int>{7, 8, 10, 11, 13}));
}

}  // namespace
