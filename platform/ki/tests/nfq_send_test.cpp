// The module's own packets leaving through the raw socket many per system
// call: every packet arrives, each flow in the order it was made, whichever
// threads made them; a refused packet is counted and does not take the
// others with it. Over loopback in a network namespace of the test's own
// (root; skipped otherwise).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ki/ki.h"
#include "ki/ki_byteorder.h"
extern "C" {
#include "nfq_internal.h"
}

namespace {

constexpr uint8_t kProtocol = 253;  // for experiments: nothing else on the host uses it
constexpr uint32_t kLoopback = 0x7F000001;

// The sending socket and a receiving one for kProtocol, made in a new network
// namespace (only the thread making them enters it; the sockets stay in it).
struct Namespace {
    int send_fd = -1, recv_fd = -1;
    std::string skip;
    Namespace() {
        std::thread([this] {
            if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
                skip = "needs root (a network namespace, raw sockets)";
                return;
            }
            int s = socket(AF_INET, SOCK_DGRAM, 0);
            ifreq ifr{};
            std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
            if (s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
                ifr.ifr_flags |= IFF_UP;
                ioctl(s, SIOCSIFFLAGS, &ifr);
            }
            if (s >= 0) close(s);
            send_fd = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
            recv_fd = socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK, kProtocol);
            int size = 8 << 20;
            setsockopt(recv_fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
        }).join();
    }
    ~Namespace() {
        if (send_fd >= 0) close(send_fd);
        if (recv_fd >= 0) close(recv_fd);
    }
};

// A packet of flow (its source address) with its number in the payload;
// ihl words of header as the header claims (5 is a whole one).
ki_skb_t* packet(uint32_t src, uint32_t number, uint8_t ihl = 5) {
    const uint32_t total = 20 + 8;
    ki_skb_t* s = ki_alloc_skb(total + 64, 0);
    if (!s) return nullptr;
    ki_skb_reserve(s, 64);
    uint8_t* ip = ki_skb_put(s, total);
    std::memset(ip, 0, total);
    ip[0] = static_cast<uint8_t>(0x40 | ihl);
    ki_store_be16(ip + 2, total);
    ip[8] = 64;
    ip[9] = kProtocol;
    ki_store_be32(ip + 12, src);
    ki_store_be32(ip + 16, kLoopback);
    ki_store_be32(ip + 20, number);
    return s;
}

// Every packet waiting at the receiver: the numbers by source, in arrival order.
std::map<uint32_t, std::vector<uint32_t>> received(int fd) {
    std::map<uint32_t, std::vector<uint32_t>> got;
    uint8_t buf[256];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) >= 28;)
        got[ki_load_be32(buf + 12)].push_back(ki_load_be32(buf + 20));
    return got;
}

bool waiting(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

struct Counts {
    uint64_t sent, calls, errors;
};
Counts counts() {
    Counts c{};
    nfq_send_stats(&c.sent, &c.calls, &c.errors);
    return c;
}

class NfqSend : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ns.skip.empty()) GTEST_SKIP() << ns.skip;
        ASSERT_GE(ns.send_fd, 0);
        ASSERT_GE(ns.recv_fd, 0);
        nfq_send_open(ns.send_fd);
    }
    void TearDown() override {
        if (ns.skip.empty()) nfq_send_close();
    }
    Namespace ns;
};

}  // namespace

TEST_F(NfqSend, FlowsFromManyThreadsArriveWholeAndInOrder) {
    constexpr uint32_t kThreads = 4, kEach = 600;
    std::vector<std::thread> threads;
    // Two threads share a flow, taking turns by halves, as two workers might
    // hand one flow's packets on: the flow keeps the order they were made in.
    std::atomic<uint32_t> shared_next{0};
    for (uint32_t t = 0; t < kThreads; t++) {
        threads.emplace_back([t, &shared_next] {
            nfq_send_thread_flushes();
            for (uint32_t i = 0; i < kEach; i++) ASSERT_EQ(nfq_send(packet(kLoopback + 1 + t, i)), 0);
            if (t < 2) {
                // A made-order number under the lock the flow's maker holds.
                static std::mutex order;
                for (uint32_t i = 0; i < kEach / 2; i++) {
                    std::lock_guard<std::mutex> hold(order);
                    ASSERT_EQ(nfq_send(packet(kLoopback + 100, shared_next++)), 0);
                }
            }
            nfq_send_flush();  // as before the thread sleeps
        });
    }
    for (auto& t : threads) t.join();
    auto got = received(ns.recv_fd);
    ASSERT_EQ(got.size(), kThreads + 1u);
    for (uint32_t t = 0; t < kThreads; t++) {
        const auto& numbers = got[kLoopback + 1 + t];
        ASSERT_EQ(numbers.size(), kEach) << "flow " << t;
        for (uint32_t i = 0; i < kEach; i++) ASSERT_EQ(numbers[i], i) << "flow " << t;
    }
    const auto& shared = got[kLoopback + 100];
    ASSERT_EQ(shared.size(), kEach);
    for (uint32_t i = 0; i < kEach; i++) ASSERT_EQ(shared[i], i);
    Counts c = counts();
    EXPECT_EQ(c.sent, kThreads * kEach + kEach);
    EXPECT_EQ(c.errors, 0u);
    EXPECT_LE(c.calls, c.sent / 8) << "packets went one or a few per system call";
}

TEST_F(NfqSend, AThreadThatFlushesHoldsItsPacketsUntilItDoesAndOthersSendAtOnce) {
    std::thread([this] {
        nfq_send_thread_flushes();
        for (uint32_t i = 0; i < 5; i++) ASSERT_EQ(nfq_send(packet(kLoopback + 1, i)), 0);
        EXPECT_FALSE(waiting(ns.recv_fd)) << "held until the thread flushes (or a lane fills)";
        nfq_send_flush();
        auto got = received(ns.recv_fd);
        EXPECT_EQ(got[kLoopback + 1], (std::vector<uint32_t>{0, 1, 2, 3, 4}));
        // A lane that fills leaves without a flush.
        for (uint32_t i = 0; i < NFQ_SEND_AT; i++) ASSERT_EQ(nfq_send(packet(kLoopback + 1, i)), 0);
        EXPECT_EQ(received(ns.recv_fd)[kLoopback + 1].size(), NFQ_SEND_AT);
    }).join();
    // This thread never flushes before it sleeps (a timer's, say): at once.
    ASSERT_EQ(nfq_send(packet(kLoopback + 2, 7)), 0);
    EXPECT_EQ(received(ns.recv_fd)[kLoopback + 2], (std::vector<uint32_t>{7}));
}

TEST_F(NfqSend, ARefusedPacketIsCountedAndTheRestOfItsCallStillGo) {
    std::thread([this] {
        nfq_send_thread_flushes();
        // The same flow (one lane, one call): the third claims a header
        // longer than the packet, which the kernel refuses.
        for (uint32_t i = 0; i < 6; i++) ASSERT_EQ(nfq_send(packet(kLoopback + 1, i, i == 2 ? 15 : 5)), 0);
        nfq_send_flush();
    }).join();
    EXPECT_EQ(received(ns.recv_fd)[kLoopback + 1], (std::vector<uint32_t>{0, 1, 3, 4, 5}));
    Counts c = counts();
    EXPECT_EQ(c.sent, 5u);
    EXPECT_EQ(c.errors, 1u);
    // Shorter than an IPv4 header, or after the close: refused at once, counted.
    ki_skb_t* runt = ki_alloc_skb(64, 0);
    ASSERT_NE(runt, nullptr);
    ki_skb_put(runt, 12);
    EXPECT_LT(nfq_send(runt), 0);
    nfq_send_close();
    EXPECT_LT(nfq_send(packet(kLoopback + 1, 9)), 0);
    EXPECT_EQ(counts().errors, 3u);
    EXPECT_FALSE(waiting(ns.recv_fd));
    nfq_send_open(ns.send_fd);  // for TearDown's close
}
