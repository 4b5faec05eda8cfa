// Ethernet over IPv4: frames wrapped into the IPv4 packets their Ethernet
// filter describes, and unwrapped only when they come from the filter's peer.
#include <gtest/gtest.h>

#include <cstring>

#include "capture_fixture.h"
#include "pktcore/disp_eth.h"
#include "pktcore/efilter.h"
#include "sa_fixture.h"

namespace {

using pt::Bytes;

constexpr uint16_t kWrapItf = 5, kUnwrapItf = 6;
constexpr uint8_t kProto = 97;
const Bytes kInner = {0xd0, 0xd1, 0xd2, 0xd3, 0xd4, 0xd5, 0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x08, 0x00};

// A bridged frame: data at the network header, its MAC header in front.
pcap_data_t* bridgedFrame(ki_net_device_t* dev) {
    pcap_data_t* b = ki_alloc_skb(64 + 14 + 40, 1);
    ki_skb_reserve(b, 64 + 14);
    uint8_t* ip = ki_skb_put(b, 40);
    for (int i = 0; i < 40; i++) ip[i] = static_cast<uint8_t>(0x60 + i);
    memcpy(b->data - 14, kInner.data(), 14);
    b->mac_len = 14;
    ki_skb_reset_network_header(b);
    b->mac_header = b->network_header - 14;
    b->dev = dev;
    return b;
}

class EthOverIp : public pt::Capture {
protected:
    ki_net_device_t br0 = pt::device("br0", 14);
    uint32_t peer = st::wireAddr(198, 51, 100, 1), local = st::wireAddr(192, 0, 2, 1);
    void SetUp() override {
        load();
        efilt_sel_t any{};
        efilter_t* f = eth_filter_create(kWrapItf, kUnwrapItf, &any, peer, local, 0, kProto, 0x10, 33, "e", 1);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(eth_push_filter(f), 1);
    }
    // A forwarded packet: an IPv4 header from src to dst, then the VLAN word and the frame.
    Bytes wrapped(uint32_t src, uint32_t dst, uint8_t proto, uint16_t vlan, uint32_t payload = 40) {
        Bytes p(20);
        p[0] = 0x45;
        p[8] = 64;
        p[9] = proto;
        memcpy(&p[12], &src, 4);
        memcpy(&p[16], &dst, 4);
        p.push_back(static_cast<uint8_t>(vlan));
        p.push_back(static_cast<uint8_t>(vlan >> 8));
        p.insert(p.end(), kInner.begin(), kInner.end());
        p.insert(p.end(), payload, 0x77);
        ki_store_be16(&p[2], static_cast<uint16_t>(p.size()));
        ki_store_be16(&p[10], pt::csum(p.data(), 20));
        return p;
    }
};

TEST_F(EthOverIp, AWrappedFrameCarriesTheFiltersHeaderAndComesBackWhole) {
    pcap_data_t* b = bridgedFrame(&br0);
    uint16_t vlan = static_cast<uint16_t>(ki_htons(7) | 0x1000);  // as the hook marks a tag
    ASSERT_EQ(_mrv_disp_in_eth(kWrapItf, &b, 0x0800, vlan), 1);
    const uint8_t* ip = _pcap_header_net(b);
    EXPECT_EQ(ip[0], 0x45);
    EXPECT_EQ(ip[1], 0x10);
    EXPECT_EQ(ki_load_be16(ip + 2), _pcap_fragment_size(b));
    EXPECT_EQ(ki_load_be16(ip + 4), 0) << "identification 0";
    EXPECT_EQ(ki_load_be16(ip + 6), 0x4000) << "DF";
    EXPECT_EQ(ip[8], 33);
    EXPECT_EQ(ip[9], kProto);
    EXPECT_EQ(memcmp(ip + 12, &local, 4), 0);
    EXPECT_EQ(memcmp(ip + 16, &peer, 4), 0);
    EXPECT_EQ(pt::csum(ip, 20), 0);
    EXPECT_EQ(memcmp(ip + 20, &vlan, 2), 0);
    EXPECT_EQ(Bytes(ip + 22, ip + 36), kInner);
    _pcap_free_chain(b);

    pcap_data_t* none = bridgedFrame(&br0);
    EXPECT_EQ(_mrv_disp_in_eth(kUnwrapItf, &none, 0x0800, 0), 0) << "no filter wraps on that interface";
    EXPECT_EQ(Bytes(_pcap_header_net(none), _pcap_header_net(none) + 1), Bytes{0x60}) << "the frame as it was";
    _pcap_free_chain(none);
}

TEST_F(EthOverIp, OnlyTheFiltersPeerGetsAFrameUnwrapped) {
    uint16_t vlan = static_cast<uint16_t>(ki_htons(9) | 0x1000);
    Bytes good = wrapped(peer, local, kProto, vlan);
    Bytes shortTotal = good;
    ki_store_be16(&shortTotal[2], 35);
    struct Case {
        const char* what;
        Bytes pkt;
        uint16_t itf;
        int rc;
    } cases[] = {{"from the peer", good, kUnwrapItf, 1},
                 {"from another source", wrapped(st::wireAddr(203, 0, 113, 5), local, kProto, vlan), kUnwrapItf, 0},
                 {"to another address", wrapped(peer, st::wireAddr(192, 0, 2, 9), kProto, vlan), kUnwrapItf, 0},
                 {"another protocol", wrapped(peer, local, 4, vlan), kUnwrapItf, 0},
                 {"no unwrapping filter there", good, kWrapItf, 0},
                 {"35 bytes", Bytes(good.begin(), good.begin() + 35), kUnwrapItf, 0},
                 {"total length short of the frame head", shortTotal, kUnwrapItf, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pcap_data_t* b = st::packetBuffer(c.pkt);
        uint16_t got = 0;
        ASSERT_EQ(_mrv_disp_forward_ip(c.itf, &b, &got), c.rc);
        if (c.rc == 1) {
            EXPECT_EQ(got, vlan);
            Bytes frame(b->data, b->data + b->len);
            EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 14), kInner);
            EXPECT_EQ(frame.size(), 14u + 40u);
        } else {
            EXPECT_EQ(st::packetBytes(b), c.pkt) << "left as it was";
        }
        _pcap_free_chain(b);
    }
}

// A filter for one ethertype (its selector holds the type as the frame has
// it) finds frames of that type, whichever way they travel.
TEST_F(EthOverIp, AFilterForOneEthertypeFindsItsFramesBothWays) {
    constexpr uint16_t kTypeWrapItf = 7, kTypeUnwrapItf = 8;
    efilt_sel_t ipv4{};
    ipv4.type[0] = 0x08;
    ipv4.type[1] = 0x00;
    efilter_t* f = eth_filter_create(kTypeWrapItf, kTypeUnwrapItf, &ipv4, peer, local, 0, kProto, 0, 64, "t", 1);
    ASSERT_NE(f, nullptr);
    f->handle[0] = 2;  // beside the fixture's filter
    ASSERT_EQ(eth_push_filter(f), 1);

    pcap_data_t* b = bridgedFrame(&br0);
    EXPECT_EQ(_mrv_disp_in_eth(kTypeWrapItf, &b, 0x0806, 0), 0) << "an ARP frame is not the filter's";
    EXPECT_EQ(_mrv_disp_in_eth(kTypeWrapItf, &b, 0x0800, 0), 1) << "an IPv4 frame is wrapped";
    _pcap_free_chain(b);

    Bytes arp = wrapped(peer, local, kProto, 0);
    arp[22 + 12] = 0x08;
    arp[22 + 13] = 0x06;
    struct Case {
        const char* what;
        Bytes pkt;
        int rc;
    } cases[] = {{"an IPv4 frame inside", wrapped(peer, local, kProto, 0), 1}, {"an ARP frame inside", arp, 0}};
    for (const auto& c : cases) {
        pcap_data_t* w = st::packetBuffer(c.pkt);
        uint16_t vlan = 1;
        EXPECT_EQ(_mrv_disp_forward_ip(kTypeUnwrapItf, &w, &vlan), c.rc) << c.what;
        _pcap_free_chain(w);
    }
}

}  // namespace
