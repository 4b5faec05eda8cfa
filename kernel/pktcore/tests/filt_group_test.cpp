// Selector groups in the dynamic list: forming, joining, leaving, merging,
// and the selector holders of each group's trees.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filt_fixture.h"

using namespace pt;

namespace {

using Names = std::vector<std::string>;

class Groups : public FiltModule {
protected:
    filt_t* p1 = nullptr;
    filt_t* p2 = nullptr;
    void SetUp() override {
        FiltModule::SetUp();
        SfiltDesc a(1), b(2);
        a.name = "p1";
        b.name = "p2";
        ASSERT_TRUE(loadStatic(FILT_KIND_ORDINARY, a));
        ASSERT_TRUE(loadStatic(FILT_KIND_ORDINARY, b));
        uint32_t h1[2] = {1, 0}, h2[2] = {2, 0};
        p1 = sfilt_find_by_handle(h1, 0);
        p2 = sfilt_find_by_handle(h2, 0);
    }
    void TearDown() override {
        filt_put(p1);
        filt_put(p2);
        FiltModule::TearDown();
    }
    filt_t* range(filt_t* parent, uint32_t n) {
        _sel_range r[2] = {rng(ip4(10, 9, 0, 0) + n, ip4(10, 9, 0, 0) + n, svc(kTcp), svc(kTcp, 0xFFFF)),
                           protoRange(kTcp)};
        DynSpec s;
        s.ranges = r;
        return pushDynamic(parent, s);
    }
    static std::string id(filt_t* f) { return "d" + std::to_string(f->handle[0]); }
    static void kill(filt_t* f) {
        uint32_t h[2] = {f->handle[0], 0};
        dfilt_kill_by_handle_request(h);
    }
    static sel_group_t* group(filt_t* f) { return filt_dynamic(f)->group; }
    // The member the group holds for a selector (first tree).
    static filt_t* holder(sel_group_t* g, const _kpair_sel& s) {
        dfilt_t* d = sel_group_search(g, &s, 0);
        return d ? &d->f : nullptr;
    }
};

}  // namespace

TEST_F(Groups, ExactFiltersGroupButNotInFrontOfARangeFilter) {
    filt_t* r = range(p1, 1);
    filt_t* a = pushExact(p1, conn(1));
    ASSERT_TRUE(r && a);
    EXPECT_EQ(listOf(FILT_LIST_DYNAMIC), (Names{id(a), id(r)})) << "no group in front of a range filter";
    EXPECT_EQ(group(a), nullptr);
    filt_t* b = pushExact(p1, conn(2));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(listOf(FILT_LIST_DYNAMIC), (Names{"#", id(b), id(a), id(r)}));
    ASSERT_NE(group(a), nullptr);
    EXPECT_EQ(group(a), group(b));
    EXPECT_EQ(group(a)->last, filt_dynamic(a));
    filt_t* c = pushExact(p2, conn(3));  // another parent with the same (empty) interface list
    EXPECT_EQ(listOf(FILT_LIST_DYNAMIC), (Names{"#", id(c), id(b), id(a), id(r)})) << "joins at the front";
    EXPECT_EQ(holder(group(a), conn(3)), c);
    EXPECT_EQ(holder(group(a), conn(1)), a);
    _kpair_sel none = conn(4);
    EXPECT_EQ(holder(group(a), none), nullptr);
}

TEST_F(Groups, AFilterWhoseSelectorTheGroupHoldsIsRefused) {
    filt_t* a = pushExact(p1, conn(1));
    filt_t* b = pushExact(p1, conn(2));
    ASSERT_TRUE(a && b && group(a));
    EXPECT_EQ(pushExact(p2, conn(1)), nullptr) << "the same selector under another parent";
    EXPECT_EQ(listOf(FILT_LIST_DYNAMIC), (Names{"#", id(b), id(a)}));
    EXPECT_EQ(filt_dynamic_count(), 2u);
    EXPECT_EQ(filt_dynamic_records(), 2u);
}

TEST_F(Groups, LeavingMembersHandTheirPlaceOnAndTheLastOneFreesTheMarker) {
    filt_t* a = pushExact(p1, conn(1));
    filt_t* b = pushExact(p1, conn(2));
    filt_t* c = pushExact(p1, conn(3));
    ASSERT_TRUE(a && b && c);
    sel_group_t* g = group(a);
    kill(a);  // the last member: b becomes it
    EXPECT_EQ(g->last, filt_dynamic(b));
    EXPECT_EQ(holder(g, conn(1)), nullptr);
    kill(c);
    EXPECT_EQ(listOf(FILT_LIST_DYNAMIC), (Names{"#", id(b)}));
    EXPECT_EQ(sel_group_markers(), 1u);
    kill(b);
    EXPECT_TRUE(listOf(FILT_LIST_DYNAMIC).empty());
    EXPECT_EQ(sel_group_markers(), 0u) << "the only member's removal frees the marker";
}

TEST_F(Groups, RemovingARangeFilterBetweenTwoGroupsMergesThem) {
    filt_t* a = pushExact(p1, conn(1));
    filt_t* b = pushExact(p1, conn(2));
    filt_t* r = range(p1, 1);
    filt_t* c = pushExact(p1, conn(3));
    filt_t* d = pushExact(p1, conn(4));
    ASSERT_TRUE(a && b && r && c && d);
    EXPECT_EQ(listOf(FILT_LIST_DYNAMIC), (Names{"#", id(d), id(c), id(r), "#", id(b), id(a)}));
    EXPECT_EQ(sel_group_markers(), 2u);
    kill(r);
    EXPECT_EQ(listOf(FILT_LIST_DYNAMIC), (Names{"#", id(d), id(c), id(b), id(a)}));
    EXPECT_EQ(sel_group_markers(), 1u);
    sel_group_t* g = group(d);
    for (filt_t* f : {a, b, c, d}) EXPECT_EQ(group(f), g);
    EXPECT_EQ(g->last, filt_dynamic(a));
    EXPECT_EQ(holder(g, conn(1)), a);
    EXPECT_EQ(holder(g, conn(4)), d);
}

TEST_F(Groups, RemovingARangeFilterLetsTheLooseFilterInFrontJoinTheGroupAtItsFront) {
    // Loose filter in front of a group: it joins at the group's front.
    filt_t* a = pushExact(p1, conn(1));
    filt_t* b = pushExact(p1, conn(2));
    filt_t* r = range(p1, 1);
    filt_t* x = pushExact(p1, conn(3));
    ASSERT_TRUE(a && b && r && x);
    EXPECT_EQ(group(x), nullptr);
    kill(r);
    EXPECT_EQ(listOf(FILT_LIST_DYNAMIC), (Names{"#", id(x), id(b), id(a)}));
    EXPECT_EQ(holder(group(a), conn(3)), x);
}

TEST_F(Groups, RemovingARangeFilterAddsTheLooseFiltersAfterItToTheGroupBeforeIt) {
    filt_t* u = pushExact(p1, conn(9));
    filt_t* r = range(p1, 1);
    filt_t* a = pushExact(p1, conn(1));
    filt_t* b = pushExact(p1, conn(2));
    ASSERT_TRUE(u && r && a && b);
    EXPECT_EQ(listOf(FILT_LIST_DYNAMIC), (Names{"#", id(b), id(a), id(r), id(u)}));
    kill(r);
    EXPECT_EQ(listOf(FILT_LIST_DYNAMIC), (Names{"#", id(b), id(a), id(u)}));
    EXPECT_EQ(group(u), group(a));
    EXPECT_EQ(group(a)->last, filt_dynamic(u));
    EXPECT_EQ(holder(group(a), conn(9)), u);
}

TEST_F(Groups, AMergedDuplicateStaysFindableWhenTheHolderGoes) {
    // The same selector under two parents, kept apart by a range filter.
    filt_t* first = pushExact(p1, conn(1));
    filt_t* r = range(p1, 1);
    filt_t* second = pushExact(p2, conn(1));
    ASSERT_TRUE(first && r && second);
    kill(r);
    ASSERT_NE(group(first), nullptr);
    sel_group_t* g = group(first);
    EXPECT_EQ(group(second), g);
    EXPECT_EQ(holder(g, conn(1)), second) << "the first in list order holds the selector";
    EXPECT_EQ(g->dups[0], 1u);
    kill(second);
    EXPECT_EQ(holder(g, conn(1)), first) << "the duplicate takes the selector over";
    EXPECT_EQ(g->dups[0], 0u);
}

TEST_F(Groups, TranslatedAndPlainFiltersDoNotShareAGroup) {
    filt_t* a = pushExact(p1, conn(1));
    DynSpec t;
    t.sel = conn(2);
    _kpair_sel outside = conn(100);
    t.second = &outside;
    filt_t* b = pushDynamic(p1, t);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(group(b), nullptr);
    DynSpec t2 = t;
    t2.sel = conn(3);
    _kpair_sel outside2 = conn(101);
    t2.second = &outside2;
    filt_t* c = pushDynamic(p1, t2);
    ASSERT_NE(group(c), nullptr);
    EXPECT_TRUE(group(c)->has_second);
    EXPECT_EQ(sel_group_search(group(c), &outside, 1), filt_dynamic(b)) << "found by its second selector";
}
