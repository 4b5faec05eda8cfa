// napt: port translation with FTP for inside clients: PORT commands
// rewritten to a translated endpoint bound for the server's active
// connection, passive replies preparing the client's data connection.
#include "nat_fixture.h"

namespace pt {
namespace {

constexpr uint32_t kIn = ip4(10, 0, 0, 5), kSrvOut = ip4(198, 51, 100, 1), kPub = ip4(203, 0, 113, 5);

class NaptFtp : public NatFixture {
protected:
    Bytes seg(bool out, uint16_t cport, uint16_t sport, uint32_t seq, uint32_t ack, uint8_t flags,
              const std::string& text = "", uint32_t client_addr = kIn) {
        return out ? tcpSegment(client_addr, cport, kSrvOut, sport, seq, ack, flags, text)
                   : tcpSegment(kSrvOut, sport, client_addr, cport, seq, ack, flags, text);
    }
    // The translated reply to a client endpoint (the server answers the translated one).
    Bytes toPub(Bytes b, uint16_t port) {
        ki_store_be32(&b[16], kPub);
        ki_store_be16(&b[22], port);
        ki_store_be16(&b[10], 0);
        ki_store_be16(&b[10], sum16(b.data(), 20));
        return withL4Csum(b);
    }
    // The control connection from client port 40000; its translated port.
    uint16_t openControl() {
        auto syn = pass(seg(true, 40000, 21, 100, 0, SYN), false);
        EXPECT_EQ(ki_load_be32(&syn.b[12]), kPub);
        uint16_t port = ki_load_be16(&syn.b[20]);
        auto synack = pass(toPub(seg(false, 40000, 21, 0xA0000000u, 101, SYN | ACK), port), true);
        EXPECT_EQ(synack.kind, "napt:track_ftp_ctrl");
        EXPECT_EQ(ki_load_be32(&synack.b[16]), kIn);
        return port;
    }
};

TEST_F(NaptFtp, APortCommandGetsATranslatedEndpointForTheServersConnection) {
    ASSERT_NE(filter({"napt<translated_ip=203.0.113.5 port1=20000 port2=20099>"}), nullptr);
    uint16_t cport = openControl();
    EXPECT_EQ(cport, 20000);
    const std::string port = "PORT 10,0,0,5,19,137\r\n";  // 5001
    auto cmd = pass(seg(true, 40000, 21, 101, 0xA0000001u, PSH | ACK, port), false);
    EXPECT_EQ(payloadOf(cmd.b), "PORT 203,0,113,5,78,32\r\n") << "the endpoint bound toward the server's port 20";
    EXPECT_TRUE(sound(cmd.b));
    auto acked = pass(toPub(seg(false, 40000, 21, 0xA0000001u, 101 + port.size() + 2, ACK), cport), true);
    EXPECT_EQ(ki_load_be32(&acked.b[28]), 101 + port.size()) << "the server's acknowledgement comes back down";
    EXPECT_TRUE(sound(acked.b));
    // The server's active connection from port 20 to the announced endpoint reaches the client.
    Tcp t;
    t.sport = 20;
    t.dport = 20000;
    t.flags = SYN;
    Ip h;
    h.src = kSrvOut;
    h.dst = kPub;
    h.proto = kTcp;
    auto data = pass(withL4Csum(ipv4(h, tcp(t))), true);
    EXPECT_EQ(data.kind, "napt:track_ftp_data_active");
    EXPECT_EQ(ki_load_be32(&data.b[16]), kIn);
    EXPECT_EQ(ki_load_be16(&data.b[22]), 5001);
    EXPECT_TRUE(sound(data.b));
    auto reply = pass(seg(true, 5001, 20, 7, 1, SYN | ACK), false);
    EXPECT_EQ(reply.kind, "napt:track_ftp_data_active");
    EXPECT_EQ(ki_load_be32(&reply.b[12]), kPub);
    EXPECT_EQ(ki_load_be16(&reply.b[20]), 20000);

    // Another PORT: the client's own packet before the server's is dropped with the warning.
    const std::string port2 = "PORT 10,0,0,5,19,138\r\n";  // 5002
    auto cmd2 = pass(seg(true, 40000, 21, 101 + port.size(), 0xA0000001u, PSH | ACK, port2), false);
    EXPECT_EQ(payloadOf(cmd2.b), "PORT 203,0,113,5,78,33\r\n");
    EXPECT_EQ(ki_load_be32(&cmd2.b[24]), 101 + port.size() + 2);
    fwMessages().clear();
    auto early = pass(seg(true, 5002, 20, 7, 1, ACK), false);
    EXPECT_EQ(early.verdict, FW_DROP);
    EXPECT_EQ(runTexts(),
              (std::vector<std::string>{"[NAPT]: ftp active mode: bad packet from client prior packet from server"}));
}

TEST_F(NaptFtp, APassiveReplyPreparesTheClientsDataConnection) {
    ASSERT_NE(filter({"napt<translated_ip=203.0.113.5 port1=20000 port2=20099>"}), nullptr);
    uint16_t cport = openControl();
    const std::string reply = "227 Entering Passive Mode (198,51,100,1,195,80)\r\n";  // 50000
    // A reply before the client asked for passive mode is not acted on.
    pass(toPub(seg(false, 40000, 21, 0xA0000001u, 101, PSH | ACK, reply), cport), true);
    size_t before = filt_dynamic_count();
    pass(seg(true, 40000, 21, 101, 0xA0000001u + reply.size(), PSH | ACK, "PASV\r\n"), false);
    auto r = pass(toPub(seg(false, 40000, 21, 0xA0000001u + reply.size(), 107, PSH | ACK, reply), cport), true);
    EXPECT_EQ(payloadOf(r.b), reply) << "the server's own reply text stays";
    EXPECT_EQ(filt_dynamic_count(), before + 1) << "the expectation";
    auto syn = pass(seg(true, 40010, 50000, 900, 0, SYN), false);
    EXPECT_EQ(syn.kind, "napt:ftp_data_passive_wide");
    EXPECT_EQ(ki_load_be32(&syn.b[12]), kPub);
    uint16_t dport = ki_load_be16(&syn.b[20]);
    EXPECT_GE(dport, 20000);
    EXPECT_LE(dport, 20099);
    EXPECT_TRUE(sound(syn.b));
    auto synack = pass(toPub(seg(false, 40010, 50000, 3000, 901, SYN | ACK), dport), true);
    EXPECT_EQ(synack.kind, "napt:track_ftp_data_passive");
    EXPECT_EQ(ki_load_be32(&synack.b[16]), kIn);
    EXPECT_EQ(ki_load_be16(&synack.b[22]), 40010);
}

TEST_F(NaptFtp, FlagsAndOptions) {
    ASSERT_NE(filter({"napt<translated_ip=203.0.113.5 flags=2>"}), nullptr);
    openControl();
    const std::string port = "PORT 10,0,0,5,19,137\r\n";
    size_t before = filt_dynamic_count();
    auto cmd = pass(seg(true, 40000, 21, 101, 0xA0000001u, PSH | ACK, port), false);
    EXPECT_EQ(payloadOf(cmd.b), port) << "active mode not allowed: passed unchanged";
    EXPECT_EQ(filt_dynamic_count(), before);
    EXPECT_EQ(refusal("napt", "translated_ip=203.0.113.5 port1=30000 port2=20000"),
              "bad dynamic port range: port1(30000) > port2(20000)");
    EXPECT_EQ(refusal("napt", "translated_ip=203.0.113.5 flags=4"), "bad 'flags' value: expecting 0,1,2,3");
    EXPECT_EQ(refusal("napt", "port1=1"), "'translated_ip' is not specified");
    // UDP and ICMP echo are translated with their own lifetimes.
    Pkt u(withL4Csum(ipv4(
              [] {
                  Ip h;
                  h.src = kIn;
                  h.dst = kSrvOut;
                  h.proto = kUdp;
                  return h;
              }(),
              udp(5353, 53, "q"))),
          false);
    dispatch(u);
    EXPECT_EQ(ki_load_be32(&u.bytes()[12]), kPub);
    EXPECT_EQ(ki_load_be16(&u.bytes()[20]), 16384);
}

}  // namespace
}  // namespace pt
