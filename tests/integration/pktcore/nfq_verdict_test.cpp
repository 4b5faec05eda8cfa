// The NFQUEUE back end's verdicts, in this process: packets of many flows
// stolen by a hook and handed back from several threads, some changed and
// some not, reach the other end of the link each flow in its order, each
// changed one with its new bytes and never as it was queued (the changed
// ones' verdicts leave by lanes beside the others and beside each other).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "frame_tap.h"
#include "ki/ki_nf.h"
#include "ki/ki_nfqueue.h"
#include "ki/ki_skb.h"

namespace {

using namespace nt;

constexpr uint16_t kPort = 5731;
constexpr uint16_t kFirstSourcePort = 42000;
constexpr unsigned kFlows = 12;
constexpr unsigned kPerFlow = 1500;
constexpr unsigned kDeciders = 4;
// Flows whose packets the hook hands back unchanged (plain accepts).
bool unchangedFlow(unsigned flow) { return flow % 4 == 3; }

// Payload: flow and number, then two marker words that a change swaps (the
// words' sum, and so the UDP checksum, stays as it was).
constexpr uint16_t kFirstMark = 0xA1A1, kSecondMark = 0xB2B2;
constexpr uint32_t kPayload = 12;

// The threads that decide: each flow's packets go to one of them, in the
// order they came, and are handed back from there.
class Deciders {
public:
    Deciders() {
        for (unsigned i = 0; i < kDeciders; i++) threads_.emplace_back([this, i] { run(i); });
    }
    ~Deciders() {
        {
            std::lock_guard<std::mutex> l(lock_);
            stop_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_) t.join();
    }
    void take(unsigned flow, ki_skb_t* skb, ki_nf_okfn okfn) {
        {
            std::lock_guard<std::mutex> l(lock_);
            work_[flow % kDeciders].push_back({flow, skb, okfn});
        }
        cv_.notify_all();
    }

private:
    struct Item {
        unsigned flow;
        ki_skb_t* skb;
        ki_nf_okfn okfn;
    };
    void run(unsigned i) {
        for (;;) {
            Item it{};
            {
                std::unique_lock<std::mutex> l(lock_);
                cv_.wait(l, [&] { return stop_ || !work_[i].empty(); });
                if (work_[i].empty()) return;
                it = work_[i].front();
                work_[i].pop_front();
            }
            if (!unchangedFlow(it.flow)) change(it.skb);
            it.okfn(it.skb);
        }
    }
    // The module writes on a copy of the queued data, as a change does.
    static void change(ki_skb_t* skb) {
        uint32_t ihl = (skb->data[0] & 0x0Fu) * 4u, at = ihl + 8 + 8;
        ASSERT_EQ(ki_pskb_expand_head(skb, 0, 0, 0), 0);
        ASSERT_GE(ki_skb_headlen(skb), at + 4);
        uint8_t* p = skb->data + at;
        uint16_t first = ki_load_be16(p), second = ki_load_be16(p + 2);
        ki_store_be16(p, second);
        ki_store_be16(p + 2, first);
    }
    std::mutex lock_;
    std::condition_variable cv_;
    std::deque<Item> work_[kDeciders];
    std::vector<std::thread> threads_;
    bool stop_ = false;
};

Deciders* g_deciders;

unsigned int steal(unsigned int, ki_skb_t* skb, const ki_net_device_t*, const ki_net_device_t*, ki_nf_okfn okfn) {
    const uint8_t* ip = skb->data;
    if (ki_skb_headlen(skb) < 28 || ip[9] != IPPROTO_UDP) return KI_NF_ACCEPT;
    uint32_t ihl = (ip[0] & 0x0Fu) * 4u;
    if (ki_skb_headlen(skb) < ihl + 8 || ki_load_be16(ip + ihl + 2) != kPort) return KI_NF_ACCEPT;
    g_deciders->take(ki_load_be16(ip + ihl) - kFirstSourcePort, skb, okfn);
    return KI_NF_STOLEN;
}

std::array<uint8_t, kPayload> payload(unsigned flow, uint32_t number) {
    std::array<uint8_t, kPayload> p{};
    ki_store_be32(&p[0], flow);
    ki_store_be32(&p[4], number);
    ki_store_be16(&p[8], kFirstMark);
    ki_store_be16(&p[10], kSecondMark);
    return p;
}

}  // namespace

TEST(NfqVerdicts, ChangedAndUnchangedPacketsOfManyFlowsArriveInOrderAsDecided) {
    KT_REQUIRE_ROOT();
    KT_REQUIRE_PROGRAM("ip");
    KT_REQUIRE_PROGRAM("iptables");
    Namespaces net("pkv");
    if (!net.add("a") || !net.add("b") || !net.link("a", "10.87.3.1/24", "b", "10.87.3.2/24"))
        GTEST_SKIP() << "network namespaces or veth pairs refused here: " << net.why();

    int receiver = -1;
    inNamespace(net.name("b"), [&] {
        receiver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int size = 16 << 20;
        setsockopt(receiver, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(kPort);
        ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    });
    ASSERT_GE(receiver, 0);

    // Each flow's numbers as they arrived, and whether its markers were swapped.
    std::map<unsigned, std::vector<uint32_t>> got;
    std::map<unsigned, unsigned> swapped, kept, odd;
    std::atomic<unsigned> arrived{0};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        uint8_t buf[256];
        while (!done) {
            pollfd p{receiver, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            ssize_t n = recv(receiver, buf, sizeof buf, 0);
            if (n != static_cast<ssize_t>(kPayload)) continue;
            unsigned flow = ki_load_be32(buf);
            uint16_t first = ki_load_be16(buf + 8), second = ki_load_be16(buf + 10);
            got[flow].push_back(ki_load_be32(buf + 4));
            if (first == kSecondMark && second == kFirstMark)
                swapped[flow]++;
            else if (first == kFirstMark && second == kSecondMark)
                kept[flow]++;
            else
                odd[flow]++;
            arrived++;
        }
    });

    ki_nf_hook_ops_t hook[] = {{steal, KI_NFPROTO_IPV4, KI_NF_INET_POST_ROUTING, 0}};
    inNamespace(net.name("a"), [&] {
        Deciders deciders;
        g_deciders = &deciders;
        ASSERT_EQ(ki_nf_register_hooks(hook, 1), 0);
        ki_nfq_config_t cfg{static_cast<uint16_t>(11000 + getpid() % 20000), 1, nullptr, 0x5a15, 0, 0, nullptr};
        char err[256] = "";
        ASSERT_EQ(ki_nfq_start(&cfg, err, sizeof err), 0) << err;
        std::vector<int> senders;
        for (unsigned f = 0; f < kFlows; f++) {
            int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_port = htons(static_cast<uint16_t>(kFirstSourcePort + f));
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(kPort);
            inet_pton(AF_INET, "10.87.3.2", &to.sin_addr);
            ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
            ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
            senders.push_back(s);
        }
        // The flows interleaved, a few hundred packets ahead of the receiver
        // at most: the queue and the sockets never overflow.
        for (uint32_t i = 0; i < kPerFlow; i++) {
            if (i % 16 == 0) {
                ASSERT_TRUE(kt::eventually([&] { return arrived + 512 >= i * kFlows; }))
                    << "packets stopped arriving at " << arrived << " of " << i * kFlows;
            }
            for (unsigned f = 0; f < kFlows; f++) {
                auto p = payload(f, i);
                ASSERT_EQ(send(senders[f], p.data(), p.size(), 0), static_cast<ssize_t>(p.size()));
            }
        }
        EXPECT_TRUE(kt::eventually([&] { return arrived == kFlows * kPerFlow; }))
            << arrived << " of " << kFlows * kPerFlow << " arrived";
        for (int s : senders) close(s);
        ki_nfq_quiesce();
        ki_nfq_stop();
        ki_nf_unregister_hooks(hook, 1);
        g_deciders = nullptr;
    });
    done = true;
    reader.join();
    close(receiver);

    for (unsigned f = 0; f < kFlows; f++) {
        const auto& numbers = got[f];
        ASSERT_EQ(numbers.size(), kPerFlow) << "flow " << f;
        for (uint32_t i = 0; i < kPerFlow; i++) ASSERT_EQ(numbers[i], i) << "flow " << f << ", place " << i;
        EXPECT_EQ(odd[f], 0u) << "flow " << f;
        if (unchangedFlow(f))
            EXPECT_EQ(kept[f], kPerFlow) << "flow " << f << " was handed back unchanged";
        else
            EXPECT_EQ(swapped[f], kPerFlow) << "flow " << f << ": changed packets left as they were queued";
    }
}
