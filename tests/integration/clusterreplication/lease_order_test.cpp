// A passive node applies its peer's lease messages in the order the peer
// sent them: a lease's release (message 1, the lease kept as not held)
// and the clear of all leases (message 3), sent back to back over the
// cluster transport again and again, leave the node with no lease each
// time. The node is the address server's lease store with the cluster
// library started on the loopback; the peer is a socket of the test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clustersync/clustersync.h"
#include "clustersync/hastatistics.h"
#include "ha_fixture.h"
#include "kt/wait.h"
#include "loopback_peer.h"
#include "null_engine.h"
#include "reactor.h"
#include "sadb/sadb_ike_delete.h"
#include "settingstore/server.h"

using namespace ikha;

namespace {

class NoSadb : public LPSADB::RequestsInterface {
public:
    void ClearIPsecSa() override {}
};

// Byte 0 of a listener message from an active node.
constexpr uint8_t kFromActive = HA::KIND_MESSAGE | HA::SENDER_ACTIVE;

uint64_t received(HA::category_t HA::totalstats_t::*category) {
    HA::stats_lock_t stats;
    return ((*stats).*category).recv.messages;
}

class LeaseOrder : public HaLeases {
protected:
    void SetUp() override {
        HaLeases::SetUp();
        ASSERT_EQ(InitReactor(), 0);
        peer_.aimNodeHere();
        ASSERT_TRUE(HA::init(nullptr, &engine_, &sadb_));
        (void)peer_.takeSent();  // the passive start's get-all request
        ikt::neighbours().mode = HA::MODE_PASSIVE;
    }
    void TearDown() override {
        HA::fini();
        LPARAMS::server.HA.HA_MODE.setValue(HA::HA_DISABLED);
        HA::SetModeSingle();
        FreeReactor();
        HaLeases::TearDown();
    }
    static Bytes fromActive(Bytes message) {
        message[0] = kFromActive;
        return message;
    }

    NullIkeEngine engine_;
    NoSadb sadb_;
    LoopbackPeer<Bytes> peer_;
};

TEST_F(LeaseOrder, AReleaseAndAClearBackToBackLeaveNoLease) {
    constexpr int kRounds = 300;
    const Bytes release = fromActive(sync(7, ip(10, 0, 0, 2), pool_lease(false, "k1")));
    const Bytes clear = fromActive(message(3, {}, {}));
    const uint64_t syncs = received(&HA::totalstats_t::ikecfg_sync);
    uint64_t clears = received(&HA::totalstats_t::ikecfg_clear);
    int kept = 0;
    for (int round = 1; round <= kRounds; ++round) {
        peer_.sendToNode(release);
        peer_.sendToNode(clear);
        // Both applied: the dispatch counts a message once its listener returned.
        ASSERT_TRUE(kt::eventually([&] {
            return received(&HA::totalstats_t::ikecfg_sync) == syncs + round &&
                   received(&HA::totalstats_t::ikecfg_clear) == clears + round;
        })) << "round "
            << round;
        if (!leases().empty()) {
            ++kept;
            ADD_FAILURE() << "round " << round << ": the release came after the clear: " << leases()[0];
            deliver(fromActive(message(3, {}, {})));  // the next round starts without the lease
            ++clears;
        }
    }
    EXPECT_EQ(kept, 0) << "rounds that ended with the lease";
    EXPECT_EQ(ikt::broken_invariants(), std::vector<std::string>{});
}

}  // namespace
