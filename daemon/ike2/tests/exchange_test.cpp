// The IKEv2 exchange base: what an invalid received message does by role
// and by whether it was authenticated, the error list reported to the
// peer, and which results count as aborted.
#include <gtest/gtest.h>

#include "ike/ike_requests.h"
#include "ike2/ike2_exchange.h"
#include "sa_fixture.h"
#include "settingstore/server.h"

using namespace ikt;

namespace {

struct Xchg : Ike2Exchange {
    explicit Xchg(IkeSa* sa, bool responder) {
        owner = sa;
        script = runningRow();
        if (responder) flags |= IKE_XF_RESPONDER;
    }
    ~Xchg() override { completed(); }
    uint8_t exchange() const override { return IKE2_INFORMATIONAL; }
    IkeExchangeType exchangeType() const override { return IKE_XCHG_INFO2; }
};

// A message with an error recorded at a stage.
struct Bad : Message {
    Bad(uint32_t reason, uint16_t notify, uint32_t stage) : Message(Builder(0x20, 37, 0x08, 2).done()) {
        setError(reason, notify);
        setState(stage);
    }
};

struct Exchanges : SaCore {
    void TearDown() override {
        LPARAMS::server.IKE.ERRNTF_POLICY.setValue(100);
        SaCore::TearDown();
    }
    static bool queuedNone(FakeSa* sa) {
        basekit::ObjectLevelLockable::Lock lock(*sa);
        return sa->eventQueue.empty();
    }
};

}  // namespace

TEST_F(Exchanges, InvalidRequestsByStage) {
    FakeSa* sa = running();
    {
        // Authenticated with a notify type: reported to the peer.
        Xchg x(sa, true);
        Bad m(119, 9, 6);
        EXPECT_TRUE(x.processInvMsg(&m));
        EXPECT_EQ(x.result, 119u << 16 | 9);
        EXPECT_EQ(x.errNotify[0], 9);
        EXPECT_TRUE(x.flags & IKE_XF_NOTIFY_SENT);
        EXPECT_EQ(x.flags >> 28, 0u) << "success mark cleared";
    }
    {
        // Authenticated without one: the exchange ends with the error.
        Xchg x(sa, true);
        Bad m(142, 0, 6);
        EXPECT_FALSE(x.processInvMsg(&m));
        EXPECT_TRUE(x.script->isEnd());
        EXPECT_EQ(x.result, 142u << 16);
    }
    {
        // Unauthenticated: dropped unless the exchange already stands on
        // that error; then notified while the rate limit allows.
        LPARAMS::server.IKE.ERRNTF_POLICY.setValue(1);
        g_now += 1000;  // a second of its own: the rate counters start at 0
        Xchg x(sa, true);
        Bad m(119, 9, 4);
        EXPECT_FALSE(x.processInvMsg(&m));
        EXPECT_FALSE(x.script->isEnd()) << "a forged request changes nothing";
        x.result = 119u << 16 | 9;
        const bool first = x.processInvMsg(&m);
        Xchg y(sa, true);
        y.result = x.result;
        const bool second = y.processInvMsg(&m);
        EXPECT_TRUE(first);
        EXPECT_EQ(x.errNotify[0], 9);
        EXPECT_FALSE(second) << "ERRNTF_POLICY 1: one notification within the second";
        EXPECT_TRUE(y.script->isEnd());
    }
    EXPECT_TRUE(queuedNone(sa));
    leave(sa);
    ikeSaList.releaseSa(sa);
}

TEST_F(Exchanges, AuthenticatedInvalidResponseEndsTheIkeSa) {
    FakeSa* sa = running();
    Xchg x(sa, false);
    Bad unauth(121, 7, 4);
    EXPECT_FALSE(x.processInvMsg(&unauth));
    Bad noType(142, 0, 6);
    EXPECT_FALSE(x.processInvMsg(&noType));
    EXPECT_TRUE(queuedNone(sa)) << "ignored";
    Bad m(121, 7, 6);
    EXPECT_FALSE(x.processInvMsg(&m));
    EXPECT_TRUE(x.script->isEnd());
    EXPECT_EQ(x.result, 121u << 16 | 7);
    {
        basekit::ObjectLevelLockable::Lock lock(*sa);
        ASSERT_EQ(sa->eventQueue.size(), 1u);
        EXPECT_EQ(sa->eventQueue.front()->reqType(), (unsigned)IKE_REQ_DELETE_IKE_SA);
        EXPECT_EQ(static_cast<IkeRequestDeleteIkeSa*>(sa->eventQueue.front())->reason, 121u << 16 | 7);
    }
    leave(sa);
    ikeSaList.releaseSa(sa);
}

TEST_F(Exchanges, ConsistencyErrorListAndAborts) {
    FakeSa* sa = add();
    Xchg x(sa, true);
    Message other(Builder(0x20, 36, 0x08, 1).done());
    EXPECT_FALSE(x.isConsistent(&other));
    EXPECT_EQ(other.errorReason(), 121u);
    // The list of notify types: newest first, no duplicates, four kept.
    for (uint32_t code : {0x640018u, 0x9A0026u, 0x640018u, 0x9B0022u, 0x0100007u, 0x0100008u}) x.reportError(code, 0);
    EXPECT_EQ(x.result, 0x640018u) << "the first status stays";
    EXPECT_EQ((std::vector<uint16_t>(x.errNotify, x.errNotify + 4)), (std::vector<uint16_t>{8, 7, 34, 38}));
    struct Case {
        uint32_t result;
        bool notified, aborted;
    } cases[] = {{IKE2_STATUS_CREATED, false, false},
                 {78u << 16, false, true},
                 {88u << 16, false, true},
                 {90u << 16, false, false},
                 {100u << 16, false, false},
                 {119u << 16, false, true},
                 {119u << 16, true, false}};
    for (const Case& c : cases) {
        Xchg y(sa, true);
        y.result = c.result;
        if (c.notified) y.flags |= IKE_XF_NOTIFY_SENT;
        EXPECT_EQ(y.aborted(), c.aborted) << (c.result >> 16) << " " << c.notified;
    }
    Xchg t(sa, false);
    t.expired();
    EXPECT_EQ(t.result, IKE2_STATUS_TIMEOUT) << "created, then timed out";
    t.result = 90u << 16;
    t.expired();
    EXPECT_EQ(t.result, 90u << 16);
    ikeSaList.releaseSa(sa);
}
