// basic_napt through the engine: the first output packet of a connection
// gets a binding and a connection whose tracking stage translates both
// ways; exhaustion, reuse, refusals, ICMP echo, the module settings.
#include "nat_fixture.h"
#include "pktcore/nat_binding.h"
#include "pktcore/subsystems.h"

#include <set>

namespace pt {
namespace {

constexpr uint32_t kNat = ip4(203, 0, 113, 5);

class Napt : public NatFixture {
protected:
    void TearDown() override {
        // Restore the module-wide settings a case changed.
        EXPECT_EQ(fw_proc_basic_napt.set_settings("port_min=16384 port_max=65535 icmp_id_start=0 icmp_id_end=65535 "
                                                  "icmp_max_time_between_pings=5 icmp_ping_reply_timeout=120"),
                  nullptr);
        NatFixture::TearDown();
    }
    static std::string kindOf(const Held_& f) {
        if (!f) return "none";
        return filt_is_dynamic(f.f) ? "dynamic" : "static";
    }
    Bytes from(uint32_t src, uint16_t sport, uint32_t dst = kRemote, uint16_t dport = 80, uint8_t flags = SYN) {
        Tcp t;
        t.sport = sport;
        t.dport = dport;
        t.flags = flags;
        Ip h;
        h.src = src;
        h.dst = dst;
        h.proto = kTcp;
        return withL4Csum(ipv4(h, tcp(t, "x")));
    }
    std::vector<std::string> warnings() {
        std::vector<std::string> v;
        for (const FwMsg& m : fwMessages())
            if (m.kind == 1 && m.level == 2) v.push_back(m.text);
        return v;
    }
};

TEST_F(Napt, AConnectionIsTranslatedBothWaysByItsTrackingStage) {
    ASSERT_NE(filter({"basic_napt<translated_ip=203.0.113.5:1024..1030>"}), nullptr);
    EXPECT_TRUE(nat_ranges_check_addr(kNat)) << "the system answers ARP for the translated address";
    Pkt syn(from(kLocal, 40000), false);
    auto d = dispatch(syn);
    EXPECT_EQ(kindOf(d.filter), "static");
    EXPECT_EQ(d.run.verdict, FW_STOP);
    Bytes o = syn.bytes();
    EXPECT_EQ(ki_load_be32(&o[12]), kNat);
    EXPECT_EQ(ki_load_be16(&o[20]), 1024);
    EXPECT_EQ(withL4Csum(o), o);
    ASSERT_EQ(filt_dynamic_count(), 1u);

    // The answer to the translated endpoint finds the connection and goes back to the inside host.
    Tcp back;
    back.sport = 80;
    back.dport = 1024;
    back.flags = SYN | ACK;
    Pkt reply(withL4Csum(inPkt(kTcp, tcp(back),
                               [] {
                                   Ip h;
                                   return h;
                               }())),
              true);
    {
        Bytes b = reply.bytes();
        ki_store_be32(&b[16], kNat);
        ki_store_be16(&b[10], 0);
        ki_store_be16(&b[10], sum16(b.data(), 20));
        reply.~Pkt();
        new (&reply) Pkt(withL4Csum(b), true);
    }
    auto r = dispatch(reply);
    ASSERT_EQ(kindOf(r.filter), "dynamic");
    EXPECT_STREQ(fw_arg_stage(r.filter->procs[0])->name, "basic_napt_icmp_unreach_set_outer_src:track_tcp");
    EXPECT_EQ(dfilt_remaining(filt_dynamic(r.filter.f)), 1200u);
    Bytes i = reply.bytes();
    EXPECT_EQ(ki_load_be32(&i[16]), kLocal);
    EXPECT_EQ(ki_load_be16(&i[22]), 40000);
    EXPECT_EQ(withL4Csum(i), i);
    // Later output packets of the connection carry the inside endpoint and find it too.
    Pkt ack(from(kLocal, 40000, kRemote, 80, ACK), false);
    auto a = dispatch(ack);
    EXPECT_EQ(kindOf(a.filter), "dynamic");
    EXPECT_EQ(ki_load_be16(&ack.bytes()[20]), 1024);
    EXPECT_EQ(filt_dynamic_count(), 1u);
}

TEST_F(Napt, ConnectionsShareTheAddressUntilThePortRangeIsExhausted) {
    ASSERT_NE(filter({"basic_napt<translated_ip=203.0.113.5:1024..1025>"}), nullptr);
    std::set<uint16_t> ports;
    for (uint32_t h = 0; h < 2; h++) {
        Pkt p(from(kLocal + h, 40000), false);
        dispatch(p);
        Bytes o = p.bytes();
        EXPECT_EQ(ki_load_be32(&o[12]), kNat);
        ports.insert(ki_load_be16(&o[20]));
    }
    EXPECT_EQ(ports, (std::set<uint16_t>{1024, 1025}));
    // Another destination is another set of bindings: the first port again.
    Pkt other(from(kLocal + 9, 40000, kRemote + 1), false);
    dispatch(other);
    EXPECT_EQ(ki_load_be16(&other.bytes()[20]), 1024);
    fwMessages().clear();
    Pkt third(from(kLocal + 2, 40000), false);
    EXPECT_EQ(dispatch(third).run.verdict, FW_DROP);
    EXPECT_EQ(warnings(), (std::vector<std::string>{"[NAPT]: no free dynamic ports/ids available in range 1024..1025 "
                                                    "to allocate binding for translated IP-address '203.0.113.5'"}));
    EXPECT_EQ(ki_load_be32(&third.bytes()[12]), kLocal + 2) << "an exhausted packet is left as it was";
}

TEST_F(Napt, AnotherInstanceReusesOrRefusesAnExistingBinding) {
    filt_t* a = filter({"basic_napt<translated_ip=203.0.113.5..203.0.113.6>"});
    filt_t* same = filter({"basic_napt<translated_ip=203.0.113.5..203.0.113.6>"});
    filt_t* other = filter({"basic_napt<translated_ip=198.51.100.1..198.51.100.2 arp_reply=0>"});
    ASSERT_TRUE(a && same && other);
    Pkt p(from(kLocal, 40000), false);
    EXPECT_EQ(run(a, p).verdict, FW_STOP);
    Bytes first = p.bytes();
    EXPECT_EQ(ki_load_be16(&first[20]), 16384) << "the settings' port range";
    Pkt q(from(kLocal, 40000), false);
    EXPECT_EQ(run(same, q).verdict, FW_STOP);
    EXPECT_EQ(q.bytes(), first) << "translated with the binding there";
    EXPECT_EQ(filt_dynamic_count(), 1u) << "and no second connection";
    fwMessages().clear();
    Pkt r(from(kLocal, 40000), false);
    EXPECT_EQ(run(other, r).verdict, FW_ERROR);
    EXPECT_EQ(warnings(), (std::vector<std::string>{
                              "[NAPT]: cannot allocate binding to translate source IP-address of this packet to some "
                              "IP-address from range [198.51.100.1..198.51.100.2], other fw-proc already translates it "
                              "to '203.0.113.5:16384'"}));
}

TEST_F(Napt, PacketsWithoutAConnectionAreDropped) {
    filt_t* f = filter({"basic_napt<translated_ip=203.0.113.5>"});
    ASSERT_NE(f, nullptr);
    Ip h;
    h.src = kRemote;
    h.dst = kNat;
    h.proto = kUdp;
    struct {
        Bytes pkt;
        bool in;
        bool inner;
        const char* text;
    } cases[] = {
        {withL4Csum(ipv4(h, udp(53, 16384))), true, false, "[NAPT]: no dynamic binding found for incoming packet"},
        {icmpError(
             [] {
                 Ip e;
                 e.src = kLocal;
                 e.dst = kRemote;
                 return e;
             }(),
             3, 3, withL4Csum(ipv4(h, udp(53, 16384)))),
         false, true, "[NAPT]: no dynamic binding found for outgoing ICMP_UNREACH-like message"},
        {outPkt(kIcmp, icmp(9)), false, false, "[NAPT]: unsupported ICMP type: 9, expecting ICMP_ECHO-like packet"},
        {outPkt(47, Bytes(8, 0)), false, false,
         "[NAPT]: unsupported IP-protocol: 47, expecting TCP/UDP/ICMP_ECHO-like packet"},
    };
    for (auto& c : cases) {
        fwMessages().clear();
        Pkt p(c.pkt, c.in);
        _kpair_sel inner{};
        EXPECT_EQ(run(f, p, c.inner ? &inner : nullptr).verdict, FW_DROP) << c.text;
        EXPECT_EQ(warnings(), std::vector<std::string>{c.text});
    }
    EXPECT_EQ(filt_dynamic_count(), 0u);
}

TEST_F(Napt, EchoAndOtherEchoLikeMessagesGetIds) {
    ASSERT_EQ(fw_proc_basic_napt.set_settings("icmp_id_start=100 icmp_id_end=200 icmp_ping_reply_timeout=30 "
                                              "icmp_max_time_between_pings=7"),
              nullptr);
    ASSERT_NE(filter({"basic_napt<translated_ip=203.0.113.5>"}), nullptr);
    Pkt ping(withL4Csum(outPkt(kIcmp, icmp(8, 0, 0x4242, 1))), false);
    dispatch(ping);
    Bytes o = ping.bytes();
    EXPECT_EQ(ki_load_be32(&o[12]), kNat);
    EXPECT_EQ(ki_load_be16(&o[24]), 100);
    EXPECT_EQ(withL4Csum(o), o);
    ASSERT_EQ(filt_dynamic_count(), 1u);
    Ip h;
    h.src = kRemote;
    h.dst = kNat;
    h.proto = kIcmp;
    Pkt pong(withL4Csum(ipv4(h, icmp(0, 0, 100, 1))), true);
    auto r = dispatch(pong);
    ASSERT_EQ(kindOf(r.filter), "dynamic") << "the request's connection is its replies'";
    Bytes i = pong.bytes();
    EXPECT_EQ(ki_load_be32(&i[16]), kLocal);
    EXPECT_EQ(ki_load_be16(&i[24]), 0x4242);
    EXPECT_EQ(withL4Csum(i), i);
    EXPECT_EQ(dfilt_remaining(filt_dynamic(r.filter.f)), 7u) << "after a reply: the time between pings";
    // A timestamp request is echo-like too.
    Pkt ts(withL4Csum(outPkt(kIcmp, icmp(13, 0, 0x55, 1))), false);
    dispatch(ts);
    EXPECT_EQ(ki_load_be16(&ts.bytes()[24]), 101);
}

TEST_F(Napt, SettingsAreCheckedPairByPair) {
    const fw_proc_info_t& p = fw_proc_basic_napt;
    EXPECT_STREQ(p.set_settings("port_min=0"), "port_min must be non-zero");
    EXPECT_STREQ(p.set_settings("port_min=2000 port_max=1000"), "port_min > port_max");
    EXPECT_STREQ(p.set_settings("port_max=70000"), "failed to parse port_max value");
    EXPECT_STREQ(p.set_settings("icmp_id_start=9 icmp_id_end=8"), "icmp_id_start > icmp_id_end");
    EXPECT_STREQ(p.set_settings("icmp_ping_reply_timeout=x"), "failed to parse icmp_ping_reply_timeout value");
    // The port pair is stored before the ICMP pair fails.
    EXPECT_STREQ(p.set_settings("port_min=3000 port_max=3001 icmp_id_start=x"), "failed to parse icmp_id_start value");
    filt_t* f = filter({"basic_napt<translated_ip=203.0.113.5>"});
    ASSERT_NE(f, nullptr);
    Pkt q(from(kLocal, 40000), false);
    run(f, q);
    EXPECT_EQ(ki_load_be16(&q.bytes()[20]), 3000);
}

TEST_F(Napt, BadOptionsAreRefused) {
    struct {
        const char* options;
        const char* reason;
    } cases[] = {
        {"", "'translated_ip' is not specified"},
        {"translated_ip=203.0.113", "failed to parse 'translated_ip' value"},
        {"translated_ip=203.0.113.5..x", "failed to parse 'translated_ip' range value"},
        {"translated_ip=203.0.113.5..203.0.113.1", "bad 'translated_ip' address range: min > max"},
        {"translated_ip=203.0.113.5:2000..1000", "failed to parse 'translated_ip' range value"},
        {"translated_ip=203.0.113.5:http", "failed to parse 'translated_ip' range value"},
        {"translated_ip=203.0.113.5 arp_reply=5", "failed to parse 'arp_reply' value, expecting 0 or 1"},
    };
    for (auto& c : cases) EXPECT_EQ(refusal("basic_napt", c.options), c.reason) << c.options;
}

TEST_F(Napt, ABindingLeavesWithItsConnection) {
    ASSERT_NE(filter({"basic_napt<translated_ip=203.0.113.5:1024..1024>"}), nullptr);
    Pkt p(from(kLocal, 40000), false);
    dispatch(p);
    uint32_t a = 0, d = 0;
    napt_binding_counts(NAPT_PROTO_TCP, &a, &d);
    EXPECT_EQ(std::make_pair(a, d), std::make_pair(1u, 1u));
    // The connection expires and its record goes: its argument, and the binding with it.
    ki_clock_advance(1201u * KI_HZ);
    dyn_filt_timer(0);
    EXPECT_EQ(filt_dynamic_count(), 0u);
    cleanup_dead_dynamic_filters();
    napt_binding_counts(NAPT_PROTO_TCP, &a, &d);
    EXPECT_EQ(std::make_pair(a, d), std::make_pair(0u, 0u));
    Pkt again(from(kLocal + 1, 40000), false);
    dispatch(again);
    EXPECT_EQ(ki_load_be16(&again.bytes()[20]), 1024) << "the port is free again";
}

}  // namespace
}  // namespace pt
