// The NFQUEUE back end's frame transmission, in this process: a frame handed
// to the device's transmit leaves the interface whole, whether its data
// starts at the MAC header (as an ARP answer or an unwrapped Ethernet frame
// is handed on) or behind it.
#include "frame_tap.h"
#include "ki/ki_nf.h"
#include "ki/ki_nfqueue.h"
#include "ki/ki_skb.h"

namespace {

using namespace nt;

const uint8_t kPeerMac[6] = {2, 0x5a, 0x12, 0, 0, 2};
const uint8_t kOwnMac[6] = {2, 0x5a, 0x12, 0, 0, 1};

// A 60-byte frame of a local experimental ethertype, numbered by tag.
std::vector<uint8_t> frame(uint8_t tag) {
    std::vector<uint8_t> f(60);
    memcpy(&f[0], kPeerMac, 6);
    memcpy(&f[6], kOwnMac, 6);
    ki_store_be16(&f[12], 0x88B5);
    for (size_t i = 14; i < f.size(); i++) f[i] = static_cast<uint8_t>(tag + i);
    return f;
}

// The frame in a buffer whose data starts mac_front bytes into it (0: at
// the MAC header, 14: at the network header behind it).
ki_skb_t* buffer(const std::vector<uint8_t>& f, uint32_t mac_front, ki_net_device_t* dev) {
    ki_skb_t* skb = ki_alloc_skb(256, 0);
    if (!skb) return nullptr;
    ki_skb_reserve(skb, 64);
    memcpy(ki_skb_put(skb, static_cast<uint32_t>(f.size())), f.data(), f.size());
    skb->mac_header = static_cast<int32_t>(skb->data - skb->head);
    skb->mac_len = 14;
    skb->network_header = skb->mac_header + 14;
    if (mac_front) ki_skb_pull(skb, mac_front);
    skb->dev = dev;
    return skb;
}

}  // namespace

TEST(NfqFrames, AFrameLeavesWholeFromEitherStart) {
    KT_REQUIRE_ROOT();
    KT_REQUIRE_PROGRAM("ip");
    KT_REQUIRE_PROGRAM("iptables");
    Namespaces net("pkf");
    if (!net.add("a") || !net.add("b") || !net.link("a", "10.87.1.1/24", "b", "10.87.1.2/24"))
        GTEST_SKIP() << "network namespaces or veth pairs refused here: " << net.why();
    FrameTap tap(net.name("b"), net.dev("b", "a"));
    ASSERT_TRUE(tap.ok()) << "packet socket on the receiving side";

    const uint32_t fronts[] = {0, 14};
    inNamespace(net.name("a"), [&] {
        ki_net_device_t dev{};
        snprintf(dev.name, sizeof dev.name, "%s", net.dev("a", "b").c_str());
        dev.ifindex = static_cast<int>(if_nametoindex(dev.name));
        ki_nfq_config_t cfg{static_cast<uint16_t>(7000 + getpid() % 20000), 1, nullptr, 0x5a12, 0, 0, nullptr};
        char err[256] = "";
        ASSERT_EQ(ki_nfq_start(&cfg, err, sizeof err), 0) << err;
        for (uint32_t front : fronts) {
            ki_skb_t* skb = buffer(frame(static_cast<uint8_t>(front)), front, &dev);
            ASSERT_NE(skb, nullptr);
            EXPECT_EQ(ki_dev_queue_xmit(skb), 0) << "data " << front << " bytes behind the MAC header";
        }
        ki_nfq_quiesce();
        ki_nfq_stop();
    });

    tap.collect([](const std::vector<uint8_t>& f) { return f.size() >= 14 && ki_load_be16(&f[12]) == 0x88B5; },
                [&] { return tap.frames.size() >= 2; });
    ASSERT_EQ(tap.frames.size(), 2u);
    for (size_t i = 0; i < 2; i++) EXPECT_EQ(tap.frames[i], frame(static_cast<uint8_t>(fronts[i]))) << "frame " << i;
}
