// nat, the subnet shift that follows FTP control connections: PORT commands
// and 227 replies of the local side rewritten, sequence and acknowledgement
// numbers moved by the size change, retransmissions with the old offset.
#include "nat_fixture.h"

namespace pt {
namespace {

constexpr uint32_t kInside = ip4(10, 5, 5, 7), kServer = ip4(10, 0, 0, 1), kOutside = ip4(192, 168, 100, 7);
const _sel_range kInsideNet = rng(ip4(10, 5, 5, 0), ip4(10, 5, 5, 255), 0, 0xFFFFFFFFu);

class NatFtp : public NatFixture {
protected:
    Bytes seg(bool out, uint32_t seq, uint32_t ack, uint8_t flags, const std::string& text, uint16_t port = 21,
              uint16_t client_port = 40000) {
        return out ? tcpSegment(kInside, client_port, kServer, port, seq, ack, flags, text)
                   : tcpSegment(kServer, port, kOutside, client_port, seq, ack, flags, text);
    }
};

TEST_F(NatFtp, APortRewriteMovesLaterSequenceNumbersAndAcknowledgements) {
    ASSERT_NE(natFilter("nat<base_ip=192.168.100.0>", {kInsideNet}), nullptr);
    auto syn = pass(seg(true, 1000, 0, SYN, ""), false);
    EXPECT_EQ(ki_load_be32(&syn.b[12]), kOutside);
    ASSERT_EQ(filt_dynamic_count(), 1u) << "the control connection is tracked";
    auto synack = pass(seg(false, 5000, 1001, SYN | ACK, ""), true);
    EXPECT_EQ(ki_load_be32(&synack.b[16]), kInside);
    EXPECT_EQ(ackOf(synack.b), 1001u);

    fwMessages().clear();
    const std::string port = "PORT 10,5,5,7,4,1\r\n";
    auto cmd = pass(seg(true, 1001, 5001, PSH | ACK, port), false);
    EXPECT_EQ(payloadOf(cmd.b), "PORT 192,168,100,7,4,1\r\n") << "the address grows by five characters";
    EXPECT_EQ(seqOf(cmd.b), 1001u) << "its own sequence number stays";
    EXPECT_TRUE(sound(cmd.b));
    EXPECT_EQ(runTexts(),
              (std::vector<std::string>{"[NAT]: FTP cmd PORT addr replaced from 10.5.5.7 to 192.168.100.7",
                                        "[NAT]: packet src address translated from 10.5.5.7 to 192.168.100.7"}));

    auto next = pass(seg(true, 1001 + port.size(), 5001, PSH | ACK, "NOOP\r\n"), false);
    EXPECT_EQ(seqOf(next.b), 1001 + port.size() + 5) << "later segments move by the change";
    EXPECT_TRUE(sound(next.b));
    auto again = pass(seg(true, 1001, 5001, PSH | ACK, port), false);
    EXPECT_EQ(seqOf(again.b), 1001u) << "a retransmission keeps the offset it was first sent with";
    EXPECT_EQ(payloadOf(again.b), "PORT 192,168,100,7,4,1\r\n");

    auto acked = pass(seg(false, 5001, 1001 + port.size() + 5, ACK, ""), true);
    EXPECT_EQ(ackOf(acked.b), 1001 + port.size()) << "acknowledgements above the change come back down";
    EXPECT_TRUE(sound(acked.b));
    auto old = pass(seg(false, 5001, 1001, ACK, ""), true);
    EXPECT_EQ(ackOf(old.b), 1001u) << "one at the change point stays";
    // An input segment whose checksum is still to be finished (a pseudo-header sum) keeps that field.
    Bytes partial = seg(false, 5001, 1001 + port.size() + 5, ACK, "");
    ki_store_be16(&partial[36], 0x1234);
    Pkt k(partial, true);
    k.rec.head.flags |= PCAP_F_CSUM_PARTIAL;
    dispatch(k);
    Bytes pk = k.bytes();
    EXPECT_EQ(ackOf(pk), 1001 + port.size());
    uint16_t want = 0x1234;
    {
        // Only the destination address moved (10.5.5.7 back from 192.168.100.7): the pseudo-header sum follows it.
        uint32_t s = 0x1234u + (0xFFFFu - (kOutside >> 16)) + (0xFFFFu - (kOutside & 0xFFFF)) + (kInside >> 16) +
                     (kInside & 0xFFFF);
        while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
        want = static_cast<uint16_t>(s);
    }
    EXPECT_EQ(ki_load_be16(&pk[36]), want) << "the acknowledgement is not in the pseudo-header";
}

TEST_F(NatFtp, PassiveRepliesOfTheLocalServerAnnounceTheTranslatedAddress) {
    ASSERT_NE(natFilter("nat<base_ip=192.168.100.0>", {kInsideNet}), nullptr);
    // The local host is the server: the client's SYN arrives at its translated address.
    auto syn = pass(seg(false, 7000, 0, SYN, "", 40000, 21), true);
    EXPECT_EQ(ki_load_be32(&syn.b[16]), kInside);
    ASSERT_EQ(filt_dynamic_count(), 1u);
    const std::string reply = "227 Entering Passive Mode (10,5,5,7,19,137)\r\n";
    auto r = pass(seg(true, 9000, 7001, PSH | ACK, reply, 40000, 21), false);
    EXPECT_EQ(payloadOf(r.b), "227 Entering Passive Mode (192,168,100,7,19,137)\r\n");
    EXPECT_TRUE(sound(r.b));
    const std::string other = "227 Entering Passive Mode (10,9,9,9,19,137)\r\n";
    auto o = pass(seg(true, 9000 + reply.size(), 7001, PSH | ACK, other, 40000, 21), false);
    EXPECT_EQ(payloadOf(o.b), other) << "another host's address stays";
    EXPECT_EQ(seqOf(o.b), 9000 + reply.size() + 5);
    auto bad = pass(
        seg(true, 9000 + 2 * reply.size(), 7001, PSH | ACK, "227 Entering Passive Mode (1,2,3)\r\n", 40000, 21), false);
    EXPECT_EQ(bad.verdict, FW_DROP) << "an unreadable reply is dropped";
}

TEST_F(NatFtp, ARedirectingPortIsRewrittenOnlyWhenAllowed) {
    for (int allow : {0, 1}) {
        filt_t* nf = natFilter("nat<base_ip=192.168.100.0 allow_active_data_redirect=" + std::to_string(allow) + ">",
                               {kInsideNet});
        ASSERT_NE(nf, nullptr);
        // Straight through this filter: its main stage starts the tracking on the command itself.
        const std::string third = "PORT 10,5,5,99,4,1\r\n";
        Pkt p(seg(true, 1001, 1, PSH | ACK, third, 21, static_cast<uint16_t>(41000 + allow)), false);
        EXPECT_EQ(run(nf, p).verdict, FW_STOP);
        Bytes o = p.bytes();
        EXPECT_EQ(payloadOf(o), allow ? "PORT 192,168,100,99,4,1\r\n" : third) << allow;
        EXPECT_TRUE(sound(o));
    }
}

TEST_F(NatFtp, TheControlPortsChooseWhatIsTracked) {
    ASSERT_NE(natFilter("nat<base_ip=192.168.100.0 ftp_out_ctrl_port=2121>", {kInsideNet}), nullptr);
    pass(seg(true, 1000, 0, SYN, "", 21), false);
    EXPECT_EQ(filt_dynamic_count(), 0u) << "port 21 is not the control port now";
    auto p = pass(seg(true, 1001, 1, PSH | ACK, "PORT 10,5,5,7,4,1\r\n", 21), false);
    EXPECT_EQ(payloadOf(p.b), "PORT 10,5,5,7,4,1\r\n");
    EXPECT_EQ(ki_load_be32(&p.b[12]), kOutside) << "translated all the same";
    pass(seg(true, 1000, 0, SYN, "", 2121), false);
    EXPECT_EQ(filt_dynamic_count(), 1u);
}

TEST_F(NatFtp, AShortTcpHeaderIsDroppedAndOptionsAreChecked) {
    ASSERT_NE(natFilter("nat<base_ip=192.168.100.0>", {kInsideNet}), nullptr);
    Ip h;
    h.src = kInside;
    h.dst = kServer;
    h.proto = kTcp;
    Bytes shortSeg = ipv4(h, udp(40000, 21));  // eight bytes: the ports and no more
    fwMessages().clear();
    EXPECT_EQ(pass(shortSeg, false).verdict, FW_DROP);
    EXPECT_EQ(runTexts(), (std::vector<std::string>{"[NAT]: too small packet without 20 bytes of TCP header"}));

    EXPECT_EQ(refusal("nat", ""), "'base_ip' is not specified");
    EXPECT_EQ(refusal("nat", "base_ip=10.0.0.0 ftp_in_ctrl_port=x"), "failed to parse ftp_in_ctrl_port value");
    EXPECT_EQ(refusal("nat", "base_ip=10.0.0.0 allow_active_data_redirect=3"),
              "failed to parse 'allow_active_data_redirect' value, expecting 0 or 1");
}

}  // namespace
}  // namespace pt
