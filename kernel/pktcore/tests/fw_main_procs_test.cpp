// The stateless procedures on crafted packets through the engine: selector,
// range, IP and TCP header actions, the packet log, TOS rewriting and the
// ICMP echo guard.
#include <gtest/gtest.h>

#include "fw_fixture.h"

using namespace pt;

// With no selector in the options, bind picks the plain "action" stage. Both packets then get the
// match verdict, and else=PASS is not reached.
TEST_F(FwProcs, SelActionWithoutSelectorAnswersItsMatchVerdictForEveryPacket) {
    fw_cb_arg_t* a = bind("sel_action", "match=DROP else=PASS");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(stageOf(a), "action");
    fw_release_cb_arg(a);
    filt_t* f = filter({"sel_action<match=DROP else=PASS>"});
    EXPECT_EQ(verdictOf(f, outPkt(kUdp, udp(5, 6)), false), FW_DROP);
    EXPECT_EQ(verdictOf(f, inPkt(kIcmp, icmp(8)), true), FW_DROP);
}

TEST_F(FwProcs, SelActionMatchesSourceAndDestinationByDirection) {
    // Ports without a protocol: TCP only.
    filt_t* f = filter({"sel_action<ip_src=192.168.1.0/24 ip_dst=10.0.0.1:80 match=PASS else=DROP>"});
    ASSERT_NE(f, nullptr);
    // Binding on its own shows which stage the options choose: an address with a port takes the
    // full selector, an address alone the partial one.
    fw_cb_arg_t* a = bind("sel_action", "ip_dst=10.0.0.1:80");
    EXPECT_STREQ(stageOf(a), "sel_action_full_sel");
    fw_release_cb_arg(a);
    a = bind("sel_action", "ip_dst=10.0.0.1");
    EXPECT_STREQ(stageOf(a), "sel_action_partial_sel");
    fw_release_cb_arg(a);
    Tcp t;
    t.dport = 80;
    EXPECT_EQ(verdictOf(f, outPkt(kTcp, tcp(t)), false), FW_PASS);
    EXPECT_EQ(verdictOf(f, outPkt(kUdp, udp(1024, 80)), false), FW_DROP) << "UDP to port 80 is not TCP";
    t.dport = 81;
    EXPECT_EQ(verdictOf(f, outPkt(kTcp, tcp(t)), false), FW_DROP);
    // Inbound, the sender is the remote point: 10.0.0.1 is then the source.
    t.sport = 80;
    t.dport = 1024;
    EXPECT_EQ(verdictOf(f, inPkt(kTcp, tcp(t)), true), FW_DROP);
    filt_t* g = filter({"sel_action<ip_src=10.0.0.1:80 p=TCP match=PASS else=DROP>"});
    EXPECT_EQ(verdictOf(g, inPkt(kTcp, tcp(t)), true), FW_PASS);
}

TEST_F(FwProcs, SelActionEchoOptionsSelectTheirDirectionsExchange) {
    filt_t* out = filter({"sel_action<echo_out=1 match=PASS else=DROP>"});
    filt_t* in = filter({"sel_action<echo_in=1 ip_src=10.0.0.0/8 match=PASS else=DROP>"});
    // Type 8 is an echo request, 0 an echo reply, 3 destination unreachable. echo_out takes
    // requests going out and replies coming in; the same types in the opposite directions get
    // else. An address condition is not turned round for the reply.
    struct {
        filt_t* f;
        uint8_t type;
        bool inbound;
        int32_t verdict;
    } cases[] = {
        {out, 8, false, FW_PASS},
        {out, 0, true, FW_PASS},
        {out, 8, true, FW_DROP},
        {out, 0, false, FW_DROP},
        {out, 3, true, FW_DROP},
        {in, 8, true, FW_PASS},
        {in, 0, false, FW_DROP} /* the reply's source is local, not in 10/8 */,
        {in, 0, true, FW_DROP},
    };
    for (const auto& c : cases) {
        Bytes p = c.inbound ? inPkt(kIcmp, icmp(c.type)) : outPkt(kIcmp, icmp(c.type));
        // The type is cast to int because a uint8_t streams as a character and would garble the
        // failure message.
        EXPECT_EQ(verdictOf(c.f, p, c.inbound), c.verdict) << int(c.type) << (c.inbound ? " in" : " out");
    }
}

TEST_F(FwProcs, RangeActionTriesItsPairsAndKeepsToItsDirection) {
    // The pairs are alternatives, so one match is enough. UDP to port 54 misses the first pair by
    // its port and the second by its protocol, which must be 1; TCP fits neither.
    filt_t* f = filter({"range_action<ip={192.168.1.5-10.0.0.1:UDP(53)},{:1-} match=PASS else=DROP>"});
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(verdictOf(f, outPkt(kUdp, udp(4000, 53)), false), FW_PASS);
    EXPECT_EQ(verdictOf(f, outPkt(kUdp, udp(4000, 54)), false), FW_DROP);
    EXPECT_EQ(verdictOf(f, inPkt(kIcmp, icmp(3, 1)), true), FW_PASS) << "ICMP from any source (':1')";
    EXPECT_EQ(verdictOf(f, outPkt(kTcp, tcp(Tcp())), false), FW_DROP);
    // ip=- leaves both sides empty, which means any, so the direction alone separates the two
    // verdicts here.
    filt_t* out_only = filter({"range_action<match_only=1 ip=- match=PASS else=DROP>"});
    EXPECT_EQ(verdictOf(out_only, outPkt(kTcp, tcp(Tcp())), false), FW_PASS);
    EXPECT_EQ(verdictOf(out_only, inPkt(kTcp, tcp(Tcp())), true), FW_DROP) << "every inbound packet: else";
    fw_cb_arg_t* a = bind("range_action", "match_only=2 ip=-:TCP(22)");
    EXPECT_STREQ(stageOf(a), "range_action_full_sel_in");
    fw_release_cb_arg(a);
    a = bind("range_action", "ip=10.0.0.0/8-");
    EXPECT_STREQ(stageOf(a), "range_action_partial_sel");
    fw_release_cb_arg(a);
}

TEST_F(FwProcs, IphActionTestsHeaderFieldsFlagsAndTheFirstOption) {
    // Nothing before the colon means all flag bits are compared, so DF must stand alone: 0x4000
    // passes, while 0x6000 adds MF and 0x8000 is the reserved bit.
    filt_t* df = filter({"iph_action<flags=:DF match=PASS else=DROP>"});
    filt_t* any = filter({"iph_action<ttl=64 match=PASS else=DROP>"});
    for (uint16_t flags : {0x0000, 0x4000, 0x2000, 0x6000, 0x8000}) {
        Ip h;
        h.frag = flags;
        Bytes p = outPkt(kUdp, udp(1, 2), h);
        EXPECT_EQ(verdictOf(df, p, false), flags == 0x4000 ? FW_PASS : FW_DROP) << std::hex << flags;
        EXPECT_EQ(verdictOf(any, p, false), FW_PASS) << "flags not given: every combination";
    }
    // Record route (type 7) first, or behind a no-operation option.
    filt_t* rr = filter({"iph_action<option_number=7 match=PASS else=DROP>"});
    Ip first, second, none;
    // IPv4 options fill whole 4-byte words, hence 8 bytes. Record route takes 7 (type, length 7,
    // pointer 4, four address bytes) and a one-byte no-operation fills the rest: after it here,
    // before it in the second array, whose first option is therefore number 1.
    first.options = {7, 7, 4, 0, 0, 0, 0, 1};
    second.options = {1, 7, 7, 4, 0, 0, 0, 0};
    EXPECT_EQ(verdictOf(rr, outPkt(kUdp, udp(1, 2), first), false), FW_PASS);
    EXPECT_EQ(verdictOf(rr, outPkt(kUdp, udp(1, 2), second), false), FW_DROP);
    EXPECT_EQ(verdictOf(rr, outPkt(kUdp, udp(1, 2), none), false), FW_DROP) << "no options";
    filt_t* len = filter({"iph_action<option_length=3..5 len=20..100 dscp=10 match=PASS else=DROP>"});
    Ip tos;
    // This is 41: DSCP 10 in the upper six bits, ECN 1 in the lower two. The filter gives no ecn,
    // so those two bits do not affect the match.
    tos.tos = 10 << 2 | 1;
    tos.options = {7, 4, 4, 0};
    EXPECT_EQ(verdictOf(len, outPkt(kUdp, udp(1, 2), tos), false), FW_PASS);
    tos.options = {7, 7, 4, 0, 0, 0, 0, 0};
    EXPECT_EQ(verdictOf(len, outPkt(kUdp, udp(1, 2), tos), false), FW_DROP) << "option length 7";
    // The option length goes back into 3..5 so that DSCP is the one condition that fails.
    tos.options = {7, 4, 4, 0};
    tos.tos = 11 << 2;
    EXPECT_EQ(verdictOf(len, outPkt(kUdp, udp(1, 2), tos), false), FW_DROP) << "DSCP 11";
}

TEST_F(FwProcs, TcphActionTestsFlagsAndOptionsAndDropsShortHeaders) {
    filt_t* syn = filter({"tcph_action<tcp_flags=:SYN match=PASS else=DROP>"});
    Tcp t;
    EXPECT_EQ(verdictOf(syn, outPkt(kTcp, tcp(t)), false), FW_PASS);
    t.flags = SYN | ACK;
    EXPECT_EQ(verdictOf(syn, outPkt(kTcp, tcp(t)), false), FW_DROP);
    t.flags = SYN;
    t.ns = true;
    EXPECT_EQ(verdictOf(syn, outPkt(kTcp, tcp(t)), false), FW_DROP) << "NS is in the empty mask";
    EXPECT_EQ(verdictOf(syn, outPkt(kUdp, udp(1, 2)), false), FW_DROP) << "not TCP: else";
    // Just SYN and ACK are compared here. PSH lies outside the mask, so SYN with PSH still reduces
    // to SYN and passes.
    filt_t* masked = filter({"tcph_action<tcp_flags=SYN,ACK:SYN match=PASS else=NEXT_DROP>"});
    t.ns = false;
    t.flags = SYN | PSH;
    EXPECT_EQ(verdictOf(masked, outPkt(kTcp, tcp(t)), false), FW_PASS);
    // 30 bytes of IPv4 carrying TCP: 10 bytes of header only.
    fwMessages().clear();
    Bytes short_pkt = outPkt(kTcp, Bytes(10));
    Pkt p(short_pkt, false);
    Run r = run(syn, p);
    // DROP is also this filter's else verdict, so the verdict alone would not prove that the
    // length check fired; the logged text does.
    EXPECT_EQ(r.verdict, FW_DROP);
    EXPECT_EQ(r.stage, "tcph_action");
    EXPECT_EQ(runTexts(), (std::vector<std::string>{"[TCPH]: too small packet without full TCP header"}));
    // The first option: MSS (kind 2, length 4).
    filt_t* mss = filter({"tcph_action<option_kind=2 option_length=4 match=PASS else=DROP>"});
    t.flags = SYN;
    // Kind 2, length 4, then the value 0x05B4, which is 1460. The next case puts a no-operation
    // (kind 1) in front, and a match on the first option then fails.
    t.options = {2, 4, 5, 0xB4};
    EXPECT_EQ(verdictOf(mss, outPkt(kTcp, tcp(t)), false), FW_PASS);
    t.options = {1, 2, 4, 5, 0xB4, 0, 0, 0};
    EXPECT_EQ(verdictOf(mss, outPkt(kTcp, tcp(t)), false), FW_DROP) << "MSS second";
    t.options.clear();
    EXPECT_EQ(verdictOf(mss, outPkt(kTcp, tcp(t)), false), FW_DROP) << "no options";
    // A data offset beyond the packet.
    Bytes cut = outPkt(kTcp, tcp(t));
    // Byte 12 of the TCP header, after 20 bytes of IPv4, holds the data offset in its upper half.
    // 0x80 claims 8 words, or 32 bytes, where the segment has just the 20-byte header.
    cut[20 + 12] = 0x80;
    fwMessages().clear();
    EXPECT_EQ(verdictOf(mss, cut, false), FW_DROP);
    EXPECT_EQ(runTexts(), (std::vector<std::string>{"[TCPH]: too small packet without full TCP header with options"}));
}

TEST_F(FwProcs, TosModifyRewritesTheDirectionsBitsAndKeepsTheChecksum) {
    filt_t* f = filter({"tos_modify<ecn_out=1>"});
    Bytes orig = outPkt(kUdp, udp(1, 2));
    Pkt out(orig, false);
    EXPECT_EQ(run(f, out).verdict, FW_STOP);
    Bytes got = out.bytes();
    EXPECT_EQ(got[1], 0x01);
    // Summing a header together with its own checksum gives 0 when the checksum is right, so no
    // expected value has to be worked out.
    EXPECT_EQ(sum16(got.data(), 20), 0) << "header checksum still right";
    ASSERT_EQ(runTexts().size(), 1u);
    char want[80];
    snprintf(want, sizeof want, "modify tos from 0 to 1 (csum: 0x%x -> 0x%x)", ki_load_be16(&orig[10]),
             ki_load_be16(&got[10]));
    EXPECT_EQ(runTexts()[0], want);
    Pkt in(inPkt(kUdp, udp(1, 2)), true);
    run(f, in);
    EXPECT_EQ(in.bytes()[1], 0x00) << "inbound packets are left alone";
    fwMessages().clear();
    // The rewritten packet goes through again. Its TOS already equals the target, so neither the
    // bytes change nor a message is logged.
    Pkt again(got, false);
    run(f, again);
    EXPECT_EQ(again.bytes(), got) << "already the target TOS";
    EXPECT_TRUE(runTexts().empty());
    // DSCP taken, the packet's ECN kept.
    filt_t* g = filter({"tos_modify<dscp_in=46>"});
    Ip h;
    // TOS 0x03 is DSCP 0 with ECN 3. Setting DSCP 46 must give 46 * 4 + 3 = 187.
    h.tos = 0x03;
    Pkt ef(inPkt(kUdp, udp(1, 2), h), true);
    run(g, ef);
    EXPECT_EQ(ef.bytes()[1], 46 << 2 | 3);
    EXPECT_EQ(sum16(ef.bytes().data(), 20), 0);
}

TEST_F(FwProcs, LogPacketWritesAtTheFiltersLevels) {
    // A message appears once the filter's log level reaches 1 for EVENTS, 2 for DETAILS or 3 for
    // VERBOSE; at 0 even EVENTS stays silent. The last column is checked just for rows that log.
    struct {
        const char* level;
        uint8_t filter_log;
        bool logged;
        int as;
    } cases[] = {
        {"EVENTS", 1, true, 3},   {"EVENTS", 3, true, 3},   {"DETAILS", 1, false, 2}, {"DETAILS", 2, true, 2},
        {"VERBOSE", 1, false, 0}, {"VERBOSE", 2, false, 0}, {"VERBOSE", 3, true, 0},  {"EVENTS", 0, false, 3},
    };
    for (const auto& c : cases) {
        // After C++ unescaping the option reads text="hello \"you\"". An escaped quote does not
        // end the value, and the outer quotes are stripped from the logged text.
        filt_t* f = filter({std::string("log_packet<msg_level=") + c.level + " text=\"hello \\\"you\\\"\">"},
                           FILT_ACTION_PASS, c.filter_log);
        ASSERT_NE(f, nullptr);
        fwMessages().clear();
        EXPECT_EQ(verdictOf(f, outPkt(kUdp, udp(1, 2)), false), FW_STOP);
        std::vector<FwMsg> run_msgs;
        for (const FwMsg& m : fwMessages())
            if (m.kind == 1) run_msgs.push_back(m);
        ASSERT_EQ(run_msgs.size(), c.logged ? 1u : 0u) << c.level << " at " << int(c.filter_log);
        if (c.logged) {
            EXPECT_EQ(run_msgs[0].text, "[LOG]: hello \\\"you\\\"") << "backslashes stay in the text";
            EXPECT_EQ(run_msgs[0].level, c.as);
            EXPECT_EQ(run_msgs[0].who, "log_packet");
        }
    }
    filt_t* plain = filter({"log_packet<text=word other=1>"}, FILT_ACTION_PASS, 1);
    // Setting up the filter may leave messages of its own, for instance about the unknown option,
    // so they are cleared before the packet runs.
    fwMessages().clear();
    verdictOf(plain, outPkt(kUdp, udp(1, 2)), false);
    EXPECT_EQ(runTexts(), (std::vector<std::string>{"[LOG]: word"}));
}

TEST_F(FwProcs, IcmpEchoGuardsEchoTrafficByDirectionAndAddress) {
    filt_t* out = filter({"icmp_echo<match_only=1 ip_dst=10.0.0.0/8>"});
    filt_t* both = filter({"icmp_echo<>"});
    struct {
        filt_t* f;
        uint8_t type;
        bool inbound;
        int32_t verdict;  // on a pass filter: STOP when matched, DROP when not
    } cases[] = {
        {out, 8, false, FW_STOP},
        {out, 0, true, FW_DROP} /* the reply's destination is local */,
        {out, 0, false, FW_DROP} /* an outbound reply: unmatched */,
        {out, 8, true, FW_DROP},
        {both, 8, true, FW_STOP},
        {both, 0, false, FW_STOP},
        {both, 3, true, FW_DROP},
    };
    for (const auto& c : cases) {
        Bytes p = c.inbound ? inPkt(kIcmp, icmp(c.type)) : outPkt(kIcmp, icmp(c.type));
        EXPECT_EQ(verdictOf(c.f, p, c.inbound), c.verdict) << int(c.type) << (c.inbound ? " in" : " out");
    }
    EXPECT_EQ(verdictOf(both, outPkt(kUdp, udp(1, 2)), false), FW_DROP);
    // A guard that matches restores the default an earlier one switched.
    filt_t* two = filter({"icmp_echo<ip_dst=1.1.1.1>", "icmp_echo<>"});
    EXPECT_EQ(verdictOf(two, outPkt(kIcmp, icmp(8)), false), FW_STOP);
}
