// The slot table and socket operations of the pool, over loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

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
    const int before = rt::openDescriptors();
    EXPECT_EQ(addUdp(), -7);
    EXPECT_EQ(rt::openDescriptors(), before);
    pool.DelSocket(500);
    EXPECT_EQ(addUdp(), 500);
}

TEST_F(SocketTable, AFailedBindReturnsItsCodeAndLeaksNothing) {
    const int before = rt::openDescriptors();
    // 192.0.2.1 (documentation range) is not an address of this host.
    EXPECT_EQ(pool.AddSocket(1, 0, htonl(0xC0000201), 0, 0, 0, nullptr), -3);
    rt::Peer taken;  // binds without address reuse, so ours cannot share its port
    const int afterPeer = rt::openDescriptors();
    EXPECT_EQ(addUdp(taken.port()), -3);
    EXPECT_EQ(rt::openDescriptors(), afterPeer);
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
}

TEST_F(SocketTable, ConnectShowsTheLocalAddressTowardsADestination) {
    const int slot = pool.AddSocket(1, 0, 0, 0, 0, 0, nullptr);
    EXPECT_EQ(pool.GetLocalAddr(slot), 0);
    rt::Peer target;
    EXPECT_EQ(pool.Connect(slot, rt::loopback(), target.port()), 0);
    EXPECT_EQ(static_cast<uint32_t>(pool.GetLocalAddr(slot)), rt::loopback());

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
    EXPECT_EQ(static_cast<uint32_t>(pool.GetLocalAddr(slot)), rt::loopback());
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
