// The capture hooks: which packets are captured, accepted or dropped per
// interface, the bridge and forward paths, and the hand-back functions.
#include "capture_fixture.h"

#include <functional>

#include "disp_test_modes.h"
#include "pktcore/disp_stat.h"
#include "pktcore/niid.h"

namespace pt {
Held* g_held;
}

using namespace pt;

namespace {

const pcap_disp_override_t kHoldAll = {holdArp, holdHead, holdHead, nullptr, nullptr};

Bytes frame(uint16_t ethertype, const Bytes& payload) {
    Bytes f(12, 0xAA);
    f.push_back(static_cast<uint8_t>(ethertype >> 8));
    f.push_back(static_cast<uint8_t>(ethertype));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

uint64_t stat(int index) {
    uint8_t block[DISP_STAT_BLOCK_SIZE];
    disp_stat_read(block);
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = v << 8 | block[8 * index + i];
    return v;
}

}  // namespace

TEST_F(Capture, CapturedPacketsRunThroughTheWorkersAndComeBackIntact) {
    load({{"pcap_defcfg", "1"}});  // not PASS: an empty table captures every interface
    pcap_disp_set_override(&pcap_disp_pass_all);
    Bytes p = ipPacket(300, 17);
    EXPECT_EQ(in(p, &eth0, 1), static_cast<unsigned>(KI_NF_STOLEN));
    EXPECT_EQ(out(ipPacket(200, 6), &eth1, 2), static_cast<unsigned>(KI_NF_STOLEN));
    auto o = outcomes(2);
    ASSERT_EQ(o.size(), 2u);
    for (unsigned i = 0; i < 2; i++) EXPECT_EQ(ki_inject_outcome(i)->kind, KI_OUT_CONTINUED);
    const ki_inject_outcome_t* first =
        ki_inject_outcome(0)->packet_id == 1 ? ki_inject_outcome(0) : ki_inject_outcome(1);
    EXPECT_EQ(Bytes(first->bytes, first->bytes + first->len), p);
    EXPECT_EQ(action_map[2], PCAP_ACTION_CAPTURE) << "capture, mode 0, table index 0";
    EXPECT_TRUE(released(eth0)) << "the input device reference is released";
    EXPECT_EQ(stat(DS_OUT_COUNT + DS_IN_PACKETS), 1u);
    EXPECT_EQ(stat(DS_OUT_COUNT + DS_IN_BYTES), 300u);
    EXPECT_EQ(stat(DS_OUT_PACKETS), 1u);
    EXPECT_EQ(stat(DS_OUT_BYTES), 200u);
}

TEST_F(Capture, LoopbackAndAnUnlistedInterfaceAreLetThrough) {
    load({{"pcap_defcfg", "1"}});
    EXPECT_EQ(in(ipPacket(100, 17), &lo), static_cast<unsigned>(KI_NF_ACCEPT));
    EXPECT_EQ(out(ipPacket(100, 17), &lo), static_cast<unsigned>(KI_NF_ACCEPT));
    Bytes t = niidTable({{"eth0", 0, {0x0100000A}}});
    ASSERT_EQ(niid_update(t.data(), static_cast<uint32_t>(t.size())), 1);
    ki_net_device_t eth2 = device("eth2", 4);
    EXPECT_EQ(in(ipPacket(100, 17), &eth2), static_cast<unsigned>(KI_NF_ACCEPT));
    EXPECT_EQ(action_map[4], PCAP_ACTION_ACCEPT);
    EXPECT_EQ(in(ipPacket(100, 17), &eth0), static_cast<unsigned>(KI_NF_STOLEN));
}

TEST_F(Capture, InterfaceTableDecidesPerInterfaceAndIsAskedAgainAfterAChange) {
    load();  // PASS: an empty table lets everything through
    EXPECT_EQ(in(ipPacket(100, 17), &eth1), static_cast<unsigned>(KI_NF_ACCEPT));
    Bytes t = niidTable({{"eth0", 0, {0x0100000A, 0x0200000A}}, {"eth1", 1, {0x0100000A}}});
    ASSERT_EQ(niid_update(t.data(), static_cast<uint32_t>(t.size())), 1);
    EXPECT_EQ(action_map[3], PCAP_ACTION_UNRESOLVED) << "reset by the change";
    EXPECT_EQ(in(ipPacket(100, 17), &eth1), static_cast<unsigned>(KI_NF_STOLEN));
    EXPECT_EQ(action_map[3], 0x01010001);
    // Mode 3: IPv4 and ARP pass untouched.
    Bytes t3 = niidTable({{"eth0", 3, {}}});
    ASSERT_EQ(niid_update(t3.data(), static_cast<uint32_t>(t3.size())), 1);
    EXPECT_EQ(in(ipPacket(100, 17), &eth0), static_cast<unsigned>(KI_NF_ACCEPT));
    EXPECT_EQ(in(frame(0x0806, Bytes(28, 1)), &eth0, 0, 0x0806, 14), static_cast<unsigned>(KI_NF_ACCEPT));
    EXPECT_EQ(action_map[2], 0x01030000);
}

TEST_F(Capture, LargeInterfaceIndexesAreCapturedNotDropped) {
    load({{"pcap_defcfg", "0"}});
    pcap_disp_set_override(&pcap_disp_pass_all);
    ki_net_device_t ns = device("veth9", 300), huge = device("veth10", 100000);
    EXPECT_EQ(in(ipPacket(100, 17), &ns, 7), static_cast<unsigned>(KI_NF_STOLEN));
    EXPECT_EQ(outcomes(1)[0], std::make_pair(static_cast<int>(KI_OUT_CONTINUED), 7u));
    EXPECT_EQ(in(ipPacket(100, 17), &huge), static_cast<unsigned>(KI_NF_ACCEPT)) << "beyond the map: accepted";
    EXPECT_EQ(in(ipPacket(100, 17), &huge), static_cast<unsigned>(KI_NF_ACCEPT));
    int logged = 0;
    for (const auto& l : mod.lines) logged += l.find("beyond the action map") != std::string::npos;
    EXPECT_EQ(logged, 1) << "one log line";
    EXPECT_TRUE(released(ns));
}

TEST_F(Capture, ArpIsCapturedAndCanBeAnswered) {
    load({{"pcap_defcfg", "1"}});
    pcap_disp_set_override(&kHoldAll);
    Bytes arp = frame(0x0806, Bytes(28, 0x5A));
    EXPECT_EQ(in(arp, &eth0, 3, 0x0806, 14), static_cast<unsigned>(KI_NF_STOLEN));
    ASSERT_TRUE(held.waitFor(1));
    ASSERT_EQ(held.arps.size(), 1u);
    pcap_arp_rec_t* r = held.arps[0];
    EXPECT_EQ(r->flags, 0x07);
    uint8_t hw[6];
    EXPECT_EQ(pcap_in_pkt_arp_get_dev_hw(&r->cap, hw, 6), 0);
    EXPECT_EQ(memcmp(hw, eth0.dev_addr, 6), 0);
    EXPECT_EQ(pcap_in_pkt_arp_get_dev_hw(&r->cap, hw, 4), -1);
    EXPECT_EQ(mrv_arp_pkt_reply(r), 0);
    auto o = outcomes(1);
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(o[0].first, KI_OUT_ARP);
    const ki_inject_outcome_t* sent = ki_inject_outcome(0);
    EXPECT_EQ(Bytes(sent->bytes, sent->bytes + sent->len), arp) << "the MAC header saved at capture is pushed back";
    EXPECT_EQ(eth0.refcnt, 0);
}

TEST_F(Capture, FragmentationNeededAnswersTheSenderWithTheMtu) {
    load({{"pcap_defcfg", "1"}});
    pcap_disp_set_override(&kHoldAll);
    Bytes p = ipPacket(1500, 17);
    ASSERT_EQ(out(p, &eth0, 5), static_cast<unsigned>(KI_NF_STOLEN));
    ASSERT_TRUE(held.waitFor(1));
    mrv_icmp_dest_unreach(held.heads[0], 1400, 0);
    auto o = outcomes(2);
    ASSERT_EQ(o.size(), 2u);
    EXPECT_EQ(o[0], std::make_pair(static_cast<int>(KI_OUT_ROUTED), 0u));
    EXPECT_EQ(o[1], std::make_pair(static_cast<int>(KI_OUT_DROPPED), 5u));
    const ki_inject_outcome_t* icmp = ki_inject_outcome(0);
    ASSERT_GE(icmp->len, 56u);
    const uint8_t* e = icmp->bytes;
    EXPECT_EQ(e[9], 1);
    EXPECT_EQ(memcmp(e + 16, &p[12], 4), 0) << "to the sender";
    EXPECT_EQ(e[20], 3);
    EXPECT_EQ(e[21], 4);
    EXPECT_EQ(ki_load_be16(e + 26), 1400);
    EXPECT_EQ(csum(e, 20), 0);
    EXPECT_EQ(csum(e + 20, icmp->len - 20), 0);
    EXPECT_EQ(memcmp(e + 28, p.data(), 28), 0) << "quotes the packet";
}

// ---- bridge and forward paths ----
namespace {
struct EthSeen {
    uint32_t mac_len = 0;
    uint16_t ethertype = 0, vlan = 0, index = 0;
    int calls = 0;
} g_eth;
uint16_t g_fwd_vlan;

int seeEth(pcap_data_t** ref, uint16_t index, uint16_t ethertype, uint16_t vlan) {
    g_eth.mac_len = (*ref)->mac_len;
    g_eth.ethertype = ethertype;
    g_eth.vlan = vlan;
    g_eth.index = index;
    g_eth.calls++;
    return 0;
}

// The dispatcher's answer to a forwarded packet: an Ethernet frame to send, with a VLAN word.
int makeFrame(pcap_data_t** ref, uint16_t, uint16_t* vlan) {
    pcap_data_t* f = ki_alloc_skb(200, 0);
    ki_skb_reserve(f, 16);
    Bytes eth = frame(0x0800, Bytes((*ref)->data, (*ref)->data + (*ref)->len));
    memcpy(ki_skb_put(f, static_cast<uint32_t>(eth.size())), eth.data(), eth.size());
    f->mac_header = static_cast<int32_t>(f->data - f->head);
    ki_kfree_skb(*ref);
    *ref = f;
    *vlan = g_fwd_vlan;
    return 1;
}
}  // namespace

TEST_F(Capture, ATaggedBridgeFrameGetsAnEighteenByteMacHeader) {
    load({{"pcap_defcfg", "1"}});
    const pcap_disp_override_t o = {nullptr, nullptr, nullptr, seeEth, nullptr};
    pcap_disp_set_override(&o);
    g_eth = {};
    Bytes tagged = {0x20, 0x05, 0x08, 0x00};  // priority 1, VLAN 5; then the inner ethertype
    tagged.resize(44, 0x45);
    Bytes f = frame(0x8100, tagged);
    unsigned v = ki_inject_packet(KI_NFPROTO_BRIDGE, KI_NF_INET_PRE_ROUTING, f.data(), static_cast<uint32_t>(f.size()),
                                  14, 0x8100, &eth0, nullptr, 1);
    EXPECT_EQ(v, static_cast<unsigned>(KI_NF_ACCEPT)) << "not handled: the frame goes on";
    ASSERT_EQ(g_eth.calls, 1);
    EXPECT_EQ(g_eth.mac_len, 18u);
    EXPECT_EQ(g_eth.ethertype, 0x0800);
    EXPECT_EQ(g_eth.vlan, 0x0530) << "bytes 0x30 0x05: the tag with the present mark";
    // An accelerated tag gives the same word.
    g_eth = {};
    Bytes plain = frame(0x0800, Bytes(40, 0x45));
    ki_inject_packet_ex(KI_NFPROTO_BRIDGE, KI_NF_INET_PRE_ROUTING, plain.data(), static_cast<uint32_t>(plain.size()),
                        14, 0x0800, &eth0, nullptr, 2, KI_VLAN_TAG_PRESENT | 0x2005, 0);
    EXPECT_EQ(g_eth.vlan, 0x0530);
    EXPECT_EQ(g_eth.mac_len, 14u);
}

TEST_F(Capture, AForwardedFrameLeavesWithItsTagClearOfTheCfiBit) {
    load({{"pcap_defcfg", "1"}});
    const pcap_disp_override_t o = {nullptr, nullptr, nullptr, nullptr, makeFrame};
    pcap_disp_set_override(&o);
    Bytes t = niidTable({{"eth1", 1, {}}, {"eth2", 1, {}}});
    ASSERT_EQ(niid_update(t.data(), static_cast<uint32_t>(t.size())), 1);
    ki_net_device_t hw = device("eth2", 4, 0, KI_NETIF_F_HW_VLAN_TX);
    g_fwd_vlan = 0x0530;  // VLAN 5, priority 1, present mark
    Bytes p = ipPacket(60, 17);
    unsigned v = ki_inject_packet(KI_NFPROTO_IPV4, KI_NF_INET_FORWARD, p.data(), 60, 0, 0x0800, &eth0, &eth1, 1);
    EXPECT_EQ(v, static_cast<unsigned>(KI_NF_STOLEN));
    v = ki_inject_packet(KI_NFPROTO_IPV4, KI_NF_INET_FORWARD, p.data(), 60, 0, 0x0800, &eth0, &hw, 2);
    EXPECT_EQ(v, static_cast<unsigned>(KI_NF_STOLEN));
    auto oc = outcomes(4);
    int xmits = 0;
    for (unsigned i = 0; i < ki_inject_count(); i++) {
        const ki_inject_outcome_t* x = ki_inject_outcome(i);
        if (x->kind != KI_OUT_XMIT) continue;
        xmits++;
        if (std::string(x->dev) == "eth1") {
            ASSERT_GE(x->len, 18u);
            EXPECT_EQ(ki_load_be16(x->bytes + 12), 0x8100);
            EXPECT_EQ(ki_load_be16(x->bytes + 14), 0x2005) << "tag in the frame, CFI clear";
            EXPECT_EQ(ki_load_be16(x->bytes + 16), 0x0800);
            EXPECT_EQ(x->vlan_tci, 0);
        } else {
            EXPECT_EQ(ki_load_be16(x->bytes + 12), 0x0800) << "hardware tagging: the frame stays untagged";
            EXPECT_EQ(x->vlan_tci, KI_VLAN_TAG_PRESENT | 0x2005);
        }
    }
    EXPECT_EQ(xmits, 2);
    // Without mode bit 16 the forward path leaves the packet alone.
    Bytes t0 = niidTable({{"eth1", 0, {}}});
    ASSERT_EQ(niid_update(t0.data(), static_cast<uint32_t>(t0.size())), 1);
    v = ki_inject_packet(KI_NFPROTO_IPV4, KI_NF_INET_FORWARD, p.data(), 60, 0, 0x0800, &eth0, &eth1, 3);
    EXPECT_EQ(v, static_cast<unsigned>(KI_NF_ACCEPT));
}

// The forward hook stands exactly while an interface is in Ethernet-forward
// mode (mode bit 0, of the mode byte as the table reads it), one hook however
// many such interfaces, through every kind of table change and back.
TEST_F(Capture, TheForwardHookStandsExactlyWhileAnInterfaceForwardsEthernet) {
    load({{"pcap_defcfg", "1"}});
    auto forwardHooks = [] { return ki_nf_hook_count(KI_NFPROTO_IPV4, KI_NF_INET_FORWARD); };
    EXPECT_EQ(forwardHooks(), 0u) << "an empty table at load";
    const Bytes malformed = {2, 0, 0, 0};
    struct Step {
        const char* what;
        std::function<void()> change;
        unsigned hooks;
    };
    auto table = [](std::vector<Iface> t) {
        return [t] {
            Bytes b = niidTable(t);
            ASSERT_EQ(niid_update(b.data(), static_cast<uint32_t>(b.size())), 1);
        };
    };
    const Step steps[] = {
        {"mode 0 only", table({{"eth0", 0, {0x0100000A}}}), 0},
        {"one of two in mode 1", table({{"eth0", 0, {}}, {"eth1", 1, {}}}), 1},
        {"mode 2: plain IPv4 passes, no Ethernet forwarding", table({{"eth1", 2, {}}}), 0},
        {"mode 3", table({{"eth1", 3, {}}}), 1},
        {"two in mode 1: still one hook", table({{"eth0", 1, {}}, {"eth1", 1, {}}}), 1},
        {"a malformed table leaves the one before",
         [&] { ASSERT_EQ(niid_update(malformed.data(), static_cast<uint32_t>(malformed.size())), 0); }, 1},
        {"emptied, capturing every interface (mode 0)", [] { niid_reset(1); }, 0},
        {"mode byte 0x81 (bit 0 set)", table({{"eth2", 0x81, {}}}), 1},
        {"emptied, passing every interface", [] { niid_reset(0); }, 0},
        {"mode 1 again", table({{"eth0", 1, {}}}), 1},
    };
    for (const Step& s : steps) {
        s.change();
        EXPECT_EQ(forwardHooks(), s.hooks) << s.what;
    }
    cleanup_module();
    mod.rc = -1;
    EXPECT_EQ(forwardHooks(), 0u) << "removed at unload while it stood";
}

TEST_F(Capture, OutboundFlagsAndTheTransformedRoute) {
    load({{"pcap_defcfg", "1"}});
    pcap_disp_set_override(&kHoldAll);
    Bytes tcp = ipPacket(100, 6), udp = ipPacket(100, 17);
    out(tcp, &eth0, 0);
    ASSERT_TRUE(held.waitFor(1));
    out(udp, &eth0, 1);
    ASSERT_TRUE(held.waitFor(2));
    ki_inject_packet_ex(KI_NFPROTO_IPV4, KI_NF_INET_POST_ROUTING, tcp.data(), 100, 0, 0x0800, nullptr, &eth0, 2, 0,
                        1448);
    ASSERT_TRUE(held.waitFor(3));
    EXPECT_EQ(held.heads[0]->flags, 0x00) << "a plain TCP packet";
    EXPECT_EQ(held.heads[1]->flags, PCAP_F_OUT_NOT_PLAIN_TCP) << "not TCP";
    EXPECT_EQ(held.heads[2]->flags, PCAP_F_OUT_NOT_PLAIN_TCP) << "a GSO buffer";
    EXPECT_EQ(pcap_out_tcp_mss(pcap_capture_of_head(held.heads[2])), 1448u);
    EXPECT_EQ(pcap_out_pkt_get_mtu(pcap_capture_of_head(held.heads[0])), 1500u);
    // A transformed packet leaves through the route, not the saved continuation.
    held.heads[0]->mark = 1;
    mrv_pkt_pass(held.heads[0]);
    mrv_pkt_pass(held.heads[1]);
    mrv_pkt_drop(held.heads[2]);
    auto o = outcomes(3);
    EXPECT_EQ(o,
              (std::vector<std::pair<int, uint32_t>>{{KI_OUT_ROUTED, 0}, {KI_OUT_CONTINUED, 1}, {KI_OUT_DROPPED, 2}}));
}

namespace {
// The dispatcher's answer to a bridged frame: two frames to go on instead of it.
int splitInTwo(pcap_data_t** ref, uint16_t, uint16_t, uint16_t) {
    pcap_data_t* second = ki_skb_copy(*ref, 0);
    second->vlan_tci = KI_VLAN_TAG_PRESENT | 5;
    (*ref)->next = second;
    return 1;
}
}  // namespace

TEST_F(Capture, HandledBridgeFramesGoOnBehindTheModuleOneByOne) {
    load({{"pcap_defcfg", "1"}});
    const pcap_disp_override_t o = {nullptr, nullptr, nullptr, splitInTwo, nullptr};
    pcap_disp_set_override(&o);
    Bytes f = frame(0x0800, Bytes(40, 0x45));
    unsigned v =
        ki_inject_packet_ex(KI_NFPROTO_BRIDGE, KI_NF_INET_PRE_ROUTING, f.data(), static_cast<uint32_t>(f.size()), 14,
                            0x0800, &eth0, nullptr, 9, KI_VLAN_TAG_PRESENT | 5, 0);
    EXPECT_EQ(v, static_cast<unsigned>(KI_NF_STOLEN));
    auto oc = outcomes(2);
    ASSERT_EQ(oc.size(), 2u);
    for (unsigned i = 0; i < 2; i++) {
        EXPECT_EQ(oc[i].first, KI_OUT_CONTINUED);
        EXPECT_EQ(ki_inject_outcome(i)->vlan_tci, 0) << "the accelerated tag is cleared";
        EXPECT_EQ(ki_inject_outcome(i)->len, f.size());
    }
}
