// Quick Mode's own rules over the IKEv1 SA fixture: the consistency test of
// the transforms it offers (one DH group, one encapsulation, the UDP
// encapsulation of the NAT traversal kind with NAT-OA for transport), and
// the end of the bundle: the SPI of a protocol the peer left out is given
// back, keys that cannot be derived install nothing (86/209), and an
// exchange that ends before installing returns its reserved SPIs.
#include <gtest/gtest.h>

#include "ike/ike1_quick_mode.h"
#include "ike/ike1_sa.h"
#include "ike/ike_version.h"
#include "ike1_fakes.h"
#include "sa_fixture.h"

using namespace ikt;

namespace {

struct QuickMode1 : SaCore {
    void SetUp() override {
        SaCore::SetUp();
        ike1Host().reset();
        sa = static_cast<Ike1Sa*>(createSA1(IKE_GOAL_IPSEC, IKE_XCHG_MAIN, 7, IkeIpPort(0x0A000001, 500),
                                            IkeIpPort(0x0A000002, 500)));
        ASSERT_EQ(ikeSaList.addSa(sa, nullptr, nullptr), sa);
        setState(sa, 0xFA);
    }
    void TearDown() override {
        ikeSaList.releaseSa(sa);
        SaCore::TearDown();
    }
    // params of AH and ESP with those encapsulation and group words.
    static void set(IkeSaParams* p, uint32_t encapAh, uint32_t groupAh, uint32_t encapEsp, uint32_t groupEsp) {
        p[0].transform[0] = encapAh, p[0].transform[5] = groupAh;
        p[1].transform[0] = encapEsp, p[1].transform[5] = groupEsp;
    }
    Ike1Sa* sa = nullptr;
};

TEST_F(QuickMode1, OfferedBundlesNeedOneGroupAndOneEncapsulation) {
    struct Case {
        const char* name;
        uint16_t protocols;
        uint32_t encapAh, groupAh, encapEsp, groupEsp;
        uint8_t natt;  // the IKE SA's NAT traversal kind
        const char* reason;
        uint32_t pfs;           // the PFS group fixed by the offer
        uint32_t flags;         // exchange conditions set (PFS 0x8, NAT-OA 0x20)
        uint32_t espEncapOut;   // ESP's encapsulation word after the test
    };
    const Case cases[] = {
        {"ESP tunnel, no PFS", 2, 0, 0, 1, 0, 0, nullptr, 0, 0, 1},
        {"ESP tunnel, group 14", 2, 0, 0, 1, 14, 0, nullptr, 14, 0x8, 1},
        {"AH and ESP, one group", 3, 1, 2, 1, 2, 0, nullptr, 2, 0x8, 1},
        {"AH and ESP, two groups", 3, 1, 2, 1, 14, 0, "Multiple DH Groups", 2, 0x8, 1},
        {"AH tunnel, ESP transport", 3, 1, 0, 2, 0, 0, "Contradicting encapsulation Modes", 0, 0, 2},
        {"RFC 3947 NAT: tunnel in UDP", 2, 0, 0, 1, 0, 0x83, nullptr, 0, 0, 0x11},
        {"RFC 3947 NAT: transport in UDP with NAT-OA", 2, 0, 0, 2, 0, 0x83, nullptr, 0, 0x20, 0x12},
        {"Huttunen NAT: transport, no NAT-OA", 2, 0, 0, 2, 0, 0x81, nullptr, 0, 0, 0x22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* x = new Ike1ExchangeQM(nullptr, sa);
        x->condBytes[3] = c.natt;
        IkeSaParams p[3];
        set(p, c.encapAh, c.groupAh, c.encapEsp, c.groupEsp);
        const char* r = x->saParamsInconsistent(c.protocols, p, nullptr);
        EXPECT_STREQ(c.reason, r);
        EXPECT_EQ(c.pfs, x->pfsGroup);
        EXPECT_EQ(c.flags, x->flags & (Ike1ExchangeQM::kPfs | Ike1ExchangeQM::kNatOa));
        EXPECT_EQ(c.espEncapOut, p[1].transform[0]);
        delete x;
    }
}

TEST_F(QuickMode1, ABundleWithoutKeysInstallsNothingAndGivesTheSpisBack) {
    auto* x = new Ike1ExchangeQM(nullptr, sa);
    // The peer answered ESP only; an AH SPI was reserved for the offer.
    x->ipsec.slots[IKE_PROTO_AH].spi[1] = 0x11111111;
    x->ipsec.slots[IKE_PROTO_ESP].spi[0] = 0x22222222;
    x->ipsec.slots[IKE_PROTO_ESP].spi[1] = 0x33333333;
    x->ipsec.slots[IKE_PROTO_ESP].words[2] = 0x2002F10;  // aes128-cbc
    x->pfsGroup = 0;
    EXPECT_FALSE(x->loadBundle());
    EXPECT_EQ(86u << 16 | 209u, x->result);
    EXPECT_FALSE(x->installed());
    EXPECT_TRUE(ike1Host().bundles.empty());
    ASSERT_EQ(1u, ike1Host().releasedSpis.size());
    EXPECT_EQ(IKE_PROTO_AH, ike1Host().releasedSpis[0].first);
    EXPECT_EQ(0x11111111u, ike1Host().releasedSpis[0].second);
    // The failed exchange returns the inbound SPI it still holds.
    delete x;
    ASSERT_EQ(2u, ike1Host().releasedSpis.size());
    EXPECT_EQ(IKE_PROTO_ESP, ike1Host().releasedSpis[1].first);
    EXPECT_EQ(0x33333333u, ike1Host().releasedSpis[1].second);
    EXPECT_TRUE(ike1Host().deletedIn.empty());
}

}  // namespace
