// Policy ids: the stores' wrapping numbering and constant-time lookup, and
// the numbering that continues from one activated policy to the next.
#include <gtest/gtest.h>

#include "kt/support.h"
#include "policy/lp_cfg.h"

namespace {

struct item_t {
    uint32_t id = 0;
};

// The ids a store finds among `probe`, in order.
template <class Store>
std::vector<uint32_t> found(const Store& store, const std::vector<uint32_t>& probe) {
    std::vector<uint32_t> out;
    for (uint32_t id : probe)
        if (store.find(id) != nullptr) out.push_back(id);
    return out;
}

template <class T, class Store>
T* add(Store& store, const char* name) {
    T* object = new T;
    object->name = name;
    EXPECT_TRUE(store.append(object));
    return object;
}

template <class T>
std::vector<uint32_t> ids_of(const std::vector<T*>& objects) {
    std::vector<uint32_t> out;
    for (const T* o : objects) out.push_back(o->id);
    return out;
}

typedef std::vector<uint32_t> ids;

}  // namespace

// The cyclic sequence: a store whose counter stands at its last id hands that
// out and goes on with the first, and finds both parts of the wrapped run.
TEST(Store, WrappedNumberingIsFoundAndGivenBack) {
    CfgObjStorage<item_t> store(3, 10);
    store.first_id = store.next_id = 9;
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(store.append(new item_t));
    EXPECT_EQ(ids_of(store.objects), (ids{9, 10, 3, 4}));
    EXPECT_EQ(store.next_id, 5u);
    EXPECT_EQ(found(store, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0xFFFFFFFF}), (ids{3, 4, 9, 10}));
    for (uint32_t id : {9u, 10u, 3u, 4u}) EXPECT_EQ(store.find(id)->id, id);

    // Taking the last objects out gives their ids back, across the wrap.
    delete store.remove_last();
    delete store.remove_last();
    EXPECT_EQ(store.next_id, 3u);
    delete store.remove_last();
    EXPECT_EQ(store.next_id, 10u) << "from the first id it steps back to the last";
    EXPECT_EQ(found(store, {8, 9, 10, 3}), (ids{9}));
}

TEST(Store, PrependAtTheFirstIdTakesTheLastId) {
    CfgObjStorage<item_t> store(3, 10);
    ASSERT_TRUE(store.append(new item_t));
    ASSERT_TRUE(store.append(new item_t));
    ASSERT_TRUE(store.prepend(new item_t));
    ASSERT_TRUE(store.prepend(new item_t));
    EXPECT_EQ(ids_of(store.objects), (ids{9, 10, 3, 4}));
    EXPECT_EQ(store.first_id, 9u);
    EXPECT_EQ(found(store, {2, 3, 4, 5, 8, 9, 10, 11}), (ids{3, 4, 9, 10}));
}

TEST(Store, TheFullRangeWrapsAtAllBitsSet) {
    FiltersStorage filters;
    filters.first_id = filters.next_id = 0xFFFFFFFEu;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(filters.append(new LPCFG::cfg_filter_t));
    EXPECT_EQ(ids_of(filters.objects), (ids{0xFFFFFFFE, 0xFFFFFFFF, 1}));
    EXPECT_EQ(found(filters, {0, 1, 2, 0xFFFFFFFD, 0xFFFFFFFE, 0xFFFFFFFF}), (ids{1, 0xFFFFFFFE, 0xFFFFFFFF}));

    IsakmpRulesStorage rules;  // ends below the management-protocol id
    rules.first_id = rules.next_id = 0xFFFFFFFEu;
    ASSERT_TRUE(rules.append(new LPCFG::rule_isakmp_t));
    ASSERT_TRUE(rules.append(new LPCFG::rule_isakmp_t));
    EXPECT_EQ(ids_of(rules.objects), (ids{0xFFFFFFFE, 1}));
    EXPECT_EQ(rules.find(0xFFFFFFFFu), nullptr);
}

TEST(Store, ClearKeepsTheNumberingAndAFullStoreRefuses) {
    CfgObjStorage<item_t> store(3, 4);
    ASSERT_TRUE(store.append(new item_t));
    ASSERT_TRUE(store.append(new item_t));
    item_t* extra = new item_t;
    EXPECT_FALSE(store.append(extra)) << "every id of the range is taken";
    EXPECT_FALSE(store.prepend(extra));
    EXPECT_EQ(store.size(), 2u);
    delete extra;
    store.Clear();
    EXPECT_TRUE(store.empty());
    EXPECT_EQ(store.find(3), nullptr);
    ASSERT_TRUE(store.append(new item_t));
    EXPECT_EQ(store.objects[0]->id, 3u) << "the counter had wrapped back to 3";
    EXPECT_EQ(store.first_id, 3u);
}

// Numbers set inconsistently by hand never index outside the objects.
TEST(Store, InconsistentNumbersFindNothingOutside) {
    CfgObjStorage<item_t> store(1, 100);
    ASSERT_TRUE(store.append(new item_t));
    store.first_id = 90;
    store.next_id = 5;  // claims a wrapped run of 15 ids over one object
    EXPECT_EQ(found(store, {1, 2, 4, 90, 91, 100}), (ids{90}));
}

// The first policy after start numbers from 1 (IPsec rules from 3); the next
// one continues after it, while its Ethernet filters start again at 1. This
// process-wide numbering is the point, so the case runs in a fresh process.
TEST(PolicyIds, TheNextPolicyContinuesTheActiveNumbering) {
    KT_RUN_IN_FRESH_PROCESS();
    struct expected_t {
        ids isakmp, ipsec, filters, eth;
    } expected[] = {
        {{1, 2}, {3, 4, 5}, {1, 2}, {1}},
        {{3, 4}, {6, 7, 8}, {3, 4}, {1}},
        {{5, 6}, {9, 10, 11}, {5, 6}, {1}},
    };
    ids previous_isakmp, previous_ipsec, previous_filters;
    for (const expected_t& e : expected) {
        LPCFG::lsp_t* policy = lp_cfg_lsp_create();
        for (const char* n : {"k1", "k2"}) add<LPCFG::rule_isakmp_t>(policy->isakmp_, n);
        for (const char* n : {"r1", "r2", "r3"}) add<LPCFG::rule_ipsec_t>(policy->ipsec_, n);
        for (const char* n : {"f1", "f2"}) add<LPCFG::cfg_filter_t>(policy->filters_, n);
        add<LPCFG::eth_filter_t>(policy->eth_filters_, "e1");
        EXPECT_EQ(ids_of(policy->isakmp_rules()), e.isakmp);
        EXPECT_EQ(ids_of(policy->ipsec_rules()), e.ipsec);
        EXPECT_EQ(ids_of(policy->filters()), e.filters);
        EXPECT_EQ(ids_of(policy->eth_filters()), e.eth);
        EXPECT_EQ(policy->rule_isakmp_by_id(e.isakmp[1])->name, "k2");

        LPCFG::swap(policy, nullptr, nullptr);
        LPCFG_read_lock lock;
        EXPECT_EQ(ids_of(lp_cfg_get_isakmp_rules()), e.isakmp);
        EXPECT_EQ(lp_cfg_get_rule_ipsec_by_id(e.ipsec[2])->name, "r3");
        EXPECT_EQ(lp_cfg_get_filter_by_id(e.filters[0])->name, "f1");
        for (uint32_t old : previous_isakmp) EXPECT_EQ(lp_cfg_get_rule_isakmp_by_id(old), nullptr) << old;
        for (uint32_t old : previous_ipsec) EXPECT_EQ(lp_cfg_get_rule_ipsec_by_id(old), nullptr) << old;
        for (uint32_t old : previous_filters) EXPECT_EQ(lp_cfg_get_filter_by_id(old), nullptr) << old;
        // 0 names nothing anywhere; 1 and 2 are verdicts, never IPsec rules.
        EXPECT_EQ(lp_cfg_get_rule_isakmp_by_id(0), nullptr);
        EXPECT_EQ(lp_cfg_get_filter_by_id(0), nullptr);
        for (uint32_t verdict : {0u, 1u, 2u}) EXPECT_EQ(lp_cfg_get_rule_ipsec_by_id(verdict), nullptr);
        previous_isakmp = e.isakmp;
        previous_ipsec = e.ipsec;
        previous_filters = e.filters;
    }
    LPCFG::clearall(0);
}
