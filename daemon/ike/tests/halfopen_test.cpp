// The half-open timeout of the SA table: every responder SA the table counts
// as half-open leaves when the peer has not answered within
// EXCHANGE_TIMEOUT, for both versions and whatever its exchanges did; an
// answered one, or one an exchange timed since, is left to that timing.
#include <gtest/gtest.h>

#include "ike/ike_sa_list.h"
#include "ike/ike_timer.h"
#include "kt/wait.h"
#include "sa_fixture.h"
#include "settingstore/server.h"

namespace ikt {
namespace {

struct HalfOpen : SaCore {
    static long timeout() { return LPARAMS::server.IKE.EXCHANGE_TIMEOUT.getValue(); }
    // The clock moves on by seconds and the timers of that second run.
    static void pass(long seconds) {
        g_now += seconds;
        timerService.tickTimer();
    }
};

TEST_F(HalfOpen, ResponderLeavesAtItsTimeoutUnlessAnsweredOrRetimed) {
    struct Case {
        const char* what;
        uint8_t version;
        bool responder, acknowledged;
        unsigned retimed;  // an exchange arms the SA timer for that long (0 none)
        bool goneAtTimeout;
    };
    const Case cases[] = {
        {"IKEv2 responder nobody answered", IKE_VERSION_2, true, false, 0, true},
        {"IKEv1 responder nobody answered", IKE_VERSION_1, true, false, 0, true},
        {"responder the peer answered", IKE_VERSION_2, true, true, 0, false},
        {"responder its exchange timed for longer", IKE_VERSION_2, true, false, 300, false},
        {"initiator", IKE_VERSION_2, false, false, 0, false},
    };
    const IkeIpPort peer(0xC0000210, 500);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSa* sa = add(c.version, c.responder, peer);
        EXPECT_EQ(c.responder ? 1u : 0u, ikeSaList.halfOpen());
        EXPECT_EQ(c.responder, sa->saTimerKey != 0) << "armed with the SA";
        if (c.acknowledged) {
            IkeSa* found = ikeSaList.getSa(peer, sa->mySpi, 0, false);
            ASSERT_EQ(static_cast<IkeSa*>(sa), found);
            ikeSaList.releaseSa(found);
            EXPECT_EQ(0u, ikeSaList.halfOpen());
        }
        if (c.retimed != 0) sa->addTimer(c.retimed);
        pass(timeout() - 1);
        EXPECT_FALSE(sa->dead()) << "not before its time";
        pass(1);
        EXPECT_EQ(c.goneAtTimeout, sa->dead());
        if (c.goneAtTimeout) {
            EXPECT_EQ(ikeReason(IKE_DEL_NO_ACTIVITY), sa->getDeleteWord());
        }
        if (c.retimed != 0) {
            // Its own timer still ends an SA that never got going.
            pass(c.retimed - timeout());
            EXPECT_TRUE(sa->dead());
        }
        EXPECT_TRUE(sa->expiredCalls.empty()) << "the half-open timeout is no lifetime";
        ikeSaList.releaseSa(sa);
        EXPECT_EQ(0u, ikeSaList.halfOpen());
        drainTable();
        EXPECT_EQ(0u, timerService.size(IKE_TIMER_SA));
    }
}

// The count an SA raised is lowered when it goes, however far it got
// without an answer the table saw.
TEST_F(HalfOpen, AnSaLeavesTheCountWhateverItsProgress) {
    for (uint8_t state :
         {IKE_STATE_NEW, IKE_STATE_KEYED, IKE_STATE_AUTHENTICATED, IKE_STATE_ESTABLISHED, IKE_STATE_WITH_IPSEC}) {
        SCOPED_TRACE(std::to_string(state));
        FakeSa* sa = add(IKE_VERSION_2, true);
        setState(sa, state);
        ASSERT_EQ(1u, ikeSaList.halfOpen());
        sa->destroy(ikeReason(IKE_DEL_CLEARING));
        ikeSaList.releaseSa(sa);
        EXPECT_EQ(0u, ikeSaList.halfOpen());
        EXPECT_EQ(0u, ikeSaList.size());
    }
}

// The table at the most half-open SAs it admits, none ever answered: the
// count is 0 again once their time has passed, and the table is empty.
TEST_F(HalfOpen, AFullTableEmptiesInItsTime) {
    const uint32_t limit = (uint32_t)LPARAMS::server.IKE.MAX_HALFOPEN.getValue();
    std::vector<FakeSa*> sas;
    for (uint32_t i = 0; i < limit; ++i)
        sas.push_back(add(i % 2 ? IKE_VERSION_1 : IKE_VERSION_2, true, IkeIpPort(0xC0000300 + (i & 0xFF), 500)));
    ASSERT_EQ(limit, ikeSaList.halfOpen());
    // Each event of the timer that ends an SA drops the last reference.
    for (FakeSa* sa : sas) ikeSaList.releaseSa(sa);
    EXPECT_TRUE(kt::eventually([] {
        pass(1);
        return ikeSaList.halfOpen() == 0 && ikeSaList.size() == 0;
    }));
}

}  // namespace
}  // namespace ikt
