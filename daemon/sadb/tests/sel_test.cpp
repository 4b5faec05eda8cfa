// Traffic selectors and the kernel's address-and-key ranges.
#include <gtest/gtest.h>

#include <memory>

#include "sadb/sadb_sel.h"

namespace {

using namespace LPSADB;

IkeSingleTrSel sel(uint8_t kind, uint32_t a, uint32_t b, uint8_t proto = 0, uint16_t from = 0, uint16_t to = 0) {
    IkeSingleTrSel s;
    s.kind = kind;
    s.first = a;
    s.second = b;
    s.protocol = proto;
    s.portFrom = from;
    s.portTo = to;
    return s;
}

TEST(SelectorRanges, EachSelectorKindGivesItsRangeAndBackInBothDirections) {
    struct Case {
        const char* name;
        IkeSingleTrSel in;
        kern_sel_range_t range;
        IkeSingleTrSel back;  // what the range gives back
    } cases[] = {
        {"subnet",
         sel(3, 0x0A010000, 0xFFFF0000),
         {0x0A010000, 0, 0x0A01FFFF, 0xFFFFFFFF},
         sel(2, 0x0A010000, 0x0A01FFFF)},
        {"range",
         sel(2, 0x0A000001, 0x0A000009, 6, 80, 90),
         {0x0A000001, 0x06000050, 0x0A000009, 0x0600005A},
         sel(2, 0x0A000001, 0x0A000009, 6, 80, 90)},
        {"single udp",
         sel(1, 0x0A000001, 0, 17, 500, 500),
         {0x0A000001, 0x110001F4, 0x0A000001, 0x110001F4},
         sel(1, 0x0A000001, 0x0A000001, 17, 500, 500)},
        {"icmp echo",
         sel(1, 0x0A000001, 0, 1, 0x0800, 0x0800),
         {0x0A000001, 0x01080000, 0x0A000001, 0x0108FFFF},
         sel(1, 0x0A000001, 0x0A000001, 1, 0x0800, 0x08FF)},
        {"icmp unreachable 1..3",
         sel(1, 0x0A000001, 0, 1, 0x0301, 0x0303),
         {0x0A000001, 0x01030100, 0x0A000001, 0x010303FF},
         sel(1, 0x0A000001, 0x0A000001, 1, 0x0301, 0x0303)},
        {"icmp types 0..8",
         sel(1, 1, 0, 1, 0x0000, 0x0800),
         {1, 0x01000000, 1, 0x010800FF},
         sel(1, 1, 1, 1, 0x0000, 0x0800)},
        {"gre",
         sel(1, 0x0A000001, 0, 47),
         {0x0A000001, 0x2F000000, 0x0A000001, 0x2FFFFFFF},
         sel(1, 0x0A000001, 0x0A000001, 47)},
        {"any protocol",
         sel(1, 0x0A000001, 0),
         {0x0A000001, 0, 0x0A000001, 0xFFFFFFFF},
         sel(1, 0x0A000001, 0x0A000001)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kern_sel_range_t r{};
        IkeSingleTrSel_to_sel_range_t_(&r, c.in);
        EXPECT_EQ(r.addr_from, c.range.addr_from);
        EXPECT_EQ(r.addr_to, c.range.addr_to);
        EXPECT_EQ(r.key_from, c.range.key_from);
        EXPECT_EQ(r.key_to, c.range.key_to);
        const IkeSingleTrSel b = sel_range_to_ike_sel(c.range);
        EXPECT_EQ(b.kind, c.back.kind);
        EXPECT_EQ(b.first, c.back.first);
        EXPECT_EQ(b.second, c.back.second);
        EXPECT_EQ(b.protocol, c.back.protocol);
        EXPECT_EQ(b.portFrom, c.back.portFrom);
        EXPECT_EQ(b.portTo, c.back.portTo);
    }
}

TEST(SelectorRanges, ABlockHoldsTheRemoteRangesFirst) {
    IkeTrSel t;
    t.first[0] = sel(1, 0x0A000001, 0);
    t.first[1] = sel(3, 0x0A010000, 0xFFFF0000);
    t.further[1].push_back(sel(1, 0x0A020001, 0));
    t.further[1].push_back(sel(1, 0x0A030001, 0, 17, 53, 53));
    std::unique_ptr<sel_block_t, void (*)(sel_block_t*)> block(create_bundle_selector_t_(0, t, no_log_ident()),
                                                               sel_block_free);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->remote_count, 3u);
    EXPECT_EQ(block->count, 4u);
    EXPECT_EQ(block->ranges[0].addr_to, 0x0A01FFFFu);
    EXPECT_EQ(block->ranges[1].addr_from, 0x0A020001u);
    EXPECT_EQ(block->ranges[2].key_from, 0x11000035u);
    EXPECT_EQ(block->ranges[3].addr_from, 0x0A000001u);

    IkeTrSel back;
    sel_block_to_ike_trsel(sel_block_view(block.get()), back);
    EXPECT_EQ(back.first[1].kind, IkeSingleTrSel::RANGE);
    EXPECT_EQ(back.further[1].size(), 2u);
    EXPECT_EQ(back.further[1].at(0).kind, IkeSingleTrSel::SINGLE) << "equal addresses give a single address";
    EXPECT_EQ(back.further[1].at(1).portFrom, 53);
    EXPECT_EQ(back.first[0].first, 0x0A000001u);
    EXPECT_EQ(back.further[0].size(), 0u);

    // Asking for more ranges than the side holds fills them from an all-zero selector.
    kern_sel_range_t r[2];
    fill_sel_ranges_from_ike_sel_(0, r, t, 2);
    EXPECT_EQ(r[1].addr_from, 0u);
    EXPECT_EQ(r[1].addr_to, 0u);
    EXPECT_EQ(r[1].key_to, 0xFFFFFFFFu);
}

TEST(SelectorRanges, PacketSelectorsOfBundleRequests) {
    struct Case {
        const char* name;
        uint32_t packet[4];  // remote address, remote key, local address, local key
        uint16_t local_port, remote_port;
        kern_sel_range_t drop_remote;
    } cases[] = {
        {"udp",
         {0x0A000002, 0x11000035, 0x0A000001, 0x11001000},
         0x1000,
         0x35,
         {0x0A000002, 0x11000035, 0x0A000002, 0x11000035}},
        {"echo",
         {0x0A000002, 0x01000007, 0x0A000001, 0x01080007},
         0x0800,
         0x0800,
         {0x0A000002, 0x01000000, 0x0A000002, 0x0100FFFF}},
        {"unreachable",
         {0x0A000002, 0x01030300, 0x0A000001, 0x01030300},
         0x0303,
         0x0303,
         {0x0A000002, 0x01030300, 0x0A000002, 0x01030300}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IkeSimpleTrSel s;
        packet_sel_to_simple(c.packet, s);
        EXPECT_EQ(s.side[0].kind, IkeSingleTrSel::SINGLE);
        EXPECT_EQ(s.side[0].first, c.packet[2]);
        EXPECT_EQ(s.side[1].second, c.packet[0]);
        EXPECT_EQ(s.side[0].portFrom, c.local_port);
        EXPECT_EQ(s.side[1].portTo, c.remote_port);
        kern_sel_range_t drop[2];
        packet_sel_to_drop_ranges(c.packet, drop);
        EXPECT_EQ(drop[0].key_from, c.drop_remote.key_from);
        EXPECT_EQ(drop[0].key_to, c.drop_remote.key_to);
        EXPECT_EQ(drop[1].addr_from, c.packet[2]);
    }
}

}  // namespace
