// Half-open IKEv2 responder SAs under bad first messages: whatever a first
// message did, its SA leaves the half-open count (at once when nothing took
// it, else at its half-open timeout), and an IKE_SA_INIT request that opens
// its exchange on an SA an earlier first message made is checked like one
// that makes the SA. Datagrams go through the engine's received-message
// path (the SA lookup, the SA's run, the exchange choice) on the fake clock.
#include <gtest/gtest.h>

#include "codec_case.h"
#include "ike/ike_ops.h"
#include "ike/ike_rcvd.h"
#include "ike/ike_sa_list.h"
#include "ike/ike_timer.h"
#include "ike/ike_wire.h"
#include "ike2/ike2_cookie.h"
#include "ike2/ike2_sa.h"
#include "kt/wait.h"
#include "sa_fixture.h"
#include "settingstore/server.h"
#include "v2_exchanges.h"

using namespace ikt;

namespace {

const IkeIpPort kPeer(0x0A000002, 500), kLocal(0x0A000001, 500);

Bytes nonce() { return Bytes(20, 0x5A); }

// An IKE SA proposal whose transform count claims `claimed` while it holds
// four transforms.
Bytes proposal(uint8_t claimed) {
    Bytes p = {0, 0, 0, 40, 1, 1, 0, claimed};
    const uint8_t types[4] = {1, 2, 3, 4};
    for (int i = 0; i < 4; ++i) {
        const Bytes t = {(uint8_t)(i == 3 ? 0 : 3), 0, 0, 8, types[i], 0, 0, 12};
        p.insert(p.end(), t.begin(), t.end());
    }
    return p;
}

// A first message: initiator SPI spi, responder SPI 0, message id 0.
Bytes firstMessage(uint8_t exchange, uint64_t spi, uint8_t transforms = 4, uint8_t flags = 0x08) {
    Bytes b = Builder(0x20, exchange, flags).payload(33, proposal(transforms)).payload(40, nonce()).done();
    for (int i = 0; i < 8; ++i) b[i] = (uint8_t)(spi >> (56 - 8 * i));
    return b;
}

struct HalfOpen2 : SaCore {
    void SetUp() override {
        SaCore::SetUp();
        v2().reset();
        ikeCookie.reset();
        ikeLogger->level = 1;
    }
    void TearDown() override {
        LPARAMS::server.IKE.MAX_HALFOPEN.setValue(2048);
        SaCore::TearDown();
    }

    // A datagram as the engine takes it from a socket.
    static void deliver(const Bytes& b) { IkeProcessInMessage(kLocal, kPeer, b.data(), (uint32_t)b.size()); }

    // The half-open timeout passes: the timers of that second run.
    static void timeoutPasses() {
        g_now += LPARAMS::server.IKE.EXCHANGE_TIMEOUT.getValue();
        timerService.tickTimer();
    }

    Ike2HandlersInstalled handlers;
};

}  // namespace

// Each kind of bad first message, many times over: the ones no exchange
// took leave at once, the ones whose exchange never completes at their
// half-open timeout; a well-formed IKE_SA_INIT is then served without a
// cookie again.
TEST_F(HalfOpen2, EveryKindOfBadFirstMessageLeavesTheHalfOpenCount) {
    const uint32_t limit = 16;
    LPARAMS::server.IKE.MAX_HALFOPEN.setValue(limit);
    struct Kind {
        const char* what;
        uint8_t exchange, transforms, flags;
        bool made;   // the exchange factory makes the INIT exchange
        bool waits;  // its SA stays half-open until its timeout
    };
    const Kind kinds[] = {
        {"IKE_AUTH as a first message", 35, 4, 0x08, true, false},
        {"INFORMATIONAL as a first message", 37, 4, 0x08, true, false},
        {"exchange type 255", 255, 4, 0x08, true, false},
        {"IKE_SA_INIT with a broken proposal", 34, 200, 0x08, true, false},
        {"IKE_SA_INIT with R set", 34, 4, 0x28, true, false},
        {"IKE_SA_INIT no exchange could serve", 34, 4, 0x08, false, false},
        {"IKE_SA_INIT the peer never continues", 34, 4, 0x08, true, true},
    };
    uint64_t spi = 0x1000;
    uint32_t waiting = 0;
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.what);
        v2().make = k.made;
        for (uint32_t i = 0; i < 2 * limit; ++i) {
            if (ikeSaList.halfOpen() >= limit) break;  // what is left would only ask for cookies
            deliver(firstMessage(k.exchange, ++spi, k.transforms, k.flags));
        }
        if (k.waits) {
            EXPECT_EQ(limit, ikeSaList.halfOpen());
            waiting = ikeSaList.halfOpen();
        } else {
            EXPECT_EQ(0u, ikeSaList.halfOpen());
            EXPECT_EQ(0u, ikeSaList.size());
        }
    }
    ASSERT_EQ(limit, waiting);
    // At the limit a new IKE_SA_INIT is asked for a cookie.
    v2().make = true;
    host().sent.clear();
    deliver(firstMessage(34, ++spi));
    ASSERT_EQ(1u, host().sent.size());
    EXPECT_EQ(IKE2_NOTIFY_COOKIE, ikeGet16(&host().sent[0].bytes[28 + 6]));

    ASSERT_TRUE(kt::eventually([] {
        timeoutPasses();
        return ikeSaList.halfOpen() == 0;
    }));
    EXPECT_EQ(0u, ikeSaList.size());
    // Below the limit again: served, no cookie.
    host().sent.clear();
    deliver(firstMessage(34, ++spi));
    EXPECT_TRUE(host().sent.empty());
    EXPECT_EQ(1u, ikeSaList.halfOpen());
}

// The two-datagram shape: a first message of another type makes an SA, and
// an IKE_SA_INIT request with the same initiator SPI reaches that SA before
// the first is refused. Its chain is checked before an exchange reads it,
// as if it made the SA itself; a well-formed one opens the exchange.
TEST_F(HalfOpen2, InitRequestOnAnSaAFirstMessageMadeIsCheckedLikeOneThatMakesIt) {
    struct Case {
        const char* what;
        uint8_t transforms, flags;
        const char* made;
        uint32_t reason;  // recorded in the IKE_SA_INIT request (0 none)
    };
    const Case cases[] = {
        {"a proposal claiming 200 transforms and holding 4", 200, 0x08, "", 127},
        {"the R flag set (a response: no exchange of ours)", 4, 0x28, "", 119},
        {"well-formed", 4, 0x08, "i", 0},
    };
    uint64_t spi = 0x2000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        v2().reset();
        ++spi;
        // Taken from the sockets by two workers: looked up in arrival order,
        // run in the other. Only the header is checked on arrival here, as
        // it is when the payload checks are not installed.
        const Bytes a = firstMessage(35, spi, c.transforms), b = firstMessage(34, spi, c.transforms, c.flags);
        IkeRcvdMessage first(kPeer, kLocal, a.data(), (uint32_t)a.size());
        IkeRcvdMessage second(kPeer, kLocal, b.data(), (uint32_t)b.size());
        ASSERT_TRUE(first.checkHeader());
        ASSERT_TRUE(second.checkHeader());
        IkeSa* made = first.getSa();
        ASSERT_NE(nullptr, made);
        IkeSa* found = second.getSa();
        ASSERT_EQ(made, found) << "the INIT request finds the SA the first message made";
        found->processEventNR(&second, false);
        made->processEventNR(&first, false);
        EXPECT_EQ(std::string(c.made), v2().made);
        EXPECT_EQ(c.reason, second.errorReason());
        ikeSaList.releaseSa(found);
        ikeSaList.releaseSa(made);
        EXPECT_EQ(*c.made != 0 ? 1u : 0u, ikeSaList.halfOpen());
        drainTable();
    }
}

// The most half-open SAs the table takes, each with its exchange open: the
// engine's stop ends them all at once and leaves nothing behind.
TEST_F(HalfOpen2, StopWithTheTableFullOfHalfOpenSas) {
    const uint32_t limit = (uint32_t)LPARAMS::server.IKE.MAX_HALFOPEN.getValue();
    ASSERT_EQ(2048u, limit);
    for (uint32_t i = 0; i < limit; ++i) deliver(firstMessage(34, 0x10000 + i));
    ASSERT_EQ(limit, ikeSaList.halfOpen());
    ASSERT_EQ(limit, ikeSaList.size());
    // What the engine's stop does with its SAs.
    ikeSaList.setMode(IKE_MODE_OFF);
    ASSERT_TRUE(ikeSaList.clear(IKE_CLEAR_NOW, nullptr, IKE_RULE_ID_INVALID));
    EXPECT_EQ(0u, ikeSaList.size());
    EXPECT_EQ(0u, ikeSaList.halfOpen());
    EXPECT_EQ(0u, ikeSaList.pendingDeleteCount());
    for (unsigned short set = 0; set < 4; ++set) EXPECT_EQ(0u, timerService.size(set)) << "set " << set;
    ikeSaList.setMode(IKE_MODE_ON);
}
