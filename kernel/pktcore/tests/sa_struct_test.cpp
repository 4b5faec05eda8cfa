// The SA database's data structures on their own: the balanced trees (order,
// balance, removal marks, equal-range walks), the lifetime lists and the
// anti-replay windows (plain against a reference model, parallel under
// concurrent duplicates, extended sequence numbers).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <list>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "../src/sadb_internal.h"
#include "pktcore/ipsec.h"

namespace {

// The node is embedded, and SA_CONTAINER leads from it back to the item. Since the tree links the
// items themselves, an item must not move while it is inserted.
struct Item {
    sa_node_t node;
    uint32_t key;
    uint32_t tie;
};

int cmp(const void* k, const sa_node_t* n) {
    const Item* a = static_cast<const Item*>(k);
    const Item* b = SA_CONTAINER(n, Item, node);
    // Compares instead of subtracting: keys use the full 32 bits, and a difference turned into an
    // int would get the wrong sign for distant keys.
    if (a->key != b->key) return a->key < b->key ? -1 : 1;
    return a->tie < b->tie ? -1 : a->tie > b->tie ? 1 : 0;
}
// The tree takes its order as two predicates. When neither holds the keys are equal, which here
// means the same key and the same tie.
int less(const void* k, const sa_node_t* n) { return cmp(k, n) < 0; }
int bigger(const void* k, const sa_node_t* n) { return cmp(k, n) > 0; }
// The probe is a bare number and the tie is ignored, so every item with that key counts as equal.
// That makes this pair fit for range walks, while insertion uses the full order.
int keyLess(const void* k, const sa_node_t* n) {
    return *static_cast<const uint32_t*>(k) < SA_CONTAINER(n, Item, node)->key;
}
int keyBigger(const void* k, const sa_node_t* n) {
    return *static_cast<const uint32_t*>(k) > SA_CONTAINER(n, Item, node)->key;
}

// Left subtree, node, right subtree: for a correctly ordered tree the keys come out ascending.
void inorder(sa_node_t* n, std::vector<uint32_t>* out) {
    if (!n) return;
    inorder(n->left, out);
    out->push_back(SA_CONTAINER(n, Item, node)->key);
    inorder(n->right, out);
}

TEST(SaTree, KeepsOrderAndBalanceThroughRandomInsertsAndRemovals) {
    std::mt19937 rng(7);
    // Sized once and not grown afterwards, because the tree keeps pointers into the elements.
    std::vector<Item> items(6000);
    sa_node_t* root = nullptr;
    // A std::set takes the same inserts and removals and says at each step what the tree should
    // contain.
    std::set<uint32_t> model;
    for (auto& it : items) {
        it.key = rng();
        it.tie = 0;
        it.node.colour = SA_NODE_OUT;
        // The generator may repeat a key. The set reports that, and the tree must then return the
        // node it already has instead of null.
        bool fresh = model.insert(it.key).second;
        sa_node_t* had = sa_tree_insert(&root, &it.node, &it, less, bigger);
        EXPECT_EQ(had == nullptr, fresh) << "a unique key is refused when present";
        // Marks the refused item as outside the tree, so that the removal loop below passes over
        // it.
        if (!fresh) it.node.colour = SA_NODE_OUT;
    }
    std::vector<size_t> order(items.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    // Shuffles indexes and leaves the items in place, since moving a linked node would break the
    // tree.
    std::shuffle(order.begin(), order.end(), rng);
    // Taking out half leaves a sizeable tree whose order and height can still be checked.
    for (size_t i = 0; i < items.size() / 2; i++) {
        Item& it = items[order[i]];
        if (it.node.colour == SA_NODE_OUT) continue;
        ASSERT_EQ(sa_tree_remove(&root, &it.node, &it, less, bigger), 1);
        EXPECT_EQ(it.node.colour, SA_NODE_OUT);
        EXPECT_EQ(sa_tree_remove(&root, &it.node, &it, less, bigger), 0) << "a node marked out is not removed again";
        model.erase(it.key);
    }
    std::vector<uint32_t> keys;
    inorder(root, &keys);
    // Equality with the sorted set shows order, completeness and the absence of removed keys in
    // one comparison.
    EXPECT_EQ(keys, std::vector<uint32_t>(model.begin(), model.end()));
    // A red-black tree of n nodes is at most 2 * log2(n + 1) high; the extra 1 is slack for
    // rounding. With 3000 keys left the limit works out as 24.
    EXPECT_LE(sa_tree_height(root), static_cast<uint32_t>(2 * std::log2(model.size() + 1) + 1));
    // The smallest and largest keys sit at the two edges of the tree. The probe uses tie 0 because
    // all items were inserted with it.
    for (uint32_t k : {*model.begin(), *model.rbegin()}) {
        Item probe{{}, k, 0};
        sa_node_t* n = sa_tree_find(root, &probe, less, bigger);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(SA_CONTAINER(n, Item, node)->key, k);
    }
}

TEST(SaTree, EqualRangeWalkVisitsEveryMemberOfTheKeyInTieBreakOrderAndStops) {
    std::vector<Item> items;
    // The tie is the insertion index, so the four nines carry 1, 2, 3 and 5. Insertion into the
    // tree waits for the next loop, because push_back may still move the elements.
    for (uint32_t k : {5u, 9u, 9u, 9u, 2u, 9u, 12u}) items.push_back({{}, k, static_cast<uint32_t>(items.size())});
    sa_node_t* root = nullptr;
    for (auto& it : items) ASSERT_EQ(sa_tree_insert(&root, &it.node, &it, less, bigger), nullptr);
    std::vector<uint32_t> ties;
    auto visit = [](sa_node_t* n, void* arg) {
        static_cast<std::vector<uint32_t>*>(arg)->push_back(SA_CONTAINER(n, Item, node)->tie);
        // 0 tells the walk to go on; any other value would end it.
        return 0;
    };
    uint32_t key = 9;
    EXPECT_EQ(_btree_walk_key_recursive(keyLess, keyBigger, root, &key, visit, &ties), 0);
    EXPECT_EQ(ties, (std::vector<uint32_t>{1, 2, 3, 5}));
    // 7 lies between the stored keys 5 and 9, so the walk descends into the tree and comes back
    // without a visit.
    key = 7;
    ties.clear();
    EXPECT_EQ(_btree_walk_key_recursive(keyLess, keyBigger, root, &key, visit, &ties), 0) << "empty range";
    EXPECT_TRUE(ties.empty());
    key = 9;
    int seen = 0;
    // Answers 42 on the second visit. The walk has to hand that value up through its recursion and
    // leave the two remaining nines alone, which the count of 2 confirms.
    auto stop = [](sa_node_t*, void* arg) { return ++*static_cast<int*>(arg) == 2 ? 42 : 0; };
    EXPECT_EQ(_btree_walk_key_recursive(keyLess, keyBigger, root, &key, stop, &seen), 42);
    EXPECT_EQ(seen, 2);
}

std::vector<const sa_group_t*> listOrder(sa_expiry_list_t* list) {
    std::vector<const sa_group_t*> order;
    // The list is a ring through its head, so the walk ends on coming back to the head. An empty
    // list gives an empty vector.
    for (sa_link_t* l = list->head.next; l != &list->head; l = l->next)
        order.push_back(SA_CONTAINER(l, sa_group_t, lifetime.link));
    return order;
}

TEST(SaLifetimeList, EqualSecondsKeepInsertionOrderAndTheClockMayWrap) {
    std::vector<sa_group_t> gs(5);
    // The expected order is item 1 (second 3), item 3 (second 4), then items 0, 2 and 4, which
    // share second 5 and keep the order in which they came.
    const uint32_t soft[] = {5, 3, 5, 4, 5};
    sa_expiry_list_t list;
    sa_expiry_list_init(&list);
    for (size_t i = 0; i < gs.size(); i++) {
        gs[i].soft = soft[i];
        insert_into_lifetime_list_unlocked(&list, &gs[i].lifetime, group_soft_exp_time_cb);
    }
    EXPECT_EQ(listOrder(&list), (std::vector<const sa_group_t*>{&gs[1], &gs[3], &gs[0], &gs[2], &gs[4]}));

    // Seconds near the wrap sort by their signed difference: 0xFFFFFFF0 comes before 0x10.
    sa_group_t late{}, early{};
    // 0x10 minus 0xFFFFFFF0 is 32 in 32-bit arithmetic, so this group is due 32 seconds after the
    // other although its number is smaller.
    late.soft = 0x10;
    early.soft = 0xFFFFFFF0u;
    sa_expiry_list_t wrap;
    sa_expiry_list_init(&wrap);
    insert_into_lifetime_list_unlocked(&wrap, &late.lifetime, group_soft_exp_time_cb);
    insert_into_lifetime_list_unlocked(&wrap, &early.lifetime, group_soft_exp_time_cb);
    EXPECT_EQ(listOrder(&wrap), (std::vector<const sa_group_t*>{&early, &late}));
    sa_expiry_del(&early.lifetime);
    // A null prev is the mark of a group that is in no list. Other tests read the same field to
    // tell whether a group waits for the timer.
    EXPECT_EQ(early.lifetime.link.prev, nullptr);
    sa_expiry_del(&early.lifetime);  // in no list: nothing happens
    EXPECT_EQ(listOrder(&wrap), (std::vector<const sa_group_t*>{&late}));
}

// The walk from the tail that the sorted lists must match: after the last
// member whose second is not later (signed difference).
void modelInsert(std::list<sa_group_t*>& model, sa_group_t* g, uint32_t (*second)(const sa_group_t*)) {
    // Starts behind the last member and steps back only past strictly later seconds, so a group
    // with an equal second ends up behind those already there.
    auto at = model.end();
    while (at != model.begin() && static_cast<int32_t>(second(g) - second(*std::prev(at))) < 0) --at;
    model.insert(at, g);
}

TEST(SaLifetimeList, ManySecondsInMixedOrderMatchTheTailWalkThroughRemovalsAndMoves) {
    auto soft = [](const sa_group_t* g) { return g->soft; };
    auto hard = [](const sa_group_t* g) { return g->hard; };
    // Far from the wrap, and straddling it.
    for (uint32_t base : {1000u, 0xFFFFFF00u}) {
        // Names the base in a failure message, since both rounds run through the same assertions.
        SCOPED_TRACE(base);
        std::mt19937 rng(base);
        const size_t n = 3000;
        std::vector<sa_group_t> gs(n);
        sa_expiry_list_t bySoft, byHard;
        sa_expiry_list_init(&bySoft);
        sa_expiry_list_init(&byHard);
        std::list<sa_group_t*> softModel, hardModel;
        for (size_t i = 0; i < n; i++) {
            gs[i].soft = base + rng() % 400;  // about 7 groups per second: many ties
            // Soft and hard seconds stay within about 450 of each other, far below the half range
            // at which a signed difference stops giving an order. From the second base the seconds
            // pass zero: 256 steps up from 0xFFFFFF00 is 0.
            gs[i].hard = gs[i].soft + rng() % 50;
            insert_into_lifetime_list_unlocked(&bySoft, &gs[i].lifetime, group_soft_exp_time_cb);
            modelInsert(softModel, &gs[i], soft);
            // About one group in four is killed and one in four moves on, so the soft list keeps
            // growing while it is disturbed. The insertion above ensures it has a member for
            // either case.
            switch (rng() % 4) {
                case 0: {  // a kill: any listed group goes
                    auto victim = softModel.begin();
                    std::advance(victim, rng() % softModel.size());
                    sa_expiry_del(&(*victim)->lifetime);
                    softModel.erase(victim);
                    break;
                }
                case 1: {  // the timer: the earliest soft group moves to the hard list
                    sa_group_t* g = softModel.front();
                    softModel.pop_front();
                    // One link serves both lists, so the group has to leave the soft list before
                    // it enters the hard one.
                    sa_expiry_del(&g->lifetime);
                    insert_into_lifetime_list_unlocked(&byHard, &g->lifetime, group_hard_exp_time_cb);
                    modelInsert(hardModel, g, hard);
                    break;
                }
                default: break;
            }
        }
        EXPECT_EQ(listOrder(&bySoft), std::vector<const sa_group_t*>(softModel.begin(), softModel.end()));
        EXPECT_EQ(listOrder(&byHard), std::vector<const sa_group_t*>(hardModel.begin(), hardModel.end()));
        for (sa_expiry_list_t* l : {&bySoft, &byHard}) {
            size_t members = listOrder(l).size();
            // The height limit of a red-black tree, measured after thousands of mixed insertions
            // and removals and not just after a plain fill.
            EXPECT_LE(sa_tree_height(l->root), 2 * std::log2(members + 1)) << "the tree stays balanced";
        }
        // Emptied member by member, both lists and their trees are empty again.
        for (sa_group_t* g : softModel) sa_expiry_del(&g->lifetime);
        for (sa_group_t* g : hardModel) sa_expiry_del(&g->lifetime);
        // The ring and the tree are two views of the same members, so an emptied list must show
        // both an empty ring and a null root.
        EXPECT_TRUE(sa_list_empty(&bySoft.head) && sa_list_empty(&byHard.head));
        EXPECT_EQ(bySoft.root, nullptr);
        EXPECT_EQ(byHard.root, nullptr);
    }
}

TEST(SaLifetimeList, SecondsAcrossTheWholeClockStillLeaveCleanly) {
    // Lifetimes of decades: the signed difference no longer orders such
    // seconds, yet every member must come out of its list and tree again.
    std::mt19937 rng(7);
    std::vector<sa_group_t> gs(500);
    sa_expiry_list_t list;
    sa_expiry_list_init(&list);
    for (auto& g : gs) {
        // Any 32-bit second may occur, so two of them can lie more than half the range apart.
        g.soft = static_cast<uint32_t>(rng());
        insert_into_lifetime_list_unlocked(&list, &g.lifetime, group_soft_exp_time_cb);
    }
    // Only the number of members is compared, as no order is promised for such seconds.
    EXPECT_EQ(listOrder(&list).size(), gs.size());
    std::vector<sa_group_t*> order;
    for (auto& g : gs) order.push_back(&g);
    std::shuffle(order.begin(), order.end(), rng);
    for (sa_group_t* g : order) {
        sa_expiry_del(&g->lifetime);
        // Stops at the first group that did not come out, because the following removals would
        // work on a damaged list.
        ASSERT_EQ(g->lifetime.link.prev, nullptr);
    }
    EXPECT_TRUE(sa_list_empty(&list.head));
    EXPECT_EQ(list.root, nullptr);
}

// ---- replay windows ----

struct Window {
    // Owns the memory that w points into. A copy of this struct would still point at the first
    // one's buffer, so the tests construct it in place.
    std::vector<uint8_t> mem;
    ipsec_replay_window_t* w;
    // The second argument is 0 for the plain window; the concurrent test passes 1 for the parallel
    // one.
    explicit Window(uint32_t size) : mem(ipsec_replay_window_bytes(size, 0)) {
        w = reinterpret_cast<ipsec_replay_window_t*>(mem.data());
        ipsec_init_replay_window(w, size);
    }
    // Check and, when accepted, enter: 1 accepted.
    int pass(uint32_t s, int esn = 0, uint32_t* high = nullptr) {
        // The check reads the number from seq[0] and puts the inferred upper half of an extended
        // number into seq[1].
        uint32_t seq[2] = {s, 0};
        if (ipsec_check_replay(w, seq, esn)) return 0;
        // Written on acceptance only, so after a refusal the caller still holds the earlier value.
        if (high) *high = seq[1];
        ipsec_update_replay_window(w, s);
        return 1;
    }
};

TEST(ReplayWindow, KnownCases) {
    // A fresh window of 64 behaves as if its top were 64 with nothing received. Number 1 is 63
    // behind and fits, while 0 is 64 behind and does not.
    Window a(64);
    EXPECT_EQ(a.pass(1), 1);
    EXPECT_EQ(a.pass(64), 1);
    EXPECT_EQ(a.pass(2), 1);
    EXPECT_EQ(a.pass(1), 0) << "replay";
    EXPECT_EQ(a.pass(0), 0) << "0 is always too old";

    Window b(64);
    // With the top at 1000, 936 is 64 behind and just outside; 937 is 63 behind and the last
    // number that still fits.
    ASSERT_EQ(b.pass(1000), 1);
    EXPECT_EQ(b.pass(936), 0) << "too old";
    EXPECT_EQ(b.pass(937), 1);
    EXPECT_EQ(b.pass(937), 0);
    // The top moves by 50, so 1000 is still inside and must be remembered as received.
    ASSERT_EQ(b.pass(1050), 1);
    EXPECT_EQ(b.w->top, 1050u);
    EXPECT_EQ(b.pass(1000), 0) << "its bit survives the move";
    for (uint32_t s = 1001; s < 1050; s++) ASSERT_EQ(b.pass(s), 1) << s << ": cleared by the move";
    Window c(64);
    ASSERT_EQ(c.pass(1000), 1);
    ASSERT_EQ(c.pass(999), 1);
    ASSERT_EQ(c.pass(1065), 1) << "65 ahead clears the whole bitmap";
    // After the clear the new top is the one bit set in the whole bitmap, so a word holds one bit
    // or none. The bits of 1000 and 999 are gone.
    for (uint32_t word : {c.w->bitmap[0], c.w->bitmap[1]}) EXPECT_EQ(__builtin_popcount(word), word ? 1 : 0);
    Window d(64);
    ASSERT_EQ(d.pass(100), 1);
    // A jump far beyond the window must not leave old bits behind, or 99999 could look like a
    // duplicate.
    ASSERT_EQ(d.pass(100000), 1);
    EXPECT_EQ(d.pass(99999), 1);

    uint32_t seq[2] = {5, 0};
    EXPECT_EQ(ipsec_check_replay(d.w, seq, 0), 1);
    EXPECT_EQ(seq[0], 100000u) << "a refusal reports the window's top";
    EXPECT_EQ(seq[1], 0u);
}

TEST(ReplayWindow, ExtendedSequenceNumbersInferTheHighWord) {
    Window w(64);
    // Sets the state by hand: epoch 3, five numbers in. 0xFFFFFFF0 is then 21 behind the top
    // across the wrap, inside the window of 64, and so belongs to epoch 2.
    w.w->top = 5;
    w.w->high = 3;
    uint32_t high = 0;
    EXPECT_EQ(w.pass(0xFFFFFFF0u, 1, &high), 1);
    EXPECT_EQ(high, 2u) << "just before the wrap: the previous epoch";
    EXPECT_EQ(w.pass(2, 1, &high), 1);
    EXPECT_EQ(high, 3u);
    // The top is at the very end of epoch 3. The number 10 is far too old for that epoch, so it is
    // read as number 10 of epoch 4, and accepting it moves both high and top.
    w.w->top = 0xFFFFFFFFu;
    EXPECT_EQ(w.pass(10, 1, &high), 1);
    EXPECT_EQ(high, 4u) << "too old in 32-bit terms: the next epoch";
    EXPECT_EQ(w.w->high, 4u);
    EXPECT_EQ(w.w->top, 10u);
    // 5 is 995 behind the top of 1000 and would need the next epoch, but high is already at its
    // largest value.
    w.w->high = 0xFFFFFFFFu;
    w.w->top = 1000;
    EXPECT_EQ(w.pass(5, 1, &high), 0) << "no epoch after the last";
}

TEST(ReplayWindow, AgreesWithAReferenceModelOverRandomTraffic) {
    for (uint32_t size : {32u, 64u, 1024u}) {
        Window w(size);
        std::set<uint32_t> seen;
        // The model starts with its top at the window size, like a fresh window.
        uint32_t top = size;
        std::mt19937 rng(size);
        uint32_t base = 1;
        for (int i = 0; i < 20000; i++) {
            base += rng() % 3;
            // Spreads the numbers from one and a half windows behind base to half a window ahead.
            // For size 64 and base 1000 that is 904 to 1031. The min keeps early numbers from
            // falling below 1.
            uint32_t s = base + rng() % (2 * size) - std::min(base - 1, size + size / 2);
            // The rule in full: anything above the top passes; below it a number must be non-zero,
            // less than a window behind and not seen before.
            bool expect = s > top ? true : s != 0 && top - s < size && !seen.count(s);
            ASSERT_EQ(w.pass(s), expect ? 1 : 0) << "size " << size << " number " << s << " top " << top;
            if (expect) {
                seen.insert(s);
                top = std::max(top, s);
            }
        }
    }
}

TEST(ReplayWindow, ParallelDuplicatesPassOnceUnderConcurrency) {
    std::vector<uint8_t> mem(ipsec_replay_window_bytes(1024, 1));
    auto* pw = reinterpret_cast<ipsec_parallel_replay_window_t*>(mem.data());
    ASSERT_EQ(ipsec_init_parallel_replay_window(pw, 1024), 1);
    constexpr uint32_t kNumbers = 20000;
    // One counter per number, with slot 0 unused. They are atomic because the workers may add to
    // the same slot.
    std::vector<std::atomic<int>> passed(kNumbers + 1);
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; t++) {
        workers.emplace_back([&] {
            // Every worker sends every number (one copy each); check and update are apart, as
            // decryption runs between them.
            for (uint32_t s = 1; s <= kNumbers; s++) {
                // An array per worker and number, since check and update receive it writable and
                // must not share it between threads.
                uint32_t seq[2] = {s, 0};
                if (ipsec_check_replay_parallel(pw, seq, 0)) continue;
                seq[0] = s;
                // Several workers may get past the check with the same number, so the update has
                // to decide the race: one call gets 0 and counts, the others are told it is a
                // duplicate.
                if (!ipsec_update_parallel_replay_window(pw, seq, 0)) passed[s]++;
            }
        });
    }
    for (auto& t : workers) t.join();
    // Exactly 1 rules out both errors: a duplicate let through and a number refused to everyone.
    for (uint32_t s = 1; s <= kNumbers; s++) ASSERT_EQ(passed[s].load(), 1) << s;
    // The window has moved on to 20000, and 7 is far more than 1024 behind. The update alone must
    // refuse it, as happens when a packet's decryption outlasts the window.
    uint32_t seq[2] = {7, 0};
    EXPECT_EQ(ipsec_update_parallel_replay_window(pw, seq, 0), 1) << "left the window";
    // Ends the window before its memory goes; the buffer itself belongs to the vector.
    ipsec_destroy_parallel_replay_window(pw);
}

}  // namespace
