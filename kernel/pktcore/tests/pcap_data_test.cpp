// The packet buffer over chained, cloned, shared and paged buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ki/ki.h"
#include "kt/support.h"
#include "packets.h"
#include "pktcore/pcap_data.h"

namespace {

// The tests build packets as single buffers or as chains of IPv4 fragments, run one buffer
// operation and compare bytes, lengths and header fields. Payloads follow simple byte patterns, so
// a byte that lands in the wrong place shows up. Offsets are logical: the first buffer's IP header
// counts, the headers of later buffers are skipped, and negative offsets reach the MAC header.
// Operations that take the address of the pointer may put another buffer in its place, so the
// tests go on with the updated pointer and release that one.
const uint32_t kMac = 14;

// A buffer with an IPv4 header of 20 bytes and a payload whose byte i is (seed + i).
pcap_data_t* ipBuffer(uint32_t total, uint8_t seed, uint16_t frag = 0, uint32_t headroom = 64) {
    // The headroom must be at least 14 bytes, because the MAC header is written in front of the
    // data below. The extra 16 bytes are left free at the tail.
    pcap_data_t* b = ki_alloc_skb(headroom + total + 16, 1);
    ki_skb_reserve(b, headroom);
    uint8_t* p = ki_skb_put(b, total);
    for (uint32_t i = 0; i < total; i++) p[i] = static_cast<uint8_t>(seed + i);
    // Only the length, fragment and checksum fields and this byte (version 4, five words) are set.
    // The rest of the header, protocol and addresses included, keeps the seed pattern. total must
    // be at least 20.
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(total >> 8);
    p[3] = static_cast<uint8_t>(total);
    // frag is the raw field: flags in the top three bits, then the offset in units of 8 bytes.
    // 0x2000 means more fragments follow, and 185 means byte 1480.
    p[6] = static_cast<uint8_t>(frag >> 8);
    p[7] = static_cast<uint8_t>(frag);
    // The field has to be zero while the header is summed. The result already has the byte order
    // of the packet, so it is copied in without a swap.
    p[10] = p[11] = 0;
    uint16_t sum = _pcap_ip_checksum(p, 5);
    memcpy(p + 10, &sum, 2);
    ki_skb_reset_network_header(b);
    b->mac_len = kMac;
    b->mac_header = b->network_header - static_cast<int32_t>(kMac);
    // A marker that does not depend on the seed, so tests can tell link-layer bytes from the
    // packet's own.
    memset(b->data - kMac, 0xEE, kMac);
    return b;
}

uint16_t ki_load_be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

std::vector<uint8_t> bytes(const pcap_data_t* p, int32_t off, uint32_t n) {
    std::vector<uint8_t> v(n);
    _pcap_copy_bits(p, off, v.data(), n);
    return v;
}

// RFC 1071: the folded sum does not depend on the byte order it is taken in.
uint16_t referenceSum(const std::vector<uint8_t>& v) {
    uint32_t s = 0;
    // The last byte of an odd length is the high half of a word padded with zero: bytes 12 34 56
    // give 0x1234 + 0x5600. The sum is not complemented, so it compares with a folded partial sum.
    for (size_t i = 0; i < v.size(); i += 2) s += static_cast<uint32_t>(v[i] << 8 | (i + 1 < v.size() ? v[i + 1] : 0));
    while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
    return static_cast<uint16_t>(s >> 8 | (s & 0xFF) << 8);  // to host order
}

}  // namespace

TEST(PacketBuffer, ChainOf1500And1000Bytes) {
    pcap_data_t* p = ipBuffer(1500, 0, 0x2000);
    // The first buffer carries 1480 payload bytes, which is 185 units of 8. The second header does
    // not count towards the packet: 1500 + 1000 - 20 = 2480.
    p->next = ipBuffer(1000, 100, 185);
    EXPECT_EQ(_pcap_packet_size(p), 2480u);
    // The range straddles the two buffers: 50 bytes up to offset 1500, then 50 from the second
    // buffer, starting at its byte 20.
    auto v = bytes(p, 1450, 100);
    for (int i = 0; i < 50; i++) ASSERT_EQ(v[i], static_cast<uint8_t>(1450 + i)) << i;
    for (int i = 0; i < 50; i++) ASSERT_EQ(v[50 + i], static_cast<uint8_t>(100 + 20 + i)) << "behind the second header";
    EXPECT_EQ(bytes(p, -static_cast<int32_t>(kMac), 2), (std::vector<uint8_t>{0xEE, 0xEE})) << "into the MAC header";
    _pcap_free_chain(p);
}

TEST(PacketBuffer, LinearisingTheStartGluesAShortFirstBuffer) {
    pcap_data_t* p = ipBuffer(28, 0, 0x4000 | 0x2000);  // DF and MF
    // The first buffer holds a header and 8 payload bytes, so this fragment has offset 1. It adds
    // 32 bytes, 60 in all. Asking for 40 contiguous bytes then cannot be met from the first 28
    // alone.
    p->next = ipBuffer(52, 50, 1);
    const uint32_t size = _pcap_packet_size(p);
    ASSERT_EQ(size, 60u);
    uint8_t* ip = _pcap_try_linearize_header(&p, 40);
    ASSERT_NE(ip, nullptr);
    EXPECT_EQ(p->next, nullptr);
    EXPECT_EQ(p->len, size);
    EXPECT_EQ(static_cast<uint32_t>(ip[2] << 8 | ip[3]), size);
    EXPECT_EQ(ip[6], 0x40) << "DF kept, MF and offset cleared";
    EXPECT_EQ(ip[7], 0);
    // Summing a header together with its stored checksum gives 0 when the checksum is right. Both
    // the length and the fragment field changed, so both must have gone into the update.
    EXPECT_EQ(_pcap_ip_checksum(ip, 5), 0) << "the incremental update keeps the header valid";
    EXPECT_EQ(ip[28], static_cast<uint8_t>(50 + 20)) << "the fragment's data follows without its header";
    EXPECT_EQ(_pcap_try_linearize_header(&p, 61), nullptr) << "shorter than asked";
    _pcap_free_chain(p);
}

TEST(PacketBuffer, PagedDataIsPulledIntoTheLinearPart) {
    pcap_data_t* p = ipBuffer(20, 0);
    std::vector<uint8_t> paged(5000);
    for (size_t i = 0; i < paged.size(); i++) paged[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(ki_skb_add_frag(p, paged.data(), paged.size()), 0);
    EXPECT_EQ(_pcap_header_net_size(p), 20u);
    // The linear part ends at 20, so packet offset 4100 is byte 4080 of the paged data. The same
    // read after the pull below must give the same bytes.
    EXPECT_EQ(bytes(p, 4100, 3), (std::vector<uint8_t>{paged[4080], paged[4081], paged[4082]}));
    ASSERT_NE(_pcap_try_linearize_header(&p, 60), nullptr);
    EXPECT_GE(_pcap_header_net_size(p), 60u);
    EXPECT_EQ(p->len, 5020u);
    EXPECT_EQ(bytes(p, 4100, 3), (std::vector<uint8_t>{paged[4080], paged[4081], paged[4082]}));
    // Opens 8 bytes behind the 20-byte header and adds 4 at the tail: 5020 + 8 + 4 = 5032. What
    // was at offset 20 is now at 28.
    ASSERT_NE(_pcap_linearize_packet(&p, 20, 8, 4), nullptr);
    EXPECT_EQ(p->data_len, 0u);
    EXPECT_EQ(p->len, 5032u);
    EXPECT_EQ(bytes(p, 28, 2), (std::vector<uint8_t>{paged[0], paged[1]}));
    _pcap_free_chain(p);
}

TEST(PacketBuffer, OpeningAndPullingEightBytesAfterTheHeader) {
    pcap_data_t* p = ipBuffer(60, 1, 0, 16);  // 2 bytes of room: the head must grow
    auto before = bytes(p, -static_cast<int32_t>(kMac), kMac + 60);
    uint8_t* ip = _pcap_linearize_packet(&p, 20, 8, 0);
    ASSERT_NE(ip, nullptr);
    EXPECT_EQ(p->len, 68u);
    auto after = bytes(p, -static_cast<int32_t>(kMac), kMac + 68);
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + kMac + 20, after.begin())) << "MAC and header moved";
    EXPECT_TRUE(std::equal(before.begin() + kMac + 20, before.end(), after.begin() + kMac + 28)) << "payload stays";
    // network_header is an offset from head, so it has to be set anew when the data moves into a
    // larger head.
    EXPECT_EQ(p->network_header, static_cast<int32_t>(p->data - p->head));
    // The inverse of the opening above: it takes the 8 bytes behind the header out again, so the
    // MAC header, IP header and payload must match the first snapshot byte for byte.
    _pcap_pull_header_net_writable(p, 20, 8, 0);
    EXPECT_EQ(bytes(p, -static_cast<int32_t>(kMac), kMac + 60), before);
    _pcap_free_chain(p);
}

TEST(PacketBuffer, ACloneIsNeverWrittenInPlace) {
    pcap_data_t* original = ipBuffer(100, 3);
    pcap_data_t* clone = ki_skb_clone(original, 1);
    EXPECT_EQ(_pcap_header_is_writable(clone), 0);
    const uint8_t mark[4] = {9, 9, 9, 9};
    ASSERT_NE(_pcap_store_bits(&clone, 30, mark, 4), nullptr);
    EXPECT_EQ(bytes(clone, 30, 4), std::vector<uint8_t>(mark, mark + 4));
    EXPECT_EQ(bytes(original, 30, 1)[0], static_cast<uint8_t>(3 + 30)) << "the other clone keeps the old bytes";
    // The first clone got its own data with the store, so a fresh clone is needed to share the
    // original's data again.
    pcap_data_t* second = ki_skb_clone(original, 1);
    ASSERT_NE(_pcap_header_cow(&second), nullptr);
    EXPECT_EQ(_pcap_header_is_writable(second), 1);
    second->data[0] = 0x46;
    EXPECT_EQ(original->data[0], 0x45);
    // A shared buffer (two holders of one buffer) is replaced by a private one.
    pcap_data_t* holder = ki_skb_get(original);
    // mine and holder now name the same buffer, with one reference each. The store may only
    // replace mine and has to leave holder's bytes alone.
    pcap_data_t* mine = original;
    ASSERT_NE(_pcap_store_bits(&mine, 0, mark, 1), nullptr);
    EXPECT_NE(mine, holder);
    EXPECT_EQ(holder->data[0], 0x45);
    // Four separate buffers remain. original is not released by its own name, because holder is
    // that buffer and the store gave up the reference held through mine.
    _pcap_free_chain(mine);
    _pcap_free_chain(holder);
    _pcap_free_chain(clone);
    _pcap_free_chain(second);
}

TEST(PacketBuffer, StoresAcrossTheChainAndIntoPagedData) {
    pcap_data_t* p = ipBuffer(40, 0);
    std::vector<uint8_t> paged(100, 0x11);
    ki_skb_add_frag(p, paged.data(), paged.size());
    p->next = ipBuffer(60, 0, 20);
    std::vector<uint8_t> data(150, 0x77);
    // Offsets 10 to 159 are written. The first buffer has 40 linear and 100 paged bytes and takes
    // 130 of them; the last 20 go behind the second buffer's header.
    uint8_t* last = _pcap_store_bits(&p, 10, data.data(), data.size());
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last, p->next->data) << "the network header of the buffer holding the end";
    EXPECT_EQ(p->data_len, 0u) << "a write into paged data gets a linear copy";
    EXPECT_EQ(bytes(p, 10, 150), data);
    EXPECT_EQ(p->next->data[0], 0x45) << "the fragment's own header is untouched";
    _pcap_free_chain(p);
}

TEST(PacketBuffer, TrimmingReleasesTheRestOfTheChain) {
    pcap_data_t* p = ipBuffer(100, 0);
    p->next = ipBuffer(80, 0, 20);
    p->next->next = ipBuffer(80, 0, 40);
    // Positions follow from the buffer lengths, not from the fragment offset fields: the first
    // buffer covers 100 bytes, so the second keeps 30 and the third is released. The return value
    // is the buffer that is now last.
    pcap_data_t* end = _pcap_trim_packet(&p, 130);
    ASSERT_EQ(end, p->next);
    EXPECT_EQ(end->next, nullptr);
    EXPECT_EQ(end->len, 50u) << "header and 30 bytes";
    EXPECT_EQ(_pcap_packet_size(p), 130u);
    end = _pcap_trim_packet(&p, 60);
    EXPECT_EQ(end, p);
    EXPECT_EQ(p->next, nullptr);
    EXPECT_EQ(p->len, 60u);
    _pcap_free_chain(p);
}

TEST(PacketBuffer, IpHeaderChecksumOfAKnownHeader) {
    const uint8_t hdr[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                             0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
    // The length is given in 32-bit words. The 16-bit words add up to 0x2479C, which folds to
    // 0x479E, and its complement is 0xB861. The bytes are compared as stored in memory, so the
    // check does not depend on the host's byte order.
    uint16_t sum = _pcap_ip_checksum(hdr, 5);
    uint8_t stored[2];
    memcpy(stored, &sum, 2);
    EXPECT_EQ(stored[0], 0xb8);
    EXPECT_EQ(stored[1], 0x61);
}

TEST(PacketBuffer, ChecksumAcrossAnOddBoundary) {
    pcap_data_t* p = ipBuffer(1501, 5);
    p->next = ipBuffer(300, 9, 20);
    // The range starts at odd offset 3 and meets the second buffer at odd offset 1501, taking 1498
    // bytes from the first and 280 from the second. The second IP header must stay out of the sum.
    const uint32_t off = 3, len = _pcap_packet_size(p) - 3;
    auto flat = bytes(p, off, len);
    uint32_t s = _pcap_checksum_bits(p, static_cast<int32_t>(off), len);
    while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
    EXPECT_EQ(s, referenceSum(flat));
    _pcap_free_chain(p);
}

TEST(PacketBuffer, FailedAllocationLeavesTheChainAsItWas) {
    pcap_data_t* p = ipBuffer(28, 0, 0x2000);
    pcap_data_t* second = ipBuffer(52, 0, 1);
    p->next = second;
    // Armed only once both buffers exist, since ipBuffer allocates too, and lifted right after the
    // call so that nothing later is hit.
    ki_fault_inject_alloc(0);
    EXPECT_EQ(_pcap_try_linearize_header(&p, 40), nullptr);
    ki_fault_inject_alloc(-1);
    EXPECT_EQ(p->next, second);
    EXPECT_EQ(_pcap_packet_size(p), 60u);
    _pcap_free_chain(p);
}

TEST(PacketBuffer, CopyHeaderCarriesMetadataButNoData) {
    ki_net_device_t dev = {"eth0", 14, 2, 1, {1, 2, 3, 4, 5, 6}, 1500, 0, 0, 0, 0};
    ki_dst_t route = {&dev, 1500};
    pcap_data_t* p = ipBuffer(100, 0);
    p->dst = &route;
    p->mark = 77;
    pcap_data_t* n = nullptr;
    // Asks for 40 bytes of head room, a length of 60 and 8 bytes of tail room. The new length is
    // independent of the 100 bytes in p.
    uint8_t* ip = __pcap_copy_header(p, &n, 40, 60, 8);
    ASSERT_NE(ip, nullptr);
    EXPECT_EQ(n->len, 60u);
    EXPECT_EQ(n->mark, 77u);
    EXPECT_EQ(n->dst, &route);
    EXPECT_EQ(ki_skb_headroom(n), 40u + 32u) << "head room plus the link-layer room ((14+2)&~15)+16";
    EXPECT_EQ(_pcap_header_tail_reserved(n), 8u);
    // p was built with 64 bytes of headroom. The 32 that its route's device needs for the link
    // layer are not counted as available.
    EXPECT_EQ(_pcap_header_head_reserved(p), 64 - 32);
    _pcap_free_chain(n);
    _pcap_free_chain(p);
}

namespace {
// An Ethernet frame of the bridge path: data at the network header, MAC in front.
pcap_data_t* frame(bool tagged, uint32_t headroom, ki_net_device_t* dev) {
    // headroom is the space in front of the whole MAC header, which is 4 bytes longer with a tag.
    const uint32_t mac = tagged ? 18 : 14;
    pcap_data_t* b = ki_alloc_skb(headroom + mac + 40, 1);
    ki_skb_reserve(b, headroom + mac);
    uint8_t* ip = ki_skb_put(b, 40);
    for (int i = 0; i < 40; i++) ip[i] = static_cast<uint8_t>(0x60 + i);
    uint8_t* m = b->data - mac;
    const uint8_t hdr[] = {0xd0, 0xd1, 0xd2, 0xd3, 0xd4, 0xd5, 0x50, 0x51, 0x52, 0x53, 0x54, 0x55};
    memcpy(m, hdr, 12);
    if (tagged) {
        const uint8_t tag[] = {0x81, 0x00, 0x00, 0x07, 0x08, 0x00};
        memcpy(m + 12, tag, 6);
    } else {
        m[12] = 0x08;
        m[13] = 0x00;
    }
    // With a tag the MAC length stays 14: the tag's last 4 bytes lead the data.
    if (tagged) ki_skb_push(b, 4);
    b->mac_len = 14;
    ki_skb_reset_network_header(b);
    b->mac_header = b->network_header - 14;
    b->dev = dev;
    return b;
}
}  // namespace

TEST(PacketBuffer, EthernetOverIpDropsTheTagAndNeedsFourBytesLess) {
    ki_net_device_t dev = {"br0", 14, 0, 1, {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}, 1500, 0, 0, 0, 0};
    for (bool tagged : {false, true}) {
        // Exactly the room an untagged frame needs less 4: enough only with a tag.
        pcap_data_t* b = frame(tagged, 36 - 4, &dev);
        // The outer headers need 14 (Ethernet) + 20 (IP) + 2 = 36 bytes in front of the inner
        // frame, and only 32 are there. Dropping the tag moves the inner addresses up by 4 bytes,
        // which makes up the difference. An unchanged head pointer shows that nothing was
        // reallocated.
        uint8_t* head_before = b->head;
        uint8_t* outer = _pcap_l2_ip_encap(&b, 0);
        ASSERT_NE(outer, nullptr) << tagged;
        EXPECT_EQ(b->head == head_before, tagged) << "only the untagged frame needs a larger head";
        EXPECT_EQ(b->mac_len, 14);
        uint8_t* eth = outer - 14;
        EXPECT_EQ(std::vector<uint8_t>(eth, eth + 6), std::vector<uint8_t>(dev.dev_addr, dev.dev_addr + 6));
        EXPECT_EQ(eth[6], 0x50) << "source of the inner frame";
        EXPECT_EQ(ki_load_be16(eth + 12), 0x0800);
        const uint8_t* inner = outer + 22;
        EXPECT_EQ(inner[0], 0xd0);
        EXPECT_EQ(ki_load_be16(inner + 12), 0x0800) << "the inner frame carries no tag";
        EXPECT_EQ(inner[14], 0x60);
        EXPECT_EQ(b->len, 22u + 14u + 40u);
        // And back: the inner frame is exposed with its MAC header.
        ASSERT_EQ(_pcap_l2_ip_decap(&b, 0), 0);
        EXPECT_EQ(b->data[0], 0xd0);
        // The data now begins at the inner MAC header, 14 + 40 bytes, whereas frame() starts it
        // behind that header.
        EXPECT_EQ(b->len, 54u);
        EXPECT_EQ(b->network_header, b->mac_header + 14);
        EXPECT_EQ(b->protocol, 0x0008) << "network order";
        ki_kfree_skb(b);
    }
}

namespace {

// An offloaded IPv4/TCP frame: one frame of headers and `payload` bytes, to be
// cut into segments of mss bytes.
pcap_data_t* tcpFrame(uint32_t payload, uint16_t mss, ki_net_device_t* dev) {
    const uint32_t hdr = 14 + 20 + 20;
    // Only the first 1000 payload bytes are linear, so payload must be greater than 1000 for a
    // paged rest to exist. Cutting then has to gather data from both parts.
    pcap_data_t* b = ki_alloc_skb(64 + hdr + 1000, 1);
    ki_skb_reserve(b, 64);
    uint8_t* f = ki_skb_put(b, hdr + 1000);
    const uint8_t eth[] = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 0x08, 0x00};
    memcpy(f, eth, 14);
    uint8_t* ip = f + 14;
    const uint8_t iph[20] = {0x45, 0, 0, 0, 0x12, 0x34, 0x40, 0, 64, 6, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
    memcpy(ip, iph, 20);
    ki_store_be16(ip + 2, 40 + payload);
    ki_store_be16(ip + 10, pt::csum(ip, 20));  // as the stack hands a super-packet over: a valid header
    uint8_t* tcp = ip + 20;
    // The TCP checksum stays zero here, so the good checksums expected of the segments must have
    // been computed while cutting.
    memset(tcp, 0, 20);
    tcp[0] = 0x30;
    tcp[1] = 0x39;  // port 12345
    tcp[3] = 80;
    tcp[4] = 0xFF;
    tcp[5] = 0xFF;
    tcp[6] = 0xFF;
    tcp[7] = 0x00;  // sequence close to the wrap
    tcp[12] = 0x50;
    tcp[13] = 0x18 | 0x01 | 0x80;  // ACK PSH FIN CWR
    tcp[14] = 0x10;
    std::vector<uint8_t> data(payload);
    for (uint32_t i = 0; i < payload; i++) data[i] = static_cast<uint8_t>(i * 13);
    memcpy(tcp + 20, data.data(), 1000);
    ki_skb_add_frag(b, data.data() + 1000, payload - 1000);  // the rest is paged
    // Moves the start of the data to the IP header. The MAC header stays in memory in front of it,
    // where mac_header points.
    ki_skb_pull(b, 14);
    ki_skb_reset_network_header(b);
    b->mac_len = 14;
    b->mac_header = b->network_header - 14;
    b->dev = dev;
    b->shinfo->gso_size = mss;
    return b;
}

}  // namespace

TEST(PacketBuffer, OffloadedTcpFrameIsCutIntoSegmentsAnIndependentDecoderAccepts) {
    KT_REQUIRE_PROGRAM("tshark");
    ki_net_device_t dev = {"br0", 14, 0, 1, {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}, 1500, 0, 0, 0, 0};
    pcap_data_t* b = tcpFrame(2500, 1000, &dev);
    ASSERT_NE(_pcap_l2_ip_encap(&b, 0), nullptr);
    std::vector<std::vector<uint8_t>> inner;
    for (pcap_data_t* s = b; s; s = s->next) {
        EXPECT_EQ(s->mac_len, 14);
        EXPECT_EQ(s->ip_summed, KI_CHECKSUM_UNNECESSARY);
        EXPECT_EQ(ki_load_be16(_pcap_header_mac(s) + 12), 0x0800);
        // Skips the outer IP header and the 2 bytes behind it, so the decoder gets the plain inner
        // Ethernet frame. The copy reads s->len bytes straight from s->data and so relies on each
        // segment being linear.
        inner.emplace_back(s->data + 22, s->data + s->len);
    }
    ASSERT_EQ(inner.size(), 3u);
    const std::string file = kt::testRoot() + "/segments.pcap";
    pt::writePcap(file, inner);
    auto r = kt::run(
        {"tshark", "-n",          "-r", file,          "-o", "ip.check_checksum:TRUE", "-o", "tcp.check_checksum:TRUE",
         "-T",     "fields",      "-E", "separator=,", "-e", "ip.checksum.status",     "-e", "tcp.checksum.status",
         "-e",     "tcp.seq_raw", "-e", "tcp.len",     "-e", "tcp.flags.fin",          "-e", "ip.id"});
    ASSERT_EQ(r.status, 0) << r.output;
    // The sequence starts at 0xFFFFFF00 = 4294967040. Adding 1000 passes 2^32 and gives 744, then
    // 1744. The 2500 bytes split into 1000, 1000 and 500, and the IP id goes up by one per
    // segment.
    EXPECT_EQ(r.output,
              "1,1,4294967040,1000,0,0x1234\n"
              "1,1,744,1000,0,0x1235\n"
              "1,1,1744,500,1,0x1236\n")
        << "good checksums, sequence numbers across the wrap, FIN only on the last";
    // The third segment starts at payload byte 2000, so its byte 499 is the last one, 2499, which
    // came from the paged part.
    EXPECT_EQ(inner[2][14 + 20 + 20 + 499], static_cast<uint8_t>(2499 * 13)) << "paged payload copied";
    while (b) _pcap_free_data(&b);
}
