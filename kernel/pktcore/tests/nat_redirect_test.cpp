// nat_redirect: its three forms, and with ftp=1 an inside FTP server behind
// a public endpoint: the control connection, passive replies rewritten to a
// reserved port that the client's data connection resolves, active data
// connections from the server toward the PORT address.
#include "nat_fixture.h"
#include "pktcore/nat_binding.h"

namespace pt {
namespace {

constexpr uint32_t kPublic = ip4(198, 51, 100, 7), kSrv = ip4(10, 0, 0, 21), kClient = ip4(203, 0, 113, 9);
const _sel_range kFtpPoint = rng(kPublic, kPublic, svc(kTcp, 21), svc(kTcp, 21));

class NatRedirect : public NatFixture {
protected:
    // A TCP segment from the client (inbound) or the server (outbound).
    Bytes seg(bool from_client, uint16_t cport, uint16_t sport, uint32_t seq, uint32_t ack, uint8_t flags,
              const std::string& text = "", uint32_t server_addr = kSrv) {
        return from_client ? tcpSegment(kClient, cport, kPublic, sport, seq, ack, flags, text)
                           : tcpSegment(server_addr, sport, kClient, cport, seq, ack, flags, text);
    }
    // Opens the control connection (server sequence numbers from 0x90000000, beyond 2^31).
    void openControl(uint16_t cport = 40000) {
        auto syn = pass(seg(true, cport, 21, 0x1000, 0, SYN), true);
        ASSERT_EQ(syn.kind, "static");
        EXPECT_EQ(ki_load_be32(&syn.b[16]), kSrv);
        auto synack = pass(seg(false, cport, 21, 0x90000000u, 0x1001, SYN | ACK), false);
        ASSERT_EQ(synack.kind, "nat_redirect_ftp:track_ctrl") << "the server's reply finds the control connection";
        EXPECT_EQ(ki_load_be32(&synack.b[12]), kPublic);
        EXPECT_TRUE(sound(synack.b));
    }
};

TEST_F(NatRedirect, ItsFormsFollowTheOptions) {
    struct {
        std::string options;
        std::vector<_sel_range> local;
        const char* stage;
    } cases[] = {
        {"translated_ip=10.0.0.21", {rng(kPublic, kPublic + 3, 0, 0xFFFFFFFFu)}, "nat_icmp_unreach_set_outer_src"},
        {"translated_ip=10.0.0.21 translated_port=2121", {kFtpPoint}, "basic_natr_icmp_unreach_set_outer_src"},
        {"translated_ip=10.0.0.21 translated_port=21 ftp=1 icmp_unreach_set_outer_src=0",
         {kFtpPoint},
         "nat_redirect_ftp"},
    };
    for (auto& c : cases) {
        filt_t* nf = natFilter("nat_redirect<" + c.options + ">", c.local);
        ASSERT_NE(nf, nullptr) << c.options;
        EXPECT_STREQ(fw_arg_stage(nf->procs[0])->name, c.stage) << c.options;
    }
    EXPECT_EQ(refusal("nat_redirect", "translated_port=21 ftp=2"), "failed to parse ftp value: expecting 0 or 1");
    EXPECT_EQ(refusal("nat_redirect", "translated_port=21 ftp_data_passive_port_min=600 ftp_data_passive_port_max=500"),
              "bad port range: ftp_data_passive_port_min > ftp_data_passive_port_max");
    EXPECT_EQ(refusal("nat_redirect", ""), "neither non-zero translated_ip or translated_port is specified");
    fwMessages().clear();
    EXPECT_EQ(natFilter("nat_redirect<translated_ip=10.0.0.21 translated_port=53 ftp=1>",
                        {rng(kPublic, kPublic, svc(kUdp, 53), svc(kUdp, 53))}),
              nullptr);
    bool said = false;
    for (const FwMsg& m : fwMessages()) said |= m.text == "bad filter selector: only TCP protocol is allowed for ftp";
    EXPECT_TRUE(said);
}

TEST_F(NatRedirect, APassiveReplyReservesAPortThatTheClientsConnectionResolves) {
    ASSERT_NE(natFilter("nat_redirect<translated_ip=10.0.0.21 translated_port=21 ftp=1>", {kFtpPoint}), nullptr);
    EXPECT_TRUE(nat_ranges_check_addr(kPublic));
    fwMessages().clear();
    auto early = pass(seg(false, 40000, 21, 5, 6, SYN | ACK), false);
    EXPECT_EQ(early.verdict, FW_DROP);
    EXPECT_EQ(runTexts(), (std::vector<std::string>{
                              "[NATR_FTP]: outgoing ftp-server reply prior incomig ftp-client request not allowed"}));
    openControl();
    auto pasv = pass(seg(true, 40000, 21, 0x1001, 0x90000001u, PSH | ACK, "PASV\r\n"), true);
    EXPECT_EQ(ki_load_be32(&pasv.b[16]), kSrv);
    const std::string reply = "227 Entering Passive Mode (10,0,0,21,19,136)\r\n";  // port 5000
    auto r = pass(seg(false, 40000, 21, 0x90000001u, 0x1007, PSH | ACK, reply), false);
    std::string text = payloadOf(r.b);
    EXPECT_EQ(filt_dynamic_count(), 2u) << "the expectation";
    ASSERT_EQ(text.rfind("227 Entering Passive Mode (198,51,100,7,", 0), 0u) << text;
    unsigned p1 = 0, p2 = 0;
    ASSERT_EQ(sscanf(text.c_str() + text.find("100,7,") + 6, "%u,%u)", &p1, &p2), 2);
    const uint16_t port = static_cast<uint16_t>(p1 * 256 + p2);
    EXPECT_GE(port, 49152);
    EXPECT_TRUE(sound(r.b));
    const int32_t change = static_cast<int32_t>(text.size() - reply.size());
    // A second reply for the same server port toward the same client gets the same port.
    auto again = pass(seg(false, 40000, 21, 0x90000001u + reply.size(), 0x1007, PSH | ACK, reply), false);
    EXPECT_EQ(payloadOf(again.b), text);
    EXPECT_EQ(ki_load_be32(&again.b[24]), 0x90000001u + reply.size() + change) << "behind the first change";
    // The client acknowledges the rewritten reply: back in the server's numbers.
    auto ack = pass(seg(true, 40000, 21, 0x1007, 0x90000001u + reply.size() + change, ACK), true);
    EXPECT_EQ(ki_load_be32(&ack.b[28]), 0x90000001u + reply.size());
    EXPECT_TRUE(sound(ack.b));

    // The client's data connection, from any of its ports, reaches the server's announced endpoint.
    auto data = pass(seg(true, 50001, port, 0x7000, 0, SYN), true);
    EXPECT_EQ(data.kind, "nat_redirect_ftp:data_passive_wide");
    EXPECT_EQ(ki_load_be32(&data.b[16]), kSrv);
    EXPECT_EQ(ki_load_be16(&data.b[22]), 5000);
    EXPECT_TRUE(sound(data.b));
    auto sdata = pass(seg(false, 50001, 5000, 0x30000, 0x7001, SYN | ACK), false);
    EXPECT_EQ(sdata.kind, "nat_redirect_ftp:data_passive");
    EXPECT_EQ(ki_load_be32(&sdata.b[12]), kPublic);
    EXPECT_EQ(ki_load_be16(&sdata.b[20]), port);
    EXPECT_TRUE(sound(sdata.b));
    auto more = pass(seg(true, 50001, port, 0x7001, 0x30001, ACK), true);
    EXPECT_EQ(more.kind, "nat_redirect_ftp:data_passive");
    EXPECT_EQ(ki_load_be16(&more.b[22]), 5000);
    uint32_t a = 0, d = 0;
    napt_binding_counts(NAPT_PROTO_TCP, &a, &d);
    EXPECT_EQ(d, 1u) << "the resolved binding toward the client's port";
}

TEST_F(NatRedirect, APortCommandPreparesTheServersActiveConnection) {
    ASSERT_NE(natFilter("nat_redirect<translated_ip=10.0.0.21 translated_port=21 ftp=1 allow_active_data_redirect=0>",
                        {kFtpPoint}),
              nullptr);
    openControl();
    auto third = pass(seg(true, 40000, 21, 0x1001, 0x90000001u, PSH | ACK, "PORT 10,9,9,9,156,64\r\n"), true);
    EXPECT_EQ(payloadOf(third.b), "PORT 10,9,9,9,156,64\r\n") << "a PORT command is never rewritten";
    EXPECT_EQ(filt_dynamic_count(), 1u) << "another host's endpoint is not prepared without allow_active_data_redirect";
    auto cmd = pass(seg(true, 40000, 21, 0x1017, 0x90000001u, PSH | ACK, "PORT 203,0,113,9,156,64\r\n"), true);
    EXPECT_EQ(filt_dynamic_count(), 2u);
    // A client packet before the server's is refused; then the server's connection from port 20.
    auto early = pass(seg(true, 40000, 20, 9, 9, ACK), true);
    EXPECT_EQ(early.verdict, FW_DROP);
    auto syn = pass(seg(false, 40000, 20, 0x50000, 0, SYN), false);
    EXPECT_EQ(syn.kind, "nat_redirect_ftp:data_active");
    EXPECT_EQ(ki_load_be32(&syn.b[12]), kPublic);
    EXPECT_EQ(ki_load_be16(&syn.b[20]), 20);
    EXPECT_TRUE(sound(syn.b));
    auto synack = pass(seg(true, 40000, 20, 0x9000, 0x50001, SYN | ACK), true);
    EXPECT_EQ(synack.kind, "nat_redirect_ftp:data_active");
    EXPECT_EQ(ki_load_be32(&synack.b[16]), kSrv);
}

TEST_F(NatRedirect, ModesSwitchedOffPassUnchanged) {
    ASSERT_NE(natFilter("nat_redirect<translated_ip=10.0.0.21 translated_port=21 ftp=1 ftp_data_passive_port_min=0 "
                        "ftp_data_active_port=0>",
                        {kFtpPoint}),
              nullptr);
    openControl();
    pass(seg(true, 40000, 21, 0x1001, 0x90000001u, PSH | ACK, "PASV\r\n"), true);
    const std::string reply = "227 Entering Passive Mode (10,0,0,21,19,136)\r\n";
    auto r = pass(seg(false, 40000, 21, 0x90000001u, 0x1007, PSH | ACK, reply), false);
    EXPECT_EQ(payloadOf(r.b), reply);
    pass(seg(true, 40000, 21, 0x1007, 0x90000001u + reply.size(), PSH | ACK, "PORT 203,0,113,9,156,64\r\n"), true);
    EXPECT_EQ(filt_dynamic_count(), 1u) << "only the control connection";
}

}  // namespace
}  // namespace pt
