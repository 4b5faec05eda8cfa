// Sent lease messages, over the cluster transport on the loopback to a
// socket of the test: message 1 byte by byte with and without a DHCP part,
// messages 2 and 3, the store's own operations sending through its table,
// what one node sends taken over whole by another, and the get-all answer
// sent from an event-manager worker.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "clustersync/clustersync.h"
#include "ha_fixture.h"
#include "hexcodec.h"
#include "kt/wait.h"
#include "loopback_peer.h"
#include "null_engine.h"
#include "reactor.h"
#include "sadb/sadb_ike_delete.h"
#include "settingstore/server.h"

using namespace ikha;
using namespace ikt;

namespace {

class NoSadb : public LPSADB::RequestsInterface {
public:
    void ClearIPsecSa() override {}
};

std::string hex(const Bytes& bytes) { return hexcodec::encode(bytes.data(), bytes.size()); }
std::string hex(const std::string& text) { return hexcodec::encode(text.data(), text.size()); }

// Byte 0 as HA::Send sets it on this node (passive after its start).
constexpr uint8_t kKindFromPassive = HA::KIND_MESSAGE | HA::SENDER_PASSIVE;

}  // namespace

class Send : public HaLeases {
protected:
    void SetUp() override {
        HaLeases::SetUp();
        ASSERT_EQ(InitReactor(), 0);
        peer_.aimNodeHere();
        ASSERT_TRUE(HA::init(nullptr, &engine_, &sadb_));
        (void)peer_.takeSent();  // the passive start's get-all request
    }
    void TearDown() override {
        HA::fini();
        LPARAMS::server.HA.HA_MODE.setValue(HA::HA_DISABLED);
        HA::SetModeSingle();
        FreeReactor();
        HaLeases::TearDown();
    }
    // What the node sent since the last call, each as hex.
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        for (const Bytes& d : peer_.takeSent()) out.push_back(hex(d));
        return out;
    }
    // The store's senders are the cluster's, the rest stays recorded.
    static void send_for_real() {
        const ikecfg_server_ops_t real = ikecfg_server_default_ops();
        ikecfg_server_ops().ha_export_params = real.ha_export_params;
        ikecfg_server_ops().ha_delete_params = real.ha_delete_params;
        ikecfg_server_ops().ha_clear_params = real.ha_clear_params;
    }
    static Bytes written(uint64_t idref) {
        ikecfg_params_read_lock_t lock;
        return lp_ikecfg_server_ha_write_params_(*lock.preffered_params().at(idref));
    }

    NullIkeEngine engine_;
    NoSadb sadb_;
    LoopbackPeer<Bytes> peer_;
};

TEST_F(Send, MessageOneCarriesTheLeaseFieldByField) {
    ASSERT_EQ(ask(7), ip(10, 0, 0, 1));
    const std::string id = "(FQDN) \"peer7.example\"";
    ASSERT_EQ(id.size(), 0x16u);
    const std::string pool_part =
        "0C"                // header size
        "0700000000000000"  // idref, host order
        "0100000A"          // 10.0.0.1, host order
        "08"                // fields
        "01000101"          // is_fetched
        "02000400000000"    // free_time
        "030004E8030000"    // request_time 1000
        "04000401000000"    // mon_status: pool_allocated
        "050004076433C6"    // ike_ip_remote 198.51.100.7
        "0600181600" +
        hex(id) +         // ike_id_remote
        "07000402006B31"  // ikerule "k1"
        "08000100";       // is_dhcp
    {
        ikecfg_params_read_lock_t lock;
        lp_ikecfg_server_ha_export_params_(*lock.preffered_params().at(7));
    }
    EXPECT_EQ(sent(), std::vector<std::string>{"190100" + pool_part});

    // A DHCP lease: fields 9 to 12 follow, and the lease keeps its part.
    edit_pool("k1", [](LPCFG::cfg_pool_t& p) {
        p.dhcp = true;
        p.dhcp_server = ip(10, 0, 9, 1);
    });
    CfgQuery query(8, rule("k1"));
    LPCFG::queryGetIkeCfgParams(query);
    ASSERT_TRUE(answer_dhcp(8, ip(10, 1, 0, 21), ip(10, 0, 9, 1)));
    const std::string dhcp_message =
        "190100"
        "0C0800000000000000"
        "1500010A"  // 10.1.0.21
        "0C"        // twelve fields
        "01000101"
        "02000400000000"
        "030004E8030000"
        "04000405000000"  // dhcp_allocated
        "050004076433C6"
        "0600181600" +
        hex(std::string("(FQDN) \"peer8.example\"")) +
        "07000402006B31"
        "08000101"
        "0900040109000A"  // server 10.0.9.1
        "0A0004FF00010A"  // broadcast 10.1.0.255
        "0B000400FFFFFF"  // mask
        "0C0006010035"
        "01000A";  // one DNS server, 10.0.1.53
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        {
            ikecfg_params_read_lock_t lock;
            lp_ikecfg_server_ha_export_params_(*lock.preffered_params().at(8));
        }
        EXPECT_EQ(sent(), std::vector<std::string>{dhcp_message});
        ikecfg_params_read_lock_t lock;
        const ikecfg_params_t& l = *lock.preffered_params().at(8);
        ASSERT_NE(l.dhcp, nullptr);
        EXPECT_EQ(l.dhcp->dnsaddrs, std::vector<uint32_t>{0x0A000135});
        EXPECT_EQ(l.dhcp->addr, ip(10, 1, 0, 21));
    }

    // A rule gone at the sender travels as an empty name.
    ikecfg_params_t orphan;
    orphan.idref = 9;
    orphan.ikerule = IKE_RULE_ID(0x7FFFFFF0);
    const Bytes bytes = lp_ikecfg_server_ha_write_params_(orphan);
    EXPECT_NE(hex(bytes).find("0700020000"
                              "08000100"),
              std::string::npos)
        << hex(bytes);
}

TEST_F(Send, MessagesTwoAndThreeAreTheirPrefixesAlone) {
    ikecfg_params_t lease;
    lease.idref = 0x1122334455667788ull;
    lease.ip = ip(10, 0, 0, 3);
    lp_ikecfg_server_ha_delete_params_(lease);
    lp_ikecfg_server_ha_clear_params_();
    EXPECT_EQ(sent(), (std::vector<std::string>{"1902000C"
                                                "8877665544332211"
                                                "0300000A"
                                                "00",
                                                "1903000000"}));
}

TEST_F(Send, TheStoresOperationsSendThroughItsTable) {
    send_for_real();
    neighbours().mode = HA::MODE_ACTIVE;
    ASSERT_EQ(ask(1), ip(10, 0, 0, 1));
    const Bytes granted = written(1);
    std::vector<std::string> got = sent();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].substr(2), hex(granted).substr(2));
    // A release whose rule lost its pool drops the lease: message 2.
    drop_pool("k1");
    release(1);
    EXPECT_EQ(sent(), std::vector<std::string>{"1902000C"
                                               "0100000000000000"
                                               "0100000A"
                                               "00"});
    lp_ikecfg_server_clearall_passive();
    LPCFG::ike_cfg_server_instance()->clearall();
    EXPECT_EQ(sent(), std::vector<std::string>{"1903000000"});
}

TEST_F(Send, WhatOneNodeSendsAnotherTakesOverWhole) {
    send_for_real();
    ASSERT_EQ(ask(1), ip(10, 0, 0, 1));
    ASSERT_EQ(ask(2, "k2"), ip(10, 0, 0, 5));
    release(2, 1200);
    (void)peer_.takeSent();
    lp_ikecfg_server_ha_export_all_params_();
    const std::vector<Bytes> datagrams = peer_.takeSent();
    ASSERT_EQ(datagrams.size(), 2u);
    const std::unique_ptr<ikecfg_params_info_t> one = lease(1), two = lease(2);
    lp_ikecfg_server_clearall_passive();
    for (const Bytes& d : datagrams) deliver(d);
    for (const auto& sent_lease : {std::make_pair(one.get(), 1u), std::make_pair(two.get(), 2u)}) {
        SCOPED_TRACE(sent_lease.second);
        const std::unique_ptr<ikecfg_params_info_t> got = lease(sent_lease.second);
        ASSERT_NE(got, nullptr);
        const ikecfg_params_info_t& want = *sent_lease.first;
        EXPECT_EQ(got->ip, want.ip);
        EXPECT_EQ(got->is_fetched, want.is_fetched);
        EXPECT_EQ(got->free_time, want.free_time);
        EXPECT_EQ(got->request_time, want.request_time);
        EXPECT_EQ(got->ikerule, want.ikerule);
        EXPECT_EQ(got->ike_ip_remote, want.ike_ip_remote);
        EXPECT_EQ(got->ike_id_remote, want.ike_id_remote);
        EXPECT_EQ(got->mon_status, (uint32_t)synchronized);
    }
    EXPECT_EQ(entry(ip(10, 0, 0, 1)), 1u);
    EXPECT_EQ(ikt::broken_invariants(), std::vector<std::string>{});
}

// The get-all answer waits for the lease lock on a worker: while another
// thread holds the lock nothing has been sent when the dispatch returns, and
// once it is released every lease goes out. (An answer sent from the
// dispatching thread would wait for the lock inside the dispatch, until the
// holder gives up, and be sent before the check.)
TEST_F(Send, AGetAllRequestIsAnsweredFromAnEventManagerWorker) {
    ASSERT_EQ(ask(1), ip(10, 0, 0, 1));
    ASSERT_EQ(ask(2), ip(10, 0, 0, 2));
    std::promise<void> locked, release;
    std::thread holder([&] {
        ikecfg_params_write_lock_t lock;
        locked.set_value();
        (void)release.get_future().wait_for(kt::kWaitDeadline);  // given up: the check below fails
    });
    locked.get_future().wait();
    HA::DispatchGetAllStatesToListeners();
    EXPECT_EQ(peer_.takeSent(), std::vector<Bytes>{});
    release.set_value();
    holder.join();
    std::vector<Bytes> got;
    EXPECT_TRUE(kt::eventually([&] {
        for (const Bytes& d : peer_.takeSent()) got.push_back(d);
        return got.size() >= 2;
    }));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(hex(got[0]).substr(2), hex(written(1)).substr(2));
    EXPECT_EQ(hex(got[1]).substr(2), hex(written(2)).substr(2));
}

// Without a worker pool the event manager runs the call at once on the
// receiver's thread: the answer is not sent from there.
TEST_F(Send, AGetAllRequestWithoutWorkersSendsNothing) {
    ASSERT_EQ(ask(1), ip(10, 0, 0, 1));
    ASSERT_TRUE(StopReactor());
    HA::DispatchGetAllStatesToListeners();
    EXPECT_EQ(peer_.takeSent(), std::vector<Bytes>{});
}
