// NAT keepalive entries on the fake clock: sharing, the interval, the
// suppression by IKE traffic and the end of an unused entry.
#include "ike/ike_natka.h"

#include <memory>

#include "sa_fixture.h"

namespace ikt {
namespace {

struct NatKeepalive : SaCore {
    void SetUp() override {
        SaCore::SetUp();
        auto& ike = LPARAMS::server.IKE;
        savedInterval_ = ike.NATKA_INTERVAL.getValue();
        savedTimeout_ = ike.EXCHANGE_TIMEOUT.getValue();
        table_.reset(new IkeNatKaTable);
        ikeNatKaList = table_.get();
    }
    void TearDown() override {
        ikeNatKaList = nullptr;
        drainTable();
        auto& ike = LPARAMS::server.IKE;
        ike.NATKA_INTERVAL.setValue(savedInterval_);
        ike.EXCHANGE_TIMEOUT.setValue(savedTimeout_);
        // The entries own set-2 timers: they go before the fixture counts them.
        table_.reset();
        SaCore::TearDown();
    }
    // Keepalives (one-byte 0xFF datagrams) sent so far from local to remote.
    size_t keepalives(const IkeIpPort& local, const IkeIpPort& remote) {
        size_t n = 0;
        for (const Datagram& d : host().sent) {
            if (d.remote != remote) continue;
            EXPECT_EQ(Bytes{0xFF}, d.bytes);
            EXPECT_EQ(local, d.local);
            ++n;
        }
        return n;
    }
    void advance(long seconds) {
        for (long i = 0; i < seconds; ++i) {
            ++g_now;
            timerService.tickTimer();
        }
    }
    static void drop(IkeSa* sa) {
        sa->destroy(ikeReason(IKE_DEL_CLEARING));
        ikeSaList.releaseSa(sa);
    }

    std::unique_ptr<IkeNatKaTable> table_;
    IkeNatKaTable& table() { return *table_; }
    unsigned savedInterval_ = 0, savedTimeout_ = 0;
};

TEST_F(NatKeepalive, SasOfOneEndpointPairShareAnEntryThatSendsOncePerIdleInterval) {
    LPARAMS::server.IKE.NATKA_INTERVAL.setValue(2);
    const IkeIpPort peer(0x0A000002, 4500), other(0x0A000003, 4500);
    FakeSa* a = add(IKE_VERSION_2, false, peer);
    FakeSa* b = add(IKE_VERSION_2, false, peer);
    FakeSa* c = add(IKE_VERSION_2, false, other);
    for (IkeSa* sa : {a, b, c}) table().addNatKa(sa);
    table().addNatKa(a);  // joining twice counts once

    ASSERT_EQ(2u, table().size());
    IkeNatKaEntry* shared = table().find(a->local, peer);
    ASSERT_NE(nullptr, shared);
    EXPECT_EQ(2u, shared->users());
    EXPECT_EQ(static_cast<IkeNatKa*>(shared), a->natKa);
    EXPECT_EQ(a->natKa, b->natKa);
    EXPECT_NE(a->natKa, c->natKa);

    drop(c);
    host().sent.clear();
    advance(10);
    EXPECT_EQ(5u, keepalives(a->local, peer));
    EXPECT_EQ(5u, keepalives(a->local, other)) << "an entry without users sends on for its rounds";

    // One SA leaving leaves the other on the entry.
    drop(b);
    EXPECT_EQ(1u, shared->users());
    ikeSaList.releaseSa(a);
}

TEST_F(NatKeepalive, IkeMessagesWithinTheIntervalPostponeTheKeepalive) {
    LPARAMS::server.IKE.NATKA_INTERVAL.setValue(2);
    const IkeIpPort peer(0x0A000002, 4500);
    FakeSa* sa = add(IKE_VERSION_2, false, peer);
    table().addNatKa(sa);
    host().sent.clear();
    for (int i = 0; i < 10; ++i) {
        sa->natKa->noteSent(g_now);
        advance(1);
    }
    EXPECT_EQ(0u, keepalives(sa->local, peer));
    // Quiet again: the first keepalive goes one interval after the last message.
    advance(1);
    EXPECT_EQ(1u, keepalives(sa->local, peer));
    ikeSaList.releaseSa(sa);
}

TEST_F(NatKeepalive, AnUnusedEntryKeepsSendingForItsRoundsThenGoes) {
    // The defaults: interval 20, exchange timeout 60, so 7 rounds.
    auto& ike = LPARAMS::server.IKE;
    ike.NATKA_INTERVAL.setValue(20);
    ike.EXCHANGE_TIMEOUT.setValue(60);
    const IkeIpPort peer(0x0A000002, 4500);
    FakeSa* sa = add(IKE_VERSION_2, false, peer);
    const IkeIpPort local = sa->local;
    table().addNatKa(sa);
    drop(sa);
    host().sent.clear();

    advance(20 * 6);
    EXPECT_EQ(6u, keepalives(local, peer));
    EXPECT_EQ(1u, table().size());
    advance(20);
    EXPECT_EQ(6u, keepalives(local, peer)) << "the last round sends nothing";
    EXPECT_EQ(0u, table().size());
    EXPECT_EQ(0u, timerService.size(IKE_TIMER_NATKA));

    // A new SA of the same endpoints starts a new entry.
    FakeSa* again = add(IKE_VERSION_2, false, peer);
    table().addNatKa(again);
    ASSERT_NE(nullptr, table().find(local, peer));
    EXPECT_EQ(1u, table().find(local, peer)->users());
    EXPECT_EQ(0u, table().find(local, peer)->idleRounds());
    advance(20);
    EXPECT_EQ(7u, keepalives(local, peer));
    ikeSaList.releaseSa(again);
}

}  // namespace
}  // namespace ikt
