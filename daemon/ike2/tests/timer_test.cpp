// The IKEv2 SA's timer policy on the SA core: rekey points with and without
// jitter, the expiry's rekey and deletion, the traffic limits with their
// margins, and the defer timer's delays up to its deadline.
#include <gtest/gtest.h>

#include "ike/ike_requests.h"
#include "ike2/ike2_timers.h"
#include "sa_fixture.h"
#include "settingstore/server.h"

using namespace ikt;

namespace {

// Switches jitter off and fixes the exchange timeout so that due times can be compared exactly.
// The settings are global, so TearDown puts back jitter and the 60 seconds even when a test has
// changed them.
struct Timers : SaCore {
    void SetUp() override {
        SaCore::SetUp();
        LPARAMS::server.IKE.IPSEC_LIFETIME_JITTER.setValue(false);
        LPARAMS::server.IKE.EXCHANGE_TIMEOUT.setValue(60);
    }
    void TearDown() override {
        LPARAMS::server.IKE.IPSEC_LIFETIME_JITTER.setValue(true);
        LPARAMS::server.IKE.EXCHANGE_TIMEOUT.setValue(60);
        SaCore::TearDown();
    }
    // Returns the request types in queue order as a copy taken under the SA's lock, so callers can
    // compare them without holding it.
    static std::vector<unsigned> queued(FakeSa* sa) {
        basekit::ObjectLevelLockable::Lock lock(*sa);
        std::vector<unsigned> kinds;
        for (IkeEvent* e : sa->eventQueue) kinds.push_back(e->reqType());
        return kinds;
    }
};

}  // namespace

// With r = 0 the long lifetimes give lifetime minus timeout: 3600 - 60 = 3540 and 181 - 60 = 121.
// From 180 down, three times the timeout, the expected point is one second past two thirds of the
// lifetime: 180 gives 121, 90 gives 61 and 3 gives 3. The largest r moves the point earlier, by 59
// seconds for 3600 and by 29 for 90.
TEST(RekeyPoint, LifetimesWithAndWithoutJitter) {
    struct Case {
        uint32_t lifetime, timeout;
        uint16_t r;
        uint32_t point;
    } cases[] = {{90, 60, 0, 61},   {90, 60, 0xFFFF, 32}, {3600, 60, 0, 3540}, {3600, 60, 0xFFFF, 3481},
                 {181, 60, 0, 121}, {180, 60, 0, 121},    {3, 60, 0, 3}};
    for (const Case& c : cases)
        EXPECT_EQ(ike2RekeyPoint(c.lifetime, c.timeout, c.r), c.point) << c.lifetime << " " << c.r;
}

TEST_F(Timers, SaTimerArmsAtTheRekeyPointOrInOneSecond) {
    FakeSa* sa = add();
    Ike2SaTimers t(sa);
    EXPECT_EQ(t.jitter, 8192u) << "jitter off";
    // The SA is 100 seconds old, so its point at 3540 is still 3440 seconds ahead and the timer is
    // armed for exactly that moment.
    sa->creationTime = g_now - 100;
    sa->expireTime = 3600;
    t.setSaTimer();
    EXPECT_EQ(timerService.dueTime(sa->saTimerKey), sa->creationTime + 3540);
    // Dropping the timer first makes sure the next due time comes from the next setSaTimer call.
    sa->delTimer();
    // At an age of 4000 seconds the point passed 460 seconds ago; the timer must still be armed in
    // the future, hence one second from now.
    sa->creationTime = g_now - 4000;
    t.setSaTimer();
    EXPECT_EQ(timerService.dueTime(sa->saTimerKey), g_now + 1) << "past the point";
    sa->delTimer();
    sa->expireTime = 0;
    t.setSaTimer();
    EXPECT_EQ(sa->saTimerKey, 0u) << "no lifetime, no timer";
    // With jitter the point lies between 3481 and 3540 and J in 8192..16383.
    LPARAMS::server.IKE.IPSEC_LIFETIME_JITTER.setValue(true);
    sa->creationTime = g_now;
    sa->expireTime = 3600;
    // The jitter is random, so repeated draws are held to bounds instead of one value. The due
    // times' bounds are the RekeyPoint results for r = 0 and r = 0xFFFF.
    for (int i = 0; i < 20; ++i) {
        Ike2SaTimers j(sa);
        EXPECT_GE(j.jitter, 8192u);
        EXPECT_LE(j.jitter, 16383u);
        j.setSaTimer();
        const time_t due = timerService.dueTime(sa->saTimerKey) - g_now;
        EXPECT_GE(due, 3481);
        EXPECT_LE(due, 3540);
        sa->delTimer();
    }
    ikeSaList.releaseSa(sa);
}

TEST_F(Timers, ExpiryRekeysThenDeletesAtTheHardEnd) {
    FakeSa* sa = running();
    Ike2SaTimers t(sa);
    // An age of 3540 of 3600 seconds is exactly the rekey point without jitter, which leaves 60
    // seconds to the hard end.
    sa->creationTime = g_now - 3540;
    sa->expireTime = 3600;
    t.expired(true);
    EXPECT_EQ(sa->getState(), ikeSaInPhase(IKE_STATE_ESTABLISHED, IKE_STATE_REKEYING)) << "phase E, progress kept";
    EXPECT_EQ(queued(sa), std::vector<unsigned>{IKE_REQ_REKEY_IKE_SA});
    EXPECT_EQ(timerService.dueTime(sa->saTimerKey), g_now + 60) << "re-armed for the hard expiry";
    sa->delTimer();
    leave(sa);

    // Not established with child SAs and no management goal: no rekey; at
    // the hard end the deletion is queued.
    FakeSa* b = running();
    Ike2SaTimers tb(b);
    // Here the age equals the lifetime, so the hard end counts as reached at equality, not one
    // second later.
    b->creationTime = g_now - 3600;
    b->expireTime = 3600;
    tb.expired(false);
    EXPECT_EQ(b->getState(), IKE_STATE_ESTABLISHED);
    EXPECT_EQ(queued(b), std::vector<unsigned>{IKE_REQ_DELETE_IKE_SA});
    leave(b);

    // A reauthentication time already reached: no rekey either.
    FakeSa* c = running();
    Ike2SaTimers tc(c);
    tc.reauthTime = (uint32_t)g_now;
    // The SA is young, with 3590 seconds left, so the hard end plays no part in this case.
    c->creationTime = g_now - 10;
    c->expireTime = 3600;
    tc.expired(true);
    EXPECT_EQ(c->getState(), IKE_STATE_ESTABLISHED);
    c->delTimer();
    leave(c);
    for (FakeSa* s : {sa, b, c}) ikeSaList.releaseSa(s);
}

TEST_F(Timers, ByteLimitRekeysAtItsMarginAndDestroysAtTheLimit) {
    FakeSa* sa = running();
    Ike2SaTimers t(sa);
    ASSERT_EQ(t.jitter, 8192u);
    sa->expireTraffic = 100000;
    sa->activeExchanges[0] = 1;  // P = 1
    // With one active exchange the margin is 8192 of jitter plus 4096, so the rekey is due at
    // 100000 - 12288 = 87712 bytes. The checks at 87711 and 87712 pin the limit as inclusive.
    const uint64_t soft = 100000 - 8192 - 2048 * 2;
    sa->stats.encBytesReceived = soft - 1;
    t.checkTraffic();
    EXPECT_EQ(sa->getState(), IKE_STATE_ESTABLISHED);
    sa->stats.encBytesReceived = soft;
    t.checkTraffic();
    EXPECT_EQ(sa->getState(), ikeSaInPhase(IKE_STATE_ESTABLISHED, IKE_STATE_REKEYING));
    EXPECT_EQ(queued(sa).size(), 1u);
    t.checkTraffic();
    EXPECT_EQ(queued(sa).size(), 1u) << "rekeying already: nothing more";
    // The sent counter now reaches the hard limit. A rekey already under way does not hold off the
    // end, and the SA is dead at once instead of having a deletion queued as on expiry.
    sa->stats.encBytesSent = 100000;
    t.checkTraffic();
    EXPECT_TRUE(sa->dead());
    EXPECT_EQ(sa->getDeleteWord(), IKE2_REASON_TRAFFIC);
    leave(sa);
    ikeSaList.releaseSa(sa);
}

TEST_F(Timers, MessageLimitCountsItsOwnMargin) {
    FakeSa* sa = running();
    Ike2SaTimers t(sa);
    sa->expireEncMessages = 1000;
    // The margin is 34 + 4 = 38 messages, so the rekey is due at 962. The test starts one below,
    // at 961, and a single further message tips it over.
    sa->stats.encMessagesSent = 1000 - 34 - 4 - 1;  // P = 0, J / 2048 = 4
    t.checkTraffic();
    EXPECT_EQ(sa->getState(), IKE_STATE_ESTABLISHED);
    ++sa->stats.encMessagesSent;
    t.checkTraffic();
    EXPECT_EQ(sa->getState(), ikeSaInPhase(IKE_STATE_ESTABLISHED, IKE_STATE_REKEYING));
    leave(sa);
    ikeSaList.releaseSa(sa);
}

// Plays the timer by hand: arm, read the delay, take the timer out of the service as if it had
// fired, report that, and move the clock to the due time. The loop ends when setDeferTimer refuses
// to arm.
TEST_F(Timers, DeferDelaysBackOffUntilTheDeadline) {
    LPARAMS::server.IKE.EXCHANGE_TIMEOUT.setValue(30);
    FakeSa* sa = add();
    Ike2SaTimers t(sa);
    std::vector<unsigned> delays;
    const time_t first = g_now;
    while (t.setDeferTimer(false)) {
        ASSERT_TRUE(t.deferArmed());
        EXPECT_TRUE(t.setDeferTimer(false)) << "armed already";
        const time_t due = timerService.dueTime(t.deferKey());
        delays.push_back((unsigned)(due - g_now));
        uint64_t key = t.deferKey();
        ASSERT_TRUE(timerService.delTimer(key, IKE_TIMER_VERSION, sa));  // it fires
        // The object must be told that its timer fired; until then it counts as armed and the next
        // call would not start a new delay.
        t.deferFired();
        g_now = due;
        // Bounds the loop, so a back-off that never reaches its deadline fails the test instead of
        // hanging it.
        ASSERT_LT(delays.size(), 40u);
    }
    // The delays add up to 30, the timeout set above. After the second 5 the clock stands at 26,
    // so the last delay is cut to the 4 seconds that remain.
    EXPECT_EQ(delays, (std::vector<unsigned>{1, 1, 1, 1, 2, 2, 2, 3, 3, 5, 5, 4}));
    EXPECT_EQ(g_now, first + 30) << "no deferring past EXCHANGE_TIMEOUT after the first arm";
    // A reset starts over with a fresh deadline; an immediate arm waits one second.
    t.delDeferTimer();
    ASSERT_TRUE(t.setDeferTimer(true));
    EXPECT_EQ(timerService.dueTime(t.deferKey()), g_now + 1);
    t.delDeferTimer();
    EXPECT_FALSE(t.deferArmed());
    EXPECT_EQ(timerService.size(IKE_TIMER_VERSION), 0u);
    ikeSaList.releaseSa(sa);
}
