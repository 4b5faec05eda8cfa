// IPComp inside an ESP tunnel on the outbound path. The tunnel's outer
// header goes on before the compressor runs, and the dispatcher made the
// packet fit the bundle before that: what reaches the ESP SA is one whole
// tunnelled datagram, whether the compressor shrank it or left it as it was.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "bundle_fixture.h"

using namespace pt;

namespace {

constexpr uint32_t kOptional = SA_F_OPTIONAL;

class IpCompInTunnel : public Encap {
protected:
    void SetUp() override {
        Encap::SetUp();
        deflate = st::openBuiltin(CP_ALG_DEFLATE);
        ASSERT_NE(deflate, 0u);
        f = owner(1, FILT_ACTION_APPLY_DROP, 0, 0);
        ASSERT_TRUE(f);
        // The IPComp pair is a negotiation of its own, leader of its group both ways.
        st::SaSpec s;
        s.proto = 'l';
        s.comp = deflate;
        s.ike = 0x200;
        s.flags = kLeader | kAbsent | kOptional | SA_F_PARALLEL;
        for (bool inbound : {false, true}) {
            s.inbound = inbound;
            s.idx = inbound ? 6 : 5;
            s.spi = inbound ? 0x6251 : 0x5162;
            Bytes r = s.request();
            ASSERT_EQ(mrv_sadb_add_sa(r.data(), static_cast<uint32_t>(r.size())), 1) << (inbound ? "in" : "out");
        }
        ASSERT_TRUE(espSa(1, 2, kLeader | kTunnel));
        ASSERT_EQ(attach(f, BundleDesc{{5, 1}, {6, 2}}), 1);
    }
    // What left from outcome `from` on, routed.
    static std::vector<Bytes> routed(unsigned from) {
        std::vector<Bytes> v;
        for (unsigned i = from; i < ki_inject_count(); i++)
            if (ki_inject_outcome(i)->kind == KI_OUT_ROUTED) v.push_back(sent(i));
        return v;
    }
    uint64_t deflate = 0;
    filt_t* f = nullptr;
};

// A UDP datagram of total bytes without DF; its payload random (deflate
// cannot shrink it) or zeros.
Bytes datagram(uint32_t total, bool random) {
    Bytes p = ipPacket(total, kUdp, 20, 0);
    std::mt19937 gen(total);
    for (size_t i = 28; i < p.size(); i++) p[i] = random ? static_cast<uint8_t>(gen()) : 0;
    p[10] = p[11] = 0;
    ki_store_be16(&p[10], csum(p.data(), 20));
    return p;
}

}  // namespace

TEST_F(IpCompInTunnel, APacketThatFitsTheBundleLeavesAsOneWholeEspDatagram) {
    // 1438 bytes is what the ESP tunnel leaves of 1500; the compressor adds nothing.
    struct Case {
        const char* what;
        uint32_t total;
        bool random;
        uint8_t outer_proto;  // inside the ESP: the inner packet as it was, or IPComp
    } cases[] = {{"incompressible, as large as fits", 1438, true, 4},
                 {"incompressible, smaller", 1000, true, 4},
                 {"zeros, as large as fits", 1438, false, 108}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes inner = datagram(c.total, c.random);
        const unsigned n = ki_inject_count();
        out(inner, &eth1, 10 + n);
        ASSERT_GE(outcomes(n + 1).size(), n + 1);
        const std::vector<Bytes> esp = routed(n);
        ASSERT_EQ(esp.size(), 1u) << "not cut after the compressor";
        const Bytes& e = esp[0];
        EXPECT_EQ(ki_load_be16(&e[6]) & 0x3FFFu, 0u) << "no fragment";
        EXPECT_LE(e.size(), 1500u);
        EXPECT_EQ(e[9], 50);
        pcap_data_t* b = st::packetBuffer(e, 64, 16);
        uint32_t status[2] = {0, 0};
        ASSERT_EQ(ctx(2)->c.pmodule->decapsulate(&b, 0, ctx(2), status), SA_V_DONE);
        const Bytes opened = st::packetBytes(b);
        ki_kfree_skb(b);
        ASSERT_GE(opened.size(), 24u);
        EXPECT_EQ(opened[9], c.outer_proto);
        if (c.outer_proto == 4)
            EXPECT_EQ(Bytes(opened.begin() + 20, opened.end()), forwarded(inner));
        else
            EXPECT_LT(e.size(), 200u) << "the zeros shrank";
    }
    EXPECT_EQ(outStat(DS_OUT_FRAGS_CREATED), 0u);
    EXPECT_EQ(outStat(DS_OUT_ENCAPSULATED), 3u);
}
