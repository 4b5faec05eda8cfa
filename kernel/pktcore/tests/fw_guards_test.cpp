// The stateful guards and the connections they ask for: packets run as the
// dispatcher runs them (looked up, then the filter's procedures), dynamic
// filters created at the end of the run and matched by the flow's later
// packets; the TCP state machine on packet sequences.
#include <gtest/gtest.h>

#include "fw_fixture.h"
#include "pktcore/fw_tcp_state.h"

using namespace pt;

class Guards : public FwProcs {
protected:
    // The filter a packet finds: "static" or "dynamic".
    static std::string kindOf(const Held_& f) {
        if (!f) return "none";
        return filt_is_dynamic(f.f) ? "dynamic" : "static";
    }
};

TEST_F(Guards, AUdpRequestAdmitsTheReplyFromAnyServerPort) {
    filt_t* f = filter({"generic_udp<port_dst1=53 port_dst2=53 reply_from_any_port=1 session_timeout=30>"});
    ASSERT_NE(f, nullptr);
    auto req = dispatch(outPkt(kUdp, udp(4000, 53)), false);
    EXPECT_EQ(kindOf(req.filter), "static");
    EXPECT_EQ(req.run.verdict, FW_STOP) << "matched: the filter's own action";
    ASSERT_EQ(filt_dynamic_count(), 1u);
    auto reply = dispatch(inPkt(kUdp, udp(5353, 4000)), true);
    ASSERT_EQ(kindOf(reply.filter), "dynamic") << "the reply from port 5353 matches the connection";
    EXPECT_EQ(reply.run.verdict, FW_STOP);
    dfilt_t* d = filt_dynamic(reply.filter.f);
    EXPECT_EQ(d->parent, f);
    EXPECT_TRUE(d->f.flags & FILT_F_RANGE) << "a widened port makes a range filter";
    EXPECT_FALSE(d->f.flags & FILT_F_TRANSLATED);
    EXPECT_EQ(dfilt_remaining(d), 30u);
    EXPECT_STREQ(fw_arg_stage(d->f.procs[0])->name, "generic_udp:track");
    // Another client port is another connection; without widening, an exact one.
    filt_t* g = filter({"generic_udp<port_dst1=54 port_dst2=54 reply_from_any_port=0>"});
    (void)g;
    auto exact = dispatch(outPkt(kUdp, udp(4001, 54)), false);
    EXPECT_EQ(filt_dynamic_count(), 2u);
    auto r2 = dispatch(inPkt(kUdp, udp(54, 4001)), true);
    ASSERT_EQ(kindOf(r2.filter), "dynamic");
    EXPECT_FALSE(r2.filter->flags & FILT_F_RANGE);
    auto other = dispatch(inPkt(kUdp, udp(55, 4001)), true);
    EXPECT_NE(kindOf(other.filter), "dynamic");
}

TEST_F(Guards, AnEqualConnectionIsNotCreatedTwice) {
    filt_t* f = filter({"generic_udp<>"});
    ASSERT_NE(f, nullptr);
    dispatch(outPkt(kUdp, udp(4000, 53)), false);
    auto again = dispatch(outPkt(kUdp, udp(4000, 53)), false);
    EXPECT_EQ(kindOf(again.filter), "dynamic") << "the second packet already finds the connection";
    EXPECT_EQ(filt_dynamic_count(), 1u);
    // A run on the static filter that asks for the same connection gets the existing one.
    Pkt p(outPkt(kUdp, udp(4000, 53)), false);
    EXPECT_EQ(run(f, p).verdict, FW_STOP);
    EXPECT_EQ(filt_dynamic_count(), 1u);
}

TEST_F(Guards, GenericIpTracksOnlyTcpWithoutAcceptReply) {
    filt_t* f = filter({"generic_ip<accept_reply=0>"});
    ASSERT_NE(f, nullptr);
    auto ping = dispatch(outPkt(kIcmp, icmp(8)), false);
    EXPECT_EQ(ping.run.verdict, FW_STOP) << "matched: the filter's action applies";
    EXPECT_EQ(filt_dynamic_count(), 0u);
    auto reply = dispatch(inPkt(kIcmp, icmp(0)), true);
    EXPECT_EQ(kindOf(reply.filter), "static") << "the reply falls back to the static filter";
    Tcp t;
    dispatch(outPkt(kTcp, tcp(t)), false);
    EXPECT_EQ(filt_dynamic_count(), 1u);
    // With accept_reply an echo request asks for its replies.
    filt_t* g = filter({"generic_ip<ip_dst1=10.0.0.9 ip_dst2=10.0.0.9>"});
    (void)g;
    Ip h;
    h.dst = ip4(10, 0, 0, 9);
    h.src = kLocal;
    h.proto = kIcmp;
    dispatch(ipv4(h, icmp(8, 0, 77)), false);
    ASSERT_EQ(filt_dynamic_count(), 2u);
    std::swap(h.src, h.dst);
    auto echo_reply = dispatch(ipv4(h, icmp(0, 0, 77)), true);
    ASSERT_EQ(kindOf(echo_reply.filter), "dynamic");
    EXPECT_STREQ(fw_arg_stage(echo_reply.filter->procs[0])->name, "generic_ip:track_ip");
}

TEST_F(Guards, IcmpWithAcceptEchoReplyAdmitsTheReplyOfItsIdentifier) {
    filt_t* f = filter({"icmp<accept_echo_reply=1 icmp_type=8>"});
    ASSERT_NE(f, nullptr);
    auto req = dispatch(outPkt(kIcmp, icmp(8, 0, 300)), false);
    EXPECT_EQ(req.run.verdict, FW_STOP);
    ASSERT_EQ(filt_dynamic_count(), 1u);
    auto reply = dispatch(inPkt(kIcmp, icmp(0, 0, 300)), true);
    ASSERT_EQ(kindOf(reply.filter), "dynamic");
    EXPECT_TRUE(reply.filter->flags & FILT_F_CONTAINED) << "icmp:track_ip counts as inside its parent";
    EXPECT_EQ(reply.run.verdict, FW_STOP);
    auto other = dispatch(inPkt(kIcmp, icmp(0, 0, 301)), true);
    EXPECT_EQ(kindOf(other.filter), "static");
    EXPECT_EQ(other.run.verdict, FW_DROP) << "a reply of another identifier is not an echo request";
}

TEST_F(Guards, TheFirstMatchingGuardSettlesThePacket) {
    filt_t* f = filter({"generic_udp<port_dst1=53 port_dst2=53 accept_reply=0>", "generic_tcp<pass=1>"});
    ASSERT_NE(f, nullptr);
    // Outbound packets meet the UDP guard first: it does not match TCP and switches the
    // default to drop; the TCP guard matches and restores pass.
    Pkt p(outPkt(kTcp, tcp(Tcp())), false);
    Run r = run(f, p);
    EXPECT_EQ(r.verdict, FW_STOP);
    EXPECT_EQ(filt_dynamic_count(), 1u);
    Pkt q(outPkt(kIcmp, icmp(8)), false);
    r = run(f, q);
    EXPECT_EQ(r.verdict, FW_DROP) << "no guard matches";
    EXPECT_EQ(r.stage, "generic_tcp") << "the last guard that switched the default names the stage";
    // pass=0 drops a matching packet at once.
    filt_t* g = filter({"generic_tcp<pass=0>"});
    Pkt s(outPkt(kTcp, tcp(Tcp())), false);
    r = run(g, s);
    EXPECT_EQ(r.verdict, FW_DROP);
    EXPECT_EQ(r.stage, "generic_tcp:drop");
    // match_only=2: every outbound packet is unmatched.
    filt_t* h = filter({"tcp<match_only=2>"});
    Pkt o(outPkt(kTcp, tcp(Tcp())), false);
    EXPECT_EQ(run(h, o).verdict, FW_DROP);
    Pkt i(inPkt(kTcp, tcp(Tcp())), true);
    EXPECT_EQ(run(h, i).verdict, FW_STOP);
}

TEST_F(Guards, LaterFragmentsAndIcmpErrorsAreMatchedWithoutConnections) {
    filt_t* f = filter({"udp<udp=-10.0.0.1:53>"});
    ASSERT_NE(f, nullptr);
    Ip h;
    h.frag = 0x0010;  // offset 128 bytes
    Pkt frag(outPkt(kUdp, Bytes(16), h), false);
    _kpair_sel sel = pairSel(kRemote, svc(kUdp, 53), kLocal, svc(kUdp, 4000));
    const char* stage = "";
    EXPECT_EQ(mrv_fwrun(f, &frag.rec.head, &sel, 0, nullptr, nullptr, &stage), FW_STOP);
    EXPECT_EQ(filt_dynamic_count(), 0u);
    // An ICMP error quoting the flow: tested on the quoted selector, no connection.
    Pkt err(inPkt(kIcmp, icmp(3, 3)), true);
    _kpair_sel outer = selectorOf(err.bytes(), true);
    _kpair_sel inner = pairSel(kRemote, svc(kUdp, 53), kLocal, svc(kUdp, 4000));
    EXPECT_EQ(mrv_fwrun(f, &err.rec.head, &outer, 1, &inner, nullptr, &stage), FW_DROP)
        << "inbound, the quoted packet's sender is local: not from the server";
    _kpair_sel inner_out = pairSel(kRemote, svc(kUdp, 53), kLocal, svc(kUdp, 4000));
    Pkt err_out(outPkt(kIcmp, icmp(3, 3)), false);
    EXPECT_EQ(mrv_fwrun(f, &err_out.rec.head, &outer, 1, &inner_out, nullptr, &stage), FW_STOP);
    EXPECT_EQ(filt_dynamic_count(), 0u);
}

TEST_F(Guards, TwoProceduresOnSlotZeroMakeOneConnectionWithBothArguments) {
    filt_t* f = filter({"generic_udp<>", "udp<>"});
    ASSERT_NE(f, nullptr);
    dispatch(outPkt(kUdp, udp(4000, 53)), false);
    ASSERT_EQ(filt_dynamic_count(), 1u);
    auto reply = dispatch(inPkt(kUdp, udp(53, 4000)), true);
    ASSERT_EQ(kindOf(reply.filter), "dynamic");
    ASSERT_EQ(reply.filter->proc_count, 2u);
    EXPECT_STREQ(fw_arg_stage(reply.filter->procs[0])->name, "generic_udp:track");
    EXPECT_STREQ(fw_arg_stage(reply.filter->procs[1])->name, "generic_udp:track");
    EXPECT_NE(reply.filter->procs[0], reply.filter->procs[1]);
}

TEST_F(Guards, ConnectionTimeToLiveServices) {
    filt_t* f = filter({"log_packet<text=x>"});
    ASSERT_NE(f, nullptr);
    Pkt p(outPkt(kUdp, udp(1, 2)), false);
    fw_run_ctx_t ctx{};
    _kpair_sel sel = selectorOf(p.bytes(), false);
    ctx.pkt = &p.rec.head;
    ctx.sel = &sel;
    ctx.orig_sel = sel;
    ctx.filt = f;
    ctx.log_threshold = 4;
    EXPECT_EQ(fw_proc_get_connection_ttl(&ctx), -1) << "a static filter without a request";
    fw_proc_set_connection_ttl(&ctx, 50);
    EXPECT_EQ(fw_proc_get_connection_ttl(&ctx), -1);
    fw_repl_entry_t* e;
    auto* data = static_cast<const fw_stage_t**>(fw_alloc_cb_arg(&ctx, sizeof(void*), &e));
    ASSERT_NE(data, nullptr);
    *data = fw_arg_stage(f->procs[0]);
    fw_conn_request_t* r = _fw_proc_replace_connection(&ctx, e, 0, 1);
    EXPECT_EQ(fw_proc_get_connection_ttl(&ctx), 120);
    fw_proc_set_connection_ttl(&ctx, 50);
    EXPECT_EQ(r->ttl, 50u);
    EXPECT_EQ(r->sel[0].low.addr, kRemote);
    EXPECT_EQ(r->sel[1].low.pp, sel.local_pp);
    fw_conn_drop_requests(&ctx);
}

// ---- the TCP state machine ----

struct Seg {
    bool inbound;
    uint8_t flags;
    uint32_t seq, ack;
    uint32_t payload;
    uint16_t local_state, remote_state;
    int64_t timeout;
};

class TcpStates : public FwProcs {
protected:
    fw_tcp_state_t st{};
    int64_t cur = 1200;
    void SetUp() override {
        FwProcs::SetUp();
        f = filter({"log_packet<text=x>"});
        ASSERT_NE(f, nullptr);
    }
    void TearDown() override {
        fw_tcp_state_fini(&st);
        FwProcs::TearDown();
    }
    filt_t* f = nullptr;
    void play(const std::vector<Seg>& segs, uint32_t threshold = 4) {
        Pkt pk(ipv4(Ip(), tcp(Tcp())), false);
        pcap_head_t& head = pk.rec.head;
        fw_run_ctx_t ctx{};
        ctx.pkt = &head;
        ctx.filt = f;
        ctx.log_threshold = threshold;
        ASSERT_TRUE(fw_tcp_state_init(&ctx, &st));
        int n = 0;
        for (const Seg& s : segs) {
            head.flags = s.inbound ? PCAP_F_INBOUND : 0;
            Tcp t;
            t.flags = s.flags;
            t.seq = s.seq;
            t.ack = s.ack;
            t.win = 5000;
            Bytes th = tcp(t);
            cur = tcp_state_switch_(&ctx, nullptr, &st, cur, th.data(), 20 + s.payload);
            EXPECT_EQ(st.local.state, s.local_state) << "segment " << n;
            EXPECT_EQ(st.remote.state, s.remote_state) << "segment " << n;
            EXPECT_EQ(cur, s.timeout) << "segment " << n;
            n++;
        }
    }
};

constexpr uint16_t CL = TCPS_CLOSED, SS = TCPS_SYN_SENT, SR = TCPS_SYN_RCVD, ES = TCPS_ESTABLISHED, FW = TCPS_FIN_WAIT,
                   CW = TCPS_CLOSE_WAIT, LA = TCPS_LAST_ACK, TW = TCPS_TIME_WAIT, CG = TCPS_CLOSING;

TEST_F(TcpStates, HandshakeDataAndClose) {
    play({
        {false, SYN, 1000, 0, 0, SS, CL, 120},
        {true, SYN | ACK, 5000, 1001, 0, SS, SR, 60},
        {false, ACK, 1001, 5001, 0, ES, SR, 7200} /* the handshake's ACK moves only the local end */,
        {false, ACK | PSH, 1001, 5001, 100, ES, ES, 7200} /* local data acknowledging the remote ISN + 1 */,
        {true, ACK, 5001, 1101, 0, ES, ES, 7200},
        {false, ACK | PSH, 1001, 5001, 100, ES, ES, 7200} /* a retransmission changes nothing */,
        {false, FIN | ACK, 1101, 5001, 0, FW, ES, 120},
        {true, ACK, 5001, 1102, 0, FW, CW, 1800},
        {true, FIN | ACK, 5001, 1102, 0, FW, LA, 30},
        {false, ACK, 1102, 5002, 0, TW, LA, 120},
    });
}

TEST_F(TcpStates, TheRemoteEndEstablishesByAcknowledgingMoreThanItsSynAck) {
    play({
        {false, SYN, 1000, 0, 0, SS, CL, 120},
        {true, SYN | ACK, 5000, 1001, 0, SS, SR, 60},
        {false, ACK, 1001, 5001, 0, ES, SR, 7200},
        {true, ACK | PSH, 5001, 1002, 10, ES, ES, 7200},
    });
}

TEST_F(TcpStates, ResetsInAndOutsideTheWindow) {
    play({
        {false, SYN, 1000, 0, 0, SS, CL, 120},
        {true, RST | ACK, 0, 1001, 0, CL, CL, 5} /* a reset answering the SYN */,
    });
    fw_tcp_state_fini(&st);
    cur = 1200;
    play({
        {false, SYN, 1000, 0, 0, SS, CL, 120},
        {true, SYN | ACK, 5000, 1001, 0, SS, SR, 60},
        {false, ACK, 1001, 5001, 0, ES, SR, 7200},
        {true, RST, 900000, 0, 0, ES, SR, 7200} /* outside the local end's window */,
        {true, RST, 5500, 0, 0, CL, CL, 5} /* within [5001, 5001 + 5000) */,
    });
}

TEST_F(TcpStates, SimultaneousCloseAndPacketsWithoutSyn) {
    play({
        {false, SYN, 1000, 0, 0, SS, CL, 120},
        {true, SYN | ACK, 5000, 1001, 0, SS, SR, 60},
        {false, ACK, 1001, 5001, 0, ES, SR, 7200},
        {false, ACK | PSH, 1001, 5001, 10, ES, ES, 7200},
        {false, FIN | ACK, 1011, 5001, 0, FW, ES, 120},
        {true, FIN | ACK, 5001, 1011, 0, FW, FW, 120} /* the FINs cross */,
        {false, ACK, 1012, 5002, 0, CG, FW, 20},
    });
    fw_tcp_state_fini(&st);
    cur = 1200;
    play({{false, ACK, 1000, 1, 10, CL, CL, 1200}, {true, ACK | PSH, 7, 1010, 10, CL, CL, 1200}});
}

TEST_F(TcpStates, SequenceNumbersWrapAround) {
    play({
        {false, SYN, 0xFFFFFFF0u, 0, 0, SS, CL, 120},
        {true, SYN | ACK, 0x7FFFFFFFu, 0xFFFFFFF1u, 0, SS, SR, 60},
        {false, ACK, 0xFFFFFFF1u, 0x80000000u, 0, ES, SR, 7200},
        {false, ACK | PSH, 0xFFFFFFF1u, 0x80000000u, 100, ES, ES, 7200} /* its data wraps past 0 */,
        {true, ACK, 0x80000000u, 0x55, 0, ES, ES, 7200},
        {false, FIN | ACK, 0x55, 0x80000000u, 0, FW, ES, 120} /* the FIN lies in the window past the wrap */,
    });
}

TEST_F(TcpStates, TransitionsAndTracesAreLoggedAtThresholdZero) {
    play({{false, SYN, 1000, 0, 0, SS, CL, 120}}, 0);
    std::vector<std::string> t = runTexts();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0],
              "[TCP STATE] pkt: SYN seq=1000 ack=0 win=5000, src_st: CLOSED seq=0 ack=0 win=0, dst_st: CLOSED seq=0 "
              "ack=0 win=0, timeout: 1200, snd_seq: 1000");
    EXPECT_EQ(t[1], "[TCP STATE] src_st->SYN_SENT timeout=120");
}

TEST_F(Guards, ATrackedTcpConnectionFollowsItsStatesInItsTimeToLive) {
    filt_t* f = filter({"tcp<tcp=-10.0.0.1:80 syn_rcvd_t=61>"});
    ASSERT_NE(f, nullptr);
    Tcp syn;
    syn.seq = 1000;
    auto a = dispatch(outPkt(kTcp, tcp(syn)), false);
    EXPECT_EQ(a.run.verdict, FW_STOP);
    ASSERT_EQ(filt_dynamic_count(), 1u);
    Tcp synack;
    synack.sport = 80;
    synack.dport = 1024;
    synack.flags = SYN | ACK;
    synack.seq = 5000;
    synack.ack = 1001;
    auto b = dispatch(inPkt(kTcp, tcp(synack)), true);
    ASSERT_EQ(kindOf(b.filter), "dynamic");
    EXPECT_EQ(b.run.verdict, FW_STOP);
    EXPECT_STREQ(fw_arg_stage(b.filter->procs[0])->name, "tcp:track");
    EXPECT_EQ(dfilt_remaining(filt_dynamic(b.filter.f)), 61u) << "SYN_RCVD with the procedure's own timeout";
    Tcp ack;
    ack.flags = ACK;
    ack.seq = 1001;
    ack.ack = 5001;
    auto c = dispatch(outPkt(kTcp, tcp(ack)), false);
    ASSERT_EQ(kindOf(c.filter), "dynamic");
    EXPECT_EQ(dfilt_remaining(filt_dynamic(c.filter.f)), 7200u);
    // A connection whose first packet is not a SYN stays CLOSED and lives 1200 s.
    Tcp mid;
    mid.sport = 2000;
    mid.flags = ACK;
    mid.seq = 7;
    dispatch(outPkt(kTcp, tcp(mid)), false);
    auto d = dispatch(outPkt(kTcp, tcp(mid)), false);
    ASSERT_EQ(kindOf(d.filter), "dynamic");
    EXPECT_EQ(dfilt_remaining(filt_dynamic(d.filter.f)), 1200u);
}
