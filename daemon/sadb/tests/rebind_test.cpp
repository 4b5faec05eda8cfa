// Rebinding the bundles that survive a policy change, over the storage with a
// scripted rule lookup, address server and kernel push; kills are recorded.
#include "sadb/sadb_rebind.h"

#include <algorithm>
#include <map>
#include <set>

#include "policy/lp_cfg_services.h"
#include "policy/lp_cfg_types.h"
#include "sadb/sadb_ike_delete.h"
#include "sadb_fixture.h"

namespace {

using LPSADB::rebind_map_t;

// The new policy: per bundle index, the filter and rule the lookup finds
// (absent: no rule); what the lookup was asked.
struct Lookup {
    std::map<uint32_t, std::pair<FILTER_ID, IPSEC_RULE_ID>> found;
    std::vector<std::string> asked;
};
Lookup* g_lookup = nullptr;
std::set<FILTER_ID> g_refusedFilters;
std::vector<FILTER_ID> g_pushed;

bool scripted_lookup(const IkeTrSel&, uint32_t ah, uint32_t esp_cipher, uint32_t esp_integrity, uint32_t ipcomp,
                     bool transport, uint32_t, const std::vector<IKE_RULE_ID>& rules,
                     LPCFG::lp_rebind_ipsec_rule_cb_t cb, void* opaque, const TLogIdent&) {
    auto* b = static_cast<LPSADB::sa_bundle_t*>(opaque);
    g_lookup->asked.push_back("#" + std::to_string(b->index) + " " + std::to_string(ah) + "/" +
                              std::to_string(esp_cipher) + "/" + std::to_string(esp_integrity) + "/" +
                              std::to_string(ipcomp) + (transport ? " transport" : " tunnel") + " rules " +
                              std::to_string(rules.size()));
    auto it = g_lookup->found.find(b->index);
    if (it == g_lookup->found.end()) return false;
    LPCFG::cfg_filter_t filter;
    filter.id = it->second.first;
    filter.name = "new-filter";
    LPCFG::rule_ipsec_t rule;
    rule.id = it->second.second;
    rule.name = "new-rule";
    LPCFG::rule_ipsec_t::cfg_bundle_t config;
    config.ah_name = "ah-hmac";
    config.esp_name = "esp-gcm";
    config.ipcomp_name = "deflate";
    cb(filter, rule, config, opaque);
    return true;
}

bool scripted_push(const FILTER_ID& filter, const kern_bundle_t*, const TLogIdent&) {
    g_pushed.push_back(filter);
    return g_refusedFilters.count(filter) == 0;
}

class Leases : public LPCFG::ike_cfg_server_t {
public:
    void clearall() override {}
    bool dhcp_get_pool(LPCFG::cfg_pool_t&, const TLogIdent*) override { return false; }
    uint32_t get_client_addr(uint64_t, const IPSEC_RULE_ID&, const TLogIdent*) override { return 0; }
    bool ike_rebind_client_addr(uint64_t, const LPCFG::rule_isakmp_t&, const TLogIdent*) override { return true; }
    bool ipsec_rebind_client_addr(uint64_t, const IPSEC_RULE_ID& rule, uint32_t address, const TLogIdent*) override {
        moved.push_back({address, rule});
        return busy.count(address) == 0;
    }
    std::set<uint32_t> busy;
    std::vector<std::pair<uint32_t, IPSEC_RULE_ID>> moved;
};

class Rebind : public st::SadbTest {
protected:
    void SetUp() override {
        st::SadbTest::SetUp();
        g_lookup = &lookup_;
        g_refusedFilters.clear();
        g_pushed.clear();
        savedLookup_ = LPSADB::rebind_rule_lookup;
        savedPush_ = LPSADB::rebind_bundle_push;
        LPSADB::rebind_rule_lookup = scripted_lookup;
        LPSADB::rebind_bundle_push = scripted_push;
        LPCFG::ike_cfg_server_register(&leases_);
    }
    void TearDown() override {
        LPCFG::ike_cfg_server_register(nullptr);
        LPSADB::rebind_rule_lookup = savedLookup_;
        LPSADB::rebind_bundle_push = savedPush_;
        g_lookup = nullptr;
        st::SadbTest::TearDown();
    }
    // Message texts of one id after the "LPSADB\t" prefix.
    std::vector<std::string> texts(unsigned id) {
        std::vector<std::string> out;
        for (const kt45::Logged& l : logged_)
            if (l.id == id) out.push_back(l.text.compare(0, 7, "LPSADB\t") == 0 ? l.text.substr(7) : l.text);
        return out;
    }
    void run(const rebind_map_t& rules) {
        log_.take();
        st::kills().clear();
        LPSADB::RebindIPsecSaListRules(rules);
        logged_ = log_.take();
    }
    static std::vector<uint32_t> alive(const LPSADB::sa_bundle_t* b) {
        std::vector<uint32_t> v;
        LPSADB::lp_sadb_bundle_get_alive_sa_idx_(b, v);
        return v;
    }
    static std::vector<uint32_t> sorted(std::vector<uint32_t> v) {
        std::sort(v.begin(), v.end());
        return v;
    }

    Lookup lookup_;
    Leases leases_;
    std::vector<kt45::Logged> logged_;
    bool (*savedLookup_)(const IkeTrSel&, uint32_t, uint32_t, uint32_t, uint32_t, bool, uint32_t,
                         const std::vector<IKE_RULE_ID>&, LPCFG::lp_rebind_ipsec_rule_cb_t, void*,
                         const TLogIdent&) = nullptr;
    bool (*savedPush_)(const FILTER_ID&, const kern_bundle_t*, const TLogIdent&) = nullptr;
};

TEST_F(Rebind, KeptBundlesGetTheNewFilterAndRuleAndTheRestIsKilled) {
    // IKE SAs 0x10 (below the first entry), 0x20 (kept), 0x30 (between),
    // 0x40 (kept), 0x50 (after the last entry); 0x45 has no record.
    LPSADB::sa_bundle_t* below = st::insert_bundle({0x101, 0x201}, 0x10);
    LPSADB::sa_bundle_t* kept = st::insert_bundle({0x102, 0xA1B2C3D4, 0x301, 0x401, 0x7001, 0x8001}, 0x20);
    kept->esp->transforms[0] = 12;
    kept->esp->transforms[1] = 5;
    kept->ah->transforms[1] = 2;
    kept->ipcomp->transforms[2] = 3;
    LPSADB::sa_bundle_t* between = st::insert_bundle({0x103, 0x203}, 0x30);
    LPSADB::sa_bundle_t* incomplete = st::insert_bundle({0x104, 0x204}, 0x40);
    incomplete->esp->out_dead = 1;
    LPSADB::sa_bundle_t* noRule = st::insert_bundle({0x105, 0x205}, 0x40);
    LPSADB::sa_bundle_t* refused = st::insert_bundle({0x106, 0x206}, 0x40);
    LPSADB::sa_bundle_t* busy = st::insert_bundle({0x107, 0x207}, 0x40);
    busy->ikecfg_addr = 0xC0A80A05;
    leases_.busy.insert(0xC0A80A05);
    LPSADB::sa_bundle_t* after = st::insert_bundle({0x108, 0x208}, 0x50);
    lookup_.found = {
        {kept->index, {41, 51}}, {refused->index, {42, 52}}, {busy->index, {43, 53}}, {incomplete->index, {44, 54}}};
    g_refusedFilters.insert(42);

    std::vector<uint32_t> expected;
    for (const LPSADB::sa_bundle_t* b : {below, between, incomplete, noRule, refused, busy, after})
        for (uint32_t sa : alive(b)) expected.push_back(sa);

    const rebind_map_t rules{
        {0x18, {}}, {0x20, {IKE_RULE_ID(1)}}, {0x40, {IKE_RULE_ID(1), IKE_RULE_ID(2)}}, {0x45, {IKE_RULE_ID(1)}}};
    run(rules);

    EXPECT_EQ(sorted(st::kills()), sorted(expected));
    EXPECT_EQ(kept->filter, FILTER_ID(41));
    EXPECT_EQ(kept->rule, IPSEC_RULE_ID(51));
    EXPECT_EQ(kept->filter_name, "new-filter");
    EXPECT_EQ(kept->esp->rule_text, "esp-gcm");
    // The log shows the tab inside a text as \x09.
    EXPECT_EQ(texts(LOG_MSG_LPSADB_SET_NEW_LSP_RULE),
              std::vector<std::string>{"Set new LSP rule for IPsec SA bundle(#" + std::to_string(kept->index) +
                                       "): new-filter->new-rule \\x09AH(01030000/01040000): ah-hmac, "
                                       "ESP(02010000/D4C3B2A1): esp-gcm, IPcomp(01700000/01800000): deflate"});
    EXPECT_EQ(g_pushed, (std::vector<FILTER_ID>{41, 42})) << "the incomplete, unmatched and busy ones are not pushed";

    // The incomplete bundle was never offered to the lookup.
    EXPECT_EQ(lookup_.asked, (std::vector<std::string>{"#" + std::to_string(kept->index) + " 2/12/5/3 tunnel rules 1",
                                                       "#" + std::to_string(noRule->index) + " 0/0/0/0 tunnel rules 2",
                                                       "#" + std::to_string(refused->index) + " 0/0/0/0 tunnel rules 2",
                                                       "#" + std::to_string(busy->index) + " 0/0/0/0 tunnel rules 2"}));
    EXPECT_EQ(leases_.moved, (std::vector<std::pair<uint32_t, IPSEC_RULE_ID>>{{0xC0A80A05, IPSEC_RULE_ID(53)}}));

    auto reason = [](const LPSADB::sa_bundle_t* b, const char* why) {
        return "IPsec SA bundle(#" + std::to_string(b->index) + ") does not correspond to the new LSP. Reason: " + why;
    };
    EXPECT_EQ(texts(LOG_MSG_LPSADB_IPSEC_SA_BUNDLE_DOES),
              (std::vector<std::string>{reason(below, "IKE SA deleted"), reason(between, "IKE SA deleted"),
                                        reason(incomplete, "bundle incomplete"), reason(noRule, "rule not found"),
                                        reason(after, "IKE SA deleted")}));
    const std::string failed = "Failed to set new LSP rule for IPsec SA bundle(#";
    EXPECT_EQ(texts(LOG_MSG_LPSADB_FAILED_SET_NEW_LSP),
              (std::vector<std::string>{failed + std::to_string(refused->index) + "): can't push bundle to kernel",
                                        failed + std::to_string(busy->index) + "): IKE-CFG addr busy: 192.168.10.5"}));
}

TEST_F(Rebind, AnEmptyMapKillsEverythingAndAnUnknownReferenceChangesNothing) {
    LPSADB::sa_bundle_t* a = st::insert_bundle({0x101, 0x201}, 0x10);
    lookup_.found = {{a->index, {41, 51}}};
    // The only entry lies below every record: the record after it is not kept.
    run({{0x05, {IKE_RULE_ID(1)}}});
    EXPECT_EQ(sorted(st::kills()), sorted(alive(a)));
    EXPECT_EQ(a->filter, FILTER_ID(7)) << "a bundle that is not kept keeps its binding";

    st::insert_bundle({0x102, 0x202}, 0x20);
    run({});
    EXPECT_TRUE(st::kills().empty()) << "killall marks every SA dead and clears the module at once";
    EXPECT_TRUE(alive(a).empty());
    EXPECT_TRUE(lookup_.asked.empty());
}

}  // namespace
