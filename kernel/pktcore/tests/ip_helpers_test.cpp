// Fragmentation, TCP segmentation, checksum sums and the quoted selector.
// Produced packets are checked by an independent decoder (tshark).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kt/support.h"
#include "packets.h"
#include "pktcore/ip_helpers.h"

namespace {

using namespace pt;

pcap_data_t* buffer(const Bytes& b, uint32_t mac = 14) {
    pcap_data_t* s = ki_alloc_skb(static_cast<uint32_t>(64 + b.size()), 1);
    ki_skb_reserve(s, 64);
    memcpy(ki_skb_put(s, static_cast<uint32_t>(b.size())), b.data(), b.size());
    ki_skb_reset_network_header(s);
    if (mac) {
        memset(s->data - mac, 0xEE, mac);
        s->data[-2] = 0x08;
        s->data[-1] = 0x00;
        s->mac_header = s->network_header - static_cast<int32_t>(mac);
    }
    s->mac_len = static_cast<uint16_t>(mac);
    return s;
}

std::vector<Bytes> pieces(pcap_data_t* p, bool with_mac = false) {
    std::vector<Bytes> out;
    for (pcap_data_t* b = p; b; b = b->next) {
        Bytes v(b->len + (with_mac ? b->mac_len : 0));
        if (with_mac) memcpy(v.data(), b->data - b->mac_len, b->mac_len);
        ki_skb_copy_bits(b, 0, v.data() + (with_mac ? b->mac_len : 0), b->len);
        out.push_back(v);
    }
    return out;
}

std::string decode(const std::vector<Bytes>& frames, const std::vector<std::string>& fields) {
    const std::string file = kt::testRoot() + "/pieces.pcap";
    writePcap(file, frames);
    std::vector<std::string> argv{"tshark", "-n",
                                  "-r",     file,
                                  "-o",     "ip.check_checksum:TRUE",
                                  "-o",     "tcp.check_checksum:TRUE",
                                  "-o",     "ip.defragment:FALSE",
                                  "-o",     "tcp.analyze_sequence_numbers:FALSE",
                                  "-T",     "fields",
                                  "-E",     "separator=,"};
    for (const auto& f : fields) {
        argv.push_back("-e");
        argv.push_back(f);
    }
    auto r = kt::run(argv);
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
}

struct FragCase {
    const char* what;
    uint32_t total, mtu;
    uint16_t frag_field;  // of the input
    std::vector<uint32_t> sizes, offsets;
    std::vector<int> mf;
};

}  // namespace

TEST(Fragmentation, PiecesHaveTheSizesOffsetsAndFlagsAndCheckOut) {
    KT_REQUIRE_PROGRAM("tshark");
    const FragCase cases[] = {
        {"whole datagram", 3000, 1400, 0x4000 /* DF is not copied */, {1396, 1396, 248}, {0, 172, 344}, {1, 1, 0}},
        {"a middle fragment keeps MF on its last piece",
         3000,
         1400,
         0x2000 | 185,
         {1396, 1396, 248},
         {185, 357, 529},
         {1, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pcap_data_t* p = buffer(ipPacket(c.total, 17, 20, c.frag_field));
        ASSERT_EQ(fragm_packet(&p, c.total, c.mtu, 0), 0);
        auto ps = pieces(p, true);
        ASSERT_EQ(ps.size(), c.sizes.size());
        std::string expect;
        for (size_t i = 0; i < ps.size(); i++) {
            EXPECT_EQ(ps[i].size() - 14, c.sizes[i]);
            expect += "1," + std::to_string(c.sizes[i]) + "," + std::to_string(c.offsets[i]) /* 8-byte units */ + "," +
                      std::to_string(c.mf[i]) + ",0,0x4242\n";
        }
        EXPECT_EQ(decode(ps, {"ip.checksum.status", "ip.len", "ip.frag_offset", "ip.flags.mf", "ip.flags.df", "ip.id"}),
                  expect);
        // The payload is cut, not changed.
        Bytes whole = ipPacket(c.total, 17, 20, c.frag_field), joined;
        for (auto& pc : ps) joined.insert(joined.end(), pc.begin() + 34, pc.end());
        EXPECT_TRUE(std::equal(joined.begin(), joined.end(), whole.begin() + 20));
        _pcap_free_chain(p);
    }
}

TEST(Fragmentation, AChainOfAllFragmentsIsSplitAsOneDatagram) {
    // 3000 bytes as fragments of 1500 / 1500 / 40 (offsets 0, 185, 370).
    Bytes whole = ipPacket(3000, 17);
    auto frag = [&](uint32_t from, uint32_t n, uint16_t field) {
        Bytes f = ipPacket(20 + n, 17, 20, field);
        memcpy(&f[20], &whole[from], n);
        ki_store_be16(&f[10], 0);
        ki_store_be16(&f[10], csum(f.data(), 20));
        return f;
    };
    pcap_data_t* p = buffer(frag(20, 1480, 0x2000));
    p->next = buffer(frag(1500, 1480, 0x2000 | 185));
    p->next->next = buffer(frag(2980, 20, 370));
    ASSERT_EQ(fragm_packet(&p, 3000, 1400, 0), 0);
    auto ps = pieces(p);
    ASSERT_EQ(ps.size(), 3u);
    const uint16_t fields[] = {0x2000 | 0, 0x2000 | 172, 344};
    Bytes joined;
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(ki_load_be16(&ps[i][6]), fields[i]) << i;
        EXPECT_EQ(csum(ps[i].data(), 20), 0) << i;
        joined.insert(joined.end(), ps[i].begin() + 20, ps[i].end());
    }
    EXPECT_EQ(joined, Bytes(whole.begin() + 20, whole.end()));
    _pcap_free_chain(p);
}

TEST(Fragmentation, NothingToDoOrTooSmallAMtu) {
    Bytes in = ipPacket(1000, 17);
    pcap_data_t* p = buffer(in);
    EXPECT_EQ(fragm_packet(&p, 1000, 1000, 0), 0);
    EXPECT_EQ(p->next, nullptr);
    EXPECT_EQ(pieces(p)[0], in) << "unchanged";
    EXPECT_EQ(fragm_packet(&p, 1000, 27, 0), -1) << "U = H + 7";
    EXPECT_EQ(pieces(p)[0], in);
    _pcap_free_chain(p);
}

TEST(Segmentation, SegmentsCarryTheFlagsSequenceAndChecksums) {
    KT_REQUIRE_PROGRAM("tshark");
    // 3000 bytes: IP 20, TCP 32 (with options), payload 2948.
    Bytes in = ipPacket(3000, 6);
    uint8_t* tcp = &in[20];
    ki_store_be16(tcp, 40000);
    ki_store_be16(tcp + 2, 80);
    ki_store_be32(tcp + 4, 0xFFFFFF00);  // sequence numbers wrap
    tcp[12] = 8 << 4;
    tcp[13] = 0x01 | 0x08 | 0x10 | 0x80;  // FIN PSH ACK CWR
    memset(tcp + 20, 1, 12);              // NOP options
    ki_store_be16(&in[10], 0);
    ki_store_be16(&in[10], csum(in.data(), 20));
    pcap_data_t* p = buffer(in);
    ASSERT_EQ(segm_packet(&p, 3000, 1448, 20, 32, 1, 0), 0);
    auto ps = pieces(p, true);
    ASSERT_EQ(ps.size(), 3u);
    EXPECT_EQ(decode(ps, {"ip.checksum.status", "tcp.checksum.status", "tcp.seq_raw", "tcp.len", "tcp.flags.fin",
                          "tcp.flags.push", "tcp.flags.cwr", "ip.id"}),
              "1,1,4294967040,1448,0,0,1,0x4242\n"
              "1,1,1192,1448,0,0,0,0x4243\n"
              "1,1,2640,52,1,1,0,0x4244\n")
        << "each segment numbered as a card numbers them";
    _pcap_free_chain(p);
}

TEST(Segmentation, APacketThatFitsOneSegmentKeepsItsFlags) {
    Bytes in = ipPacket(200, 6);
    in[32] = 5 << 4;
    in[33] = 0x19;  // FIN PSH ACK
    pcap_data_t* p = buffer(in, 0);
    ASSERT_EQ(segm_packet(&p, 200, 1448, 20, 20, 1, 0), 0);
    EXPECT_EQ(p->next, nullptr);
    EXPECT_EQ(p->data[33], 0x19);
    _pcap_free_chain(p);
}

TEST(Checksum, PartialSumOfAnOddRangePadsTheLastByte) {
    const uint8_t bytes[] = {0x12, 0x34, 0x56};
    EXPECT_EQ(__cksum_partial(bytes, 3), 0x3412u + 0x56u) << "words in memory order, the last byte low";
    Bytes big(1001);
    uint64_t ref = 0;
    for (size_t i = 0; i < big.size(); i++) {
        big[i] = static_cast<uint8_t>(i * 31 + 5);
        ref += i & 1 ? static_cast<uint64_t>(big[i]) << 8 : big[i];
    }
    while (ref >> 16) ref = (ref & 0xFFFF) + (ref >> 16);
    EXPECT_EQ(ipcsum_fold(__cksum_partial(big.data(), 1001)), ref) << "every unrolled path";
}

TEST(QuotedSelector, PortUnreachableAboutOurUdpPacket) {
    // ICMP 3/3 from 10.0.0.2 to us (10.0.0.1) quoting our UDP 10.0.0.1:5000 -> 10.0.0.2:53.
    Bytes m = ipPacket(20 + 8 + 28, 1);
    ki_store_be32(&m[12], 0x0A000002);
    ki_store_be32(&m[16], 0x0A000001);
    m[20] = 3;
    m[21] = 3;
    Bytes quoted = ipPacket(28, 17);
    ki_store_be16(&quoted[20], 5000);
    ki_store_be16(&quoted[22], 53);
    memcpy(&m[28], quoted.data(), 28);
    struct {
        const char* what;
        uint8_t flags;
        uint32_t remote_addr, remote_pp, local_addr, local_pp;
        uint32_t linear;
    } cases[] = {
        {"inbound message", PCAP_F_INBOUND, 0x0A000002, 17u << 24 | 53, 0x0A000001, 17u << 24 | 5000, 56},
        {"outbound message", 0, 0x0A000001, 17u << 24 | 5000, 0x0A000002, 17u << 24 | 53, 56},
        {"quoted header in paged data", PCAP_F_INBOUND, 0x0A000002, 17u << 24 | 53, 0x0A000001, 17u << 24 | 5000, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pcap_in_rec_t rec{};
        rec.head.flags = c.flags;
        pcap_data_t* b = buffer(Bytes(m.begin(), m.begin() + c.linear), 0);
        if (c.linear < m.size()) ki_skb_add_frag(b, &m[c.linear], static_cast<uint32_t>(m.size() - c.linear));
        rec.cap.buf = b;
        pkt_sel_t sel{};
        ASSERT_EQ(_icmp_unreach_fill_inner_selector(&rec.head, b->data, &sel), 1);
        EXPECT_EQ(sel.remote_addr, c.remote_addr);
        EXPECT_EQ(sel.remote_pp, c.remote_pp);
        EXPECT_EQ(sel.local_addr, c.local_addr);
        EXPECT_EQ(sel.local_pp, c.local_pp);
        ki_kfree_skb(b);
    }
    pcap_in_rec_t rec{};
    rec.cap.buf = buffer(Bytes(m.begin(), m.end() - 1), 0);
    pkt_sel_t sel{};
    EXPECT_EQ(_icmp_unreach_fill_inner_selector(&rec.head, rec.cap.buf->data, &sel), 0) << "transport bytes missing";
    ki_kfree_skb(rec.cap.buf);
}
