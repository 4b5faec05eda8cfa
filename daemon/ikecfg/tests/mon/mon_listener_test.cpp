// Bridge module 22 through a running bridge server and real client sessions:
// the list protocol per session, the lease record, the refusals, and the
// rule texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cmdlink/client.h"
#include "cmdlink/protocol.h"
#include "cmdlink/server.h"
#include "cmdlink/stream.h"
#include "ikecfg/lp_cfg_ikecfg_server_mon.h"
#include "kt/wait.h"
#include "mon_store.h"
#include "policy/lp_cfg.h"
#include "policy_parse_support.h"

namespace {

const ModuleIdType kModule = bridge::module::IkeConfig;

struct Lists {
    std::vector<uint64_t> created;
    std::vector<uint64_t> deleted;
};

// A pool lease of the test: the address held, from rule `rule`.
ikecfg_params_info_t lease(uint64_t idref, uint32_t ip, IKE_RULE_ID rule = IKE_RULE_ID_INVALID) {
    ikecfg_params_info_t l;
    l.idref = idref;
    l.ip = ip;
    l.is_fetched = true;
    l.ikerule = rule;
    l.mon_status = pool_allocated;
    return l;
}

// One ISAKMP rule gw whose IPsec rule hands out 10.0.0.1..10.0.0.100, and
// one rule bare without a pool.
const char* const kPolicy = R"(header h ( )
filter net1 ( peer = clients rules = (r1) )
filter net2 ( peer = branch rules = (r2) )
rule_ipsec r1 ( keyman = gw cfg_pool = ip_pool ( ip = 10.0.0.1 .. 10.0.0.100 dns = 10.0.0.53 ) )
rule_ipsec r2 ( keyman = bare )
rule_isakmp gw ( keyman = ike )
rule_isakmp bare ( remote = netpeer ( ip = 192.0.2.2 ) keyman = ike2 )
proto_ike ike ( auth_mm = a1 transforms = params_ike ( cipher = AES-CBC-K128 hash = SHA1 group = MODP_1024 ) )
proto_ike ike2 ( auth_mm = a2 transforms = params_ike ( cipher = AES-CBC-K128 hash = SHA1 group = MODP_1024 ) )
auth_ike_key a1 ( id_remote = ipsecid ( name_host = "peer.example" ) secret = s )
auth_ike_key a2 ( id_remote = ipsecid ( name_host = "branch.example" ) secret = t )
netobj clients ( ip = 10.8.0.0/24 )
netobj branch ( ip = 10.9.0.0/24 )
)";

class MonListener : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(g_ikecfg_listener.registered());
        BridgeServerSide_init();
        ASSERT_TRUE(kt::eventually([this] {
            first = open();
            return first != nullptr;
        })) << "bridge server did not start";
    }
    void TearDown() override {
        for (BridgeSession* s : opened) CommandSender::Instance().CloseSession(s);
        BridgeServerSide_finit();
        mt::clear_leases();
        LPCFG::clearall(0);
    }

    BridgeSession* open() {
        BridgeSession* s = CommandSender::Instance().OpenNewSession("ikecfg monitor test", RW_MODE_TIMEOUT);
        if (s != nullptr) opened.push_back(s);
        return s;
    }
    void close(BridgeSession* s) {
        CommandSender::Instance().CloseSession(s);
        opened.erase(std::find(opened.begin(), opened.end(), s));
    }
    static bool send(BridgeSession* s, long command, const std::string& payload, std::string* reply) {
        reply->clear();
        return s->__SendCommand(kModule, command, payload.data(), static_cast<unsigned>(payload.size()), reply);
    }
    static Lists list(BridgeSession* s) {
        std::string reply;
        Lists l;
        EXPECT_TRUE(send(s, IKECFG_CmdListener::LIST, "", &reply));
        CommandStreamIn in(reply);
        in >> l.created >> l.deleted;
        EXPECT_EQ(in.remaining(), 0u);
        return l;
    }
    static std::string key(uint64_t idref) {
        std::string out;
        CommandStreamOut(out) << idref;
        return out;
    }
    // The id of the named ISAKMP rule once the test policy is active.
    static IKE_RULE_ID activate_policy(const char* rule_name) {
        std::string diagnostics;
        std::unique_ptr<LPCFG::lsp_t> policy = pt::parse_policy(kPolicy, &diagnostics);
        EXPECT_NE(policy, nullptr) << diagnostics;
        if (policy == nullptr) return IKE_RULE_ID_INVALID;
        LPCFG::rule_isakmp_t* rule = pt::named(policy->isakmp_rules(), rule_name);
        EXPECT_NE(rule, nullptr);
        const IKE_RULE_ID id = rule != nullptr ? rule->id : IKE_RULE_ID_INVALID;
        LPCFG::swap(policy.release(), nullptr, nullptr);
        return id;
    }

    BridgeSession* first = nullptr;
    std::vector<BridgeSession*> opened;
};

TEST_F(MonListener, FirstListIsEveryLeaseThenWhatChanged) {
    // Made out of order; listed in ascending unsigned order.
    mt::add_lease(lease(0x30, 0x0A000003));
    mt::add_lease(lease(0xFFFFFFFF00000001ull, 0x0A000002));
    mt::add_lease(lease(0x10, 0x0A000001));

    Lists l = list(first);
    EXPECT_EQ(l.created, (std::vector<uint64_t>{0x10, 0x30, 0xFFFFFFFF00000001ull}));
    EXPECT_TRUE(l.deleted.empty());
    for (int i = 0; i < 2; ++i) {
        l = list(first);
        EXPECT_TRUE(l.created.empty()) << "list " << i + 2;
        EXPECT_TRUE(l.deleted.empty()) << "list " << i + 2;
    }

    mt::add_lease(lease(0x20, 0x0A000004));
    l = list(first);
    EXPECT_EQ(l.created, (std::vector<uint64_t>{0x20}));
    EXPECT_TRUE(l.deleted.empty());
    ASSERT_TRUE(mt::remove_lease(0x30));
    l = list(first);
    EXPECT_TRUE(l.created.empty());
    EXPECT_EQ(l.deleted, (std::vector<uint64_t>{0x30}));
    l = list(first);
    EXPECT_TRUE(l.created.empty());
    EXPECT_TRUE(l.deleted.empty());

    // A cleared store reports each lease gone once.
    mt::clear_leases();
    l = list(first);
    EXPECT_TRUE(l.created.empty());
    EXPECT_EQ(l.deleted, (std::vector<uint64_t>{0x10, 0x20, 0xFFFFFFFF00000001ull}));
    EXPECT_TRUE(list(first).deleted.empty());
}

TEST_F(MonListener, SessionsCollectIndependentlyAndAReconnectListsAll) {
    mt::add_lease(lease(1, 0x0A000001));
    BridgeSession* second = open();
    ASSERT_NE(second, nullptr);
    BridgeSession* silent = open();
    ASSERT_NE(silent, nullptr);
    EXPECT_EQ(list(first).created, (std::vector<uint64_t>{1}));
    EXPECT_EQ(list(second).created, (std::vector<uint64_t>{1}));

    mt::add_lease(lease(2, 0x0A000002));
    // One session's list does not empty the other's.
    EXPECT_EQ(list(first).created, (std::vector<uint64_t>{2}));
    EXPECT_EQ(list(second).created, (std::vector<uint64_t>{2}));
    // A session that never listed collected nothing: its first list is the store.
    Lists l = list(silent);
    EXPECT_EQ(l.created, (std::vector<uint64_t>{1, 2}));
    EXPECT_TRUE(l.deleted.empty());

    // A reconnect starts over with the full list.
    close(second);
    second = open();
    ASSERT_NE(second, nullptr);
    l = list(second);
    EXPECT_EQ(l.created, (std::vector<uint64_t>{1, 2}));
    EXPECT_TRUE(l.deleted.empty());
    EXPECT_TRUE(list(second).created.empty());
}

TEST_F(MonListener, ItemAnswersTheNineFieldsInOrder) {
    const IKE_RULE_ID gw = activate_policy("gw");
    ikecfg_params_info_t l = lease(0x1122334455667788ull, 0x0A000005, gw);
    l.ike_id_remote = "CN=peer.example";
    l.ike_ip_remote = 0xC0000202;
    l.mon_status = released;
    l.is_fetched = false;
    l.request_time = 1700000000;
    l.free_time = 1700000100;
    mt::add_lease(l);

    std::string reply;
    ASSERT_TRUE(send(first, IKECFG_CmdListener::ITEM, key(l.idref), &reply));
    CommandStreamIn in(reply);
    uint32_t ip = 0, peer = 0, status = 0, requested = 0, freed = 0;
    uint64_t idref = 0;
    uint8_t fetched = 9;
    std::string id, rule;
    in >> ip >> idref >> id >> peer >> fetched >> status >> requested >> freed >> rule;
    EXPECT_EQ(in.remaining(), 0u);
    EXPECT_EQ(ip, 0x0A000005u);
    EXPECT_EQ(idref, l.idref);
    EXPECT_EQ(id, "CN=peer.example");
    EXPECT_EQ(peer, 0xC0000202u);
    EXPECT_EQ(fetched, 0);
    EXPECT_EQ(status, static_cast<uint32_t>(released));
    EXPECT_EQ(requested, 1700000000u);
    EXPECT_EQ(freed, 1700000100u);
    EXPECT_EQ(rule, "gw: 10.0.0.1..10.0.0.100");
    // Bytes after the key are not read.
    std::string longer;
    ASSERT_TRUE(send(first, IKECFG_CmdListener::ITEM, key(l.idref) + std::string(4, '\0'), &longer));
    EXPECT_EQ(longer, reply);
}

TEST_F(MonListener, RuleTextsOfTheActivePolicy) {
    const IKE_RULE_ID bare = activate_policy("bare");
    const IKE_RULE_ID gone{0x7FFF};
    mt::add_lease(lease(1, 0x0A000001, bare));
    mt::add_lease(lease(2, 0x0A000002, gone));
    struct Case {
        uint64_t idref;
        const char* text;
    } cases[] = {{1, "bare: no pool"}, {2, "INVALID RULE"}};
    for (const Case& c : cases) {
        std::string reply;
        ASSERT_TRUE(send(first, IKECFG_CmdListener::ITEM, key(c.idref), &reply)) << c.text;
        ASSERT_GT(reply.size(), 4u);
        EXPECT_EQ(reply.substr(reply.size() - strlen(c.text)), c.text);
        uint32_t length = 0;
        memcpy(&length, reply.data() + reply.size() - strlen(c.text) - 4, 4);
        EXPECT_EQ(length, strlen(c.text));
    }
}

TEST_F(MonListener, RefusalsLeaveTheListenerServing) {
    mt::add_lease(lease(7, 0x0A000007));
    BridgeSession* other = open();
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(list(other).created, (std::vector<uint64_t>{7}));

    std::string reply;
    // An unknown key and an unknown command: refused (code 4), nothing written.
    EXPECT_FALSE(send(first, IKECFG_CmdListener::ITEM, key(8), &reply));
    EXPECT_EQ(first->LastResponseCode(), CommandResponse::Refused);
    EXPECT_TRUE(reply.empty());
    EXPECT_FALSE(send(first, 3, key(7), &reply));
    EXPECT_EQ(first->LastResponseCode(), CommandResponse::Refused);
    EXPECT_TRUE(reply.empty());

    // Seven bytes: the stream error, raised before any lease is looked at.
    BridgeSession local(new BridgeSession::BridgeSessionPrivate(), RW_MODE_WAIT);
    std::string out;
    try {
        (void)g_ikecfg_listener.ExecCommand(local, IKECFG_CmdListener::ITEM, key(7).substr(0, 7), out);
        ADD_FAILURE() << "a 7-byte key was read";
    } catch (const CommandStreamError& e) {
        EXPECT_STREQ(e.what(), "CommandStreamError");
    }
    EXPECT_TRUE(out.empty());
    // Over the bridge the short request fails that command; the listener and
    // the other sessions go on, and a new session is served.
    EXPECT_FALSE(send(first, IKECFG_CmdListener::ITEM, key(7).substr(0, 7), &reply));
    mt::add_lease(lease(9, 0x0A000009));
    EXPECT_EQ(list(other).created, (std::vector<uint64_t>{9}));
    ASSERT_TRUE(send(other, IKECFG_CmdListener::ITEM, key(7), &reply));
    BridgeSession* again = open();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(list(again).created, (std::vector<uint64_t>{7, 9}));
}

// The rule texts of every pool kind.
TEST(MonRuleText, EveryPoolKind) {
    auto range = [](uint32_t first, uint32_t last) {
        LPCFG::IPRange_t r;
        r.first = first;
        r.last = last;
        return r;
    };
    LPCFG::cfg_pool_t gw_pool;
    gw_pool.ip = {range(0x0A000001, 0x0A000064), range(0x0A000100, 0x0A000200)};
    LPCFG::cfg_pool_t dhcp_pool;
    dhcp_pool.dhcp = true;
    dhcp_pool.dhcp_server = 0x0A010001;
    dhcp_pool.dns = {0x0A010002, 0x0A010003};
    dhcp_pool.ip = {range(0x0A010000, 0x0A0100FF)};
    LPCFG::cfg_pool_t dhcp_no_range = dhcp_pool;
    dhcp_no_range.ip.clear();
    LPCFG::cfg_pool_t dhcp_bare;
    dhcp_bare.dhcp = true;
    LPCFG::cfg_pool_t empty_pool;
    empty_pool.dns = {0x0A000035};
    struct Case {
        const char* name;
        LPCFG::cfg_pool_t* pool;
        const char* text;
    } cases[] = {
        {"gw", &gw_pool, "gw: 10.0.0.1..10.0.0.100"},
        {"branch", &dhcp_pool, "branch: 10.1.0.0..10.1.0.255 (DHCP: 10.1.0.1, DNS: 10.1.0.2, 10.1.0.3)"},
        {"branch", &dhcp_no_range, "branch:  (DHCP: 10.1.0.1, DNS: 10.1.0.2, 10.1.0.3)"},
        {"probe", &dhcp_bare, "probe:  (DHCP)"},
        {"bare", nullptr, "bare: no pool"},
        {"hollow", &empty_pool, "hollow: empty pool"},
    };
    for (const Case& c : cases) {
        LPCFG::rule_isakmp_t rule;
        rule.name = c.name;
        rule.ikecfg_pool = c.pool;
        EXPECT_EQ(ike_cfg_monitor_rule_text(&rule), c.text);
    }
    EXPECT_EQ(ike_cfg_monitor_rule_text(nullptr), "INVALID RULE");
}

}  // namespace
