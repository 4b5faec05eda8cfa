// Outer headers of tunnel SAs and the choice of the SA that tunnels a bundle.
#include <gtest/gtest.h>

#include <cstring>

#include "packets.h"
#include "pktcore/disp_tunnel.h"
#include "sa_fixture.h"

namespace {

using pt::Bytes;

in_out_context_t tunnelSa(uint32_t flags, uint8_t tos = 0) {
    in_out_context_t t{};
    t.c.flags = flags | SA_F_TUNNEL | SA_F_LEADER;
    t.d.out.local_addr = st::wireAddr(192, 0, 2, 2);
    t.d.out.peer = {st::wireAddr(198, 51, 100, 7), st::wirePort(4500)};
    t.d.out.tos = tos;
    return t;
}

uint32_t df(uint32_t mode) { return mode << SA_F_MODE_SHIFT; }

struct Prepended {
    Bytes outer, inner;
};

Prepended prepend(const Bytes& ip, const in_out_context_t& t, bool deferred) {
    pcap_data_t* b = st::packetBuffer(ip);
    EXPECT_EQ(ip_prepend_one(&b, &t, deferred), 1);
    Bytes all = st::packetBytes(b);
    _pcap_free_chain(b);
    EXPECT_EQ(all.size(), ip.size() + 20);
    return {Bytes(all.begin(), all.begin() + 20), Bytes(all.begin() + 20, all.end())};
}

TEST(Tunnel, TheOuterHeaderCarriesTheSasAddressesProtocol4Ttl255AndTheDfMode) {
    disp_tunnel_reset_ids();
    Bytes plain = pt::ipPacket(60, 6, 20, 0, 0x28);
    Bytes withDf = pt::ipPacket(60, 6, 20, 0x4000, 0x28);
    Bytes fragment = pt::ipPacket(60, 6, 20, 0x4000 | 0x2000 | 3, 0x28);  // MF and an offset are never copied
    struct Case {
        const char* what;
        uint32_t flags;
        const Bytes& inner;
        uint8_t frag0, tos;
    } cases[] = {{"copy, inner without DF", df(SA_DF_COPY), plain, 0x00, 0x28},
                 {"copy, inner with DF", df(SA_DF_COPY), withDf, 0x40, 0x28},
                 {"copy takes DF alone", df(SA_DF_COPY), fragment, 0x40, 0x28},
                 {"clear", df(SA_DF_CLEAR), withDf, 0x00, 0x28},
                 {"set", df(SA_DF_SET), plain, 0x40, 0x28},
                 {"fixed TOS", df(SA_DF_COPY) | SA_F_FIXED_TOS, plain, 0x00, 0xB8}};
    uint16_t id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        in_out_context_t t = tunnelSa(c.flags, 0xB8);
        Prepended p = prepend(c.inner, t, false);
        const Bytes& o = p.outer;
        EXPECT_EQ(o[0], 0x45);
        EXPECT_EQ(o[1], c.tos);
        EXPECT_EQ(ki_load_be16(&o[2]), c.inner.size() + 20);
        EXPECT_EQ(ki_load_be16(&o[4]), ++id) << "the next identification";
        EXPECT_EQ(o[6], c.frag0);
        EXPECT_EQ(o[7], 0);
        EXPECT_EQ(o[8], 255);
        EXPECT_EQ(o[9], 4);
        EXPECT_EQ(Bytes(o.begin() + 12, o.begin() + 20), Bytes({192, 0, 2, 2, 198, 51, 100, 7}));
        EXPECT_EQ(pt::csum(o.data(), 20), 0) << "a valid outer checksum";
        EXPECT_EQ(p.inner[8], c.inner[8] - 1) << "the inner TTL went down by one";
        EXPECT_EQ(pt::csum(p.inner.data(), 20), 0) << "the inner checksum follows the TTL";
        Bytes rest(c.inner), got(p.inner);
        rest[8] = got[8] = 0;
        rest[10] = rest[11] = got[10] = got[11] = 0;
        EXPECT_EQ(got, rest) << "nothing else of the inner packet changed";
    }
}

TEST(Tunnel, DeferredChecksumsLeaveTheOuterOneAndRecomputeTheInnerOne) {
    Bytes ip = pt::ipPacket(48, 17, 24);  // an option word: the whole inner header is summed
    ip[10] = ip[11] = 0xEE;               // a wrong checksum: recomputed, not adjusted
    Prepended p = prepend(ip, tunnelSa(df(SA_DF_SET)), true);
    EXPECT_EQ(p.outer[10], 0);
    EXPECT_EQ(p.outer[11], 0);
    EXPECT_EQ(pt::csum(p.inner.data(), 24), 0);
}

TEST(Tunnel, AFloatingPeerIsReadFromItsCell) {
    in_out_context_t t = tunnelSa(SA_F_FLOATING);
    ki_atomic64_t* cell = nullptr;
    uint32_t moved = st::wireAddr(203, 0, 113, 9);
    ASSERT_TRUE(_ki_atomic64_init(&cell, 1, static_cast<int64_t>(uint64_t{st::wirePort(4501)} << 32 | moved)));
    t.d.out.peer_cell = cell;
    sa_addr_port_t peer = sa_out_peer(&t);
    EXPECT_EQ(peer.addr, moved);
    EXPECT_EQ(peer.port, st::wirePort(4501));
    Prepended p = prepend(pt::ipPacket(40, 6), t, false);
    EXPECT_EQ(Bytes(p.outer.begin() + 16, p.outer.begin() + 20), Bytes({203, 0, 113, 9}));
    t.c.flags &= ~SA_F_FLOATING;
    EXPECT_EQ(sa_out_peer(&t).addr, st::wireAddr(198, 51, 100, 7)) << "a fixed peer keeps its own";
    _ki_atomic64_destroy(cell);
}

TEST(Tunnel, TheTunnellingSaOfABundle) {
    constexpr uint32_t T = SA_F_TUNNEL, O = SA_F_OPTIONAL, L = SA_F_LEADER;
    struct Case {
        const char* what;
        std::vector<uint32_t> flags;  // outbound entries, innermost first
        int expected;                 // entry index, -1 none
    } cases[] = {{"ESP tunnel alone", {T | L}, 0},
                 {"transport only", {L}, -1},
                 {"optional IPComp inside an ESP tunnel", {O | L, T | L}, 1},
                 {"optional IPComp inside an optional tunnel", {O | L, T | O | L}, -1},
                 {"a non-optional transport leader first", {O | L, L, T | L}, -1},
                 {"past another optional leader", {O | L, O | L, T | L}, 2},
                 {"members of a group are not leaders", {O | L, T, T | L}, 2},
                 {"a non-optional innermost SA decides alone", {L, T | L}, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<in_out_context_t> ctx(c.flags.size());
        std::vector<sa_bundle_entry_t> entries(2 * c.flags.size());
        for (size_t i = 0; i < c.flags.size(); i++) {
            ctx[i].c.flags = c.flags[i];
            entries[i].ctx = &ctx[i];
        }
        sa_bundle_sas_t b{};
        b.count = static_cast<uint32_t>(c.flags.size());
        b.entries = entries.data();
        in_out_context_t* got = _find_tunnel_sa(&b);
        EXPECT_EQ(got, c.expected < 0 ? nullptr : &ctx[static_cast<size_t>(c.expected)]);
    }
}

}  // namespace
