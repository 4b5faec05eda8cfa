// The three FTP-following procedures (nat, napt, nat_redirect) at the IPv4
// length limit: a rewrite that grows a control segment to exactly 65,535
// bytes is made; one byte more and it is not made, the segment does not
// leave, and the sequence offset stays as it was. python3-scapy reads the
// largest segment as the oracle of its length and checksums.
#include <algorithm>

#include "nat_fixture.h"

namespace pt {
namespace {

// nat: the inside client 10.5.5.7 shifted to 192.168.100.7.
constexpr uint32_t kNatInside = ip4(10, 5, 5, 7), kNatServer = ip4(10, 0, 0, 1), kNatOutside = ip4(192, 168, 100, 7);
// napt: the inside client 10.0.0.5 behind 203.0.113.5.
constexpr uint32_t kNaptInside = ip4(10, 0, 0, 5), kNaptServer = ip4(198, 51, 100, 1),
                   kNaptPublic = ip4(203, 0, 113, 5);
// nat_redirect: the inside server 10.0.0.21 behind 198.51.100.7.
constexpr uint32_t kPublic = ip4(198, 51, 100, 7), kServer = ip4(10, 0, 0, 21), kClient = ip4(203, 0, 113, 9);

constexpr size_t kMaxDatagram = 65535, kHeaders = 40;

class FtpRewriteLimit;

struct LimitCase {
    const char* name;
    void (FtpRewriteLimit::*open)();  // the filter and a control connection ready for the rewrite
    // The output segment at sequence number seq that carries the text, and the
    // peer's input segment that acknowledges ack (as the peer numbers it).
    Bytes (FtpRewriteLimit::*carrier)(uint32_t seq, const std::string& payload);
    Bytes (FtpRewriteLimit::*acknowledgement)(uint32_t ack);
    uint32_t seq;
    std::string text, rewritten;
    int32_t refused;      // the verdict when the rewrite is not made
    const char* warning;  // and the warning it logs
};

class FtpRewriteLimit : public NatFixture, public ::testing::WithParamInterface<LimitCase> {
public:
    void openNat() {
        ASSERT_NE(natFilter("nat<base_ip=192.168.100.0>", {rng(ip4(10, 5, 5, 0), ip4(10, 5, 5, 255), 0, 0xFFFFFFFFu)}),
                  nullptr);
        pass(tcpSegment(kNatInside, 40000, kNatServer, 21, 1000, 0, SYN), false);
        pass(tcpSegment(kNatServer, 21, kNatOutside, 40000, 5000, 1001, SYN | ACK), true);
        ASSERT_EQ(filt_dynamic_count(), 1u) << "the control connection is tracked";
    }
    Bytes natCarrier(uint32_t seq, const std::string& payload) {
        return tcpSegment(kNatInside, 40000, kNatServer, 21, seq, 5001, PSH | ACK, payload);
    }
    Bytes natAck(uint32_t ack) { return tcpSegment(kNatServer, 21, kNatOutside, 40000, 5001, ack, ACK); }

    void openNapt() {
        ASSERT_NE(filter({"napt<translated_ip=203.0.113.5 port1=20000 port2=20099>"}), nullptr);
        auto syn = pass(tcpSegment(kNaptInside, 40000, kNaptServer, 21, 100, 0, SYN), false);
        naptPort = ki_load_be16(&syn.b[20]);
        auto synack = pass(naptAckWith(0xA0000000u, 101, SYN | ACK), true);
        ASSERT_EQ(synack.kind, "napt:track_ftp_ctrl");
    }
    Bytes naptCarrier(uint32_t seq, const std::string& payload) {
        return tcpSegment(kNaptInside, 40000, kNaptServer, 21, seq, 0xA0000001u, PSH | ACK, payload);
    }
    Bytes naptAck(uint32_t ack) { return naptAckWith(0xA0000001u, ack, ACK); }

    void openRedirect() {
        ASSERT_NE(natFilter("nat_redirect<translated_ip=10.0.0.21 translated_port=21 ftp=1>",
                            {rng(kPublic, kPublic, svc(kTcp, 21), svc(kTcp, 21))}),
                  nullptr);
        pass(tcpSegment(kClient, 40000, kPublic, 21, 0x1000, 0, SYN), true);
        auto synack = pass(tcpSegment(kServer, 21, kClient, 40000, 0x90000000u, 0x1001, SYN | ACK), false);
        ASSERT_EQ(synack.kind, "nat_redirect_ftp:track_ctrl");
        pass(tcpSegment(kClient, 40000, kPublic, 21, 0x1001, 0x90000001u, PSH | ACK, "PASV\r\n"), true);
    }
    Bytes redirectCarrier(uint32_t seq, const std::string& payload) {
        return tcpSegment(kServer, 21, kClient, 40000, seq, 0x1007, PSH | ACK, payload);
    }
    Bytes redirectAck(uint32_t ack) { return tcpSegment(kClient, 40000, kPublic, 21, 0x1007, ack, ACK); }

private:
    // The server's segment to the client's translated endpoint.
    Bytes naptAckWith(uint32_t seq, uint32_t ack, uint8_t flags) {
        return tcpSegment(kNaptServer, 21, kNaptPublic, naptPort, seq, ack, flags);
    }
    uint16_t naptPort = 0;
};

const LimitCase kCases[] = {
    {"nat", &FtpRewriteLimit::openNat, &FtpRewriteLimit::natCarrier, &FtpRewriteLimit::natAck, 1001,
     "PORT 10,5,5,7,4,1\r\n", "PORT 192,168,100,7,4,1\r\n", FW_DROP, "[NAT]: failed to linearize the packet"},
    {"napt", &FtpRewriteLimit::openNapt, &FtpRewriteLimit::naptCarrier, &FtpRewriteLimit::naptAck, 101,
     "PORT 10,0,0,5,19,137\r\n", "PORT 203,0,113,5,78,32\r\n", FW_DROP, "[NAPT]: failed to linearize the packet"},
    {"nat_redirect", &FtpRewriteLimit::openRedirect, &FtpRewriteLimit::redirectCarrier, &FtpRewriteLimit::redirectAck,
     0x90000001u, "227 Entering Passive Mode (10,0,0,21,19,136)\r\n",
     "227 Entering Passive Mode (198,51,100,7,192,0)\r\n", FW_ERROR, "[NAPT]: failed to linearize the packet"},
};

// Each datagram's IP length, whether both its checksums are what scapy computes, and its first payload line.
const char kOracle[] = R"(
import sys
from scapy.all import IP, TCP, raw
for line in sys.stdin:
    p = IP(bytes.fromhex(line.strip()))
    q = p.copy()
    del q[IP].chksum
    del q[TCP].chksum
    q = IP(raw(q))
    ok = p[IP].chksum == q[IP].chksum and p[TCP].chksum == q[TCP].chksum
    print(p[IP].len, ok, bytes(p[TCP].payload).split(b'\r\n')[0].decode())
)";

TEST_P(FtpRewriteLimit, ARewriteGrowsASegmentToTheLimitAndNoFurther) {
    const LimitCase& c = GetParam();
    (this->*c.open)();
    if (HasFatalFailure()) return;
    const size_t growth = c.rewritten.size() - c.text.size();
    // n payload bytes: the text, then filler.
    auto payload = [&](size_t n) { return c.text + std::string(n - c.text.size(), 'x'); };
    const size_t fits = kMaxDatagram - kHeaders - growth;  // the payload that grows to exactly the limit

    const size_t dynamic = filt_dynamic_count();
    fwMessages().clear();
    const Bytes over = (this->*c.carrier)(c.seq, payload(fits + 1));
    auto refused = pass(over, false);
    EXPECT_EQ(refused.verdict, c.refused);
    EXPECT_TRUE(refused.b == over) << "the segment is left as it came";
    EXPECT_EQ(filt_dynamic_count(), dynamic) << "no data connection is prepared";
    const std::vector<std::string> texts = runTexts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), c.warning), texts.end());
    // The peer's acknowledgements keep their numbers: no size change was recorded.
    const uint32_t beyond = c.seq + static_cast<uint32_t>(fits + 1 + growth);
    EXPECT_EQ(ackOf(pass((this->*c.acknowledgement)(beyond), true).b), beyond);

    auto made = pass((this->*c.carrier)(c.seq, payload(fits)), false);
    ASSERT_EQ(made.b.size(), kMaxDatagram);
    EXPECT_EQ(payloadOf(made.b).substr(0, c.rewritten.size()), c.rewritten);
    EXPECT_TRUE(sound(made.b));
    EXPECT_EQ(seqOf(made.b), c.seq) << "its own sequence number stays";
    const uint32_t end = c.seq + static_cast<uint32_t>(fits);
    EXPECT_EQ(ackOf(pass((this->*c.acknowledgement)(end + static_cast<uint32_t>(growth)), true).b), end)
        << "acknowledgements of the grown segment come back down by its growth";

    if (!haveScapy()) return;
    const std::string first = c.rewritten.substr(0, c.rewritten.size() - 2);
    EXPECT_EQ(scapyLines(kOracle, {hexOf(made.b)}), std::vector<std::string>{"65535 True " + first});
}

INSTANTIATE_TEST_SUITE_P(Procedures, FtpRewriteLimit, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pt
