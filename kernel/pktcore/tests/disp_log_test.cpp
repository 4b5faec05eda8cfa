// The packet-event log as the daemon receives it: each message's module,
// procedure and payload bytes, over chains of packets and fragments.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "packets.h"
#include "pktcore/disp_log.h"
#include "pktcore/disp_filt.h"
#include "pktcore/filt.h"
#include "pktcore/kern_wrap.h"
#include "sa_fixture.h"

namespace pt {
Held* g_held;
}

namespace {

using pt::Bytes;

// Ids under which SetUp registers the two log modules. They return in the low half of each
// message's header word, so they must differ for a test to tell inbound from outbound.
constexpr uint16_t kInId = 2, kOutId = 3;

// Keeps the table's own order. The pointers are borrowed from the module table, not copied.
std::vector<const char*> procNames(const required_module_t& m) {
    std::vector<const char*> v;
    for (uint32_t i = 0; i < m.proc_count; i++) v.push_back(m.procs[i].name);
    return v;
}

// One message as read from the device, with the 4-byte header word already split off: payload
// starts at byte 4 of what was read.
struct Msg {
    uint16_t module;
    uint16_t proc;
    Bytes payload;
};

// A record of one packet: its head and capture, holding a chain of buffers.
struct Packet {
    // Zero-initialised, so the next link is null and a packet built from no buffers has an empty
    // chain.
    pcap_in_rec_t rec{};
    // The index appears in payloads as a little-endian word. Tests that pass none therefore expect
    // le32(7).
    explicit Packet(std::vector<Bytes> bufs, uint16_t index = 7) {
        rec.head.index = index;
        // Points at the slot that takes the next buffer, first cap.buf and then each buffer's own
        // next pointer, so the first buffer needs no special case.
        pcap_data_t** link = &rec.cap.buf;
        for (const Bytes& b : bufs) {
            *link = st::packetBuffer(b);
            link = _pcap_get_next_data_ptr(*link);
        }
    }
    // Frees this packet's own buffers only. Packets linked through head()->next are separate
    // objects that free their own.
    ~Packet() { _pcap_free_chain(rec.cap.buf); }
    pcap_head_t* head() { return &rec.head; }
    // Counts from zero and has no bounds check, so i must be less than the number of buffers given
    // to the constructor.
    pcap_data_t* buf(int i) {
        pcap_data_t* b = rec.cap.buf;
        while (i-- > 0) b = _pcap_get_next_data(b);
        return b;
    }
};

// The summary the daemon expects, from the header fields (an oracle apart from the builder).
Bytes summary(const Bytes& ip, bool transport) {
    // Source and destination address come first (bytes 12 to 19), then total length,
    // identification and the flags/offset field (bytes 2 to 7). With the two bytes below, the
    // fixed part is 8 + 6 + 2 = 16 bytes.
    Bytes s(ip.begin() + 12, ip.begin() + 20);
    s.insert(s.end(), ip.begin() + 2, ip.begin() + 8);
    // The header length in words shares a byte with the transport flag in bit 7: a first byte of
    // 0x45 gives 0x85 with a transport block and 0x05 without.
    s.push_back(static_cast<uint8_t>((ip[0] & 0x0F) | (transport ? 0x80 : 0)));
    s.push_back(ip[9]);
    if (transport) {
        // The length nibble counts 4-byte words, so a nibble of 5 puts the transport header at
        // byte 20 and a nibble of 6 at byte 24.
        size_t t = (ip[0] & 0x0F) * 4u;
        // ICMP has no ports: type and code are taken, the checksum in bytes 2 and 3 is skipped,
        // and bytes 4 and 5 follow. Other protocols give their first four bytes, which are the two
        // ports for TCP and UDP. Either way the summary grows from 16 to 20 bytes.
        if (ip[9] == 1)
            s.insert(s.end(), {ip[t], ip[t + 1], ip[t + 4], ip[t + 5]});
        else
            s.insert(s.end(), ip.begin() + static_cast<long>(t), ip.begin() + static_cast<long>(t) + 4);
    }
    return s;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Built by shifts, so the result is little-endian whatever the host's byte order: 0x100 becomes 0,
// 1, 0, 0.
Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
// Copies the value as it lies in memory. It is meant for SPIs, which wireSpi has already put in
// wire order; le32 could reorder them on a big-endian host.
Bytes raw32(uint32_t v) {
    Bytes b(4);
    memcpy(b.data(), &v, 4);
    return b;
}
Bytes text(const std::string& s) { return pt::bytesOf(s, true); }

// Posts events straight into the log functions and reads the resulting messages back through the
// device. The sa member is filled by hand and never installed, so a test can change its name or
// log level between posts.
class DispLog : public st::SadbModule {
protected:
    in_out_context_t sa{};
    // The two halves of the first limit differ, so the soft traffic case can show that the low
    // word 0x55667788 is sent before 0x11223344.
    sa_limits_t limits{0x1122334455667788ull, 0};
    char name[16] = "ESP AES-GCM";
    // A copy of sa.identity as Bytes, for use in expected payloads.
    Bytes identity;

    void SetUp() override {
        // The base class must go first, since the offers below and messages() use the handles w
        // and r that it provides.
        st::SadbModule::SetUp();
        ASSERT_EQ(pt::offer(w, pt::modInfo("disp_in_log", procNames(disp_in_log_required), kInId)), 0);
        ASSERT_EQ(pt::offer(w, pt::modInfo("disp_out_log", procNames(disp_out_log_required), kOutId)), 0);
        // Empties the queue, so that the first read in a test returns only what that test posted.
        messages();
        // Twenty different bytes, 0xA0 to 0xB3, so an identity that is shifted or cut in the wrong
        // place fails the comparison.
        for (int i = 0; i < 20; i++) sa.identity[i] = static_cast<uint8_t>(0xA0 + i);
        identity.assign(sa.identity, sa.identity + 20);
        sa.c.spi = st::wireSpi(0xC0FFEE01);
        sa.name = name;
        sa.limits = &limits;
    }
    // Drains the queue and returns the messages in the order read. Every call consumes what it
    // returns, so a test calls it once after each post and also to discard messages it does not
    // want to count.
    std::vector<Msg> messages() {
        std::vector<Msg> out;
        while (kdev_ioctl(r, KAPI_IOCTL_TOP_SIZE, 0) > 0) {
            Bytes b(70000);
            long n = kdev_read(r, b.data(), b.size());
            if (n < 4) break;
            // The module id is in the low 16 bits and the procedure number in the high 16: a word
            // of 0x00050002 means module 2, procedure 5.
            uint32_t word = ki_load_le32(b.data());
            out.push_back({static_cast<uint16_t>(word & 0xFFFF), static_cast<uint16_t>(word >> 16),
                           Bytes(b.begin() + 4, b.begin() + n)});
        }
        return out;
    }
    // The 24 bytes that open every payload about an SA: its 20-byte identity, then the SPI in wire
    // order.
    Bytes saRef() { return cat({identity, raw32(sa.c.spi)}); }

    // One event posted, one message: its module, procedure and payload.
    struct Case {
        // Expected payloads are computed when the table is built, but post runs later, inside
        // expectEach. The lambdas capture by reference, so the packets, filters and SA they use
        // must outlive that call.
        const char* what;
        std::function<void()> post;
        uint16_t module, proc;
        Bytes payload;
    };
    // Taking the array by reference lets N be deduced. The queue must be empty on entry; each
    // round then drains it, so an event that posts no message or two fails its own case instead of
    // shifting the later ones.
    template <size_t N>
    void expectEach(Case (&cases)[N]) {
        for (auto& c : cases) {
            SCOPED_TRACE(c.what);
            c.post();
            auto m = messages();
            // A fatal failure here returns from expectEach only; the calling test goes on with
            // whatever follows the call.
            ASSERT_EQ(m.size(), 1u);
            EXPECT_EQ(m[0].module, c.module);
            EXPECT_EQ(m[0].proc, c.proc);
            EXPECT_EQ(m[0].payload, c.payload);
        }
    }
};

// Writes the ports right after a 20-byte header, so total must be at least 24.
Bytes tcp(uint32_t total = 60) {
    Bytes p = pt::ipPacket(total, 6);
    ki_store_be16(&p[20], 40000);
    ki_store_be16(&p[22], 443);
    return p;
}

TEST_F(DispLog, TheSummaryCarriesATransportBlockOnlyWhenTheHeaderIsThere) {
    Bytes icmp = pt::ipPacket(28, 1);
    // Bytes 22 and 23 are the ICMP checksum and must not show up: the expected block is 8, 0,
    // 0x12, 0x34.
    icmp[20] = 8, icmp[21] = 0, icmp[24] = 0x12, icmp[25] = 0x34;
    Bytes udp = pt::ipPacket(28, 17);
    Bytes full = tcp();
    // The ports at bytes 20 to 23 are still present in these 30 bytes, yet no transport block is
    // expected: the TCP header has to be there whole, not just the part that is reported.
    Bytes shortTcp(full.begin(), full.begin() + 30);     // linear data ends in the TCP header
    // The offset field counts units of 8 bytes, so 10 means that this data starts 80 bytes into
    // the original payload.
    Bytes later = pt::ipPacket(60, 6, 20, 0x2000 | 10);  // offset 10: no ports here
    Bytes moreFrags = tcp();                             // the more-fragments flag is not looked at
    ki_store_be16(&moreFrags[6], 0x2000);
    // Checks that the header length is honoured: the ports are at byte 24, and reading at byte 20
    // would return option bytes.
    Bytes options = pt::ipPacket(48, 17, 24);  // header of six words
    Bytes gre = pt::ipPacket(40, 47);
    struct Case {
        const char* what;
        Bytes ip;
        bool transport;
    } cases[] = {{"ICMP: type, code and bytes 4-5", icmp, true},
                 {"UDP ports", udp, true},
                 {"TCP ports", tcp(), true},
                 {"TCP cut short", shortTcp, false},
                 {"a later fragment", later, false},
                 {"first fragment with more to come", moreFrags, true},
                 {"header with options", options, true},
                 {"another protocol", gre, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pcap_data_t* b = st::packetBuffer(c.ip);
        // Twenty bytes is the longest summary, 16 fixed plus 4 of transport. The return value says
        // how many were written.
        uint8_t out[20];
        uint32_t n = disp_log_summary(b, out);
        EXPECT_EQ(Bytes(out, out + n), summary(c.ip, c.transport));
        _pcap_free_chain(b);
    }
    // None of the 12 bytes present is used; the 16-byte result is zero throughout, including the
    // header length and the protocol.
    pcap_data_t* twelve = st::packetBuffer(Bytes(full.begin(), full.begin() + 12));
    uint8_t out[20];
    ASSERT_EQ(disp_log_summary(twelve, out), 16u);
    EXPECT_EQ(Bytes(out, out + 16), Bytes(16, 0)) << "fewer than 20 bytes: an all-zero header";
    _pcap_free_chain(twelve);
}

TEST_F(DispLog, EachBufferOfEachPacketGetsItsOwnMessage) {
    // The offsets fit the sizes: 60 bytes less a 20-byte header leaves 40, which is 5 units of 8,
    // so the fragments start at 0, 5 and 10.
    Bytes f0 = tcp(60), f1 = pt::ipPacket(60, 6, 20, 5), f2 = pt::ipPacket(40, 6, 20, 10);
    ki_store_be16(&f0[6], 0x2000);
    Packet frags({f0, f1, f2}, 9);
    Packet second({pt::ipPacket(28, 17)}, 4);
    frags.head()->next = second.head();
    disp_in_log_bad_header(frags.head(), nullptr, 5);
    // second is declared later and so destroyed first; cutting the link keeps frags from pointing
    // at a dead packet.
    frags.head()->next = nullptr;
    auto m = messages();
    // Three buffers in the first packet and one in the second.
    ASSERT_EQ(m.size(), 4u);
    Bytes zeros(20, 0);
    // The null identity is sent as 20 zero bytes. The fragments share their packet's index 9, and
    // only the first of them has a transport block.
    Bytes expected[] = {cat({zeros, le32(5), le32(9), summary(f0, true)}),
                        cat({zeros, le32(5), le32(9), summary(f1, false)}),
                        cat({zeros, le32(5), le32(9), summary(f2, false)}),
                        cat({zeros, le32(5), le32(4), summary(pt::ipPacket(28, 17), true)})};
    for (size_t i = 0; i < m.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(m[i].module, kInId);
        EXPECT_EQ(m[i].proc, DLI_BAD_HEADER);
        EXPECT_EQ(m[i].payload, expected[i]);
    }
}

TEST_F(DispLog, PayloadFormsByEvent) {
    Bytes ip = tcp();
    // Index 3 is the le32(3) just before the summary. The damaged tunnel case passes no packet:
    // its 3 is the call's last argument.
    Packet p({ip}, 3);
    Bytes sum = summary(ip, true);
    uint32_t spi = st::wireSpi(0x5001);
    // Payload order is not always argument order: the replay failure is posted with 37, 100 and
    // carries 100 first. 64-bit values go low word first, so 0x100000002 becomes 2, 1. For a
    // too-big packet the maximum picks the event: 1380 is reported as it is, while 0 selects the
    // other procedure and reports 1500. The expired fragment is posted from a bare buffer, so its
    // payload is the summary alone.
    Case cases[] = {
        {"inbound packet form without value",
         [&] { disp_log_packet_event(1, DLI_NO_FLT, p.head(), sa.identity, nullptr); }, kInId, DLI_NO_FLT,
         cat({identity, le32(3), sum})},
        {"outbound packet form", [&] { disp_out_log_bad_header(p.head(), 2); }, kOutId, DLO_BAD_HEADER,
         cat({le32(2), le32(3), sum})},
        {"too many contexts", [&] { disp_in_log_too_many_contexts(p.head(), sa.identity, 9); }, kInId,
         DLI_TOO_MANY_CONTEXTS, cat({identity, le32(9), le32(3), sum})},
        {"bad SA", [&] { disp_log_bad_sa_event(DLI_SA_NOT_FOUND, p.head(), nullptr, spi); }, kInId, DLI_SA_NOT_FOUND,
         cat({Bytes(20, 0), raw32(spi), le32(3), sum})},
        {"SA packet form, two values", [&] { disp_in_log_ipsec_replay_failure(&sa, p.head(), 37, 100); }, kInId,
         DLI_IPSEC_REPLAY_FAILURE, cat({saRef(), le32(100), le32(37), le32(3), sum, text(name)})},
        {"hard limit low word first", [&] { disp_in_log_traffic_exceeded(&sa, p.head(), 0x100000002ull); }, kInId,
         DLI_TRAFFIC_EXCEEDED, cat({saRef(), le32(2), le32(1), le32(3), sum, text(name)})},
        {"soft traffic", [&] { disp_out_log_soft_traffic(&sa); }, kOutId, DLO_SOFT_TRAFFIC,
         cat({saRef(), le32(0x55667788), le32(0x11223344), text(name)})},
        {"soft sequence number", [&] { disp_out_log_soft_seq_number(&sa); }, kOutId, DLO_SOFT_SEQ_NUMBER,
         cat({saRef(), text(name)})},
        {"new path MTU",
         [&] { disp_out_log_new_mtu_sa(&sa, 1400, st::wireAddr(10, 0, 0, 9), st::wireAddr(10, 0, 0, 8)); }, kOutId,
         DLO_NEW_MTU_SA, cat({saRef(), le32(1400), {10, 0, 0, 9}, {10, 0, 0, 8}, text(name)})},
        {"damaged tunnel packet",
         [&] { disp_in_log_inv_tunnel_outer(&sa, st::wireAddr(1, 2, 3, 4), st::wireAddr(5, 6, 7, 8), 11, 3); }, kInId,
         DLI_INV_TUNNEL_OUTER, cat({saRef(), le32(11), {1, 2, 3, 4}, {5, 6, 7, 8}, le32(3), text(name)})},
        {"too big, with a maximum", [&] { disp_out_log_sa_too_big_pkt(&sa, p.head(), 1380, 1500); }, kOutId,
         DLO_SA_TOO_BIG_PKT, cat({saRef(), le32(1380), le32(3), sum, text(name)})},
        {"too big, no maximum", [&] { disp_out_log_sa_too_big_pkt(&sa, p.head(), 0, 1500); }, kOutId,
         DLO_SA_CANT_REDUCE_MTU, cat({saRef(), le32(1500), le32(3), sum, text(name)})},
        {"expired fragment", [&] { disp_log_fragment_event(0, p.buf(0)); }, kOutId, DLO_REASM_EXPIRED_DROP, sum},
        {"dynamic filter deleted",
         [&] {
             // The last counter has only its high word set, giving 0 and then 4, which would
             // expose swapped halves. The handle -16 is sign-extended to 64 bits, hence 0xFFFFFFF0
             // followed by 0xFFFFFFFF.
             const uint64_t c[4] = {1, 2, 3, 0x400000000ull};
             disp_log_del_dynfilter_event(1, -16, c);
         },
         kInId, DLI_FW_DEL_DYNFILTER,
         cat({le32(0xFFFFFFF0), le32(0xFFFFFFFF), le32(1), le32(0), le32(2), le32(0), le32(3), le32(0), le32(0),
              le32(4)})},
    };
    expectEach(cases);
    sa.name = nullptr;
    disp_out_log_soft_seq_number(&sa);
    auto m = messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].payload, cat({saRef(), {0}})) << "an SA without a name: a lone NUL";
}

// Unlike the other tests, this one installs a real SA and lets the path MTU code find it and post
// the event itself.
TEST_F(DispLog, ALearntPathMtuIsReportedWithTheQuotedPacketsAddresses) {
    uint64_t cipher = st::openBuiltin(CP_ALG_NULL), integ = st::openBuiltin(CP_ALG_NULL);
    ASSERT_NE(cipher, 0u);
    ASSERT_NE(integ, 0u);
    st::SaSpec o;
    o.inbound = false;
    o.spi = st::wireSpi(0x4444);
    o.cipher = cipher;
    o.integ = integ;
    o.log = 1;
    ASSERT_EQ(install(o), 0);
    // Discards anything that installing the SA may have logged, so the count below covers the MTU
    // event alone.
    messages();
    Bytes quoted = pt::ipPacket(28, 50);  // our ESP packet from 10.0.0.1 to the peer
    // Overwrites the destination address at byte 16 with 192.0.2.1.
    memcpy(&quoted[16], "\xC0\x00\x02\x01", 4);
    // The SPI is the first word of the ESP header, right after the 20-byte IP header. It has to
    // equal o.spi for the SA to be found.
    ki_store_be32(&quoted[20], 0x4444);
    pcap_data_t* pkt = st::packetBuffer(quoted);
    EXPECT_EQ(mrv_out_sadb_set_pmtu(pkt, 0, quoted.data(), 20, 1300), 1);
    ki_kfree_skb(pkt);
    auto m = messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].module, kOutId);
    EXPECT_EQ(m[0].proc, DLO_NEW_MTU_SA);
    Bytes ref = cat({Bytes(o.identity, o.identity + 20), raw32(o.spi)});
    // The quoted packet's destination comes before its source, the reverse of their order in the
    // IP header.
    EXPECT_EQ(m[0].payload, cat({ref, le32(1300), {192, 0, 2, 1}, {10, 0, 0, 1}, text(o.name)}));
}

TEST_F(DispLog, APartialDropGivesTheFailingBufferTheEventAndTheOthersTheirCompanionByLevel) {
    // Only the first and last of these start a transport header; the two in the middle are later
    // fragments.
    Bytes ip[4] = {tcp(), pt::ipPacket(40, 6, 20, 5), pt::ipPacket(40, 6, 20, 10), pt::ipPacket(28, 17)};
    Packet first({ip[0], ip[1], ip[2]}), second({ip[3]});
    first.head()->next = second.head();
    // Level 1 reports the failing buffer only. Level 2 reports the others too, and so does 0x81,
    // which is level 1 with the top bit added.
    for (uint8_t level : {uint8_t(1), uint8_t(2), uint8_t(0x81)}) {
        SCOPED_TRACE(int(level));
        sa.log = level;
        // The 2 is the failing position, counted from zero over all buffers of all packets, so it
        // names the third fragment of the first packet. The 77 is the value to report.
        disp_out_log_ipsec_failure(&sa, first.head(), 2, 77);
        auto m = messages();
        if (level == 1) {
            ASSERT_EQ(m.size(), 1u);
            EXPECT_EQ(m[0].proc, DLO_IPSEC_FAILURE);
            EXPECT_EQ(m[0].payload, cat({saRef(), le32(77), le32(7), summary(ip[2], false), text(name)}));
            continue;
        }
        ASSERT_EQ(m.size(), 4u);
        for (size_t i = 0; i < 4; i++) {
            SCOPED_TRACE(i);
            bool failing = i == 2;
            EXPECT_EQ(m[i].proc, failing ? DLO_IPSEC_FAILURE : DLO_IPSEC_FAILURE_DROP);
            // The companion event has no value field, so its payload is 4 bytes shorter than the
            // failing buffer's.
            Bytes values = failing ? le32(77) : Bytes{};
            EXPECT_EQ(m[i].payload, cat({saRef(), values, le32(7), summary(ip[i], i == 0 || i == 3), text(name)}));
        }
    }
    // The MTU report finds the failing position itself: a buffer of the first packet, or a packet.
    sa.log = 2;
    // The failing buffer is given by pointer. buf(1) has one buffer before it, so message 1 is the
    // main event and the others are companions.
    disp_out_log_sa_reduce_mtu(&sa, first.head(), nullptr, first.buf(1), 1400, 0);
    auto m = messages();
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[1].proc, DLO_SA_REDUCE_MTU);
    EXPECT_EQ(m[2].proc, DLO_SA_REDUCE_MTU_DROP);
    // With a packet and no buffer, the position is counted in packets: one packet precedes second,
    // so it is 1.
    disp_out_log_sa_reduce_mtu(&sa, first.head(), second.head(), nullptr, 1400, 0);
    m = messages();
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[1].proc, DLO_SA_REDUCE_MTU) << "one packet before the failing one";
    // Same failing buffer as in the first call, but with an MTU of 0.
    disp_out_log_sa_reduce_mtu(&sa, first.head(), nullptr, first.buf(1), 0, 1200);
    m = messages();
    ASSERT_EQ(m.size(), 4u) << "nothing to announce: every buffer reports the MTU it cannot use";
    for (const auto& x : m) EXPECT_EQ(x.proc, DLO_SA_CANT_REDUCE_MTU);
    first.head()->next = nullptr;
}

TEST_F(DispLog, ArpFramesAreReportedByTheirAddressesOrTheirFirstBytes) {
    // Hardware type 1, protocol 0x0800, address lengths 6 and 4, operation 1. The 20 address bytes
    // added below make the full 28.
    Bytes arp = {0, 1, 8, 0, 6, 4, 0, 1};
    for (int i = 0; i < 20; i++) arp.push_back(static_cast<uint8_t>(0x10 + i));
    Bytes notEthernet = arp;
    notEthernet[1] = 6;
    // A complete Ethernet/IPv4 frame gives 22 bytes: the operation (bytes 6 and 7), then all the
    // addresses. Another hardware type, or a frame one byte short of 28, gives the first 8 bytes
    // as they are. With fewer than 8 bytes, 8 zeros are sent instead of a partial copy. The
    // procedure is the same throughout, so only the payload differs.
    struct Case {
        const char* what;
        Bytes frame;
        Bytes payload;
    } cases[] = {{"Ethernet/IPv4", arp, cat({{0, 1}, Bytes(arp.begin() + 8, arp.end())})},
                 {"hardware type 6", notEthernet, Bytes(notEthernet.begin(), notEthernet.begin() + 8)},
                 {"27 bytes", Bytes(arp.begin(), arp.end() - 1), Bytes(arp.begin(), arp.begin() + 8)},
                 {"5 bytes", Bytes(arp.begin(), arp.begin() + 5), Bytes(8, 0)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pcap_data_t* b = st::packetBuffer(c.frame);
        disp_log_arp_event(DLI_ARP_SEND, b);
        _pcap_free_chain(b);
        auto m = messages();
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m[0].proc, DLI_ARP_SEND);
        EXPECT_EQ(m[0].payload, c.payload);
    }
}

TEST_F(DispLog, FilterFormsCarryTheHandlesFlagsAndTheStaticFiltersName) {
    Bytes ip = pt::ipPacket(28, 17);
    Packet p({ip}, 5);
    char web[] = "web";
    sfilt_t rule{};
    // Only the low 16 bits are sent, as 0x40, 0x23; the 1 in bit 16 is there to show that it is
    // dropped.
    rule.f.flags = 0x12340;
    rule.f.handle[0] = 0x11111111;
    rule.f.handle[1] = 0x22222222;
    rule.name = web;
    dfilt_t conn{};
    conn.f.flags = FILT_F_DYNAMIC | 0x80;
    conn.f.handle[0] = 77;
    // conn has no name of its own, so the name in its messages has to come through this pointer.
    conn.root = &rule;
    Bytes handle = cat({le32(0x11111111), le32(0x22222222)});
    // The values 1 to 16 are all different, so a swapped field, range or selector shows up in the
    // comparison.
    const _sel_range one[2] = {{{1, 2}, {3, 4}}, {{5, 6}, {7, 8}}};
    const _sel_range two[2] = {{{9, 10}, {11, 12}}, {{13, 14}, {15, 16}}};
    // Each range is sent as low address, low pp, high address, high pp, which makes 32 bytes for a
    // selector of two ranges.
    auto ranges = [](const _sel_range* r) {
        Bytes b;
        for (int i = 0; i < 2; i++)
            for (uint32_t v : {r[i].low.addr, r[i].low.pp, r[i].high.addr, r[i].high.pp}) b = cat({b, le32(v)});
        return b;
    };
    // Filter messages put the 8-byte handle where identity bytes 8 to 15 would be: 8 + 8 + 4 keeps
    // the 20-byte width, and those middle bytes are not sent.
    Bytes ident(identity.begin(), identity.begin() + 8), tail(identity.begin() + 16, identity.end());
    // In the new-filter event, one selector gives the symmetric procedure, two give the asymmetric
    // one, and a null dynamic filter gives the failure, with 8 zero bytes for its handle.
    // Outbound, the new-filter and firewall message events send a zero identity even when given
    // one, while the apply event keeps it. Firewall variants add the procedure name after the
    // filter's, and a null name becomes a single zero byte.
    Case cases[] = {
        {"outbound, zero identity", [&] { disp_out_log_filt_action_disabled_disp(&rule.f, p.head(), 9); }, kOutId,
         DLO_FILT_ACTION,
         cat({Bytes(8, 0), handle, Bytes(4, 0), le32(5), summary(ip, true), {0x40, 0x23}, {9}, text(web)})},
        {"inbound firewall variant over an SA",
         [&] { disp_log_filt_action_event(1, &rule.f, p.head(), sa.identity, 5, 1, "ftp", 1); }, kInId, DLI_FW_ACTION,
         cat({ident, handle, tail, le32(5), summary(ip, true), {0x40, 0x23}, {5}, text(web), text("ftp")})},
        {"firewall variant without a procedure name",
         [&] { disp_log_filt_action_event(0, &rule.f, p.head(), nullptr, 4, 1, nullptr, 1); }, kOutId, DLO_FW_ACTION,
         cat({Bytes(8, 0), handle, Bytes(4, 0), le32(5), summary(ip, true), {0x40, 0x23}, {4}, text(web), {0}})},
        {"a dynamic filter goes by its static root's name",
         [&] { disp_log_filt_action_event(0, &conn.f, p.head(), nullptr, 1, 0, nullptr, 1); }, kOutId, DLO_FILT_ACTION,
         cat({Bytes(8, 0), le32(77), le32(0), Bytes(4, 0), le32(5), summary(ip, true), {0x81, 0}, {1}, text(web)})},
        {"one selector",
         [&] { disp_log_dynfilter_event(0, &conn.f, &rule.f, p.head(), sa.identity, "ftp", 30, one, nullptr); }, kOutId,
         DLO_FW_NEW_SYMM_DYNFILTER,
         cat({ranges(one),
              Bytes(8, 0),
              handle,
              Bytes(4, 0),
              le32(77),
              le32(0),
              le32(30),
              le32(5),
              summary(ip, true),
              {0x40, 0x23},
              text(web),
              text("ftp")})},
        {"two selectors, inbound",
         [&] { disp_log_dynfilter_event(1, &conn.f, &rule.f, p.head(), sa.identity, "ftp", 30, one, two); }, kInId,
         DLI_FW_NEW_ASYMM_DYNFILTER,
         cat({ranges(one),
              ranges(two),
              ident,
              handle,
              tail,
              le32(77),
              le32(0),
              le32(30),
              le32(5),
              summary(ip, true),
              {0x40, 0x23},
              text(web),
              text("ftp")})},
        {"failed creation",
         [&] { disp_log_dynfilter_event(1, nullptr, &rule.f, p.head(), nullptr, "ftp", 30, one, two); }, kInId,
         DLI_FW_DFILT_CREATE_FAIL,
         cat({ranges(one),
              ranges(two),
              Bytes(8, 0),
              handle,
              Bytes(4, 0),
              Bytes(8, 0),
              le32(30),
              le32(5),
              summary(ip, true),
              {0x40, 0x23},
              text(web),
              text("ftp")})},
        {"deletion through the filter database's entry",
         [&] {
             // The drop count of 9 must not appear: the payload has four counters, packets and
             // bytes in, then packets and bytes out, each as a low and a high word.
             uint64_t c[FILT_CTR_COUNT] = {};
             c[FILT_PKT_IN] = 1, c[FILT_BYTES_IN] = 2, c[FILT_PKT_OUT] = 3, c[FILT_BYTES_OUT] = 4, c[FILT_DROP_IN] = 9;
             disp_in_log_fw_del_dynfilter(&conn.f, c);
         },
         kInId, DLI_FW_DEL_DYNFILTER,
         cat({le32(77), le32(0), le32(1), le32(0), le32(2), le32(0), le32(3), le32(0), le32(4), le32(0)})},
        {"filter packet form with a value", [&] { disp_out_log_filt_reduce_mtu(&rule.f, p.head(), 0, 576); }, kOutId,
         DLO_FILT_CANT_REDUCE_MTU,
         cat({Bytes(8, 0), handle, Bytes(4, 0), le32(576), le32(5), summary(ip, true), {0x40, 0x23}, text(web)})},
        {"filter apply form, firewall variant",
         [&] { disp_log_filt_apply_event(1, DLI_FW_APPLY, &rule.f, p.head(), sa.identity, sa.c.spi, 1, "ftp"); }, kInId,
         DLI_FW_APPLY,
         cat({ident, handle, tail, raw32(sa.c.spi), le32(5), summary(ip, true), {0x40, 0x23}, text(web), text("ftp")})},
        {"filter apply form",
         [&] { disp_log_filt_apply_event(0, DLO_FILT_APPLY, &rule.f, p.head(), sa.identity, 9, 0, nullptr); }, kOutId,
         DLO_FILT_APPLY, cat({ident, handle, tail, raw32(9), le32(5), summary(ip, true), {0x40, 0x23}, text(web)})},
        {"firewall warning", [&] { disp_log_fw_msg_event(1, 2, &rule.f, p.head(), sa.identity, "ftp", "odd", 3); },
         kInId, DLI_FW_WARN_MSG,
         cat({ident, handle, tail, le32(5), summary(ip, true), {0x40, 0x23}, text(web), text("ftp"), text("odd")})},
        {"outbound firewall error: zero identity",
         [&] { disp_log_fw_msg_event(0, 3, &rule.f, p.head(), sa.identity, "ftp", "bad", 3); }, kOutId, DLO_FW_ERR_MSG,
         cat({Bytes(8, 0),
              handle,
              Bytes(4, 0),
              le32(5),
              summary(ip, true),
              {0x40, 0x23},
              text(web),
              text("ftp"),
              text("bad")})},
    };
    expectEach(cases);
}

}  // namespace
