// The module's balanced tree against std::set, and selector matching with
// and without the transport part.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "filt_fixture.h"
#include "pktcore/ktree.h"

using namespace pt;

namespace {

struct Item {
    ktree_node_t node;
    uint32_t key;
};
int cmp(const ktree_node_t* a, const ktree_node_t* b) {
    uint32_t x = KTREE_ENTRY(a, Item, node)->key, y = KTREE_ENTRY(b, Item, node)->key;
    return x < y ? -1 : x > y;
}
int keyCmp(const void* k, const ktree_node_t* n) {
    uint32_t x = *static_cast<const uint32_t*>(k), y = KTREE_ENTRY(n, Item, node)->key;
    return x < y ? -1 : x > y;
}
int height(const ktree_node_t* n) { return n ? n->height : 0; }
// Checks order, parent links, heights and balance; the number of nodes.
int check(const ktree_node_t* n, const ktree_node_t* parent) {
    if (!n) return 0;
    EXPECT_EQ(n->parent, parent);
    int l = check(n->left, n), r = check(n->right, n);
    EXPECT_EQ(n->height, 1 + std::max(height(n->left), height(n->right)));
    EXPECT_LE(std::abs(height(n->left) - height(n->right)), 1);
    if (n->left) {
        EXPECT_LT(cmp(n->left, n), 0);
    }
    if (n->right) {
        EXPECT_GT(cmp(n->right, n), 0);
    }
    return l + r + 1;
}

}  // namespace

TEST(Ktree, RandomInsertsAndRemovalsKeepOrderAndBalance) {
    std::mt19937 rnd(20);
    std::vector<Item> items(3000);
    ktree_t t;
    ktree_init(&t);
    std::set<uint32_t> model;
    for (int round = 0; round < 20000; round++) {
        Item& it = items[rnd() % items.size()];
        if (ktree_node_linked(&it.node)) {
            ktree_remove(&t, &it.node);
            model.erase(it.key);
            EXPECT_FALSE(ktree_node_linked(&it.node));
            ktree_remove(&t, &it.node);  // a second removal does nothing
        } else {
            it.key = rnd() % 5000;
            ktree_node_t* same = ktree_insert(&t, &it.node, cmp);
            if (model.count(it.key)) {
                ASSERT_NE(same, nullptr);
                EXPECT_EQ(KTREE_ENTRY(same, Item, node)->key, it.key);
                EXPECT_FALSE(ktree_node_linked(&it.node));
            } else {
                ASSERT_EQ(same, nullptr);
                model.insert(it.key);
            }
        }
        if (round % 1000 == 0) {
            ASSERT_EQ(check(t.root, nullptr), static_cast<int>(model.size()));
        }
    }
    EXPECT_EQ(t.count, model.size());
    std::vector<uint32_t> walked;
    for (ktree_node_t* n = ktree_first(&t); n; n = ktree_next(n)) walked.push_back(KTREE_ENTRY(n, Item, node)->key);
    EXPECT_EQ(walked, std::vector<uint32_t>(model.begin(), model.end()));
    for (uint32_t k : {0u, 17u, 4999u}) EXPECT_EQ(ktree_find(&t, &k, keyCmp) != nullptr, model.count(k) == 1);
    ktree_clear(&t);
    EXPECT_EQ(t.root, nullptr);
    for (const auto& it : items) EXPECT_FALSE(ktree_node_linked(&it.node));
}

TEST(Selectors, RangesWithAndWithoutTheTransportPart) {
    const uint32_t a = ip4(10, 0, 0, 1);
    const _sel_range port80 = rng(a, a, svc(kTcp, 80), svc(kTcp, 80));
    const _sel_range allTcp = protoRange(kTcp, a, a);
    const _sel_range everything = anyRange();
    struct Case {
        const char* what;
        _sel_range r;
        sel_point_t p;
        int full, portless;
    } cases[] = {
        {"port 80 on port 80", port80, {a, svc(kTcp, 80)}, 1, SEL_MAYBE},
        {"port 80 on port 81", port80, {a, svc(kTcp, 81)}, 0, SEL_MAYBE},
        {"all TCP ports", allTcp, {a, svc(kTcp)}, 1, SEL_MATCH},
        {"all TCP ports, a UDP point", allTcp, {a, svc(kUdp)}, 0, SEL_NONE},
        {"another address", allTcp, {a + 1, svc(kTcp)}, 0, SEL_NONE},
        {"every protocol", everything, {a, svc(kUdp, 53)}, 1, SEL_MATCH},
        {"ICMP type 3 only", rng(0, ~0u, svc(kIcmp, 0, 3), svc(kIcmp, 0xFFFF, 3)), {a, svc(kIcmp, 0, 3)}, 1, SEL_MAYBE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sel_range_holds(&c.r, c.p), c.full) << c.what;
        EXPECT_EQ(sel_range_grade(&c.r, c.p), c.portless) << c.what;
    }
}

TEST(Selectors, BlocksAndExactSelectors) {
    const uint32_t r = ip4(10, 0, 0, 1), l = ip4(192, 168, 1, 5);
    // Remote: TCP 80 from one host, or any TCP from a net; local: anything.
    _sel_range rs[] = {rng(r, r, svc(kTcp, 80), svc(kTcp, 80)),
                       protoRange(kTcp, ip4(10, 1, 0, 0), ip4(10, 1, 255, 255)), anyRange()};
    const _kpair_sel web = pairSel(r, svc(kTcp, 80), l, svc(kTcp, 1025));
    const _kpair_sel ssh = pairSel(r, svc(kTcp, 22), l, svc(kTcp, 1025));
    const _kpair_sel net = pairSel(ip4(10, 1, 2, 3), svc(kTcp), l, svc(kTcp));
    EXPECT_EQ(sel_ranges_test(rs, 2, 3, &web, 1), SEL_MATCH);
    EXPECT_EQ(sel_ranges_test(rs, 2, 3, &ssh, 1), SEL_NONE);
    EXPECT_EQ(sel_ranges_test(rs, 2, 3, &web, 0), SEL_MAYBE) << "port 80 only: undecided without ports";
    EXPECT_EQ(sel_ranges_test(rs, 2, 3, &net, 0), SEL_MATCH) << "every TCP port of the net";
    EXPECT_EQ(sel_ranges_test(rs, 1, 1, &web, 1), SEL_NONE) << "no local range";
    EXPECT_EQ(sel_exact_test(&web, &web, 1), SEL_MATCH);
    EXPECT_EQ(sel_exact_test(&web, &ssh, 1), SEL_NONE);
    _kpair_sel portless = pairSel(r, svc(kTcp), l, svc(kTcp));
    EXPECT_EQ(sel_exact_test(&web, &portless, 0), SEL_MAYBE) << "an exact selector never matches without ports";
    EXPECT_EQ(sel_exact_test(&web, &net, 0), SEL_NONE);
}
