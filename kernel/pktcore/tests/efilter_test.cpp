// Ethernet filters: classes, the two tables, the VLAN fallback, load
// requests and removal.
#include <gtest/gtest.h>

#include <string>

#include "filt_fixture.h"
#include "pktcore/efilter.h"

using namespace pt;

namespace {

struct Mac {
    uint8_t b[6];
};
constexpr Mac kNone{{0, 0, 0, 0, 0, 0}};
constexpr Mac kM1{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}};
constexpr Mac kM2{{0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE}};
constexpr uint16_t kIpv4 = 0x0800, kArp = 0x0806;

// The frame's words as they stand in it: network order bytes read as host words.
uint16_t word(uint16_t host) {
    uint8_t b[2] = {static_cast<uint8_t>(host >> 8), static_cast<uint8_t>(host)};
    return ki_load_le16(b);
}

// A load request: handle, tunnel ends, interfaces, daemon byte, IP fields, selector, name.
Bytes loadRequest(uint32_t handle, Mac a, Mac b, uint16_t type, uint16_t vlan, uint16_t wrap, uint16_t unwrap,
                  const std::string& name = "e") {
    Bytes r(40, 0);
    ki_store_le32(&r[0], handle);
    ki_store_le32(&r[8], ip4(192, 0, 2, 1));
    ki_store_le32(&r[12], ip4(192, 0, 2, 2));
    ki_store_le16(&r[16], wrap);
    ki_store_le16(&r[18], unwrap);
    r[20] = 7;
    r[21] = 97;
    r[22] = 0x10;
    r[23] = 64;
    memcpy(&r[24], a.b, 6);
    memcpy(&r[30], b.b, 6);
    r[36] = static_cast<uint8_t>(type >> 8);
    r[37] = static_cast<uint8_t>(type);
    r[38] = static_cast<uint8_t>(vlan >> 8);
    r[39] = static_cast<uint8_t>(vlan);
    r.resize(40 + name.size());
    if (!name.empty()) memcpy(&r[40], name.data(), name.size());
    return r;
}
bool load(const Bytes& r) { return eth_filter_load(r.data(), static_cast<uint32_t>(r.size())) == 1; }

// The handle of the filter a frame finds (0 for none).
uint32_t lookup(uint16_t itf, Mac dst, Mac src, uint16_t type, uint16_t vlan, bool wrapping) {
    uint8_t macs[12];
    memcpy(macs, dst.b, 6);
    memcpy(macs + 6, src.b, 6);
    efilter_t* f = efilter_lookup(itf, macs, wrapping, word(type), word(vlan));
    if (!f) return 0;
    uint32_t h = f->handle[0];
    eth_filter_put(f);
    return h;
}

class Eth : public FiltModule {};

}  // namespace

TEST_F(Eth, ClassesDecideHowAFrameMatches) {
    ASSERT_TRUE(load(loadRequest(1, kM1, kM2, 0, 0, 3, 4)));      // partial: any type
    ASSERT_TRUE(load(loadRequest(2, kM1, kM2, kArp, 0, 3, 4)));   // exact
    ASSERT_TRUE(load(loadRequest(3, kNone, kNone, 0, 0, 3, 4)));  // catch-all
    EXPECT_EQ(lookup(3, kM1, kM2, kArp, 0, true), 2u) << "the exact tree first";
    EXPECT_EQ(lookup(3, kM1, kM2, kIpv4, 0, true), 1u) << "a partial filter matches any type between its MACs";
    EXPECT_EQ(lookup(3, kM2, kM1, kIpv4, 0, true), 3u) << "the other way round only the catch-all";
    EXPECT_EQ(lookup(5, kM1, kM2, kIpv4, 0, true), 0u) << "no entry for the interface";
    // In the unwrapping table A is compared with the source.
    EXPECT_EQ(lookup(4, kM2, kM1, kArp, 0, false), 2u);
    EXPECT_EQ(lookup(4, kM1, kM2, kArp, 0, false), 3u);
    EXPECT_EQ(lookup(3, kM2, kM1, kArp, 0, false), 0u) << "the unwrapping table is by the unwrapping interface";
}

TEST_F(Eth, AFrameOnAVlanWithoutItsOwnSetFallsBackToVlanZero) {
    ASSERT_TRUE(load(loadRequest(1, kM1, kNone, 0, 0, 3, 4)));
    ASSERT_TRUE(load(loadRequest(2, kM1, kNone, 0, 20, 3, 4)));
    EXPECT_EQ(lookup(3, kM1, kM2, kIpv4, 10, true), 1u) << "no VLAN 10 entry";
    EXPECT_EQ(lookup(3, kM1, kM2, kIpv4, 20, true), 2u);
    EXPECT_EQ(lookup(3, kM1, kM2, kIpv4, 0x2000 | 20, true), 2u) << "the priority bits do not count";
    EXPECT_EQ(lookup(3, kM2, kM2, kIpv4, 20, true), 0u) << "nothing in VLAN 20 or 0 for that MAC";
}

TEST_F(Eth, AnOccupiedPlaceRefusesTheLoadAndLeavesNothing) {
    ASSERT_TRUE(load(loadRequest(1, kM1, kM2, kIpv4, 0, 3, 4)));
    EXPECT_FALSE(load(loadRequest(2, kM1, kM2, kIpv4, 0, 3, 4))) << "the same exact selector in the set";
    EXPECT_FALSE(load(loadRequest(1, kM2, kM1, kIpv4, 0, 3, 4))) << "the same handle";
    ASSERT_TRUE(load(loadRequest(3, kNone, kNone, 0, 0, 5, 4)));
    EXPECT_FALSE(load(loadRequest(4, kNone, kNone, 0, 0, 6, 4))) << "the unwrapping set's catch-all is taken";
    EXPECT_EQ(lookup(6, kM1, kM2, kIpv4, 0, true), 0u) << "the refused filter left the wrapping table again";
    EXPECT_EQ(eth_filter_records(), 2u);
    uint32_t h[2] = {4, 0};
    efilt_kill_by_handle(h);  // never loaded: nothing happens
    EXPECT_EQ(eth_filter_records(), 2u);
}

TEST_F(Eth, LoadRequestsAndRemoval) {
    Bytes r = loadRequest(9, kM1, kM2, kIpv4, 0, 3, 4, std::string(1024, 'n'));
    ASSERT_EQ(r.size(), 1064u);
    ASSERT_TRUE(load(r));
    uint8_t macs[12];
    memcpy(macs, kM1.b, 6);
    memcpy(macs + 6, kM2.b, 6);
    efilter_t* f = efilter_lookup(3, macs, 1, word(kIpv4), 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->remote_addr, ip4(192, 0, 2, 1));
    EXPECT_EQ(f->local_addr, ip4(192, 0, 2, 2));
    EXPECT_EQ(f->daemon_byte, 7);
    EXPECT_EQ(f->proto, 97);
    EXPECT_EQ(f->tos, 0x10);
    EXPECT_EQ(f->ttl, 64);
    EXPECT_EQ(std::string(f->name), std::string(1024, 'n'));
    uint32_t h[2] = {9, 0};
    efilt_kill_by_handle(h);
    EXPECT_EQ(lookup(3, kM1, kM2, kIpv4, 0, true), 0u);
    EXPECT_EQ(eth_filter_records(), 1u) << "still held by the lookup";
    eth_filter_put(f);
    EXPECT_EQ(eth_filter_records(), 0u);
    Bytes shorter(39, 0), longer(1065, 0);
    EXPECT_FALSE(load(shorter));
    EXPECT_FALSE(load(longer));
}

// The interface and VLAN entries are made under a bucket's spinning write
// lock. The sleep check warns once per process, so the load runs in a fresh one.
TEST_F(Eth, ALoadNeverSleepsUnderTheTableLocks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static int warnings;
            ki_set_log_sink([](int, const char* text, void*) { warnings += strstr(text, "sleeping") != nullptr; },
                            nullptr);
            bool loaded = load(loadRequest(1, kM1, kM2, kIpv4, 10, 3, 4));
            ki_set_log_sink(nullptr, nullptr);
            _exit(loaded ? warnings : 100);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Eth, AStopFreesTheFiltersStillLoaded) {
    ASSERT_TRUE(load(loadRequest(1, kM1, kM2, kIpv4, 0, 3, 4)));
    ASSERT_TRUE(load(loadRequest(2, kNone, kNone, 0, 10, 5, 6)));
    ASSERT_EQ(eth_filter_records(), 2u);
    cleanup_module();
    mod.rc = -1;
    EXPECT_EQ(eth_filter_records(), 0u);
}
