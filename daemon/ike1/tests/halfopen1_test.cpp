// Half-open IKEv1 responder SAs: the SA a Main Mode or Aggressive Mode
// message 1 makes leaves the half-open count when the peer never answers,
// at its half-open timeout on the fake clock, and one the peer answered is
// left to its exchange.
#include <gtest/gtest.h>

#include "ike/ike1_sa.h"
#include "ike/ike_sa_list.h"
#include "ike/ike_timer.h"
#include "ike/ike_version.h"
#include "ike1_fakes.h"
#include "sa_fixture.h"
#include "settingstore/server.h"

using namespace ikt;

namespace {

struct HalfOpen1 : SaCore {
    void SetUp() override {
        SaCore::SetUp();
        ike1Host().reset();
    }
};

// A first message of that exchange type with its initiator cookie.
struct First : Message {
    First(uint64_t icookie, uint8_t exchange) : Message(bytesOf(icookie, exchange)) { (void)checkHeader(); }
    static Bytes bytesOf(uint64_t icookie, uint8_t exchange) {
        Bytes d = Builder(0x10, exchange, 0, 0).payload(1, Bytes(48, 0)).done();
        memcpy(&d[0], &icookie, 8);
        return d;
    }
};

}  // namespace

TEST_F(HalfOpen1, FirstMessageSaLeavesAtItsTimeoutUnlessAnswered) {
    struct Case {
        const char* what;
        uint8_t exchange;
        bool answered;
    };
    const Case cases[] = {
        {"Main Mode, never answered", 2, false},
        {"Aggressive Mode, never answered", 4, false},
        {"Main Mode, answered", 2, true},
    };
    uint64_t icookie = 0x5500;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        First m(++icookie, c.exchange);
        IkeSa* sa = getSA1(&m);
        ASSERT_NE(nullptr, sa) << m.error();
        ASSERT_NE(nullptr, dynamic_cast<Ike1Sa*>(sa));
        EXPECT_EQ(1u, ikeSaList.halfOpen());
        if (c.answered) {
            // The peer's message 3 names our cookie: the lookup acknowledges the SA.
            IkeSa* found = ikeSaList.getSa(m.remote, sa->mySpi, icookie, true);
            ASSERT_EQ(sa, found);
            ikeSaList.releaseSa(found);
            EXPECT_EQ(0u, ikeSaList.halfOpen());
        }
        g_now += LPARAMS::server.IKE.EXCHANGE_TIMEOUT.getValue();
        timerService.tickTimer();
        EXPECT_EQ(!c.answered, sa->dead());
        ikeSaList.releaseSa(sa);
        EXPECT_EQ(0u, ikeSaList.halfOpen());
        drainTable();
    }
}
