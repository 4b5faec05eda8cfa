// The exchange engine over the test version: a two-message exchange between
// two SAs of one process, the script rules of forming and processing, the
// start and end logs and counters, and the timing on a fake clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <thread>

#include "engine_version.h"
#include "ike/ike_natka.h"
#include "ike/ike_payloads.h"
#include "ike/ike_query.h"
#include "ike/ike_sa_list.h"
#include "ike/ike_timer.h"
#include "ike/ike_vid.h"
#include "sa_fixture.h"
#include "settingstore/server.h"

using namespace ikt;

namespace {

// What the handlers saw, in order.
std::vector<std::string> g_seen;

void note(const std::string& s) { g_seen.push_back(s); }

// Appends one payload whose 8-byte body is the row's parameter (a notify:
// protocol 0, no SPI, the notify type, 4 bytes of data).
bool formBody(IkeExchange*, IkeOutMessage* out, uint32_t, IkeEvent*, uint16_t param, uint16_t) {
    uint8_t* p = out->allocate(12);
    memset(p, 0, 12);
    p[3] = 12;
    p[6] = (uint8_t)(param >> 8);
    p[7] = (uint8_t)param;
    memset(p + 8, 0x5A, 4);
    note("form" + std::to_string(param));
    return true;
}
// Deferred to its pass: inserts its payload at the recorded place.
bool formLater(IkeExchange*, IkeOutMessage* out, uint32_t at, IkeEvent*, uint16_t param, uint16_t) {
    note("later" + std::to_string(at != 0));
    if (at == 0) return false;
    IkePayload p = out->insPld(43, at, 12);
    memset(p.body(), (int)param, 8);
    return true;
}
// An order-0 row that never forms.
bool formNever(IkeExchange*, IkeOutMessage*, uint32_t, IkeEvent*, uint16_t, uint16_t) {
    note("never");
    return false;
}
bool procNote(IkeExchange*, IkeInMessage*, IkePayload p, uint16_t param) {
    note(std::string(p ? "proc" : "absent") + std::to_string(param));
    return true;
}
bool procRefuse(IkeExchange*, IkeInMessage*, IkePayload, uint16_t) { return false; }

// Request: NONCE, VID, a notify row and a deferred order-3 row; reply: NONCE, VID.
const IkeScript kTwoMessages[] = {
    ikeStepRow(0x1002, init_, resp_),
    ikePldRow(40, 0, 0x1000, 0, 1, formBody, procNote),
    ikePldRow(43, 0, 0x1000, 0, 2, formBody, procNote),
    ikePldRow(41, 0, 0x1000, 0, 0x4006, formBody, procNote),
    ikePldRow(43, 0, 0x1003, 0, 3, formLater, procNote),
    ikeStepRow(0x1002, init_, resp_),
    ikePldRow(40, 0, 0x1000, 0, 4, formBody, procNote),
    ikePldRow(43, 0, 0x1000, 0, 5, formBody, procNote),
    ikeStepRow(0xF002, init_, resp_),
    ikeEndRow(),
};

struct Engine : SaCore {
    void SetUp() override {
        SaCore::SetUp();
        g_seen.clear();
        ikeLogger->level = 2;
    }
    void TearDown() override {
        g_messageSa = nullptr;
        SaCore::TearDown();
    }
    static unsigned idCount(const std::vector<unsigned>& ids, unsigned id) {
        unsigned n = 0;
        for (unsigned i : ids) n += i == id;
        return n;
    }
};

// A pair of SAs between 127.0.0.1 (initiator) and 127.0.0.2.
struct Pair {
    explicit Pair(const IkeScript* script, uint8_t version = IKE_VERSION_2)
        : init(false, script, 0, version), resp(true, script, 0x1111111111111111ull, version) {
        init.mySpi = 0x1111111111111111ull;
        resp.mySpi = 0x2222222222222222ull;
    }
    TestSa init, resp;
};

// A request tried before: its exchange logs a restart (74) with the
// attempt's number among the common lines, a first try the start (73).
TEST_F(Engine, AnExchangeOfARequestTriedBeforeLogsItsRestart) {
    struct Retried : TestRequest {
        explicit Retried(unsigned before) : before(before) {}
        Retried(const Retried& o) : TestRequest(o), before(o.before) {}
        IkeEvent* clone() override { return new Retried(*this); }
        unsigned attemptCount(const IkeSa*) const override { return before; }
        unsigned before;
    };
    struct Case {
        unsigned before;
        unsigned id;
        const char* attempt;  // in the start's and the end's text; null: none
    };
    for (const Case& c : {Case{0, 73, nullptr}, Case{1, 74, ", attempt 2"}, Case{2, 74, ", attempt 3"}}) {
        SCOPED_TRACE(c.before);
        host().sent.clear();
        LogCapture logs(3);
        Pair p(kTwoMessages);
        Retried req(c.before);
        p.init.processEventNR(&req, false);
        ASSERT_EQ(1u, host().sent.size());
        const std::vector<unsigned> ids = logs.ids();
        EXPECT_EQ(1u, idCount(ids, c.id));
        EXPECT_EQ(0u, idCount(ids, c.id == 73 ? 74 : 73));
        if (c.attempt == nullptr) {
            EXPECT_FALSE(logs.has(", attempt "));
        } else {
            EXPECT_TRUE(logs.has(std::string("Exchange restarted (Initiator, IKE SA Init)")));
            EXPECT_TRUE(logs.has(c.attempt));
        }
        p.init.destroy(ikeReason(IKE_DEL_CLEARING));
    }
}

TEST_F(Engine, TwoMessageExchangeRunsBetweenTwoSas) {
    LogCapture logs(3);
    Pair p(kTwoMessages);
    int endings = 0;
    bool ok = false;
    TestRequest req(&endings, &ok);
    p.init.processEventNR(&req, false);

    ASSERT_EQ(1u, host().sent.size());
    const Bytes first = host().sent[0].bytes;
    // The deferred row's payload went in at its place, behind the notify.
    EXPECT_EQ((std::vector<uint8_t>{40, 43, 41, 43}), chainOf(first));
    EXPECT_EQ(first.size(), IkeHeader(first.data()).length());
    EXPECT_EQ(1u, p.init.activeExchanges[0]);

    EXPECT_EQ(0u, deliver(&p.resp, first));
    ASSERT_EQ(2u, host().sent.size());
    const Bytes reply = host().sent[1].bytes;
    EXPECT_EQ((std::vector<uint8_t>{40, 43}), chainOf(reply));
    EXPECT_EQ(0x2222222222222222ull, IkeHeader(reply.data()).responderSpi64());
    // The responder processed every row (the order-3 row in its own pass) and completed.
    EXPECT_EQ(0u, p.resp.activeExchanges[1]);
    EXPECT_TRUE(p.resp.slots.empty());

    EXPECT_EQ(0u, deliver(&p.init, reply));
    EXPECT_EQ(0x2222222222222222ull, p.init.getPeerSpi());
    EXPECT_EQ(1, endings);
    EXPECT_TRUE(ok);
    EXPECT_EQ(0u, p.init.activeExchanges[0]);
    EXPECT_TRUE(p.init.slots.empty());
    EXPECT_EQ(1u, p.init.stats.exchangesInitiated);
    EXPECT_EQ(1u, p.resp.stats.exchangesResponded);

    const std::vector<std::string> expected = {"form1", "form2", "form16390", "later0",    "later1",  // initiator forms
                                               "proc3", "proc1", "proc2",     "proc16390",  // responder: pass 3, then 0
                                               "form4", "form5",                            // reply
                                               "proc4", "proc5"};
    EXPECT_EQ(expected, g_seen);
    const std::vector<unsigned> ids = logs.ids();
    EXPECT_EQ(2u, idCount(ids, 73)) << "both ends log the start";
    EXPECT_EQ(2u, idCount(ids, 75)) << "both ends log the completion";
    EXPECT_EQ(0u, idCount(ids, 76) + idCount(ids, 78));
    IkeInfo info;
    ikeSaList.getInfo(info);
    EXPECT_EQ(0u, info.w[IKE_STAT_RUNNING + 7 * 2] + info.w[IKE_STAT_RUNNING + 7 * 2 + 1]);
    EXPECT_EQ(0u, ikeSaList.negotiations());
    EXPECT_TRUE(logs.has("Exchange completed (Responder, IKE SA Init)"));
    EXPECT_TRUE(logs.has("Message-ID:\\x0900000000"));
}

// The caller's request object may be gone as soon as the call returns: the
// exchange keeps its own copy until the reply ends it.
TEST_F(Engine, TheRequestThatStartsAnExchangeMayGoBeforeTheReply) {
    Pair p(kTwoMessages);
    int endings = 0;
    bool ok = false;
    auto* req = new TestRequest(&endings, &ok);
    p.init.processEventNR(req, false);
    delete req;  // its destructor clears what a dangling use would write through
    ASSERT_EQ(1u, host().sent.size());
    EXPECT_EQ(0u, deliver(&p.resp, host().sent[0].bytes));
    ASSERT_EQ(2u, host().sent.size());
    EXPECT_EQ(0u, deliver(&p.init, host().sent[1].bytes));
    EXPECT_EQ(1, endings);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(p.init.slots.empty());
}

// Variants and vendor ids of forming.
bool formMark(IkeExchange* x, IkeOutMessage* out, uint32_t at, IkeEvent* e, uint16_t param, uint16_t r) {
    return formBody(x, out, at, e, param, r);
}

const IkeScript kVariants[] = {
    ikeStepRow(0x3002, init_, resp_),                      // variants 1 and 2
    ikePldRow(40, 0, 0xF000, 0, 1, formMark, proc_),       // every variant
    ikePldRow(40, 0, 0x2000, 0, 2, formMark, proc_),       // variant 2 only
    ikePldRow(40, 0, 0x1000, 0, 3, formNever, proc_),      // order 0, returns false
    ikePldRow(40, 6, 0x1000, 0, 4, formMark, proc_),       // NAT traversal vendor id 6
    ikePldRow(40, 0, 0x1008, 0x0100, 5, formMark, proc_),  // inverted condition bit 8
    ikePldRow(40, 0, 0x1000, ikeCondByte(4, 3), 6, formMark, proc_),
    ikeStepRow(0x1002, init_, resp_),
    ikePldRow(40, 0, 0x1000, 0, 7, formMark, proc_),
    ikeStepRow(0x2002, init_, resp_),  // a message of variant 2 only
    ikePldRow(40, 0, 0x2000, 0, 8, formMark, proc_),
    ikeStepRow(0x4002, init_, resp_),  // the final step of variant 4: chosen at the end anyway
    ikeEndRow(),
};

TEST_F(Engine, FormingFollowsVariantsVendorIdsAndConditions) {
    struct Case {
        const char* name;
        uint32_t offered, approved;
        uint16_t conditions;
        uint8_t condByte4;
        bool variant2;
        std::vector<std::string> formed;
    };
    const std::vector<Case> cases = {
        {"plain", 0, 0, 0, 0, false, {"form1", "never", "form5"}},
        {"offered NAT-T only", ikeVidBit(6), 0, 0, 0, false, {"form1", "never", "form5"}},
        {"NAT-T approved", 0, ikeVidBit(6), 0, 0, false, {"form1", "never", "form4", "form5"}},
        {"inverted condition set", 0, 0, 0x0100, 0, false, {"form1", "never"}},
        {"condition byte", 0, 0, 0, 3, false, {"form1", "never", "form5", "form6"}},
        {"variant 2", 0, 0, 0, 0, true, {"form1", "form2"}},  // the 0xF row in both
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_seen.clear();
        host().sent.clear();
        TestSa sa(false, kVariants);
        sa.mySpi = 0x3333333333333333ull;
        sa.flags = c.conditions;
        sa.conditions[3] = 0;
        sa.vids = c.approved;
        sa.makeExchanges = true;
        IkeExchange* x = sa.getExchange(static_cast<IkeRequest*>(nullptr));
        ASSERT_EQ(nullptr, x);  // no request: no exchange
        TestRequest req;
        req.setExchangeType(&sa);
        x = sa.getExchange(&req);
        ASSERT_NE(nullptr, x);
        x->offeredVids = c.offered;
        x->condBytes[4] = c.condByte4;
        if (c.variant2) x->flags = (x->flags & 0x0FFFFFFFu) | 0x20000000u;
        x->step(&req, 1);
        EXPECT_EQ(c.formed, g_seen);
        ASSERT_EQ(1u, host().sent.size());
        // The order-0 row that returned false was not called again in the deferred passes.
        int nevers = 0;
        for (auto& s : g_seen) nevers += s == "never";
        EXPECT_LE(nevers, 1);
        // The position is the reply's step row of the variant.
        EXPECT_EQ(c.variant2 ? &kVariants[9] : &kVariants[7], x->script);
        x->error(91u << 16, 0);
        sa.step(x);
    }
}

TEST_F(Engine, MsgScriptAtTheLastStepGivesTheFinalRow) {
    TestSa sa(false, kVariants);
    TestRequest req;
    IkeExchange* x = sa.getExchange(&req);
    ASSERT_NE(nullptr, x);
    // In variant 1 the variant-2 message is skipped and, at the end, the final
    // row (variant 4) is given although it does not match.
    EXPECT_EQ(&kVariants[7], x->msgScript(&kVariants[1]));
    EXPECT_EQ(&kVariants[11], x->msgScript(&kVariants[8]));
    EXPECT_EQ(&kVariants[11], x->msgScript(&kVariants[11]));
    x->flags = (x->flags & 0x0FFFFFFFu) | 0x20000000u;
    EXPECT_EQ(&kVariants[9], x->msgScript(&kVariants[8]));
    delete x;
}

// Processing rules at a responder: each case a one-message script and a message.
const IkeScript kMandatory[] = {
    ikeStepRow(0x1002, init_, resp_),
    ikePldRow(40, 0, 0x1000, 0, 1, form_, procNote),
    ikeStepRow(0xF002, init_, resp_),
    ikeEndRow(),
};
const IkeScript kMandatoryNotify[] = {
    ikeStepRow(0x1002, init_, resp_),
    ikePldRow(41, 0, 0x1000, 0, 0x4006, form_, procNote),
    ikeStepRow(0xF002, init_, resp_),
    ikeEndRow(),
};
const IkeScript kCallIfAbsent[] = {
    ikeStepRow(0x1002, init_, resp_),
    ikePldRow(40, 0, 0x1040, 0, 1, form_, procNote),
    ikeStepRow(0xF002, init_, resp_),
    ikeEndRow(),
};
const IkeScript kOptionalRefused[] = {
    ikeStepRow(0x1002, init_, resp_),
    ikePldRow(40, 0, 0x1030, 0, 1, form_, procRefuse),
    ikeStepRow(0xF002, init_, resp_),
    ikeEndRow(),
};
const IkeScript kCerts[] = {
    ikeStepRow(0x1002, init_, resp_),
    ikePldRow(37, 0, 0x1200, 0, 9, form_, procNote),
    ikeStepRow(0xF002, init_, resp_),
    ikeEndRow(),
};
const IkeScript kVariant2Row[] = {
    ikeStepRow(0x1002, init_, resp_),
    ikePldRow(40, 0, 0x2000, 0, 2, form_, procNote),
    ikePldRow(40, 0, 0x1030, 0, 1, form_, procNote),
    ikeStepRow(0xF002, init_, resp_),
    ikeEndRow(),
};

const IkeScript kMandatoryV1[] = {
    ikeStepRow(0x1002, init_, resp_),
    ikePldRow(10, 0, 0x1000, 0, 1, form_, procNote),
    ikeStepRow(0xF002, init_, resp_),
    ikeEndRow(),
};

Bytes nonce() { return Bytes(16, 0x44); }
Bytes cert() { return Bytes{4, 0x30, 0x03, 0x02, 0x01, 0x01}; }

TEST_F(Engine, ProcessingRulesOfPayloadRows) {
    struct Case {
        const char* name;
        const IkeScript* script;
        uint8_t version;
        std::vector<std::pair<uint8_t, uint8_t>> payloads;  // (type, flags)
        uint32_t error;
        std::vector<std::string> seen;
        const char* log;  // a line that must be written (null: none asked)
    };
    const std::vector<Case> cases = {
        {"mandatory present", kMandatory, IKE_VERSION_2, {{40, 0}}, 0, {"proc1"}, "Exchange completed"},
        {"mandatory missing", kMandatory, IKE_VERSION_2, {}, 142, {}, "No mandatory Payload (NONCE)"},
        {"notify row names its notify", kMandatoryNotify, IKE_VERSION_2, {}, 142, {}, "No mandatory Payload (N:16390)"},
        {"call if absent", kCallIfAbsent, IKE_VERSION_2, {}, 0, {"absent1"}, nullptr},
        {"optional refused stays unclaimed",
         kOptionalRefused,
         IKE_VERSION_2,
         {{40, 0}},
         0,
         {},
         "Unexpected Payload(s) (NONCE)"},
        {"IKEv2 unexpected non-critical",
         kMandatory,
         IKE_VERSION_2,
         {{40, 0}, {43, 0}},
         0,
         {"proc1"},
         "Unexpected Payload(s) ("},
        {"IKEv2 unexpected critical",
         kMandatory,
         IKE_VERSION_2,
         {{40, 0}, {43, 0x80}},
         143,
         {"proc1"},
         "Unexpected Payload (V)"},
        {"IKEv1 unexpected", kMandatoryV1, IKE_VERSION_1, {{10, 0}, {13, 0}}, 143, {"proc1"}, "Unexpected Payload ("},
        {"repeat takes every CERT",
         kCerts,
         IKE_VERSION_2,
         {{37, 0}, {37, 0}, {37, 0}},
         0,
         {"proc9", "proc9", "proc9"},
         nullptr},
        {"variant-2 row skipped in variant 1", kVariant2Row, IKE_VERSION_2, {{40, 0}}, 0, {"proc1"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_seen.clear();
        LogCapture logs(3);
        TestSa sa(true, c.script, 0x5555555555555555ull, c.version);
        sa.mySpi = 0x6666666666666666ull;
        Builder b(c.version, c.version == IKE_VERSION_1 ? 2 : 34, c.version == IKE_VERSION_1 ? 0 : 0x08, 0);
        memcpy(b.b.data(), "\x55\x55\x55\x55\x55\x55\x55\x55", 8);
        memset(b.b.data() + 8, 0, 8);
        for (auto& pl : c.payloads) b.payload(pl.first, pl.first == 37 ? cert() : nonce(), pl.second);
        EXPECT_EQ(c.error, deliver(&sa, b.done()));
        EXPECT_EQ(c.seen, g_seen);
        if (c.log != nullptr) {
            EXPECT_TRUE(logs.has(c.log)) << c.log;
        }
        EXPECT_EQ(c.error != 0 ? 1u : 0u, sa.stats.invalidReceived);
        // A broken message is dropped: the exchange did not move on.
        if (c.error != 0) {
            EXPECT_FALSE(logs.has("Exchange completed"));
        }
    }
}

TEST_F(Engine, ChangedResponderSpiIsRefused) {
    LogCapture logs(3);
    Pair p(kTwoMessages);
    TestRequest req;
    p.init.processEventNR(&req, false);
    ASSERT_EQ(0u, deliver(&p.resp, host().sent[0].bytes));
    Bytes reply = host().sent[1].bytes;
    ASSERT_EQ(0u, deliver(&p.init, reply) == 0 ? 0u : 1u);
    // A second exchange: the peer's SPI is known now; a reply under another one is error 118.
    TestRequest again;
    p.init.processEventNR(&again, false);
    ASSERT_EQ(3u, host().sent.size());
    ASSERT_EQ(0u, deliver(&p.resp, host().sent[2].bytes));
    ASSERT_EQ(4u, host().sent.size());
    Bytes changed = host().sent[3].bytes;
    changed[8] ^= 0xFF;
    EXPECT_EQ(118u, deliver(&p.init, changed));
    EXPECT_EQ(1u, p.init.activeExchanges[0]) << "the exchange waits on";
    EXPECT_EQ(0u, deliver(&p.init, host().sent[3].bytes));
    EXPECT_EQ(0u, p.init.activeExchanges[0]);
}

TEST_F(Engine, ErrorStartsFirstAndCountsOnce) {
    LogCapture logs(3);
    TestSa sa(false, kTwoMessages);
    {
        // Never started: completed() logs and counts nothing.
        TestRequest req;
        IkeExchange* x = sa.getExchange(&req);
        delete x;
        EXPECT_EQ(0u, logs.ids().size());
        EXPECT_EQ(0u, sa.stats.exchangesInitiated);
    }
    TestRequest req;
    IkeExchange* x = sa.getExchange(&req);
    x->error(100u << 16, 7);
    x->error(88u << 16, 0);
    EXPECT_EQ(100u << 16, x->result);
    EXPECT_EQ(7u, x->resultValue);
    EXPECT_TRUE(x->aborted());
    sa.step(x);  // the SA removes it; its end is logged
    const std::vector<unsigned> ids = logs.ids();
    ASSERT_EQ(2u, ids.size());
    EXPECT_EQ(73u, ids[0]);
    EXPECT_EQ(78u, ids[1]);
    EXPECT_TRUE(logs.has("Authentication failed"));
    EXPECT_EQ(1u, sa.stats.failedInitiated);
    EXPECT_EQ(0u, sa.activeExchanges[0]);
}

TEST_F(Engine, RequesterResendsByBackoffAndExpiresAtShortTimeout) {
    LPARAMS::server.IKE.EXCHANGE_TIMEOUT.setValue(60);
    LPARAMS::server.IKE.SHORT_EXCHANGE_TIMEOUT.setValue(5);
    LogCapture logs(3);
    TestSa sa(false, kTwoMessages);
    sa.mySpi = 0x7777777777777777ull;
    int endings = 0;
    bool ok = true;
    TestRequest req(&endings, &ok);
    const time_t start = g_now;
    sa.processEventNR(&req, false);
    ASSERT_EQ(1u, host().sent.size());
    std::vector<long> sends;
    for (int s = 1; s <= 6 && endings == 0; ++s) {
        ++g_now;
        timerService.tickTimer();
        for (size_t i = sends.size() + 1; i < host().sent.size(); ++i) sends.push_back((long)(g_now - start));
    }
    // A new SA's first exchange gives up after SHORT_EXCHANGE_TIMEOUT.
    EXPECT_EQ((std::vector<long>{1, 2, 3, 4}), sends);
    EXPECT_EQ(1, endings);
    EXPECT_FALSE(ok);
    EXPECT_EQ(start + 5, g_now);
    EXPECT_TRUE(logs.has("Exchange timeout"));
}

TEST_F(Engine, LaterExchangesUseTheFullTimeoutAndShortenTimeoutMovesIt) {
    LPARAMS::server.IKE.EXCHANGE_TIMEOUT.setValue(30);
    LPARAMS::server.IKE.SHORT_EXCHANGE_TIMEOUT.setValue(5);
    TestSa sa(false, kTwoMessages);
    sa.mySpi = 0x7777777777777777ull;
    sa.state = IKE_STATE_ESTABLISHED;  // established: acknowledged by the peer
    // The peer was heard from just now: the timed-out exchanges start no
    // liveness check of their own (our resends are no sign of its life).
    const int64_t idle = LPARAMS::server.IKE.DPD_IDLE_TIME.getValue();
    LPARAMS::server.IKE.DPD_IDLE_TIME.setValue(120);
    struct Restore {
        int64_t idle;
        ~Restore() { LPARAMS::server.IKE.DPD_IDLE_TIME.setValue(idle); }
    } restore{idle};
    sa.lastLiveness = g_now;
    int endings = 0;
    TestRequest req(&endings);
    const time_t start = g_now;
    sa.processEventNR(&req, false);
    std::vector<long> sends;
    for (int s = 1; s <= 40 && endings == 0; ++s) {
        ++g_now;
        timerService.tickTimer();
        while (sends.size() + 1 < host().sent.size()) sends.push_back((long)(g_now - start));
    }
    // 1,1,1,1,2,2,2,3,3,5,5,... never twice in one second, until the deadline at 30 s.
    EXPECT_EQ((std::vector<long>{1, 2, 3, 4, 6, 8, 10, 13, 16, 21, 26}), sends);
    EXPECT_EQ(start + 30, g_now);
    EXPECT_EQ(1, endings);

    // shortenTimeout: the deadline moves; the wait after the next resend is one second.
    host().sent.clear();
    endings = 0;
    TestRequest next(&endings);
    const time_t t0 = g_now;
    sa.processEventNR(&next, false);
    std::vector<long> later;
    auto tick = [&] {
        ++g_now;
        timerService.tickTimer();
        while (later.size() + 1 < host().sent.size()) later.push_back((long)(g_now - t0));
    };
    for (int s = 0; s < 4; ++s) tick();
    ASSERT_TRUE(sa.shortenExchangesTimeouts(10));
    EXPECT_FALSE(sa.shortenExchangesTimeouts(20)) << "a later time does not lengthen it";
    for (int s = 0; s < 20 && endings == 0; ++s) tick();
    EXPECT_EQ((std::vector<long>{1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13}), later);
    EXPECT_EQ(1, endings);
    EXPECT_EQ(t0 + 4 + 10, g_now);
}

TEST_F(Engine, SentMessagesPostponeTheNatKeepalive) {
    auto& ike = LPARAMS::server.IKE;
    const unsigned savedInterval = ike.NATKA_INTERVAL.getValue();
    ike.NATKA_INTERVAL.setValue(2);
    IkeNatKaTable keepalives;
    {
        Pair p(kTwoMessages);
        keepalives.addNatKa(&p.init);
        ++g_now;
        TestRequest req;
        p.init.processEventNR(&req, false);
        ASSERT_EQ(0u, deliver(&p.resp, host().sent[0].bytes));
        ASSERT_EQ(0u, deliver(&p.init, host().sent[1].bytes));
        const size_t exchanged = host().sent.size();

        // The first round comes one second after the request went: postponed.
        ++g_now;
        timerService.tickTimer();
        EXPECT_EQ(exchanged, host().sent.size());
        ++g_now;
        timerService.tickTimer();
        ASSERT_EQ(exchanged + 1, host().sent.size());
        EXPECT_EQ(Bytes{0xFF}, host().sent.back().bytes);
        EXPECT_EQ(p.init.local, host().sent.back().local);
    }
    ike.NATKA_INTERVAL.setValue(savedInterval);
}

// The initiator's first step asks the host and waits for its answer.
IkeQuery* g_query = nullptr;
std::vector<uint16_t> g_askCodes;
const uint16_t kResume = 0x20;

void initAsk(IkeExchange* x, IkeEvent* e, uint16_t code) {
    g_askCodes.push_back(code);
    if (code == kResume) {
        EXPECT_EQ(static_cast<IkeEvent*>(static_cast<IkeAsyncQuery*>(g_query)), e) << "resumed by the answer";
        return;
    }
    const TLogIdent ident = x->logIdent();
    IkeSyncQuery never(x, 0, 0, ident);
    EXPECT_EQ(nullptr, never.async()) << "resume code 0 cannot wait";
    IkeSyncQuery ask(x, 0, kResume, ident);
    g_query = ask.async();
    ASSERT_NE(nullptr, g_query);
    IkeSyncQuery again(x, 0, kResume, ident);
    EXPECT_EQ(nullptr, again.async()) << "one pending query per exchange";
}

const IkeScript kAskFirst[] = {
    ikeStepRow(0x1002, initAsk, resp_), ikePldRow(40, 0, 0x1000, 0, 1, formBody, procNote),
    ikeStepRow(0x1002, init_, resp_),   ikePldRow(40, 0, 0x1000, 0, 4, formBody, procNote),
    ikeStepRow(0xF002, init_, resp_),   ikeEndRow(),
};

struct Queries : Engine {
    void SetUp() override {
        Engine::SetUp();
        g_query = nullptr;
        g_askCodes.clear();
    }
    void TearDown() override {
        EXPECT_EQ(0, IkeAsyncQuery::live()) << "a query was not deleted";
        Engine::TearDown();
    }
};

TEST_F(Queries, AnAnswerFromAnotherThreadResumesTheRowThatAsked) {
    Pair p(kAskFirst);
    int endings = 0;
    bool ok = false;
    TestRequest req(&endings, &ok);
    p.init.processEventNR(&req, false);
    EXPECT_TRUE(host().sent.empty()) << "the walk waits for the answer";
    ASSERT_NE(nullptr, g_query);
    EXPECT_TRUE(g_query->isAlive());
    EXPECT_EQ(255, g_query->getRole()) << "an asynchronous query answers nothing about the exchange";

    std::thread answering([] { g_query->done(0, 0); });
    answering.join();
    EXPECT_EQ((std::vector<uint16_t>{1, kResume}), g_askCodes);
    ASSERT_EQ(1u, host().sent.size()) << "the request formed after the answer";

    EXPECT_EQ(0u, deliver(&p.resp, host().sent[0].bytes));
    ASSERT_EQ(2u, host().sent.size());
    EXPECT_EQ(0u, deliver(&p.init, host().sent[1].bytes));
    EXPECT_EQ(1, endings);
    EXPECT_TRUE(ok) << "done(0, 0) left the verdict 0";
}

TEST_F(Queries, AFailedAnswerEndsTheExchangeWithItsCode) {
    Pair p(kAskFirst);
    int endings = 0;
    bool ok = true;
    TestRequest req(&endings, &ok);
    p.init.processEventNR(&req, false);
    ASSERT_NE(nullptr, g_query);
    std::thread answering([] { g_query->done(7, 3); });
    answering.join();
    EXPECT_EQ(1, endings);
    EXPECT_FALSE(ok);
}

TEST_F(Queries, AnAnswerAfterTheExchangeEndedIsDropped) {
    {
        TestRequest req;  // outlives the exchange it drives
        Pair p(kAskFirst);
        p.init.processEventNR(&req, false);
        ASSERT_NE(nullptr, g_query);
    }
    // The exchange and its SA are gone; the host still holds the query.
    EXPECT_EQ(1, IkeAsyncQuery::live());
    EXPECT_FALSE(g_query->isAlive());
    const uint8_t value[4] = {1, 2, 3, 4};
    EXPECT_FALSE(g_query->setParam(IKE_QP_PEER_ID, value));
    EXPECT_FALSE(g_query->addParam(IKE_QP_CERTS, 1, value, 4));
    g_query->done(0, 0);  // deletes it
}

}  // namespace
