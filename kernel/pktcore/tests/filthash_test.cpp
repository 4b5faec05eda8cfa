// The filter hash cache: sizes from the module parameters, lines, eviction,
// generations, entries that follow their filters, and the statistics record.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "filt_fixture.h"

using namespace pt;

namespace {

struct Stats {
    uint8_t b[FILTH_STATS_SIZE];
    Stats() { filth_stats_get(b); }
    uint64_t at(size_t off) const {
        return static_cast<uint64_t>(ki_load_le32(b + off)) | static_cast<uint64_t>(ki_load_le32(b + off + 4)) << 32;
    }
    uint64_t evicted() const { return at(56); }
    uint64_t updated() const { return at(80); }
    uint64_t hits() const { return at(88); }
    uint64_t stale() const { return at(96); }
    uint64_t misses() const { return at(104); }
    uint64_t inUse() const { return at(32); }
};

class Cache : public ::testing::Test {
protected:
    LoadedModule mod{false};
    void load(const char* lines, const char* size) {
        ASSERT_EQ(pktcore_param_set("filth_max_count", lines), 0);
        ASSERT_EQ(pktcore_param_set("filth_line_size", size), 0);
        mod.rc = init_module();
        ASSERT_EQ(mod.rc, 0);
    }
    void TearDown() override {
        if (mod.rc == 0) cleanup_module();
        mod.rc = -1;
        pktcore_params_reset();
    }
    filt_t* filter(uint32_t handle) {
        if (!loadStatic(FILT_KIND_ORDINARY, SfiltDesc(handle))) return nullptr;
        uint32_t h[2] = {handle, 0};
        filt_t* f = sfilt_find_by_handle(h, 0);
        filt_put(f);  // the store keeps it
        return f;
    }
    // The cached filter (its reference dropped again), or none.
    static filt_t* cached(uint16_t itf, const _kpair_sel& s) {
        filt_t* f = filt_hash_lookup(itf, &s);
        if (f) filt_put(f);
        return f;
    }
};

// Two selectors in the same line: the same word sum on the same interface.
const _kpair_sel kA = pairSel(ip4(10, 0, 0, 1), svc(kTcp, 80), ip4(10, 0, 0, 2), svc(kTcp, 1000));
const _kpair_sel kB = pairSel(ip4(10, 0, 0, 2), svc(kTcp, 80), ip4(10, 0, 0, 1), svc(kTcp, 1000));

}  // namespace

TEST_F(Cache, LinesPerTableFromTheParameter) {
    const std::pair<const char*, uint32_t> cases[] = {{"5000", 4096}, {"100000", 65536}, {"1", 1}, {"0", 0}};
    for (const auto& c : cases) {
        load(c.first, "8");
        EXPECT_EQ(filth_lines(), c.second) << c.first;
        EXPECT_EQ(filth_line_size(), c.second ? 8u : 0u);
        Stats s;
        EXPECT_EQ(ki_load_le32(s.b), c.second);
        TearDown();
    }
}

TEST_F(Cache, ADisabledCacheMissesAndAcceptsEveryEntry) {
    load("8192", "0");
    EXPECT_EQ(filth_lines(), 0u);
    filt_t* f = filter(1);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(filth_create_entry(f, 2, &kA), 1);
    EXPECT_EQ(cached(2, kA), nullptr);
    EXPECT_EQ(f->cache_count, 0u);
}

TEST_F(Cache, OneEntryPerLineEvictsTheOlderKey) {
    load("64", "1");
    filt_t* f = filter(1);
    ASSERT_EQ(filth_create_entry(f, 4, &kA), 1);
    EXPECT_EQ(cached(4, kA), f);
    EXPECT_EQ(cached(5, kA), nullptr) << "the interface is part of the key";
    ASSERT_EQ(filth_create_entry(f, 4, &kB), 1);
    EXPECT_EQ(cached(4, kB), f);
    EXPECT_EQ(cached(4, kA), nullptr);
    Stats s;
    EXPECT_EQ(s.evicted(), 1u);
    EXPECT_EQ(s.inUse(), 1u);
    EXPECT_EQ(f->cache_count, 1u);
}

TEST_F(Cache, AnInvalidatedLineMissesAsStaleUntilTheNextCreationEmptiesIt) {
    load("64", "4");
    filt_t* f = filter(1);
    ASSERT_EQ(filth_create_entry(f, 4, &kA), 1);
    filth_table_invalidate();
    EXPECT_EQ(cached(4, kA), nullptr);
    Stats before;
    EXPECT_EQ(before.stale(), 1u);
    EXPECT_EQ(before.inUse(), 1u) << "the entry is still in its line";
    ASSERT_EQ(filth_create_entry(f, 4, &kB), 1);
    Stats after;
    EXPECT_EQ(after.inUse(), 1u) << "the stale entry went back first";
    EXPECT_EQ(cached(4, kB), f);
    EXPECT_EQ(cached(4, kA), nullptr);
    EXPECT_EQ(after.misses(), 0u);
}

TEST_F(Cache, TheSameKeyIsUpdatedOrMovedToAnotherFilter) {
    load("64", "4");
    filt_t* f = filter(1);
    filt_t* g = filter(2);
    ASSERT_EQ(filth_create_entry(f, 4, &kA), 1);
    ASSERT_EQ(filth_create_entry(f, 4, &kA), 1);
    Stats once;
    EXPECT_EQ(once.updated(), 1u);
    EXPECT_EQ(once.inUse(), 1u);
    EXPECT_EQ(f->cache_count, 1u);
    ASSERT_EQ(filth_create_entry(g, 4, &kA), 1);
    EXPECT_EQ(cached(4, kA), g);
    EXPECT_EQ(f->cache_count, 0u);
    EXPECT_EQ(g->cache_count, 1u);
}

TEST_F(Cache, ADyingFilterTakesItsEntriesAlong) {
    load("64", "4");
    filt_t* f = filter(1);
    filt_t* g = filter(2);
    ASSERT_EQ(filth_create_entry(f, 4, &kA), 1);
    ASSERT_EQ(filth_create_entry(f, 5, &kA), 1);
    ASSERT_EQ(filth_create_entry(g, 4, &kB), 1);
    uint32_t h[2] = {1, 0};
    sfilt_kill_by_handle(h);
    EXPECT_EQ(cached(4, kA), nullptr);
    EXPECT_EQ(cached(5, kA), nullptr);
    EXPECT_EQ(cached(4, kB), g);
    EXPECT_EQ(Stats().inUse(), 1u);
}

TEST_F(Cache, TheStatisticsRecordCountsWhatHappened) {
    load("16", "2");
    filt_t* f = filter(1);
    ASSERT_EQ(filth_create_entry(f, 1, &kA), 1);
    cached(1, kA);
    cached(1, kB);
    Stats s;
    EXPECT_EQ(ki_load_le32(s.b + 0), 16u);
    EXPECT_EQ(ki_load_le32(s.b + 4), 2u);
    EXPECT_EQ(ki_load_le16(s.b + 8), 4u) << "tables";
    EXPECT_GT(ki_load_le16(s.b + 10), 0u);
    EXPECT_GT(ki_load_le16(s.b + 12), 0u);
    EXPECT_GT(ki_load_le16(s.b + 14), 0u);
    EXPECT_EQ(s.at(16), 1u) << "generation: the load invalidated once";
    EXPECT_EQ(s.at(24), 1u) << "allocated";
    EXPECT_EQ(s.at(40), 0u) << "free list";
    EXPECT_EQ(s.at(64), 0u) << "no full line";
    EXPECT_EQ(s.at(72), 4u * 16u - 1u) << "every line but one empty";
    EXPECT_EQ(s.hits(), 1u);
    EXPECT_EQ(s.misses(), 1u);
    EXPECT_EQ(s.at(112), 1u) << "creation calls";
    filth_table_invalidate();
    filth_table_invalidate();
    EXPECT_EQ(Stats().at(16), 3u);
}
