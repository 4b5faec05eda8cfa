// The filter store: loading order and kinds, activation, removal, the life
// of dynamic filters (equal connections, eviction, expiry) and references.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filt_fixture.h"
#include "kt/wait.h"

using namespace pt;

namespace {

using Names = std::vector<std::string>;

// The store is driven through loading, activation, removal, expiry and eviction, and the tests
// check what is left in its lists, its handle lookups and its record counts. Static filters come
// from descriptions built here, dynamic ones are hung on a held parent, and then one event is set
// off: a kill by handle, an activation, a timer run or a push past the threshold. Leaving the
// store and freeing the record are checked apart, because a dead filter that is still held, or
// still known by its handle, keeps its record.
SfiltDesc named(uint32_t handle, const std::string& name, uint8_t action = FILT_ACTION_PASS) {
    SfiltDesc d(handle, action);
    d.name = name;
    return d;
}
// Enough for the auxiliary kind; a default filter needs FILT_F_ONE_REQUEST on top, which the tests
// add themselves.
SfiltDesc aux(uint32_t handle, const std::string& name) {
    SfiltDesc d = named(handle, name);
    d.flags = FILT_F_AUX;
    return d;
}

class Store : public FiltModule {};

}  // namespace

TEST_F(Store, TheLastLoadedFilterIsMatchedFirstAndKindsGoToTheirOwnLists) {
    ASSERT_TRUE(loadStatic(FILT_KIND_ORDINARY, named(1, "a")));
    ASSERT_TRUE(loadStatic(FILT_KIND_ORDINARY, named(2, "b")));
    ASSERT_TRUE(loadStatic(FILT_KIND_AUX, aux(3, "x")));
    SfiltDesc def = aux(4, "dflt");
    def.flags |= FILT_F_ONE_REQUEST;
    ASSERT_TRUE(loadStatic(FILT_KIND_AUX_DEFAULT, def));
    ASSERT_TRUE(loadStatic(FILT_KIND_TEMPORARY, named(5, "t")));
    // The names come in the order of matching: b was loaded after a and stands before it.
    EXPECT_EQ(listOf(FILT_LIST_ACTIVE), (Names{"b", "a"}));
    EXPECT_EQ(listOf(FILT_LIST_AUX), (Names{"x"}));
    EXPECT_EQ(listOf(FILT_LIST_DEFAULT), (Names{"dflt"}));
    EXPECT_EQ(listOf(FILT_LIST_TEMPORARY), (Names{"t"}));
    EXPECT_TRUE(findStatic(3)) << "auxiliary filters are in the active tree";
    EXPECT_TRUE(findStatic(4));
    EXPECT_FALSE(findStatic(5)) << "a temporary filter is only in the temporary tree";
    EXPECT_TRUE(findStatic(5, true));
}

TEST_F(Store, ActiveAndTemporaryTreesAreIndependent) {
    ASSERT_TRUE(loadStatic(FILT_KIND_ORDINARY, named(7, "a")));
    EXPECT_FALSE(loadStatic(FILT_KIND_ORDINARY, named(7, "again"))) << "one handle once per tree";
    // The same handle 7 is accepted here because the temporary set has its own tree; it is refused
    // only where it is already present.
    EXPECT_TRUE(loadStatic(FILT_KIND_TEMPORARY, named(7, "t")));
    EXPECT_FALSE(loadStatic(FILT_KIND_TEMPORARY, named(7, "t2")));
    EXPECT_EQ(listOf(FILT_LIST_ACTIVE), (Names{"a"}));
    EXPECT_EQ(listOf(FILT_LIST_TEMPORARY), (Names{"t"}));
    EXPECT_EQ(filt_static_records(), 2u) << "refused loads leave no record";
}

TEST_F(Store, ActivationSwapsInTheTemporarySetAndKeepsDefaultAndAuxiliaryLists) {
    ASSERT_TRUE(loadStatic(FILT_KIND_ORDINARY, named(1, "old")));
    ASSERT_TRUE(loadStatic(FILT_KIND_AUX, aux(2, "x")));
    SfiltDesc def = aux(3, "d");
    def.flags |= FILT_F_ONE_REQUEST;
    ASSERT_TRUE(loadStatic(FILT_KIND_AUX_DEFAULT, def));
    ASSERT_TRUE(loadStatic(FILT_KIND_TEMPORARY, named(10, "new1")));
    ASSERT_TRUE(loadStatic(FILT_KIND_TEMPORARY, named(11, "new2")));
    // Makes the temporary set the active one. Of the five filters 1, 2, 3, 10 and 11 only the old
    // ordinary one goes, so four records remain, and 10 and 11 are now found without asking for
    // the temporary tree.
    _filt_kill_filters(0);
    EXPECT_EQ(listOf(FILT_LIST_ACTIVE), (Names{"new2", "new1"}));
    EXPECT_TRUE(listOf(FILT_LIST_TEMPORARY).empty());
    EXPECT_EQ(listOf(FILT_LIST_AUX), (Names{"x"}));
    EXPECT_EQ(listOf(FILT_LIST_DEFAULT), (Names{"d"}));
    EXPECT_FALSE(findStatic(1)) << "the old active set is gone";
    EXPECT_TRUE(findStatic(10));
    EXPECT_TRUE(findStatic(2)) << "auxiliary filters enter the new tree";
    EXPECT_TRUE(findStatic(3));
    EXPECT_EQ(filt_static_records(), 4u) << "the old filter is freed";

    // The temporary set is empty by now, and the call still replaces the active set with it
    // instead of leaving the old one in place.
    _filt_kill_filters(0);
    EXPECT_TRUE(listOf(FILT_LIST_ACTIVE).empty()) << "an empty temporary set empties the active list";
    EXPECT_EQ(listOf(FILT_LIST_AUX), (Names{"x"}));
    EXPECT_EQ(listOf(FILT_LIST_DEFAULT), (Names{"d"}));
    EXPECT_TRUE(findStatic(2));
}

TEST_F(Store, DiscardingTheTemporarySetLeavesTheActiveOne) {
    ASSERT_TRUE(loadStatic(FILT_KIND_ORDINARY, named(1, "a")));
    ASSERT_TRUE(loadStatic(FILT_KIND_TEMPORARY, named(2, "t")));
    // Drops the set without activating it: its record is freed too, leaving the one of filter 1.
    filt_kill_tmp_filters();
    EXPECT_TRUE(listOf(FILT_LIST_TEMPORARY).empty());
    EXPECT_FALSE(findStatic(2, true));
    EXPECT_EQ(listOf(FILT_LIST_ACTIVE), (Names{"a"}));
    EXPECT_EQ(filt_static_records(), 1u);
    EXPECT_TRUE(loadStatic(FILT_KIND_TEMPORARY, named(2, "t"))) << "the handle is free again";
}

TEST_F(Store, AHeldFilterOutlivesItsRemovalAndIsFreedWithTheLastReference) {
    ASSERT_TRUE(loadStatic(FILT_KIND_ORDINARY, named(5, "p")));
    {
        // This reference lasts to the end of the block. The kill inside takes the filter out of
        // the store, but the record goes only when the block closes, hence 1 record inside and 0
        // after it.
        Held_ held = findStatic(5);
        ASSERT_TRUE(held);
        uint32_t h[2] = {5, 0};
        sfilt_kill_by_handle(h);
        EXPECT_FALSE(filt_in_store(held.f));
        EXPECT_EQ(filt_static_records(), 1u) << "still held";
    }
    EXPECT_EQ(filt_static_records(), 0u);
    uint32_t absent[2] = {99, 0};
    sfilt_kill_by_handle(absent);  // nothing to do
}

TEST_F(Store, RemovingAStaticFilterKillsItsDynamicDescendants) {
    SfiltDesc d = named(1, "p");
    ASSERT_TRUE(loadStatic(FILT_KIND_ORDINARY, d));
    // Held to the end of the test, so the parent can still be touched after it is killed; the
    // counts below are of dynamic filters only.
    Held_ p = findStatic(1);
    filt_t* child = pushExact(p.f, conn(1));
    ASSERT_NE(child, nullptr);
    // A child of a child: the kill has to go down the whole tree, not just one level. With the
    // sibling below that makes three filters.
    filt_t* grandchild = pushExact(child, conn(2));
    ASSERT_NE(grandchild, nullptr);
    filt_t* other = pushExact(p.f, conn(3));
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(filt_dynamic_count(), 3u);
    uint32_t h[2] = {1, 0};
    sfilt_kill_by_handle(h);
    EXPECT_EQ(filt_dynamic_count(), 0u);
    EXPECT_TRUE(listOf(FILT_LIST_DYNAMIC).empty());
    // No daemon: the expiry events were consumed at once; the handles stay until cleanup.
    uint32_t ch[2] = {child->handle[0], 0};
    // The handle could be read from the child after the kill because its record lives until the
    // cleanup below.
    filt_t* found = dfilt_find_by_handle(ch);
    ASSERT_NE(found, nullptr) << "a dead filter is still found until the daemon drops it";
    EXPECT_FALSE(filt_in_store(found));
    // Given back before the cleanup, so that this reference doesn't keep the record alive.
    filt_put(found);
    cleanup_dead_dynamic_filters();
    EXPECT_EQ(dfilt_find_by_handle(ch), nullptr);
    EXPECT_EQ(filt_dynamic_records(), 0u);
}

TEST_F(Store, HandlesWithASecondWordFindNoDynamicFilter) {
    ASSERT_TRUE(loadStatic(FILT_KIND_ORDINARY, named(1, "p")));
    Held_ p = findStatic(1);
    filt_t* d = pushExact(p.f, conn(1));
    ASSERT_NE(d, nullptr);
    uint32_t h[2] = {d->handle[0], 0};
    filt_t* f = dfilt_find_by_handle(h);
    EXPECT_EQ(f, d);
    filt_put(f);
    // The first word is still that of a living filter; the second word alone makes the search
    // fail.
    h[1] = 1;
    EXPECT_EQ(dfilt_find_by_handle(h), nullptr);
}

TEST_F(Store, AnEqualConnectionReturnsTheExistingFilter) {
    ASSERT_TRUE(loadStatic(FILT_KIND_ORDINARY, named(1, "p")));
    Held_ p = findStatic(1);
    filt_t* first = pushExact(p.f, conn(7));
    ASSERT_NE(first, nullptr);
    // The test compares with this count, as the store may hold references of its own.
    int32_t refs = KI_ATOMIC_GET(&first->refs);
    DynSpec again;
    again.sel = conn(7);
    // References the push adds to the filter it returns, be it the new one or the one already
    // there.
    again.refsToAdd = 2;
    EXPECT_EQ(pushDynamic(p.f, again), first);
    EXPECT_EQ(KI_ATOMIC_GET(&first->refs), refs + 2);
    // Gives back the two references the repeated push added; nothing else would drop them and the
    // record could not be freed.
    KI_ATOMIC_SUB(&first->refs, 2);
    EXPECT_EQ(filt_dynamic_count(), 1u);
    EXPECT_EQ(filt_dynamic_records(), 1u) << "the second record was taken apart";

    // Holders grow only on a no-timeout filter; a timed one refuses them.
    DynSpec holders = again;
    holders.refsToAdd = 0;
    holders.holdersToAdd = 1;
    EXPECT_EQ(pushDynamic(p.f, holders), nullptr);
    DynSpec nt;
    nt.sel = conn(8);
    // All ones means no timeout. For such a filter the expiry field holds the number of holders
    // instead of a time.
    nt.ttl = 0xFFFFFFFFu;
    filt_t* forever = pushDynamic(p.f, nt);
    ASSERT_NE(forever, nullptr);
    nt.holdersToAdd = 3;
    EXPECT_EQ(pushDynamic(p.f, nt), forever);
    // One holder from the first push and three from the second.
    EXPECT_EQ(KI_ATOMIC_GET(&filt_dynamic(forever)->expiry), 4);
}

TEST_F(Store, ExpiryHonoursTheLockWhileChildrenLive) {
    ASSERT_TRUE(loadStatic(FILT_KIND_ORDINARY, named(1, "p")));
    Held_ p = findStatic(1);
    DynSpec ctrl;
    ctrl.sel = conn(1);
    ctrl.ttl = 5;
    // With this flag the filter outstays its own 5 seconds as long as it has a live child.
    ctrl.extraFlags = FILT_F_LOCK;
    filt_t* control = pushDynamic(p.f, ctrl);
    ASSERT_NE(control, nullptr);
    filt_t* data = pushExact(control, conn(2), 20);
    ASSERT_NE(data, nullptr);
    // The clock counts in milliseconds. At 10 s the control filter is overdue by 5 s, while its
    // child has 10 s left.
    ki_clock_advance(10000);
    dyn_filt_timer(0);
    EXPECT_TRUE(filt_in_store(control)) << "locked with a live child";
    // Now at 30 s, past the child's 20 s. The child goes in the first run; the second run gives
    // the control filter, unlocked by that, its turn.
    ki_clock_advance(20000);
    dyn_filt_timer(0);
    EXPECT_FALSE(filt_in_store(data));
    dyn_filt_timer(0);
    EXPECT_FALSE(filt_in_store(control)) << "expires once its last child went";
}

TEST_F(Store, ExpiredFiltersBeyondOneBatchGoInTheSameRun) {
    ASSERT_TRUE(loadStatic(FILT_KIND_ORDINARY, named(1, "p")));
    Held_ p = findStatic(1);
    for (uint32_t i = 0; i < 241; i++) ASSERT_NE(pushExact(p.f, conn(i), 1), nullptr);
    // Still has 98 s left when the timer runs and must survive, which is why the final count is 1.
    ASSERT_NE(pushExact(p.f, conn(999), 100), nullptr);
    uint32_t batches0, killed0;
    // The statistics add up over the life of the store, so the test works with differences.
    filt_db_timer_stats(&batches0, &killed0);
    ki_clock_advance(2000);
    dyn_filt_timer(0);
    uint32_t batches, killed;
    // The real timer may run its pass on the advance too, and still be in it
    // when ours returns; together they do it all.
    EXPECT_TRUE(kt::eventually([&] {
        filt_db_timer_stats(&batches, &killed);
        return killed - killed0 >= 241u;
    }));
    // The wait ends at 241 or more; this rules out that the filter with time left was killed as
    // well.
    EXPECT_EQ(killed - killed0, 241u);
    EXPECT_GE(batches - batches0, 2u) << "240, then 1 within the same second";
    EXPECT_EQ(filt_dynamic_count(), 1u);
}

TEST_F(Store, AnActivationKillsEveryDynamicFilterAlsoUnderAuxiliaryFilters) {
    ASSERT_TRUE(loadStatic(FILT_KIND_ORDINARY, named(1, "p")));
    ASSERT_TRUE(loadStatic(FILT_KIND_AUX, aux(2, "x")));
    filt_t* a;
    filt_t* b;
    {
        // Both references end with this block, so the activation meets the filters held by nobody
        // but the store.
        Held_ p = findStatic(1), x = findStatic(2);
        a = pushExact(p.f, conn(1));
        b = pushExact(x.f, conn(2));
        ASSERT_TRUE(a && b);
    }
    // The ordinary parent goes with the old set, but the auxiliary one stays. Its child has to be
    // killed on its own account and taken off the parent's list.
    _filt_kill_filters(0);
    EXPECT_EQ(filt_dynamic_count(), 0u);
    EXPECT_TRUE(listOf(FILT_LIST_DYNAMIC).empty());
    Held_ x = findStatic(2);
    ASSERT_TRUE(x);
    EXPECT_EQ(x->children.count, 0u) << "the surviving auxiliary filter has no child left";
    EXPECT_NE(pushExact(x.f, conn(2)), nullptr) << "and takes the same connection again";
    // Frees the records of the two killed filters; the one left is that of the connection pushed
    // again.
    cleanup_dead_dynamic_filters();
    EXPECT_EQ(filt_dynamic_records(), 1u);
}

namespace {

filt_t* pushTimed(filt_t* p, uint32_t n, uint32_t ttl) { return pushExact(p, conn(n), ttl); }
filt_t* pushForever(filt_t* p, uint32_t n, uint32_t holders) {
    DynSpec s;
    s.sel = conn(n);
    s.ttl = 0xFFFFFFFFu;
    // Ends up in the expiry field, where eviction reads it as a holder count.
    s.holders = holders;
    return pushDynamic(p, s);
}

}  // namespace

TEST_F(Store, EvictionTakesTimedFiltersFirstAndNoTimeoutOnesByTheirHolders) {
    ASSERT_TRUE(loadStatic(FILT_KIND_ORDINARY, named(1, "p")));
    Held_ p = findStatic(1);
    // The count is compared before the new filter is added: the fourth push finds three and evicts
    // nothing, the fifth finds four and evicts one, so the total stays at four.
    filt_db_set_eviction_threshold(3);  // the fifth push finds more than three
    // A no-timeout filter whose holder count (2) is smaller than any timed
    // filter's expiry second: compared as a time it would go first.
    filt_t* few = pushForever(p.f, 1, 2);
    filt_t* many = pushForever(p.f, 2, 9);
    filt_t* late = pushTimed(p.f, 3, 500);
    filt_t* soon = pushTimed(p.f, 4, 100);
    ASSERT_TRUE(few && many && late && soon);
    ASSERT_NE(pushTimed(p.f, 5, 900), nullptr);
    EXPECT_FALSE(filt_in_store(soon)) << "the timed filter with the least time left";
    EXPECT_TRUE(filt_in_store(few) && filt_in_store(many) && filt_in_store(late));
    // The timed filters left are those of 500 and 900 seconds; the shorter one goes.
    ASSERT_NE(pushTimed(p.f, 6, 900), nullptr);
    EXPECT_FALSE(filt_in_store(late));
    // Only the new timed filters and the no-timeout ones are left: timed ones still go first.
    ASSERT_NE(pushTimed(p.f, 7, 900), nullptr);
    EXPECT_TRUE(filt_in_store(few) && filt_in_store(many));
    EXPECT_EQ(filt_dynamic_count(), 4u);
    ki_clock_advance(1000000);  // every timed filter has expired by now...
    // Lowered so that the two remaining filters already count as too many for the next push.
    filt_db_set_eviction_threshold(1);
    dyn_filt_timer(0);  // ... and goes; the two no-timeout ones stay
    ASSERT_EQ(filt_dynamic_count(), 2u);
    // Chooses between 2 and 9 holders and takes the filter with 2.
    ASSERT_NE(pushForever(p.f, 8, 5), nullptr);
    EXPECT_FALSE(filt_in_store(few)) << "of the no-timeout filters the one with the fewest holders";
    EXPECT_TRUE(filt_in_store(many));
}

TEST_F(Store, EvictionNeverTakesAnAncestorOfTheNewFilter) {
    ASSERT_TRUE(loadStatic(FILT_KIND_ORDINARY, named(1, "p")));
    Held_ p = findStatic(1);
    // The first three pushes find 0, 1 and 2 filters and pass; the fourth finds 3 and has to
    // evict.
    filt_db_set_eviction_threshold(2);
    filt_t* grand = pushTimed(p.f, 1, 10);  // the least time left, then its child
    filt_t* parent = pushTimed(grand, 2, 20);
    filt_t* other = pushTimed(p.f, 3, 30);
    ASSERT_TRUE(grand && parent && other);
    // By time left the order is 10, 20, 30. The first two are the new filter's grandparent and
    // parent, so the choice moves on to the third; the check covers the whole chain, not just the
    // direct parent.
    ASSERT_NE(pushTimed(parent, 4, 40), nullptr);
    EXPECT_TRUE(filt_in_store(grand));
    EXPECT_TRUE(filt_in_store(parent));
    EXPECT_FALSE(filt_in_store(other));
}

TEST_F(Store, AtTheRealThresholdTheNextPushEvictsOneFilter) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a million filters under AddressSanitizer exceed this machine's memory budget for a test";
#endif
    ASSERT_TRUE(loadStatic(FILT_KIND_ORDINARY, named(1, "p")));
    Held_ p = findStatic(1);
    filt_t* ancestor = pushTimed(p.f, 0, 10);  // least time left, but the new filter's parent
    ASSERT_NE(ancestor, nullptr);
    filt_t* oldest = pushTimed(p.f, 1, 50);
    ASSERT_NE(oldest, nullptr);
    // Runs from 2 up to and including the threshold, which with the two filters above makes the
    // threshold plus one. Not even the last of these pushes evicts, since it finds exactly the
    // threshold and not more.
    for (uint32_t i = 2; i < FILT_DYNAMIC_EVICT_ABOVE + 1; i++) ASSERT_NE(pushTimed(p.f, i, 50), nullptr) << i;
    ASSERT_EQ(filt_dynamic_count(), FILT_DYNAMIC_EVICT_ABOVE + 1) << "999,744 filters";
    // The number lies outside the loop's range: an equal connection would return the existing
    // filter and add nothing.
    ASSERT_NE(pushTimed(ancestor, 5000000, 50), nullptr);
    EXPECT_EQ(filt_dynamic_count(), FILT_DYNAMIC_EVICT_ABOVE + 1) << "one went to make room";
    EXPECT_TRUE(filt_in_store(ancestor));
    EXPECT_FALSE(filt_in_store(oldest)) << "of equal times left, the oldest";
}
