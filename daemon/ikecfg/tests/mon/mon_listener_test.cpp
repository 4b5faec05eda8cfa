// Bridge module 22 through a running bridge server and real client sessions,
// over the lease store with an active policy: the list protocol per session
// as leases are made, released and removed, the lease record, the refusals,
// and the rule texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cmdlink/client.h"
#include "cmdlink/protocol.h"
#include "cmdlink/server.h"
#include "cmdlink/stream.h"
#include "ikecfg/lp_cfg_ikecfg_server_mon.h"
#include "kt/wait.h"
#include "policy/lp_cfg.h"
#include "server_fixture.h"
#include "settingstore/server.h"

namespace {

const ModuleIdType kModule = bridge::module::IkeConfig;

struct Lists {
    std::vector<uint64_t> created;
    std::vector<uint64_t> deleted;
};

const std::vector<uint64_t> kNone;

// The store's neighbours recorded as in its own tests, with the monitor's
// handlers wired in as the daemon's start wires them.
class MonListener : public ikt::LeaseStore {
protected:
    void SetUp() override {
        ikt::LeaseStore::SetUp();
        ASSERT_TRUE(g_ikecfg_listener.registered());
        ike_cfg_monitor_attach(ikecfg_server_ops());
        BridgeServerSide_init();
        ASSERT_TRUE(kt::eventually([this] {
            first = open();
            return first != nullptr;
        })) << "bridge server did not start";
    }
    void TearDown() override {
        for (BridgeSession* s : opened) CommandSender::Instance().CloseSession(s);
        BridgeServerSide_finit();
        ikt::LeaseStore::TearDown();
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
    // The rule text at the end of a lease's record.
    static std::string rule_text(BridgeSession* s, uint64_t idref) {
        std::string reply;
        if (!send(s, IKECFG_CmdListener::ITEM, key(idref), &reply)) return "(refused)";
        CommandStreamIn in(reply);
        uint32_t u32 = 0;
        uint64_t u64 = 0;
        uint8_t u8 = 0;
        std::string id, rule;
        in >> u32 >> u64 >> id >> u32 >> u8 >> u32 >> u32 >> u32 >> rule;
        return rule;
    }
    void clear_all() { LPCFG::ike_cfg_server_instance()->clearall(); }

    BridgeSession* first = nullptr;
    std::vector<BridgeSession*> opened;
};

TEST_F(MonListener, FirstListIsEveryLeaseThenWhatChanged) {
    // Made out of order; listed in ascending unsigned order.
    ASSERT_EQ(ask(0x30), 0x0A000001u);
    ASSERT_EQ(ask(0xFFFFFFFF00000001ull), 0x0A000002u);
    ASSERT_EQ(ask(0x10), 0x0A000003u);

    Lists l = list(first);
    EXPECT_EQ(l.created, (std::vector<uint64_t>{0x10, 0x30, 0xFFFFFFFF00000001ull}));
    EXPECT_EQ(l.deleted, kNone);
    for (int i = 0; i < 2; ++i) {
        l = list(first);
        EXPECT_EQ(l.created, kNone) << "list " << i + 2;
        EXPECT_EQ(l.deleted, kNone) << "list " << i + 2;
    }

    // A new lease once; asking again for it is no new lease.
    ASSERT_EQ(ask(0x20, "k2"), 0x0A000005u);
    ASSERT_EQ(ask(0x20, "k2"), 0x0A000005u);
    l = list(first);
    EXPECT_EQ(l.created, (std::vector<uint64_t>{0x20}));
    EXPECT_EQ(l.deleted, kNone);

    // A release with IKECFG_MOST_UNUSED off gives the address to anybody:
    // the lease counts as removed. A release keeping the address for its
    // peer removes nothing; a release under a rule that lost its pool
    // removes the lease.
    LPARAMS::server.IKE.IKECFG_MOST_UNUSED.setValue(false);
    release(0x30);
    l = list(first);
    EXPECT_EQ(l.created, kNone);
    EXPECT_EQ(l.deleted, (std::vector<uint64_t>{0x30}));
    // Asked for again, it is the monitor's lease again, once.
    ASSERT_NE(ask(0x30), 0u);
    ASSERT_NE(ask(0x30), 0u);
    l = list(first);
    EXPECT_EQ(l.created, (std::vector<uint64_t>{0x30}));
    EXPECT_EQ(l.deleted, kNone);
    LPARAMS::server.IKE.IKECFG_MOST_UNUSED.setValue(true);
    release(0x10);
    ASSERT_NE(lease(0x10), nullptr);
    EXPECT_FALSE(lease(0x10)->is_fetched);
    l = list(first);
    EXPECT_EQ(l.created, kNone);
    EXPECT_EQ(l.deleted, kNone);
    drop_pool("k2");
    release(0x20);
    ASSERT_EQ(lease(0x20), nullptr);
    l = list(first);
    EXPECT_EQ(l.created, kNone);
    EXPECT_EQ(l.deleted, (std::vector<uint64_t>{0x20}));
    EXPECT_EQ(list(first).deleted, kNone);
    std::string reply;
    EXPECT_FALSE(send(first, IKECFG_CmdListener::ITEM, key(0x20), &reply)) << "a removed lease has no record";

    // A lease reported removed is not reported again when it goes.
    LPARAMS::server.IKE.IKECFG_MOST_UNUSED.setValue(false);
    release(0xFFFFFFFF00000001ull);
    LPARAMS::server.IKE.IKECFG_MOST_UNUSED.setValue(true);
    EXPECT_EQ(list(first).deleted, (std::vector<uint64_t>{0xFFFFFFFF00000001ull}));
    clear_all();
    l = list(first);
    EXPECT_EQ(l.created, kNone);
    EXPECT_EQ(l.deleted, (std::vector<uint64_t>{0x10, 0x30}));
    EXPECT_EQ(list(first).deleted, kNone);
}

TEST_F(MonListener, SessionsCollectIndependentlyAndAReconnectListsAll) {
    ASSERT_NE(ask(1), 0u);
    BridgeSession* second = open();
    ASSERT_NE(second, nullptr);
    BridgeSession* silent = open();
    ASSERT_NE(silent, nullptr);
    EXPECT_EQ(list(first).created, (std::vector<uint64_t>{1}));
    EXPECT_EQ(list(second).created, (std::vector<uint64_t>{1}));

    ASSERT_NE(ask(2), 0u);
    // One session's list does not empty the other's.
    EXPECT_EQ(list(first).created, (std::vector<uint64_t>{2}));
    EXPECT_EQ(list(second).created, (std::vector<uint64_t>{2}));
    // A session that never listed collected nothing: its first list is the store.
    Lists l = list(silent);
    EXPECT_EQ(l.created, (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(l.deleted, kNone);

    // A reconnect starts over with the full list.
    close(second);
    second = open();
    ASSERT_NE(second, nullptr);
    l = list(second);
    EXPECT_EQ(l.created, (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(l.deleted, kNone);
    EXPECT_EQ(list(second).created, kNone);
}

TEST_F(MonListener, ItemAnswersTheNineFieldsInOrder) {
    const uint64_t idref = 0x1122334455667788ull;
    ikt::neighbours().now = 1700000000;
    ASSERT_EQ(ask(idref), 0x0A000001u);
    ikt::neighbours().now = 1700000100;
    release(idref);
    const std::unique_ptr<ikecfg_params_info_t> held = lease(idref);
    ASSERT_NE(held, nullptr);

    std::string reply;
    ASSERT_TRUE(send(first, IKECFG_CmdListener::ITEM, key(idref), &reply));
    CommandStreamIn in(reply);
    uint32_t ip = 0, peer = 0, status = 0, requested = 0, freed = 0;
    uint64_t key_read = 0;
    uint8_t fetched = 9;
    std::string id, rule;
    in >> ip >> key_read >> id >> peer >> fetched >> status >> requested >> freed >> rule;
    EXPECT_EQ(in.remaining(), 0u);
    EXPECT_EQ(ip, 0x0A000001u);
    EXPECT_EQ(key_read, idref);
    EXPECT_EQ(id, held->ike_id_remote);
    EXPECT_NE(id.find("peer1234605616436508552.example"), std::string::npos) << id;
    EXPECT_EQ(peer, 0xC6336407u);
    EXPECT_EQ(fetched, 0);
    EXPECT_EQ(status, static_cast<uint32_t>(released));
    EXPECT_EQ(requested, 1700000000u);
    EXPECT_EQ(freed, 1700000100u);
    EXPECT_EQ(rule, "k1: 10.0.0.1..10.0.0.3");
    // Bytes after the key are not read (the monitor sends a revision after it).
    std::string longer;
    ASSERT_TRUE(send(first, IKECFG_CmdListener::ITEM, key(idref) + std::string(4, '\0'), &longer));
    EXPECT_EQ(longer, reply);
}

TEST_F(MonListener, RuleTextsOfTheActivePolicy) {
    ASSERT_NE(ask(1, "k1"), 0u);
    ASSERT_NE(ask(2, "k2"), 0u);
    EXPECT_EQ(rule_text(first, 1), "k1: 10.0.0.1..10.0.0.3");
    EXPECT_EQ(rule_text(first, 2), "k2: 10.0.0.5..10.0.0.6");
    drop_pool("k2");
    EXPECT_EQ(rule_text(first, 2), "k2: no pool");
    // The policy cleared (no server registered here: the leases stay).
    LPCFG::clearall(0);
    EXPECT_EQ(rule_text(first, 1), "INVALID RULE");
}

TEST_F(MonListener, RefusalsLeaveTheListenerServing) {
    ASSERT_NE(ask(7), 0u);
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

    // Seven bytes, and none: refused before any lease is looked at, nothing
    // written, nothing thrown.
    BridgeSession local(new BridgeSession::BridgeSessionPrivate(), RW_MODE_WAIT);
    for (const std::string& shortKey : {key(7).substr(0, 7), std::string()}) {
        std::string out;
        EXPECT_FALSE(g_ikecfg_listener.ExecCommand(local, IKECFG_CmdListener::ITEM, shortKey, out))
            << shortKey.size() << " bytes";
        EXPECT_TRUE(out.empty()) << shortKey.size() << " bytes";
    }
    // Over the bridge the short request fails that command with code 4; the
    // same connection then answers its next commands, the listener and the
    // other sessions go on, and a new session is served.
    EXPECT_FALSE(send(first, IKECFG_CmdListener::ITEM, key(7).substr(0, 7), &reply));
    EXPECT_EQ(first->LastResponseCode(), CommandResponse::Refused);
    EXPECT_TRUE(reply.empty());
    ASSERT_TRUE(send(first, IKECFG_CmdListener::ITEM, key(7), &reply));
    EXPECT_EQ(first->LastResponseCode(), CommandResponse::Success);
    EXPECT_FALSE(reply.empty());
    ASSERT_NE(ask(9), 0u);
    EXPECT_EQ(list(first).created, (std::vector<uint64_t>{7, 9}));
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
