// Header translation on a table of packets: every IP header checksum, and
// every transport checksum of a whole packet without the partial flag,
// against a full recomputation by python3-scapy; fragments, quoted packets
// of ICMP errors, partial checksums and selectors.
#include <functional>

#include "nat_fixture.h"

namespace pt {
namespace {

// Recomputed checksums of each packet: IP header, transport (whole
// datagrams only, '-' otherwise) and quoted IP header of an ICMP error.
const char kOracle[] = R"(
import sys
from scapy.all import IP, TCP, UDP, raw
from scapy.utils import checksum
for line in sys.stdin:
    b = bytes.fromhex(line.strip())
    p = IP(b)
    q = IP(b); del q.chksum
    ip = IP(raw(q)).chksum
    hl = p.ihl * 4
    l4 = '-'
    if p.frag == 0 and not (p.flags & 1):
        if p.proto in (6, 17):
            L = TCP if p.proto == 6 else UDP
            q = IP(b); del q[L].chksum
            r = raw(q)
            l4 = '%04x' % (IP(r)[L].chksum if len(r) == len(b) else 0x10000)
        elif p.proto == 1:
            m = bytearray(b[hl:]); m[2:4] = b'\0\0'
            l4 = '%04x' % checksum(bytes(m))
    inner = '-'
    if p.proto == 1 and len(b) >= hl + 28 and b[hl] in (3, 4, 5, 11, 12):
        qh = bytearray(b[hl + 8:hl + 8 + (b[hl + 8] & 15) * 4]); qh[10:12] = b'\0\0'
        inner = '%04x' % checksum(bytes(qh))
    print('%04x %s %s' % (ip, l4, inner))
)";

constexpr uint32_t kPub = ip4(203, 0, 113, 7);
constexpr uint32_t kDelta = kPub - kLocal;

std::string payload(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++) s += static_cast<char>('a' + i % 26);
    return s;
}

using Fn = std::function<int32_t(fw_run_ctx_t*)>;
Fn napt(uint32_t ad, uint16_t pd) {
    return [=](fw_run_ctx_t* c) { return _napt_translate_tcp_udp(ad, pd, c); };
}
Fn naptIcmp(uint32_t ad, uint16_t pd) {
    return [=](fw_run_ctx_t* c) { return _napt_translate_icmp(ad, pd, c); };
}
Fn nat(uint32_t ad, int outer) {
    return [=](fw_run_ctx_t* c) { return _nat_translate(ad, c, outer); };
}
Fn portOnly(uint16_t pd) {
    return [=](fw_run_ctx_t* c) { return _napt_translate_tcp_udp_port(pd, c); };
}
Fn naptError(uint32_t ad, uint16_t pd, int outer) {
    return [=](fw_run_ctx_t* c) { return _napt_translate_icmp_unreach_tcp_udp_icmp(ad, pd, c, outer); };
}

struct Case {
    const char* name;
    Bytes pkt;
    bool inbound;
    Fn fn;
    bool inner = false;  // the filter matched the quoted packet
    uint8_t flags = 0;   // extra packet flags
    // Expected header fields after translation: source, destination, and the
    // local port (0: not checked); quoted destination / source for errors.
    uint32_t src, dst;
    uint16_t sport = 0, dport = 0;
    uint32_t qsrc = 0, qdst = 0;
    uint16_t qsport = 0, qdport = 0;
};

Ip at(uint32_t s, uint32_t d, uint16_t frag = 0) {
    Ip h;
    h.src = s;
    h.dst = d;
    h.frag = frag;
    return h;
}

Bytes pktOf(uint8_t proto, const Ip& h, const Bytes& l4) {
    Ip x = h;
    x.proto = proto;
    return withL4Csum(ipv4(x, l4));
}

class NatXlate : public NatFixture {};

// Finds a translated port for which the full UDP checksum of the packet is 0
// (sent as 0xFFFF), so that the incremental update must write 0xFFFF.
uint16_t portMakingZeroUdpSum(const Bytes& p, uint32_t new_src) {
    for (uint32_t port = 1; port < 65536; port++) {
        Bytes q = p;
        ki_store_be32(&q[12], new_src);
        ki_store_be16(&q[20], static_cast<uint16_t>(port));
        q[26] = q[27] = 0;
        uint32_t s = 0;
        for (int i = 12; i < 20; i += 2) s += static_cast<uint32_t>(q[i] << 8 | q[i + 1]);
        s += 17 + static_cast<uint32_t>(q.size() - 20);
        if (sum16(&q[20], q.size() - 20, s) == 0) return static_cast<uint16_t>(port);
    }
    return 0;
}

TEST_F(NatXlate, ATableOfPacketsKeepsEveryChecksumRight) {
    if (!haveScapy()) GTEST_SKIP() << "/usr/bin/python3 has no scapy";
    const uint32_t server = kRemote, router = ip4(192, 168, 1, 254);
    Tcp t;
    t.sport = 40000;
    t.dport = 80;
    t.flags = PSH | ACK;
    t.seq = 12345;
    Tcp back = t;
    std::swap(back.sport, back.dport);
    back.dport = 1050;  // the translated port the peer answers to
    Bytes udpOut = pktOf(kUdp, at(kLocal, server), udp(5353, 53, payload(33)));
    uint16_t zeroPort = portMakingZeroUdpSum(udpOut, kPub);
    ASSERT_NE(zeroPort, 0);

    Bytes quotedTcp = pktOf(kTcp, at(kLocal, server), tcp(t, "x"));  // what we sent
    Bytes quotedTcpIn = pktOf(kTcp, at(server, kLocal), tcp(back));  // what reached us
    Bytes quotedEcho = pktOf(kIcmp, at(kLocal, server), icmp(8, 0, 0x4242, 1));

    std::vector<Case> cases;
    cases.push_back({"tcp out", pktOf(kTcp, at(kLocal, server), tcp(t, payload(101))), false, napt(kDelta, 10), false,
                     0, kPub, server, 40010});
    cases.push_back({"tcp in", pktOf(kTcp, at(server, kPub), tcp(back, payload(7))), true, napt(kDelta, 0xFFF0), false,
                     0, server, kLocal, 0, 1066});
    cases.push_back({"udp out", udpOut, false, napt(kDelta, 1000), false, 0, kPub, server, 6353});
    Bytes zero = udpOut;
    zero[26] = zero[27] = 0;
    cases.push_back({"udp zero checksum", zero, false, napt(kDelta, 1000), false, 0, kPub, server, 6353});
    cases.push_back({"udp checksum becomes 0", udpOut, false, napt(kDelta, static_cast<uint16_t>(zeroPort - 5353)),
                     false, 0, kPub, server, zeroPort});
    cases.push_back({"udp odd length in", pktOf(kUdp, at(server, kPub), udp(53, 6353, payload(1))), true,
                     napt(kDelta, 1000), false, 0, server, kLocal, 0, 5353});
    cases.push_back({"echo out", pktOf(kIcmp, at(kLocal, server), icmp(8, 0, 0x1234, 9)), false,
                     naptIcmp(kDelta, 0x100), false, 0, kPub, server});
    cases.push_back({"echo reply in", pktOf(kIcmp, at(server, kPub), icmp(0, 0, 0x1334, 9)), true,
                     naptIcmp(kDelta, 0x100), false, 0, server, kLocal});
    cases.push_back({"port only out", pktOf(kTcp, at(kLocal, server), tcp(t)), false, portOnly(7), false, 0, kLocal,
                     server, 40007});
    cases.push_back({"port only udp in", pktOf(kUdp, at(server, kLocal), udp(53, 6353, "abc")), true, portOnly(1000),
                     false, 0, server, kLocal, 0, 5353});
    cases.push_back({"subnet shift tcp", pktOf(kTcp, at(kLocal, server), tcp(t, "abc")), false, nat(kDelta, 1), false,
                     0, kPub, server, 40000});
    cases.push_back({"subnet shift udp in", pktOf(kUdp, at(server, kPub), udp(53, 5353, "q")), true, nat(kDelta, 1),
                     false, 0, server, kLocal});
    cases.push_back({"later fragment",
                     [&] {
                         Ip h = at(kLocal, server, 100);
                         h.proto = kTcp;
                         return ipv4(h, Bytes(64, 0x11));
                     }(),
                     false, napt(kDelta, 10), false, 0, kPub, server});
    cases.push_back({"ip checksum left for later", pktOf(kUdp, at(kLocal, server), udp(1, 2, "z")), false,
                     napt(kDelta, 1), false, PCAP_F_OUT_CSUM_LATER, kPub, server, 2});
    // ICMP errors. An inbound port unreachable about our TCP segment, from the server itself.
    cases.push_back({"unreach in, napt",
                     icmpError(at(server, kPub), 3, 3,
                               [&] {
                                   Bytes q = quotedTcp;
                                   ki_store_be32(&q[12], kPub);
                                   ki_store_be16(&q[20], 40010);
                                   ki_store_be16(&q[10], 0);
                                   ki_store_be16(&q[10], sum16(q.data(), 20));
                                   return q;
                               }()),
                     true, naptError(kDelta, 10, 1), true, 0, server, kLocal, 0, 0, kLocal, server, 40000});
    // From a router on the way: its outer destination is ours but not the quoted source's.
    cases.push_back({"unreach in from a router, other outer dst",
                     icmpError(at(router, ip4(198, 51, 100, 9)), 3, 3,
                               [&] {
                                   Bytes q = quotedTcp;
                                   ki_store_be32(&q[12], kPub);
                                   ki_store_be16(&q[10], 0);
                                   ki_store_be16(&q[10], sum16(q.data(), 20));
                                   return q;
                               }()),
                     true, naptError(kDelta, 0, 1), true, 0, router, ip4(198, 51, 100, 9), 0, 0, kLocal, server});
    // Outbound errors from an inside router about a packet that reached the inside host.
    Bytes innerRouterErr = icmpError(at(router, server), 11, 0, quotedTcpIn);
    cases.push_back({"out error from inside router, outer src set", innerRouterErr, false, naptError(kDelta, 0x10, 1),
                     true, 0, kPub, server, 0, 0, server, kPub, 0, 1066});
    cases.push_back({"out error from inside router, outer kept", innerRouterErr, false, naptError(kDelta, 0x10, 0),
                     true, 0, router, server, 0, 0, server, kPub, 0, 1066});
    cases.push_back({"echo quoted in error, napt",
                     icmpError(at(server, kPub), 3, 1,
                               [&] {
                                   Bytes q = quotedEcho;
                                   ki_store_be32(&q[12], kPub);
                                   ki_store_be16(&q[10], 0);
                                   ki_store_be16(&q[10], sum16(q.data(), 20));
                                   ki_store_be16(&q[24], 0x4342);
                                   return q;
                               }()),
                     true, naptError(kDelta, 0x100, 1), true, 0, server, kLocal, 0, 0, kLocal, server});
    // The address-only family: an output error of the local host itself, no inner match.
    cases.push_back({"subnet shift, own out error", icmpError(at(kLocal, server), 3, 3, quotedTcpIn), false,
                     nat(kDelta, 0), false, 0, kPub, server, 0, 0, server, kPub});
    cases.push_back({"subnet shift, router out error, outer src set", innerRouterErr, false, nat(kDelta, 1), true, 0,
                     kPub, server, 0, 0, server, kPub});
    cases.push_back({"subnet shift, router out error, outer kept", innerRouterErr, false, nat(kDelta, 0), true, 0,
                     router, server, 0, 0, server, kPub});
    cases.push_back({"subnet shift, in error matched inner, other outer",
                     icmpError(at(router, ip4(198, 51, 100, 9)), 3, 3,
                               [&] {
                                   Bytes q = quotedTcp;
                                   ki_store_be32(&q[12], kPub);
                                   ki_store_be16(&q[10], 0);
                                   ki_store_be16(&q[10], sum16(q.data(), 20));
                                   return q;
                               }()),
                     true, nat(kDelta, 1), true, 0, router, ip4(198, 51, 100, 9), 0, 0, kLocal, server});

    std::vector<Bytes> outs;
    std::vector<std::string> lines;
    for (auto& c : cases) {
        XlateRun r(c.pkt, c.inbound, f, c.inner, c.flags);
        int32_t v = c.fn(&r.ctx);
        EXPECT_EQ(v, FW_NEXT) << c.name;
        Bytes o = r.pkt.bytes();
        outs.push_back(o);
        lines.push_back(hexOf(o));
        EXPECT_EQ(ki_load_be32(&o[12]), c.src) << c.name;
        EXPECT_EQ(ki_load_be32(&o[16]), c.dst) << c.name;
        if (c.sport) {
            EXPECT_EQ(ki_load_be16(&o[20]), c.sport) << c.name;
        }
        if (c.dport) {
            EXPECT_EQ(ki_load_be16(&o[22]), c.dport) << c.name;
        }
        if (c.qsrc) {
            EXPECT_EQ(ki_load_be32(&o[28 + 12]), c.qsrc) << c.name;
            EXPECT_EQ(ki_load_be32(&o[28 + 16]), c.qdst) << c.name;
        }
        if (c.qsport) {
            EXPECT_EQ(ki_load_be16(&o[48]), c.qsport) << c.name;
        }
        if (c.qdport) {
            EXPECT_EQ(ki_load_be16(&o[50]), c.qdport) << c.name;
        }
    }
    auto want = scapyLines(kOracle, lines);
    ASSERT_EQ(want.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        const Bytes& o = outs[i];
        std::istringstream s(want[i]);
        std::string ip, l4, inner;
        s >> ip >> l4 >> inner;
        const std::string name = cases[i].name;
        if (name == "ip checksum left for later") {
            EXPECT_EQ(ki_load_be16(&o[10]), ki_load_be16(&cases[i].pkt[10])) << name;
        } else {
            EXPECT_EQ(std::stoi(ip, nullptr, 16), ki_load_be16(&o[10])) << name;
        }
        uint32_t hl = (o[0] & 15) * 4u, at = o[9] == kTcp ? 16 : o[9] == kUdp ? 6 : 2;
        uint16_t have = ki_load_be16(&o[hl + at]);
        if (name == "udp zero checksum") {
            EXPECT_EQ(have, 0) << name;
        } else if (l4 != "-") {
            EXPECT_EQ(std::stoi(l4, nullptr, 16), have) << name;
        }
        if (name == "udp checksum becomes 0") {
            EXPECT_EQ(have, 0xFFFF);
        }
        if (name == "later fragment") {
            EXPECT_EQ(Bytes(o.begin() + 20, o.end()), Bytes(64, 0x11)) << "payload untouched";
        }
        if (inner != "-") {
            EXPECT_EQ(std::stoi(inner, nullptr, 16), ki_load_be16(&o[28 + 10])) << name;
        }
    }
}

TEST_F(NatXlate, TheSelectorsFollowTheTranslation) {
    Tcp t;
    t.sport = 40000;
    XlateRun out(pktOf(kTcp, at(kLocal, kRemote), tcp(t)), false, f);
    ASSERT_EQ(_napt_translate_tcp_udp(kDelta, 5, &out.ctx), FW_NEXT);
    EXPECT_EQ(out.sel.local_addr, kPub);
    EXPECT_EQ(out.sel.local_pp, svc(kTcp, 40005));
    EXPECT_EQ(out.sel.remote_addr, kRemote);

    XlateRun echo(pktOf(kIcmp, at(kRemote, kPub), icmp(0, 0, 0x1005, 1)), true, f);
    ASSERT_EQ(_napt_translate_icmp(kDelta, 5, &echo.ctx), FW_NEXT);
    EXPECT_EQ(echo.sel.local_addr, kLocal);
    EXPECT_EQ(echo.sel.local_pp & 0xFFFF, 0x1000u);
    EXPECT_EQ(echo.sel.remote_pp & 0xFFFF, 0x1000u) << "an echo id names both points";

    // The quoted packet's selector of an inbound error takes the untranslated endpoint.
    Bytes q = pktOf(kUdp, at(kPub, kRemote), udp(6000, 53));
    XlateRun err(icmpError(at(kRemote, kPub), 3, 3, q), true, f, true);
    ASSERT_EQ(_icmp_unreach_fill_inner_selector(err.ctx.pkt, err.pkt.bytes().data(), &err.inner), 1);
    ASSERT_EQ(_napt_translate_icmp_unreach_tcp_udp_icmp(kDelta, 1000, &err.ctx, 1), FW_NEXT);
    EXPECT_EQ(err.inner.local_addr, kLocal);
    EXPECT_EQ(err.inner.local_pp & 0xFFFF, 5000u);
    EXPECT_EQ(err.sel.local_addr, kLocal);
}

TEST_F(NatXlate, APartialChecksumMovesByTheAddressOnly) {
    // The device finishes the checksum: the field holds the uncomplemented pseudo-header sum.
    for (uint8_t proto : {kTcp, kUdp}) {
        Tcp t;
        Bytes p = pktOf(proto, at(kLocal, kRemote), proto == kTcp ? tcp(t, "data") : udp(1024, 53, "data"));
        uint32_t hl = 20, at16 = proto == kTcp ? 16 : 6;
        auto pseudo = [&](const Bytes& b) {
            uint32_t s = 0;
            for (int i = 12; i < 20; i += 2) s += static_cast<uint32_t>(b[i] << 8 | b[i + 1]);
            s += proto + static_cast<uint32_t>(b.size() - hl);
            while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
            return static_cast<uint16_t>(s);
        };
        ki_store_be16(&p[hl + at16], pseudo(p));
        XlateRun r(p, false, f, false, PCAP_F_CSUM_PARTIAL);
        ASSERT_EQ(_napt_translate_tcp_udp(kDelta, 99, &r.ctx), FW_NEXT);
        Bytes o = r.pkt.bytes();
        EXPECT_EQ(ki_load_be16(&o[hl + at16]), pseudo(o)) << int(proto);
        EXPECT_EQ(ki_load_be16(&o[20]), 1024 + 99);
    }
    // ICMP checksums are left to the device then.
    Bytes e = pktOf(kIcmp, at(kLocal, kRemote), icmp(8, 0, 7, 1));
    XlateRun r(e, false, f, false, PCAP_F_CSUM_PARTIAL);
    ASSERT_EQ(_napt_translate_icmp(kDelta, 1, &r.ctx), FW_NEXT);
    EXPECT_EQ(ki_load_be16(&r.pkt.bytes()[22]), ki_load_be16(&e[22]));
}

TEST_F(NatXlate, EveryFragmentBufferOfAPacketIsTranslated) {
    if (!haveScapy()) GTEST_SKIP() << "/usr/bin/python3 has no scapy";
    Bytes first = pktOf(kUdp, at(kLocal, kRemote, 0x2000), udp(5000, 53, payload(24)));
    Ip h2 = at(kLocal, kRemote, 0x0004);
    h2.proto = kUdp;
    Bytes second = ipv4(h2, Bytes(40, 0x22));
    XlateRun r(first, false, f);
    pcap_data_t* more = bufferOf(second);
    ASSERT_NE(_pcap_set_next_data(&r.pkt.rec.cap.buf, more), nullptr);
    ASSERT_EQ(_napt_translate_tcp_udp(kDelta, 0, &r.ctx), FW_NEXT);
    pcap_data_t* b2 = _pcap_get_next_data(r.pkt.rec.cap.buf);
    ASSERT_NE(b2, nullptr);
    Bytes o1(_pcap_header_net(r.pkt.rec.cap.buf), _pcap_header_net(r.pkt.rec.cap.buf) + first.size());
    Bytes o2(_pcap_header_net(b2), _pcap_header_net(b2) + second.size());
    EXPECT_EQ(ki_load_be32(&o1[12]), kPub);
    EXPECT_EQ(ki_load_be32(&o2[12]), kPub);
    auto want = scapyLines(kOracle, {hexOf(o1), hexOf(o2)});
    ASSERT_EQ(want.size(), 2u);
    EXPECT_EQ(std::stoi(want[0].substr(0, 4), nullptr, 16), ki_load_be16(&o1[10]));
    EXPECT_EQ(std::stoi(want[1].substr(0, 4), nullptr, 16), ki_load_be16(&o2[10]));
}

// Datagrams fragmented by scapy, each fragment translated as it passes, then
// reassembled by scapy: the whole datagram's checksum must hold.
TEST_F(NatXlate, FragmentedDatagramsReassembleWithAValidChecksum) {
    if (!haveScapy()) GTEST_SKIP() << "/usr/bin/python3 has no scapy";
    const char kFrag[] = R"(
from scapy.all import IP, UDP, TCP, Raw, fragment, raw
data = bytes((i * 7) & 255 for i in range(1500))
for l4 in (UDP(sport=5000, dport=53), TCP(sport=40000, dport=80, flags='PA', seq=99)):
    d = IP(raw(IP(src='192.168.1.5', dst='10.0.0.1', id=77)/l4/Raw(data)))
    for f in fragment(d, fragsize=512):
        print(raw(f).hex())
    print('end')
)";
    const char kDefrag[] = R"(
import sys
from scapy.all import IP, UDP, TCP, raw, defragment
groups, cur = [], []
for line in sys.stdin:
    line = line.strip()
    if line == 'end':
        groups.append(cur); cur = []
    else:
        cur.append(IP(bytes.fromhex(line)))
for g in groups:
    d = defragment(g)[0]
    d = IP(raw(d))
    L = TCP if d.proto == 6 else UDP
    q = IP(raw(d)); del q[L].chksum; del q.chksum
    r = IP(raw(q))
    print(d.src, d[L].sport, int(d[L].chksum == r[L].chksum and d.chksum == r.chksum))
)";
    auto frags = scapyLines(kFrag, {});
    ASSERT_GT(frags.size(), 4u);
    std::vector<std::string> translated;
    for (const auto& h : frags) {
        if (h == "end") {
            translated.push_back(h);
            continue;
        }
        XlateRun r(hexBytes(h), false, f);
        ASSERT_EQ(_napt_translate_tcp_udp(kDelta, 11, &r.ctx), FW_NEXT);
        translated.push_back(hexOf(r.pkt.bytes()));
    }
    auto got = scapyLines(kDefrag, translated);
    EXPECT_EQ(got, (std::vector<std::string>{"203.0.113.7 5011 1", "203.0.113.7 40011 1"}));
}

TEST_F(NatXlate, TranslationsAreLoggedAtThresholdZero) {
    Tcp t;
    t.sport = 40000;
    {
        XlateRun r(pktOf(kTcp, at(kLocal, kRemote), tcp(t)), false, f);
        fwMessages().clear();
        ASSERT_EQ(_napt_translate_tcp_udp(kDelta, 1, &r.ctx), FW_NEXT);
        EXPECT_EQ(runTexts(),
                  (std::vector<std::string>{
                      "[NAPT]: packet src address:port translated from 192.168.1.5:40000 to 203.0.113.7:40001"}));
    }
    {
        XlateRun r(pktOf(kUdp, at(kRemote, kLocal), udp(53, 6000)), true, f);
        fwMessages().clear();
        ASSERT_EQ(_napt_translate_tcp_udp_port(1000, &r.ctx), FW_NEXT);
        EXPECT_EQ(runTexts(), (std::vector<std::string>{"[NAPTP]: packet dst port translated from 6000 to 5000"}));
    }
    {
        XlateRun r(pktOf(kTcp, at(kLocal, kRemote), tcp(t)), false, f);
        r.ctx.log_threshold = 1;
        fwMessages().clear();
        ASSERT_EQ(_nat_translate(kDelta, &r.ctx, 1), FW_NEXT);
        EXPECT_TRUE(runTexts().empty());
    }
    {
        // A truncated TCP header cannot be translated: an error, logged as a warning.
        Bytes p = pktOf(kTcp, at(kLocal, kRemote), Bytes(8, 0));
        XlateRun r(p, false, f);
        r.ctx.log_threshold = 2;
        fwMessages().clear();
        EXPECT_EQ(_napt_translate_tcp_udp(kDelta, 1, &r.ctx), FW_ERROR);
        EXPECT_EQ(runTexts(), (std::vector<std::string>{"_napt_translate_tcp_udp(): failed to transform packet"}));
    }
}

}  // namespace
}  // namespace pt
