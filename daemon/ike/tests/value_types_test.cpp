// Identity references and traffic-selector arithmetic.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "ike/ike_types.h"

namespace {

IkeSingleTrSel sel(uint8_t kind, uint32_t first, uint32_t second, uint8_t proto = 0, uint16_t from = 0,
                   uint16_t to = 0xFFFF) {
    IkeSingleTrSel s;
    s.kind = kind;
    s.first = first;
    s.second = second;
    s.protocol = proto;
    s.portFrom = from;
    s.portTo = to;
    return s;
}
constexpr uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

}  // namespace

TEST(IdRef, SixBytesEmbeddedSevenByDigestTypeMatters) {
    const uint8_t six[] = {1, 2, 3, 4, 5, 6};
    IkeId a;
    a.set(IKE_ID_KEY_ID, six, 6);
    // byte 0 type*2 = 4, byte 1 length 6, then the data: little-endian words.
    EXPECT_EQ(a.idref_lo, (uint32_t)(0x04 | 0x06 << 8 | 1 << 16 | 2 << 24) | 1u);
    EXPECT_EQ(a.idref_hi, (uint32_t)(3 | 4 << 8 | 5 << 16 | 6 << 24));

    const uint8_t seven[] = {'a', 'b', 'c', 'd', 'e', 'f', 'g'};
    IkeId b;
    b.set(IKE_ID_FQDN, seven, 7);
    uint8_t md[16];
    unsigned n = 0;
    EVP_Digest(seven, 7, md, &n, EVP_md5(), nullptr);
    const uint32_t w0 = md[0] | md[1] << 8 | md[2] << 16 | (uint32_t)md[3] << 24;
    const uint32_t w1 = md[4] | md[5] << 8 | md[6] << 16 | (uint32_t)md[7] << 24;
    EXPECT_EQ(b.idref_lo, (w0 ^ (IKE_ID_FQDN * 2)) | 1u);
    EXPECT_EQ(b.idref_hi, w1);

    IkeId c, d;
    c.set(IKE_ID_EMAIL, seven, 7);
    d.set(IKE_ID_FQDN, seven, 7);
    EXPECT_NE(c.idref(), b.idref()) << "the type changes the reference";
    EXPECT_EQ(d.idref(), b.idref()) << "same type and bytes, same reference";
    IkeId none;
    none.set(IKE_ID_NONE, nullptr, 0);
    EXPECT_EQ(none.idref_lo & 1u, 1u) << "a computed reference always has bit 0";

    // Identities beyond the inline 28 bytes live on the heap and still compare.
    uint8_t dn[100];
    for (int i = 0; i < 100; ++i) dn[i] = (uint8_t)i;
    IkeId e, f;
    e.set(IKE_ID_DN, dn, 100);
    f = e;
    EXPECT_EQ(f.idref(), e.idref());
    EXPECT_EQ(memcmp(f.data(), dn, 100), 0);
}

TEST(TrSel, SingleEncompassesSingle) {
    const IkeSingleTrSel subnet = sel(3, ip(10, 0, 0, 0), ip(255, 255, 255, 0));
    const IkeSingleTrSel range = sel(2, ip(10, 0, 0, 5), ip(10, 0, 0, 9));
    const IkeSingleTrSel anyTcp = sel(3, ip(10, 0, 0, 0), ip(255, 255, 255, 0), 6, 0, 0xFFFF);
    struct Case {
        const char* what;
        IkeSingleTrSel wide, narrow;
        bool in;
    } cases[] = {
        {"subnet holds .255", subnet, sel(1, ip(10, 0, 0, 255), 0), true},
        {"subnet not 10.0.1.0", subnet, sel(1, ip(10, 0, 1, 0), 0), false},
        {"range holds its end", range, sel(1, ip(10, 0, 0, 9), 0), true},
        {"range not past it", range, sel(1, ip(10, 0, 0, 10), 0), false},
        {"protocol 0 holds tcp", subnet, sel(1, ip(10, 0, 0, 7), 0, 6, 80, 80), true},
        {"tcp any-port not udp", anyTcp, sel(1, ip(10, 0, 0, 7), 0, 17), false},
        {"tcp ports inside", sel(3, ip(10, 0, 0, 0), ip(255, 255, 255, 0), 6, 80, 90),
         sel(1, ip(10, 0, 0, 7), 0, 6, 81, 90), true},
        {"tcp ports past", sel(3, ip(10, 0, 0, 0), ip(255, 255, 255, 0), 6, 80, 90),
         sel(1, ip(10, 0, 0, 7), 0, 6, 81, 91), false},
        {"icmp type and code each", sel(1, ip(1, 1, 1, 1), 0, 1, 0x0800, 0x08FF),
         sel(1, ip(1, 1, 1, 1), 0, 1, 0x0800, 0x0800), true},
        {"icmp code below", sel(1, ip(1, 1, 1, 1), 0, 1, 0x0805, 0x08FF), sel(1, ip(1, 1, 1, 1), 0, 1, 0x0800, 0x0800),
         false},
        {"single holds only itself", sel(1, ip(1, 1, 1, 1), 0), sel(2, ip(1, 1, 1, 1), ip(1, 1, 1, 2)), false},
        {"kind 0 selects nothing", sel(0, 0, 0xFFFFFFFF), sel(1, 5, 0), false},
        {"nothing in nothing", subnet, sel(4, ip(10, 0, 0, 1), 0), false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.wide.encompass(c.narrow), c.in) << c.what;
    EXPECT_TRUE(subnet.encompass(ip(10, 0, 0, 255)));
    EXPECT_FALSE(subnet.encompass(ip(10, 0, 1, 0)));
    EXPECT_TRUE(range.encompass(ip(10, 0, 0, 9)));
    EXPECT_FALSE(sel(0, 0, 0xFFFFFFFF).encompass(1u));
}

TEST(TrSel, SetsEncompassSideBySide) {
    IkeTrSel wide;
    wide.first[0] = sel(3, ip(10, 0, 0, 0), ip(255, 255, 255, 0));
    wide.further[0].push_back(sel(3, ip(10, 0, 2, 0), ip(255, 255, 255, 0)));
    wide.first[1] = sel(2, ip(192, 168, 0, 1), ip(192, 168, 0, 9));

    IkeTrSel narrow;
    narrow.first[0] = sel(1, ip(10, 0, 0, 7), 0);
    narrow.further[0].push_back(sel(1, ip(10, 0, 2, 7), 0));  // held by the further selector
    narrow.first[1] = sel(1, ip(192, 168, 0, 9), 0);
    EXPECT_TRUE(wide.encompass(narrow));
    narrow.further[1].push_back(sel(1, ip(192, 168, 0, 10), 0));  // one uncontained selector
    EXPECT_FALSE(wide.encompass(narrow));

    IkeSimpleTrSel simple;
    simple.side[0] = sel(1, ip(10, 0, 2, 200), 0);
    simple.side[1] = sel(1, ip(192, 168, 0, 3), 0);
    EXPECT_TRUE(wide.encompass(simple));
    simple.side[1] = sel(1, ip(192, 168, 1, 3), 0);
    EXPECT_FALSE(wide.encompass(simple));
    EXPECT_TRUE(wide.encompass(0, ip(10, 0, 2, 1)));
    EXPECT_FALSE(wide.encompass(1, ip(10, 0, 2, 1)));
    EXPECT_FALSE(wide.encompass(2, ip(10, 0, 2, 1)));
    EXPECT_EQ(wide.further[0].at(5).kind, 0) << "past the end reads an all-zero selector";
}

TEST(TrSel, SingleIP) {
    IkeTrSel t;
    t.first[0] = sel(1, ip(10, 0, 0, 1), 0, 6, 80, 80);
    t.further[0].push_back(sel(1, ip(10, 0, 0, 1), 0, 17));
    EXPECT_EQ(t.singleIP(0), ip(10, 0, 0, 1));
    t.further[0].push_back(sel(1, ip(10, 0, 0, 2), 0));
    EXPECT_EQ(t.singleIP(0), 0u) << "a further selector with another address";
    t.first[1] = sel(3, ip(10, 1, 0, 0), ip(255, 255, 0, 0), 6, 22, 22);
    EXPECT_EQ(t.singleIP(1), 0u);
    t.singleIP(1, ip(10, 1, 2, 3));
    EXPECT_EQ(t.singleIP(1), ip(10, 1, 2, 3));
    EXPECT_EQ(t.first[1].protocol, 6) << "protocol and ports stay";
    EXPECT_EQ(t.first[1].portFrom, 22);
    t.singleIP(0, ip(9, 9, 9, 9));
    EXPECT_EQ(t.singleIP(0), ip(9, 9, 9, 9));
}
