// FTP and SIP tracking on crafted control traffic run as the dispatcher runs
// it: the control connection, PORT and PASV data connections with their
// first-packet rules, refused modes and third hosts, INVITEs and their media.
#include <gtest/gtest.h>

#include "fw_fixture.h"
#include "pktcore/fw_ftp.h"

using namespace pt;

namespace {

constexpr uint32_t kClient = ip4(192, 168, 1, 5), kServer = ip4(10, 0, 0, 1);

Bytes tcpPkt(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, uint8_t flags, uint32_t seq,
             const std::string& data = "") {
    Ip h;
    h.src = src;
    h.dst = dst;
    h.proto = kTcp;
    Tcp t;
    t.sport = sport;
    t.dport = dport;
    t.flags = flags;
    t.seq = seq;
    t.ack = 1;
    return ipv4(h, tcp(t, data));
}

}  // namespace

TEST(FtpText, AddressAndPortTexts) {
    uint32_t a;
    uint16_t p;
    const char* end = nullptr;
    const char* t = "10,0,0,5,4,1\r\nrest";
    EXPECT_EQ(scan_ftp_port(t, &a, &p, &end), t + 14);
    EXPECT_EQ(a, ip4(10, 0, 0, 5));
    EXPECT_EQ(p, 1025);
    EXPECT_EQ(end, t + 8);
    EXPECT_EQ(scan_ftp_port("10,0,0,5,4,1", &a, &p, &end), nullptr) << "CR LF wanted";
    EXPECT_NE(scan_ftp_port_z("10,0,0,5,4,1", &a, &p, &end), nullptr);
    EXPECT_EQ(scan_ftp_port_z("10,0,0,5,4,1 ", &a, &p, &end), nullptr);
    EXPECT_EQ(scan_ftp_port_z("10,0,0,256,4,1", &a, &p, &end), nullptr);
    EXPECT_EQ(scan_ftp_port_z("10,0,0,5,4", &a, &p, &end), nullptr);
    EXPECT_NE(scan_ftp_pasv_reply("Entering Passive Mode (192,168,1,2,19,137).", &a, &p, &end), nullptr);
    EXPECT_EQ(a, ip4(192, 168, 1, 2));
    EXPECT_EQ(p, 5001);
    EXPECT_EQ(scan_ftp_pasv_reply("Entering Passive Mode (192,168,1,2,19,137", &a, &p, &end), nullptr);
    EXPECT_EQ(scan_ftp_pasv_reply("no parenthesis", &a, &p, &end), nullptr);
    EXPECT_EQ(ftp_addr_len(ip4(192, 168, 1, 2)), 11u);
}

class Ftp : public FwProcs {
protected:
    filt_t* f = nullptr;
    uint32_t cseq = 100, sseq = 900;
    void load(const std::string& options = "") {
        f = filter({"generic_ftp<" + options + ">"});
        ASSERT_NE(f, nullptr);
    }
    Dispatched fromClient(uint16_t sport, uint32_t dst, uint16_t dport, uint8_t flags, const std::string& data = "") {
        Dispatched d = dispatch(tcpPkt(kClient, sport, dst, dport, flags, cseq, data), false);
        cseq += static_cast<uint32_t>(data.size()) + (flags & SYN ? 1 : 0);
        return d;
    }
    Dispatched fromServer(uint32_t src, uint16_t sport, uint16_t dport, uint8_t flags, const std::string& data = "") {
        Dispatched d = dispatch(tcpPkt(src, sport, kClient, dport, flags, sseq, data), true);
        sseq += static_cast<uint32_t>(data.size()) + (flags & SYN ? 1 : 0);
        return d;
    }
    static std::string stage(const Dispatched& d) {
        return d.filter && d.filter->proc_count ? fw_arg_stage(d.filter->procs[0])->name : "none";
    }
    // The control connection, up and running.
    void control() {
        EXPECT_EQ(fromClient(1024, kServer, 21, SYN).run.verdict, FW_STOP);
        ASSERT_EQ(filt_dynamic_count(), 1u);
        fromServer(kServer, 21, 1024, SYN | ACK);
        fromClient(1024, kServer, 21, ACK);
        Dispatched banner = fromServer(kServer, 21, 1024, ACK | PSH, "220 ready\r\n");
        EXPECT_EQ(stage(banner), "generic_ftp:track_ctrl");
        EXPECT_TRUE(banner.filter->flags & FILT_F_LOCK) << "the control connection outlives its data connections";
    }
    bool logged(const std::string& text) {
        for (const std::string& t : runTexts())
            if (t == text) return true;
        return false;
    }
};

TEST_F(Ftp, APortCommandAdmitsTheServersDataConnectionOnly) {
    load();
    control();
    Dispatched port = fromClient(1024, kServer, 21, ACK | PSH, "PORT 192,168,1,5,4,1\r\n");
    EXPECT_EQ(port.run.verdict, FW_STOP);
    ASSERT_EQ(filt_dynamic_count(), 2u);
    // The client's packet may not open the expected connection.
    fwMessages().clear();
    Dispatched early = fromClient(1025, kServer, 20, SYN);
    EXPECT_EQ(stage(early), "generic_ftp:track_active_wait");
    EXPECT_EQ(early.run.verdict, FW_DROP);
    EXPECT_TRUE(logged("[FTP]: active mode: bad packet from client prior packet from server"));
    // From the server's port 20 to the announced port 1025, first packet inbound.
    Dispatched data = fromServer(kServer, 20, 1025, SYN);
    EXPECT_EQ(stage(data), "generic_ftp:track_active_wait");
    EXPECT_EQ(data.run.verdict, FW_STOP);
    EXPECT_EQ(filt_dynamic_count(), 2u) << "the exact data connection replaced the expectation";
    Dispatched next = fromClient(1025, kServer, 20, SYN | ACK);
    EXPECT_EQ(stage(next), "generic_ftp:track_active");
    EXPECT_EQ(filt_dynamic(next.filter.f)->parent->proc_count, 1u);
    EXPECT_STREQ(fw_arg_stage(filt_dynamic(next.filter.f)->parent->procs[0])->name, "generic_ftp:track_ctrl")
        << "the data connection hangs under the control connection";
    EXPECT_NE(stage(fromServer(kServer, 20, 1026, SYN)), "generic_ftp:track_active_wait") << "another port";
}

TEST_F(Ftp, APortCommandForAThirdHostIsDroppedAndLogged) {
    load();
    control();
    fwMessages().clear();
    Dispatched port = fromClient(1024, kServer, 21, ACK | PSH, "PORT 10,9,9,9,4,1\r\n");
    EXPECT_EQ(port.run.verdict, FW_DROP);
    EXPECT_EQ(port.run.stage, "generic_ftp:track_ctrl");
    EXPECT_TRUE(logged("[FTP]: active mode: data redirection to another host (10.9.9.9) is not supported"));
    EXPECT_EQ(filt_dynamic_count(), 1u) << "the control connection stays, no data connection";
    fwMessages().clear();
    EXPECT_EQ(fromClient(1024, kServer, 21, ACK | PSH, "PORT 1,2,3,4,5\r\n").run.verdict, FW_DROP);
    EXPECT_TRUE(logged("[FTP]: active mode: failed to parse PORT command from FTP-client"));
    EXPECT_EQ(fromClient(1024, kServer, 21, ACK | PSH, "NOOP\r\n").run.verdict, FW_STOP);
}

TEST_F(Ftp, APasvReplyAdmitsTheClientsConnectionToTheAnnouncedPort) {
    load("flags=2");
    control();
    fromClient(1024, kServer, 21, ACK | PSH, "PASV\r\n");
    Dispatched reply = fromServer(kServer, 21, 1024, ACK | PSH, "227 Entering Passive Mode (192,168,1,2,19,137)\r\n");
    EXPECT_EQ(reply.run.verdict, FW_STOP);
    ASSERT_EQ(filt_dynamic_count(), 2u);
    fwMessages().clear();
    Dispatched early = fromServer(ip4(192, 168, 1, 2), 5001, 3000, SYN);
    EXPECT_EQ(early.run.verdict, FW_DROP);
    EXPECT_TRUE(logged("[FTP]: passive mode: bad packet from server prior packet from client"));
    Dispatched data = fromClient(3000, ip4(192, 168, 1, 2), 5001, SYN);
    EXPECT_EQ(stage(data), "generic_ftp:track_passive_wide") << "from any client port";
    EXPECT_EQ(data.run.verdict, FW_STOP);
    Dispatched after = fromServer(ip4(192, 168, 1, 2), 5001, 3000, SYN | ACK);
    EXPECT_EQ(stage(after), "generic_ftp:track_passive");
    EXPECT_NE(stage(fromClient(3001, ip4(192, 168, 1, 2), 5002, SYN)), "generic_ftp:track_passive_wide");
    // flags=2: a PORT command is refused.
    fwMessages().clear();
    EXPECT_EQ(fromClient(1024, kServer, 21, ACK | PSH, "PORT 192,168,1,5,4,1\r\n").run.verdict, FW_DROP);
    EXPECT_TRUE(logged("[FTP]: active mode is not allowed"));
}

TEST_F(Ftp, PassiveModeRefusedAndRequestsLoggedWithoutThePassword) {
    load("flags=1");
    control();
    fwMessages().clear();
    fromClient(1024, kServer, 21, ACK | PSH, "USER anna\r\n");
    fromClient(1024, kServer, 21, ACK | PSH, "PASS secret\r\n");
    EXPECT_TRUE(logged("[FTP REQUEST] USER anna"));
    EXPECT_TRUE(logged("[FTP REQUEST] PASS *"));
    for (const std::string& t : runTexts()) EXPECT_EQ(t.find("secret"), std::string::npos) << t;
    EXPECT_EQ(fromClient(1024, kServer, 21, ACK | PSH, "PASV\r\n").run.verdict, FW_DROP);
    EXPECT_TRUE(logged("[FTP]: passive mode is not allowed"));
    // Other ports than the control port: not FTP.
    EXPECT_EQ(fromClient(1030, kServer, 2121, SYN).run.verdict, FW_DROP);
}

TEST_F(Ftp, TheFullFormTakesAddressPairsDirectionAndItsNames) {
    f = filter({"ftp<ip=192.168.1.0/24-10.0.0.1 match_only=1 control_port=2121>"});
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fromClient(1024, kServer, 2121, SYN).run.verdict, FW_STOP);
    Dispatched d = fromServer(kServer, 2121, 1024, SYN | ACK);
    EXPECT_EQ(stage(d), "ftp:track_ctrl");
    fromClient(1024, kServer, 2121, ACK | PSH, "PORT 192,168,1,5,4,1\r\n");
    Dispatched data = fromServer(kServer, 2120, 1025, SYN);
    EXPECT_EQ(stage(data), "ftp:track_active_wait") << "the data port defaults to the control port - 1";
    EXPECT_EQ(stage(fromClient(1025, kServer, 2120, ACK)), "ftp:track_active");
    EXPECT_EQ(fromServer(kServer, 3000, 2121, SYN).run.verdict, FW_DROP) << "inbound control: not with match_only=1";
    EXPECT_EQ(refusal("ftp", "flags=4"), "bad flags value: expecting 1,2,3");
    EXPECT_EQ(refusal("generic_ftp", "control_port=x"), "failed to parse control_port value");
    EXPECT_EQ(refusal("ftp", "ip=1.2.3.4- estab_t=x"), "failed to parse 'estab_t' value");
}

class Sip : public FwProcs {
protected:
    static std::string invite(const std::string& sdp) {
        return "INVITE sip:bob@10.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 192.168.1.5:5060\r\n"
               "Content-Type: application/sdp\r\n\r\nv=0\r\no=- 1 1 IN IP4 192.168.1.5\r\n" +
               sdp;
    }
    Dispatched send(const std::string& payload, uint16_t sport = 5060, uint16_t dport = 5060) {
        Ip h;
        h.src = kClient;
        h.dst = kServer;
        h.proto = kUdp;
        return dispatch(ipv4(h, udp(sport, dport, payload)), false);
    }
    Dispatched media(uint16_t port) {
        Ip h;
        h.src = kServer;
        h.dst = kClient;
        h.proto = kUdp;
        return dispatch(ipv4(h, udp(port, port, "rtp")), true);
    }
};

TEST_F(Sip, AnInviteAdmitsItsAudioAndVideoStreams) {
    filt_t* f = filter({"sip<session_timeout=90>"});
    ASSERT_NE(f, nullptr);
    Dispatched inv = send(invite("m=audio 49170 RTP/AVP 0\r\nm=video 51372 RTP/AVP 31\r\n"));
    EXPECT_EQ(inv.run.verdict, FW_STOP);
    EXPECT_EQ(filt_dynamic_count(), 3u) << "the signalling and two media connections";
    for (uint16_t port : {49170, 51372}) {
        Dispatched m = media(port);
        ASSERT_TRUE(m.filter) << port;
        ASSERT_TRUE(filt_is_dynamic(m.filter.f)) << port;
        EXPECT_STREQ(fw_arg_stage(m.filter->procs[0])->name, "sip:track_ip");
        EXPECT_EQ(dfilt_remaining(filt_dynamic(m.filter.f)), 90u);
        EXPECT_FALSE(m.filter->flags & FILT_F_TRANSLATED) << "the stream's ports on both sides, both pairs";
        filt_t* parent = filt_dynamic(m.filter.f)->parent;
        EXPECT_TRUE(filt_is_dynamic(parent)) << "under the INVITE's own connection, made in the same run";
        EXPECT_EQ(filt_dynamic(parent)->parent, f);
    }
    EXPECT_FALSE(filt_is_dynamic(media(49171).filter.f));
    // The local side's stream matches outbound too.
    Ip h;
    h.src = kClient;
    h.dst = kServer;
    h.proto = kUdp;
    Dispatched out = dispatch(ipv4(h, udp(49170, 49170, "rtp")), false);
    EXPECT_TRUE(out.filter && filt_is_dynamic(out.filter.f));
    EXPECT_EQ(send("OPTIONS sip:bob SIP/2.0\r\n").run.verdict, FW_STOP) << "other requests: matched, no media";
    EXPECT_EQ(send("hello", 4000, 4001).run.verdict, FW_DROP) << "not the SIP port";
}

TEST_F(Sip, OneStreamForEqualPortsAndTheDataPortOverridesTheSdp) {
    filt_t* f = filter({"sip<>"});
    ASSERT_NE(f, nullptr);
    send(invite("m=audio 40000 RTP/AVP 0\r\nm=video 40000 RTP/AVP 31\r\n"));
    EXPECT_EQ(filt_dynamic_count(), 2u);
    filt_t* g = filter({"sip<data_port=7000 sip_port=5080 sip_proto=17>"});
    ASSERT_NE(g, nullptr);
    send(invite("m=audio 41000 RTP/AVP 0\r\n"), 5080, 5080);
    EXPECT_EQ(filt_dynamic_count(), 4u);
    EXPECT_TRUE(filt_is_dynamic(media(7000).filter.f));
    EXPECT_FALSE(filt_is_dynamic(media(41000).filter.f));
    filt_t* tcp_only = filter({"sip<sip_proto=6>"});
    ASSERT_NE(tcp_only, nullptr);
    EXPECT_EQ(send(invite(""), 5062).run.verdict, FW_DROP) << "UDP signalling under sip_proto=6";
    EXPECT_EQ(refusal("sip", "sip_proto=7"), "invalid sip_proto value");
    EXPECT_EQ(refusal("sip", "data_port=x"), "failed to parse data_port value");
    EXPECT_EQ(refusal("sip", "pass=2"), "failed to parse pass value: expecting 0 or 1");
}
