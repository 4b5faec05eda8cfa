// The active policy: what it answers before and after an activation, its
// interface names, clearing, and the reader-preferring policy lock.
#include <gtest/gtest.h>

#include "kt/support.h"
#include "kt/wait.h"
#include "policy/lp_cfg.h"
#include "policy_fakes.h"

namespace {

// A parsed policy with one rule or filter of each kind, named after `tag`.
LPCFG::lsp_t* small_policy(const std::string& tag, std::vector<std::string> interfaces = {}) {
    LPCFG::lsp_t* policy = lp_cfg_lsp_create();
    auto* k = new LPCFG::rule_isakmp_t;
    k->name = "k-" + tag;
    EXPECT_TRUE(policy->isakmp_.append(k));
    auto* r = new LPCFG::rule_ipsec_t;
    r->name = "r-" + tag;
    EXPECT_TRUE(policy->ipsec_.append(r));
    auto* f = new LPCFG::cfg_filter_t;
    f->name = "f-" + tag;
    EXPECT_TRUE(policy->filters_.append(f));
    policy->header_.title = "title " + tag;
    policy->header_.smc.push_back(k);
    policy->interfaces_ = std::move(interfaces);
    return policy;
}

struct ids_t {
    IKE_RULE_ID isakmp;
    IPSEC_RULE_ID ipsec;
    FILTER_ID filter;
};

ids_t ids_of(const LPCFG::lsp_t* policy) {
    return {policy->isakmp_rules()[0]->id, policy->ipsec_rules()[0]->id, policy->filters()[0]->id};
}

// Each case leaves the active policy empty; its numbering goes on.
struct ActivePolicy : ::testing::Test {
    void TearDown() override { LPCFG::clearall(0); }
};

bool finds_nothing(const ids_t& ids) {
    LPCFG_read_lock lock;
    return lp_cfg_get_rule_isakmp_by_id(ids.isakmp) == nullptr && lp_cfg_get_rule_ipsec_by_id(ids.ipsec) == nullptr &&
           lp_cfg_get_filter_by_id(ids.filter) == nullptr;
}

}  // namespace

TEST_F(ActivePolicy, BeforeTheFirstActivationItIsEmpty) {
    KT_RUN_IN_FRESH_PROCESS();
    std::string title = "stale";
    LPCFG::getLspTitle(title);
    EXPECT_EQ(title, "");
    LPCFG_read_lock lock;
    EXPECT_TRUE(lp_cfg_get_isakmp_rules().empty());
    EXPECT_TRUE(lp_cfg_get_filters().empty());
    EXPECT_TRUE(lp_cfg_get_smc_rules().empty());
    for (uint32_t id : {0u, 1u, 2u, 3u, 0xFFFFFFFFu}) {
        EXPECT_EQ(lp_cfg_get_rule_isakmp_by_id(id), nullptr) << id;
        EXPECT_EQ(lp_cfg_get_rule_ipsec_by_id(id), nullptr) << id;
        EXPECT_EQ(lp_cfg_get_filter_by_id(id), nullptr) << id;
    }
    EXPECT_STREQ(lp_cfg_get_interface_name(0), "any");
    EXPECT_STREQ(lp_cfg_get_interface_name(5), "any");
    EXPECT_EQ(lp_cfg_get_interface_by_addr(0x0A000001), 0xFFFFFFFFu);
}

TEST_F(ActivePolicy, SwapReplacesTheContentAndTheNextPolicyContinues) {
    LPCFG::lsp_t* first = small_policy("a", {"eth0"});
    const ids_t a = ids_of(first);
    LPCFG::swap(first, nullptr, nullptr);

    LPCFG::lsp_t* second = small_policy("b", {"eth1", "eth2"});
    const ids_t b = ids_of(second);
    EXPECT_EQ(b.isakmp, a.isakmp + 1);
    EXPECT_EQ(b.ipsec, a.ipsec + 1);
    EXPECT_EQ(b.filter, a.filter + 1);
    {
        LPCFG_read_lock lock;
        EXPECT_EQ(lp_cfg_get_rule_isakmp_by_id(a.isakmp)->name, "k-a") << "a parsed policy changes nothing yet";
    }
    LPCFG::swap(second, nullptr, nullptr);

    EXPECT_TRUE(finds_nothing(a));
    std::string title;
    LPCFG::getLspTitle(title);
    EXPECT_EQ(title, "title b");
    LPCFG::header_t header;
    LPCFG::getHeader(header);
    ASSERT_EQ(header.smc.size(), 1u);
    std::vector<std::string> names;
    LPCFG::get_used_interfaces(names);
    EXPECT_EQ(names, (std::vector<std::string>{"eth1", "eth2"}));
    LPCFG_read_lock lock;
    EXPECT_EQ(header.smc[0], lp_cfg_get_rule_isakmp_by_id(b.isakmp));
    EXPECT_EQ(lp_cfg_get_smc_rules(), header.smc);
    EXPECT_EQ(lp_cfg_get_rule_ipsec_by_id(b.ipsec)->name, "r-b");
    EXPECT_EQ(lp_cfg_get_filter_by_id(b.filter)->name, "f-b");
}

TEST_F(ActivePolicy, InterfaceNamesAndTheOwnerOfAnAddress) {
    pt::FakeInterfacesManager manager({{0x0A000001, "eth1"}, {0x0A000002, "eth0"}, {0x0A000003, "lo"}});
    LPCFG::swap(small_policy("i", {"eth0", "eth1"}), nullptr, nullptr);
    LPCFG_read_lock lock;
    EXPECT_STREQ(lp_cfg_get_interface_name(0), "eth0");
    EXPECT_STREQ(lp_cfg_get_interface_name(1), "eth1");
    EXPECT_STREQ(lp_cfg_get_interface_name(2), "???");
    EXPECT_EQ(lp_cfg_get_interface_by_addr(0x0A000001), 1u);
    EXPECT_EQ(lp_cfg_get_interface_by_addr(0x0A000002), 0u);
    EXPECT_EQ(lp_cfg_get_interface_by_addr(0x0A000003), 0xFFFFFFFFu)
        << "owned by an interface the policy does not name";
    EXPECT_EQ(lp_cfg_get_interface_by_addr(0x0A000009), 0xFFFFFFFFu);
    struct {
        unsigned answer;
        uint32_t expected;
    } answers[] = {{0, 0}, {1, 1}, {2, 0xFFFFFFFF}, {7, 0xFFFFFFFF}, {0xFFFFFFFF, 0xFFFFFFFF}};
    for (const auto& a : answers) {
        manager.answer = a.answer;
        EXPECT_EQ(lp_cfg_get_interface_by_addr(0x0A000001), a.expected) << "manager answers " << a.answer;
    }
}

TEST_F(ActivePolicy, WithoutInterfaceNamesOrManagerNoInterfaceOwnsAnAddress) {
    {
        pt::FakeInterfacesManager manager({{0x0A000001, "eth0"}});
        LPCFG::swap(small_policy("n"), nullptr, nullptr);
        LPCFG_read_lock lock;
        EXPECT_EQ(lp_cfg_get_interface_by_addr(0x0A000001), 0xFFFFFFFFu);
        EXPECT_EQ(manager.find_calls, 0u) << "a policy without names does not ask";
    }
    LPCFG::swap(small_policy("m", {"eth0"}), nullptr, nullptr);
    LPCFG_read_lock lock;
    EXPECT_EQ(lp_cfg_get_interface_by_addr(0x0A000001), 0xFFFFFFFFu) << "no manager registered";
}

TEST_F(ActivePolicy, ClearallEmptiesThePolicyButKeepsItsAlgorithms) {
    LPCFG::lsp_t* policy = small_policy("c", {"eth0"});
    policy->algs_.InsertAlg("NONE", 4, LPCFG::ALG_CIPHER, LPCFG::ALG_USER);
    const ids_t c = ids_of(policy);
    LPCFG::swap(policy, nullptr, nullptr);
    {
        pt::FakeAddressServer server;
        LPCFG::clearall(3);
        EXPECT_EQ(server.calls, (std::vector<std::string>{"clearall"}));
    }
    EXPECT_TRUE(finds_nothing(c));
    std::string title = "stale";
    LPCFG::getLspTitle(title);
    EXPECT_EQ(title, "");
    {
        LPCFG_read_lock lock;
        EXPECT_STREQ(lp_cfg_get_interface_name(0), "any");
        EXPECT_TRUE(lp_cfg_get_smc_rules().empty());
        EXPECT_EQ(lp_cfg_get_algs_Storage()->size(), 1u) << "kept until the next activation";
    }
    LPCFG::clearall(0);  // without an address server it only clears the policy

    // Cleared, the policy still numbers on.
    LPCFG::lsp_t* next = small_policy("d");
    EXPECT_EQ(ids_of(next).isakmp, c.isakmp + 1);
    LPCFG::swap(next, nullptr, nullptr);
    LPCFG_read_lock lock;
    EXPECT_EQ(lp_cfg_get_algs_Storage()->size(), 0u) << "replaced by the activation";
}

TEST_F(ActivePolicy, FinitClearsThePolicyAfterTheAddressServer) {
    LPCFG::init();
    LPCFG::lsp_t* policy = small_policy("z");
    const ids_t z = ids_of(policy);
    LPCFG::swap(policy, nullptr, nullptr);
    pt::FakeAddressServer server;
    LPCFG::finit();
    EXPECT_EQ(server.calls, (std::vector<std::string>{"clearall"}));
    EXPECT_TRUE(finds_nothing(z));
}

// A reader may take the read lock again while a swap waits for it: the lock
// prefers readers, and the swap completes once every read lock is released.
TEST_F(ActivePolicy, AReaderRelocksWhileASwapWaits) {
    LPCFG::lsp_t* policy = small_policy("w");
    const ids_t w = ids_of(policy);
    auto outer = std::make_unique<LPCFG_read_lock>();
    kt::BackgroundCall swapping([policy] { LPCFG::swap(policy, nullptr, nullptr); });
    ASSERT_TRUE(swapping.waitsOnLock());
    {
        LPCFG_read_lock inner;  // would deadlock under a writer-preferring lock
        EXPECT_EQ(lp_cfg_get_filter_by_id(w.filter), nullptr);
        kt::BackgroundCall other_reader([&] {
            LPCFG_read_lock lock;
            EXPECT_EQ(lp_cfg_get_filter_by_id(w.filter), nullptr);
        });
        other_reader.join();
    }
    EXPECT_TRUE(swapping.waitsOnLock()) << "the swap waits while a reader holds the lock";
    outer.reset();
    EXPECT_TRUE(kt::eventually([&] { return swapping.returned(); }));
    swapping.join();
    LPCFG_read_lock lock;
    EXPECT_EQ(lp_cfg_get_filter_by_id(w.filter)->name, "f-w");
}
