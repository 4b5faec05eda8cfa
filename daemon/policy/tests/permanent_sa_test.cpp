// Permanent SAs: one request per protected filter of the active policy,
// queued on the real event manager and answered by a recording stand-in of
// the engine's request function.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "kt/wait.h"
#include "policy/lp_cfg.h"
#include "policy/lp_cfg_permanent_sa.h"
#include "policy_log.h"

using namespace LPCFG;

namespace {

const time_t kNoon = 1709553600;

struct call_t {
    IkeSimpleTrSel selector;
    uint32_t filter;
    uint32_t rule;
};

std::mutex g_mutex;
std::vector<call_t> g_calls;
uint32_t g_refused_filter = 0;  // the stand-in refuses this filter's request

bool record_create_sa(const IkeSimpleTrSel& selector, FILTER_ID filter, IPSEC_RULE_ID rule) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.push_back({selector, filter, rule});
    return filter != g_refused_filter;
}

size_t calls() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_calls.size();
}

const char* const kPolicy = R"(header h ( )
filter f_pass ( rules = (PASS) )
filter f_net ( peer = netobj ( ip = 10.0.0.0/24, 10.9.0.0/16 ), netobj ( ip = 172.16.0.1 ) rules = (r1), (r2) )
filter f_drop ( rules = (DROP) )
filter f_ping (
    peer = netobj ( ip = 10.0.0.5 protocol = 1 icmp_type = 8 icmp_code = 0 )
    local = netobj ( ip = 192.0.2.1 .. 192.0.2.9 protocol = 6 port = 80 .. 90, 443 )
    rules = (r2)
)
rule_ipsec r1 ( keyman = k )
rule_ipsec r2 ( keyman = k )
rule_isakmp k ( keyman = proto_ike ( auth_mm = auth_ike_key ( secret = s ) transforms = params_ike ( cipher = AES-CBC-K128 hash = SHA1 group = MODP_1024 ) ) )
)";

struct PermanentSa : ::testing::Test {
    void SetUp() override {
        std::string diagnostics;
        lsp_t* policy = lp_cfg_parse_at(kPolicy, strlen(kPolicy), &diagnostics, kNoon);
        ASSERT_NE(policy, nullptr) << diagnostics;
        for (const cfg_filter_t* f : policy->filters()) filter_ids.push_back(f->id);
        LPCFG::swap(policy, nullptr, nullptr);
        ike_create_sa_register(record_create_sa);
        std::lock_guard<std::mutex> lock(g_mutex);
        g_calls.clear();
    }
    void TearDown() override {
        ike_create_sa_register(nullptr);
        LPCFG::clearall(0);
    }
    std::vector<uint32_t> filter_ids;  // f_pass, f_net, f_drop, f_ping
};

}  // namespace

TEST(PermanentSaSelectors, FromTheFirstEntriesOfANetObject) {
    netobj_t any;
    IkeSingleTrSel s;
    lp_cfg_netobj_fill_ike_sel_(any, s);
    EXPECT_EQ(s.kind, IkeSingleTrSel::RANGE);
    EXPECT_EQ(s.first, 0u);
    EXPECT_EQ(s.second, 0xFFFFFFFFu);
    EXPECT_EQ(s.protocol, 0);
    EXPECT_EQ(s.portFrom, 0);
    EXPECT_EQ(s.portTo, 0);

    netobj_t subnet;
    subnet.ip.resize(2);
    subnet.ip[0].first = 0x0A000000u;
    subnet.ip[0].last = 0x0A0000FFu;
    subnet.ip[0].is_subnet = true;
    subnet.ip[0].mask = 0xFFFFFF00u;
    subnet.protocol = {17, 6};
    subnet.port = {{500, 500}, {4500, 4500}};
    lp_cfg_netobj_fill_ike_sel_(subnet, s);
    EXPECT_EQ(s.kind, IkeSingleTrSel::SUBNET);
    EXPECT_EQ(s.first, 0x0A000000u);
    EXPECT_EQ(s.second, 0xFFFFFF00u);
    EXPECT_EQ(s.protocol, 17);
    EXPECT_EQ(s.portFrom, 500);
    EXPECT_EQ(s.portTo, 500);

    netobj_t ping;
    ping.ip.resize(1);
    ping.ip[0].first = ping.ip[0].last = 0x0A000005u;
    ping.protocol = {1};
    ping.icmp_type = {{8, 8}};
    ping.icmp_code = {{0, 0}};
    ping.port = {{1, 2}};  // not used for ICMP
    lp_cfg_netobj_fill_ike_sel_(ping, s);
    EXPECT_EQ(s.kind, IkeSingleTrSel::SINGLE);
    EXPECT_EQ(s.first, 0x0A000005u);
    // First type, first code, last type, last code.
    EXPECT_EQ(s.portFrom >> 8, 8);
    EXPECT_EQ(s.portFrom & 0xFF, 0);
    EXPECT_EQ(s.portTo >> 8, 8);
    EXPECT_EQ(s.portTo & 0xFF, 0);
}

TEST_F(PermanentSa, OneRequestPerProtectedFilterOnTheWorkers) {
    ASSERT_EQ(InitReactor(), 0);
    g_refused_filter = filter_ids[3];
    pt::PolicyLog log;
    create_permanent_sa();
    EXPECT_TRUE(kt::eventually([] { return calls() >= 2; }));
    std::vector<pt::logged_t> logged;
    EXPECT_TRUE(kt::eventually([&] {
        for (pt::logged_t& l : log.take()) logged.push_back(l);
        return !pt::texts_of(logged, 384).empty();
    }));
    FreeReactor();

    std::vector<call_t> made;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        made = g_calls;
    }
    ASSERT_EQ(made.size(), 2u);
    std::sort(made.begin(), made.end(), [](const call_t& a, const call_t& b) { return a.filter < b.filter; });
    // f_net: its first peer's first range, any local; the first rule of its first chain.
    EXPECT_EQ(made[0].filter, filter_ids[1]);
    const IkeSingleTrSel& remote = made[0].selector.side[1];
    EXPECT_EQ(remote.kind, IkeSingleTrSel::SUBNET);
    EXPECT_EQ(remote.first, 0x0A000000u);
    EXPECT_EQ(made[0].selector.side[0].kind, IkeSingleTrSel::RANGE);
    EXPECT_EQ(made[0].selector.side[0].second, 0xFFFFFFFFu);
    EXPECT_EQ(made[1].filter, filter_ids[3]);
    EXPECT_EQ(made[1].selector.side[0].portFrom, 80);
    EXPECT_EQ(made[1].selector.side[0].portTo, 90);
    EXPECT_NE(made[0].rule, made[1].rule);

    const std::vector<std::string> requests = pt::texts_of(logged, 383);
    ASSERT_EQ(requests.size(), 2u);
    const std::string prefix = "LPSADB\tRequest to create IPsec SA bundle. Selector: ";
    ASSERT_EQ(requests[1].compare(0, prefix.size(), prefix), 0);
    const std::string selector = requests[1].substr(prefix.size());
    EXPECT_NE(selector.find(", filter: f_ping, ipsec rule: r2"), std::string::npos) << selector;
    EXPECT_EQ(pt::texts_of(logged, 384),
              std::vector<std::string>{"LPSADB\tError while processing request to create IPsec SA bundle. Selector: " +
                                       selector + ", DROP-bundle will be loaded"});
    EXPECT_EQ(pt::texts_of(logged, 361),
              (std::vector<std::string>{"LPCFG\tLOG_MSG_LP_CFG_INFO: Creating permanent SAs begin...",
                                        "LPCFG\tLOG_MSG_LP_CFG_INFO: Creating permanent SAs end"}));
}

TEST_F(PermanentSa, WithoutAPoolNothingIsAsked) {
    pt::PolicyLog log;
    create_permanent_sa();
    const std::vector<pt::logged_t> logged = log.take();
    EXPECT_EQ(pt::texts_of(logged, 383).size(), 2u);
    EXPECT_TRUE(pt::texts_of(logged, 384).empty());
    EXPECT_EQ(calls(), 0u);
}

TEST_F(PermanentSa, OnlyPassAndDropFilters) {
    const std::string text = "header h ( )\nfilter a ( rules = (PASS) )\nfilter b ( )\n";
    LPCFG::swap(lp_cfg_parse_at(text.data(), text.size(), nullptr, kNoon), nullptr, nullptr);
    pt::PolicyLog log;
    create_permanent_sa();
    const std::vector<pt::logged_t> logged = log.take();
    EXPECT_EQ(pt::texts_of(logged, 361).size(), 2u);
    EXPECT_TRUE(pt::texts_of(logged, 383).empty());
}
