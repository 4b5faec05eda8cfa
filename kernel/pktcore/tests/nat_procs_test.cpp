// The stateless translating procedures basic_nat and basic_natr: options,
// refusals, the selector corrections, the NAT ARP addresses and traffic in
// both directions through filters loaded with them.
#include "nat_fixture.h"

namespace pt {
namespace {

class NatProcs : public NatFixture {};

const _sel_range kLan = rng(ip4(192, 168, 5, 0), ip4(192, 168, 5, 255), 0, 0xFFFFFFFFu);

TEST_F(NatProcs, BasicNatShiftsTheSubnetAndCorrectsTheInputSelector) {
    Bound b = bindTo("basic_nat", "base_ip=10.1.0.0", {kLan});
    ASSERT_NE(b.arg, nullptr);
    EXPECT_STREQ(stageOf(b.arg), "basic_nat_icmp_unreach_set_outer_src");
    ASSERT_EQ(b.in_local.size(), 1u);
    EXPECT_EQ(b.in_local[0].low.addr, ip4(10, 1, 0, 0));
    EXPECT_EQ(b.in_local[0].high.addr, ip4(10, 1, 0, 255));
    EXPECT_EQ(b.out_local[0].low.addr, ip4(192, 168, 5, 0)) << "output packets still carry the inside addresses";
    EXPECT_EQ(b.arp, (std::vector<std::pair<uint32_t, uint32_t>>{{ip4(10, 1, 0, 0), ip4(10, 1, 0, 255)}}));
    fw_release_cb_arg(b.arg);

    Bound plain = bindTo("basic_nat", "base_ip=10.1.0.0 icmp_unreach_set_outer_src=0 arp_reply=0", {kLan});
    ASSERT_NE(plain.arg, nullptr);
    EXPECT_STREQ(stageOf(plain.arg), "basic_nat");
    EXPECT_TRUE(plain.arp.empty());
    fw_release_cb_arg(plain.arg);
}

TEST_F(NatProcs, BasicNatTranslatesBothDirectionsThroughTheLookup) {
    filt_t* nf = natFilter("basic_nat<base_ip=10.1.0.0>", {kLan});
    ASSERT_NE(nf, nullptr);
    EXPECT_TRUE(nat_ranges_check_addr(ip4(10, 1, 0, 77))) << "the system answers ARP for the translated subnet";
    EXPECT_FALSE(nat_ranges_check_addr(ip4(10, 1, 1, 0)));
    Tcp t;
    t.sport = 3333;
    Pkt out(withL4Csum(ipv4(
                [] {
                    Ip h;
                    h.src = ip4(192, 168, 5, 7);
                    h.dst = kRemote;
                    return h;
                }(),
                tcp(t, "hi"))),
            false);
    auto d = dispatch(out);
    ASSERT_TRUE(d.filter.f);
    EXPECT_EQ(d.run.verdict, FW_STOP) << "the filter's action decides";
    Bytes o = out.bytes();
    EXPECT_EQ(ki_load_be32(&o[12]), ip4(10, 1, 0, 7));
    EXPECT_EQ(withL4Csum(o), o) << "the TCP checksum is right";
    // The answer comes to the translated address and finds the filter by its corrected selector.
    Tcp back;
    back.sport = 80;
    back.dport = 3333;
    Pkt in(withL4Csum(ipv4(
               [] {
                   Ip h;
                   h.src = kRemote;
                   h.dst = ip4(10, 1, 0, 7);
                   return h;
               }(),
               tcp(back))),
           true);
    auto r = dispatch(in);
    ASSERT_TRUE(r.filter.f);
    EXPECT_EQ(r.run.verdict, FW_STOP) << "the filter's action decides";
    Bytes i = in.bytes();
    EXPECT_EQ(ki_load_be32(&i[16]), ip4(192, 168, 5, 7));
    EXPECT_EQ(withL4Csum(i), i);
}

TEST_F(NatProcs, BadOptionsAndSelectorsAreRefused) {
    const _sel_range one = rng(ip4(192, 168, 1, 5), ip4(192, 168, 1, 5), svc(kTcp, 80), svc(kTcp, 80));
    struct Bad {
        const char* proc;
        const char* options;
        std::vector<_sel_range> local;
        std::string text;  // the reason of a "bad params" message, or the whole message
        bool params;
    } cases[] = {
        {"basic_nat", "", {kLan}, "'base_ip' is not specified", true},
        {"basic_nat", "base_ip=10.1.0", {kLan}, "failed to parse 'base_ip' value", true},
        {"basic_nat", "base_ip=10.1.0.0x", {kLan}, "failed to parse 'base_ip' value", true},
        {"basic_nat",
         "base_ip=10.1.0.0 arp_reply=2",
         {kLan},
         "failed to parse 'arp_reply' value, expecting 0 or 1",
         true},
        {"basic_nat",
         "base_ip=10.1.0.0 icmp_unreach_set_outer_src=x",
         {kLan},
         "failed to parse 'icmp_unreach_set_outer_src' value, expecting 0 or 1",
         true},
        {"basic_nat",
         "base_ip=10.1.0.0",
         {anyRange()},
         "bad filter selector: minimal local ip address is 0.0.0.0",
         true},
        {"basic_natr", "translated_ip=10.0.0", {kLan}, "failed to parse translated_ip value", true},
        {"basic_natr", "translated_port=70000", {one}, "failed to parse translated_port value", true},
        {"basic_natr",
         "translated_ip=0.0.0.0",
         {kLan},
         "neither non-zero translated_ip or translated_port is specified",
         true},
        {"basic_natr",
         "translated_port=8080",
         {kLan},
         "bad filter selector: if tranlated_port != 0 then local part of filter selector must be of one IP-address and "
         "TCP/UDP port",
         false},
        {"basic_natr",
         "translated_port=8080",
         {one, one},
         "bad filter selector: if tranlated_port != 0 then local part of filter selector must be of one IP-address and "
         "TCP/UDP port",
         false},
        {"basic_natr",
         "translated_port=8080",
         {rng(ip4(192, 168, 1, 5), ip4(192, 168, 1, 5), svc(kIcmp), svc(kIcmp))},
         "bad filter selector: if tranlated_port != 0 then local part of filter selector must be of one IP-address and "
         "TCP/UDP port",
         false},
        {"basic_natr",
         "translated_ip=10.2.0.0",
         {anyRange()},
         "bad filter selector: minimal local ip address is 0.0.0.0",
         false},
    };
    for (const Bad& c : cases) {
        fwMessages().clear();
        Bound b = bindTo(c.proc, c.options, c.local);
        EXPECT_EQ(b.arg, nullptr) << c.proc << " " << c.options;
        if (b.arg) {
            fw_release_cb_arg(b.arg);
            continue;
        }
        auto texts = loadTexts();
        ASSERT_FALSE(texts.empty()) << c.options;
        if (c.params)
            EXPECT_EQ(texts[0].substr(0, texts[0].find("): ")), "bad params (" + c.text) << c.options;
        else
            EXPECT_EQ(texts[0], c.text) << c.options;
    }
    fwMessages().clear();
    EXPECT_EQ(bindTo("basic_nat", "arp_reply=1", {kLan}).arg, nullptr);
    EXPECT_EQ(loadTexts().at(0),
              "bad params ('base_ip' is not specified): \"arp_reply=1\", correct format:\n"
              "base_ip=0.0.0.0\nicmp_unreach_set_outer_src=1\narp_reply=1\n");
}

TEST_F(NatProcs, BasicNatrRedirectsOneAddressAndPort) {
    const _sel_range web = rng(ip4(192, 168, 1, 5), ip4(192, 168, 1, 5), svc(kTcp, 80), svc(kTcp, 80));
    Bound b = bindTo("basic_natr", "translated_ip=10.9.9.9 translated_port=8080", {web});
    ASSERT_NE(b.arg, nullptr);
    EXPECT_STREQ(stageOf(b.arg), "basic_natr_icmp_unreach_set_outer_src");
    ASSERT_EQ(b.out_local.size(), 1u);
    EXPECT_EQ(b.out_local[0].low.addr, ip4(10, 9, 9, 9));
    EXPECT_EQ(b.out_local[0].high.pp, svc(kTcp, 8080)) << "replies leave from the redirected endpoint";
    EXPECT_EQ(b.in_local[0].low.addr, ip4(192, 168, 1, 5));
    EXPECT_EQ(b.arp, (std::vector<std::pair<uint32_t, uint32_t>>{{ip4(10, 9, 9, 9), ip4(10, 9, 9, 9)}}));
    fw_release_cb_arg(b.arg);

    filt_t* nf = natFilter("basic_natr<translated_ip=10.9.9.9 translated_port=8080>", {web});
    ASSERT_NE(nf, nullptr);
    Tcp t;
    t.sport = 5555;
    t.dport = 80;
    Pkt in(withL4Csum(ipv4(
               [] {
                   Ip h;
                   h.src = kRemote;
                   h.dst = ip4(192, 168, 1, 5);
                   return h;
               }(),
               tcp(t, "GET"))),
           true);
    EXPECT_EQ(run(nf, in).verdict, FW_STOP) << "the filter's action decides";
    Bytes i = in.bytes();
    EXPECT_EQ(ki_load_be32(&i[16]), ip4(10, 9, 9, 9));
    EXPECT_EQ(ki_load_be16(&i[22]), 8080);
    EXPECT_EQ(withL4Csum(i), i);
    Tcp back;
    back.sport = 8080;
    back.dport = 5555;
    Pkt out(withL4Csum(ipv4(
                [] {
                    Ip h;
                    h.src = ip4(10, 9, 9, 9);
                    h.dst = kRemote;
                    return h;
                }(),
                tcp(back, "200"))),
            false);
    EXPECT_EQ(run(nf, out).verdict, FW_STOP) << "the filter's action decides";
    Bytes o = out.bytes();
    EXPECT_EQ(ki_load_be32(&o[12]), ip4(192, 168, 1, 5));
    EXPECT_EQ(ki_load_be16(&o[20]), 80);
    EXPECT_EQ(withL4Csum(o), o);
}

TEST_F(NatProcs, BasicNatrWithAPortOnlyRewritesPorts) {
    const _sel_range dns = rng(ip4(192, 168, 1, 5), ip4(192, 168, 1, 5), svc(kUdp, 53), svc(kUdp, 53));
    Bound b = bindTo("basic_natr", "translated_port=5353 icmp_unreach_set_outer_src=0", {dns});
    ASSERT_NE(b.arg, nullptr);
    EXPECT_STREQ(stageOf(b.arg), "basic_natr_port_only");
    EXPECT_TRUE(b.arp.empty()) << "no address to answer ARP for";
    EXPECT_EQ(b.out_local[0].low.addr, ip4(192, 168, 1, 5));
    EXPECT_EQ(b.out_local[0].low.pp, svc(kUdp, 5353));
    fw_release_cb_arg(b.arg);

    filt_t* nf = natFilter("basic_natr<translated_port=5353>", {dns});
    ASSERT_NE(nf, nullptr);
    Pkt in(withL4Csum(ipv4(
               [] {
                   Ip h;
                   h.src = kRemote;
                   h.dst = ip4(192, 168, 1, 5);
                   h.proto = kUdp;
                   return h;
               }(),
               udp(4444, 53, "query"))),
           true);
    EXPECT_EQ(run(nf, in).verdict, FW_STOP) << "the filter's action decides";
    Bytes i = in.bytes();
    EXPECT_EQ(ki_load_be32(&i[16]), ip4(192, 168, 1, 5));
    EXPECT_EQ(ki_load_be16(&i[22]), 5353);
    EXPECT_EQ(withL4Csum(i), i);
}

TEST_F(NatProcs, BasicNatrWithoutAPortShiftsInputDestinations) {
    Bound b = bindTo("basic_natr", "translated_ip=10.2.0.0", {kLan});
    ASSERT_NE(b.arg, nullptr);
    EXPECT_STREQ(stageOf(b.arg), "basic_nat_icmp_unreach_set_outer_src");
    EXPECT_EQ(b.out_local[0].low.addr, ip4(10, 2, 0, 0));
    EXPECT_EQ(b.out_local[0].high.addr, ip4(10, 2, 0, 255));
    EXPECT_EQ(b.arp, (std::vector<std::pair<uint32_t, uint32_t>>{{ip4(10, 2, 0, 0), ip4(10, 2, 0, 255)}}));
    fw_release_cb_arg(b.arg);

    filt_t* nf = natFilter("basic_natr<translated_ip=10.2.0.0>", {kLan});
    ASSERT_NE(nf, nullptr);
    Pkt in(withL4Csum(ipv4(
               [] {
                   Ip h;
                   h.src = kRemote;
                   h.dst = ip4(192, 168, 5, 9);
                   h.proto = kUdp;
                   return h;
               }(),
               udp(1, 2, "x"))),
           true);
    EXPECT_EQ(run(nf, in).verdict, FW_STOP) << "the filter's action decides";
    EXPECT_EQ(ki_load_be32(&in.bytes()[16]), ip4(10, 2, 0, 9));
}

}  // namespace
}  // namespace pt
