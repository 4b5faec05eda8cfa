// The request frame over a scripted engine: the test plays the engine's
// management queries (operation, received attributes, the exchange's
// session cell) and records what the frame asks of the engine. Synchronous
// starts run on threads of their own; the test waits on what it can see
// (a start recorded, a thread blocked on the frame's lock), never on time.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ike/ike_query.h"
#include "frame_support.h"
#include "scripted_query.h"
#include "kern_log.h"
#include "kt/support.h"
#include "kt/wait.h"
#include "pmp/pmp_protocol.h"
#include "pmp/pmp_tools.h"
#include "pmp/pmp_client.h"
#include "reactor.h"
#include "settingstore/server.h"
#include "update/update_service.h"

namespace {

using PMP::Request_t;
using pmpt::Attr;
using pmpt::be16;
using pmpt::ScriptedQuery;
using pmpt::serve;

// A request that names itself in an LSP.Message and finishes on the first reply.
class NamedRequest : public Request_t {
public:
    explicit NamedRequest(const char* name) : Request_t(name) {}
    void on_send_request_to_server(IkeQuery& query) override {
        Request_t::on_send_request_to_server(query);
        query.addParam(IKE_QP_CFG_ATTRIBUTES, PMP::ATTR_LSP_MESSAGE, reinterpret_cast<const uint8_t*>(name),
                       (uint32_t)strlen(name));
    }
    int on_process_server_reply(IkeQuery& query) override {
        Request_t::on_process_server_reply(query);
        ++replies;
        return replies < pieces ? 0 : RESULT_REPLY;
    }
    void Done() override { ++dones; }
    int pieces = 1;  // replies until it is finished
    int replies = 0;
    int dones = 0;
};

// The engine as the frame sees it, recording every call.
struct Engine {
    std::mutex m;
    std::vector<std::pair<void*, IPSEC_RULE_ID>> starts;
    std::vector<uint64_t> deleted;
    std::vector<IKE_RULE_ID> cleared;
    int pauses = 0, resumes = 0;
    bool initiateOk = true, ruleKnown = false, pauseOk = true;
    IKE_RULE_ID ikeRule = IKE_RULE_ID_INVALID;
    // What the engine does inside a start, before it records it (set
    // before the start is asked for).
    std::function<void()> whileStarting;
    size_t startCount() {
        std::lock_guard<std::mutex> g(m);
        return starts.size();
    }
    void* context(size_t i) {
        std::lock_guard<std::mutex> g(m);
        return starts.at(i).first;
    }
};
Engine* g_engine = nullptr;

PMP::client_ops_t scriptedOps() {
    PMP::client_ops_t ops;
    ops.initiate = [](uint64_t, IkeSaGoal goal, void* context, const IPSEC_RULE_ID& rule) {
        EXPECT_EQ(IKE_GOAL_PMPV2, goal);
        if (g_engine->whileStarting) g_engine->whileStarting();
        std::lock_guard<std::mutex> g(g_engine->m);
        g_engine->starts.push_back({context, rule});
        return g_engine->initiateOk;
    };
    ops.delete_ike_sa = [](uint64_t ref) {
        std::lock_guard<std::mutex> g(g_engine->m);
        g_engine->deleted.push_back(ref);
        return true;
    };
    ops.ike_rule_of = [](const IPSEC_RULE_ID&, IKE_RULE_ID& out) {
        out = g_engine->ikeRule;
        return g_engine->ruleKnown;
    };
    ops.clear = [](const IKE_RULE_ID& rule) {
        std::lock_guard<std::mutex> g(g_engine->m);
        g_engine->cleared.push_back(rule);
    };
    ops.pause = [] {
        ++g_engine->pauses;
        return g_engine->pauseOk;
    };
    ops.resume = [] { ++g_engine->resumes; };
    // The test clock: every timed wait of the frame times out at once.
    ops.wait_until = [](basekit::ConditionVariable::Lock&, time_t) { return false; };
    return ops;
}

// A synchronous start on a thread of its own.
struct SyncStart {
    std::atomic<pid_t> tid{0};
    std::atomic<int> result{-1};
    std::thread thread;
    SyncStart(Request_t& r, std::function<Request_t::result_t(Request_t&)> start)
        : thread([this, &r, start] {
              tid = kt::threadId();
              result = start(r);
          }) {}
    ~SyncStart() {
        if (thread.joinable()) thread.join();
    }
    int wait() {
        EXPECT_TRUE(kt::eventually([&] { return result.load() != -1; }));
        if (thread.joinable()) thread.join();
        return result;
    }
    // Blocked inside the frame (the thread announced itself first).
    bool blocked() {
        return kt::eventually([&] { return tid.load() != 0 && kt::blockedOnLock(tid); });
    }
};

auto over(IPSEC_RULE_ID rule) {
    return [rule](Request_t& r) { return r.InitiatePmpSession(rule); };
}

class Frame : public ::testing::Test {
protected:
    void SetUp() override {
        pmpt::useTestMachineId("pmp-client");
        g_engine = &engine;
        PMP::client::set_ops(scriptedOps());
        PMP::client::client_init();
    }
    void TearDown() override {
        PMP::client::client_finit();
        PMP::client::set_ops(PMP::client_ops_t());
        g_engine = nullptr;
    }
    // The engine's first query of a session and the reply that answers it.
    static std::vector<Attr> first(void*& cell, bool* served = nullptr) {
        ScriptedQuery q(PMP::OP_NONE, cell);
        const bool s = serve(q);
        if (served != nullptr) *served = s;
        EXPECT_EQ((std::vector<std::pair<uint16_t, int>>{{8, 0}}), q.dones);
        return q.sent;
    }
    // A first session over rule 7 with one request answered at once: its
    // parameters stay for the requests queued after it.
    void firstSession() {
        NamedRequest s0("s0");
        SyncStart s(s0, over(IPSEC_RULE_ID{7}));
        ASSERT_TRUE(kt::eventually([&] { return engine.startCount() == 1; }));
        void* cell0 = engine.context(0);
        first(cell0);
        reply(cell0);
        ASSERT_EQ(Request_t::RESULT_REPLY, s.wait());
    }
    static std::vector<std::string> reply(void*& cell, const std::string& cookie = "") {
        ScriptedQuery q(PMP::OP_REPLY, cell);
        q.received(PMP::ATTR_PMP_VERSION, be16(3));
        if (!cookie.empty()) q.received(PMP::ATTR_JK_COOKIE, cookie);
        EXPECT_TRUE(serve(q));
        EXPECT_EQ((std::vector<std::pair<uint16_t, int>>{{8, 0}}), q.dones);
        return q.own();
    }
    Engine engine;
};

TEST_F(Frame, FirstRequestCarriesTheCommonAttributesInOrder) {
    // JK.Cookie only when one is held, after the system identity.
    for (const char* held : {"", "held"}) {
        NamedRequest r("r");
        r.agent = "agent 1";
        r.cookie = held;
        const size_t before = engine.startCount();
        SyncStart s(r, over(IPSEC_RULE_ID{7}));
        ASSERT_TRUE(kt::eventually([&] { return engine.startCount() == before + 1; }));
        EXPECT_EQ(&r, engine.context(before));
        void* cell = engine.context(before);
        ScriptedQuery q(PMP::OP_NONE, cell);
        EXPECT_TRUE(serve(q));
        EXPECT_EQ(PMP::OP_REQUEST, q.sentOp);
        std::vector<Attr> expected{{PMP::ATTR_PMP_VERSION, be16(3)},
                                   {PMP::ATTR_PMP_VERSION, be16(4)},
                                   {PMP::ATTR_PMP_AGENT, "agent 1"},
                                   {PMP::ATTR_JK_HEADER, "pmp-sysid=ID:test"}};
        if (*held != 0) expected.push_back({PMP::ATTR_JK_COOKIE, held});
        expected.push_back({PMP::ATTR_LSP_MESSAGE, "r"});
        EXPECT_EQ(expected, q.sent);
        EXPECT_EQ(0x0A000001u, r.peer_addr);
        reply(cell, "cookie-1");
        EXPECT_EQ(Request_t::RESULT_REPLY, s.wait());
        EXPECT_EQ(1, r.dones);
    }
}

// A reply's cookie that differs from the one held is kept and brings the
// system identity back into the next request; an equal one or none does not.
TEST_F(Frame, CookieOfTheReplyDecidesTheSystemIdentity) {
    struct Case {
        const char* held;
        const char* received;  // null: no JK.Cookie
        bool sysid;
        const char* kept;
    } cases[] = {
        {"", "c1", true, "c1"},
        {"c1", "c2", true, "c2"},
        {"c1", "c1", false, "c1"},
        {"c1", nullptr, false, "c1"},
    };
    for (const Case& c : cases) {
        NamedRequest r("r");
        r.cookie = c.held;
        r.send_sysid = !c.sysid;
        void* cell = &r;
        ScriptedQuery q(PMP::OP_REPLY, cell);
        if (c.received != nullptr) q.received(PMP::ATTR_JK_COOKIE, c.received);
        EXPECT_EQ(Request_t::RESULT_REPLY, r.Request_t::on_process_server_reply(q));
        EXPECT_EQ(c.sysid, r.send_sysid) << c.held << "/" << (c.received ? c.received : "none");
        EXPECT_EQ(c.kept, r.cookie);
        // The next request: the identity only with the flag, the cookie held.
        void* next = &r;
        ScriptedQuery out(PMP::OP_NONE, next);
        r.Request_t::on_send_request_to_server(out);
        bool header = false, cookie = false;
        for (const Attr& a : out.sent) {
            header |= a.type == PMP::ATTR_JK_HEADER;
            cookie |= a.type == PMP::ATTR_JK_COOKIE && a.value == c.kept;
        }
        EXPECT_EQ(c.sysid, header);
        EXPECT_TRUE(cookie);
    }
}

TEST_F(Frame, QueuedRequestsAreServedInOrderInOneSession) {
    // A first session sets the parameters, which stay when it ends.
    ASSERT_NO_FATAL_FAILURE(firstSession());

    ASSERT_EQ(0, InitReactor());
    NamedRequest a("a"), b("b");
    ASSERT_TRUE(a.SendAsync(false));
    ASSERT_TRUE(b.SendAsync(false));
    // The first one starts the session on a worker; the second only joins.
    ASSERT_TRUE(kt::eventually([&] { return engine.startCount() == 2; }));
    EXPECT_EQ(&a, engine.context(1));
    void* cell = engine.context(1);
    EXPECT_EQ(std::vector<std::string>{"a"}, [&] {
        std::vector<std::string> v;
        for (const Attr& x : first(cell))
            if (x.type == PMP::ATTR_LSP_MESSAGE) v.push_back(x.value);
        return v;
    }());
    // a's last reply: b goes out in the same exchange at once.
    EXPECT_EQ(std::vector<std::string>{"b"}, reply(cell));
    EXPECT_EQ(&b, cell);
    EXPECT_EQ(Request_t::RESULT_REPLY, a.WaitResult());
    EXPECT_TRUE(reply(cell).empty());
    EXPECT_EQ(nullptr, cell);
    EXPECT_EQ(Request_t::RESULT_REPLY, b.WaitResult());
    EXPECT_EQ(2u, engine.startCount());
    FreeReactor();
}

TEST_F(Frame, OtherParametersWaitUntilTheSessionHasDrained) {
    NamedRequest r1("r1"), r2("r2");
    SyncStart s1(r1, over(IPSEC_RULE_ID{7}));
    ASSERT_TRUE(kt::eventually([&] { return engine.startCount() == 1; }));
    SyncStart s2(r2, over(IPSEC_RULE_ID{8}));
    ASSERT_TRUE(s2.blocked());
    EXPECT_EQ(1u, engine.startCount());
    void* cell = engine.context(0);
    first(cell);
    EXPECT_TRUE(reply(cell).empty()) << "r2 does not join r1's session";
    EXPECT_EQ(Request_t::RESULT_REPLY, s1.wait());
    ASSERT_TRUE(kt::eventually([&] { return engine.startCount() == 2; }));
    EXPECT_EQ(IPSEC_RULE_ID{8}, engine.starts[1].second);
    void* cell2 = engine.context(1);
    first(cell2);
    reply(cell2);
    EXPECT_EQ(Request_t::RESULT_REPLY, s2.wait());
}

TEST_F(Frame, WaitStopReleasesARequestWaitingForOtherParameters) {
    NamedRequest r1("r1"), r2("r2");
    SyncStart s1(r1, over(IPSEC_RULE_ID{7}));
    ASSERT_TRUE(kt::eventually([&] { return engine.startCount() == 1; }));
    SyncStart s2(r2, over(IPSEC_RULE_ID{8}));
    ASSERT_TRUE(s2.blocked());
    r2.WaitStop();
    EXPECT_EQ(Request_t::RESULT_STOPPED, s2.wait());
    EXPECT_EQ(1u, engine.startCount());
    void* cell = engine.context(0);
    first(cell);
    reply(cell);
    EXPECT_EQ(Request_t::RESULT_REPLY, s1.wait());
}

// StopAll in a session: the queued and the joined requests end at once, the
// one being served at the session's next query; then the engine is told.
TEST_F(Frame, StopAllEndsEveryRequestAndTellsTheEngine) {
    struct Case {
        bool ruleKnown;
        uint64_t ref;  // the session's IKE SA as the queries named it
        std::vector<uint64_t> deleted;
        std::vector<IKE_RULE_ID> cleared;
        int pauses, resumes;
    } cases[] = {
        {true, 0x55, {0x55}, {IKE_RULE_ID{3}}, 0, 0},
        {false, 0x55, {0x55}, {}, 0, 0},
        {false, 0, {}, {}, 1, 1},
        {true, 0, {}, {IKE_RULE_ID{3}}, 0, 0},
    };
    for (const Case& c : cases) {
        engine.starts.clear();
        engine.deleted.clear();
        engine.cleared.clear();
        engine.pauses = engine.resumes = 0;
        engine.ruleKnown = c.ruleKnown;
        engine.ikeRule = IKE_RULE_ID{3};
        NamedRequest first_("first"), joined("joined");
        SyncStart s(first_, over(IPSEC_RULE_ID{7}));
        ASSERT_TRUE(kt::eventually([&] { return engine.startCount() == 1; }));
        void* cell = engine.context(0);
        {
            ScriptedQuery q(PMP::OP_NONE, cell, c.ref);
            serve(q);
        }
        ASSERT_TRUE(joined.SendAsync(false));
        first_.StopAll();
        EXPECT_EQ(Request_t::RESULT_STOPPED, joined.WaitResult());
        EXPECT_EQ(1, joined.dones);
        EXPECT_EQ(Request_t::RESULT_STOPPED, first_.Result());
        EXPECT_EQ(0, first_.dones) << "the engine still holds it";
        EXPECT_EQ(c.deleted, engine.deleted);
        EXPECT_EQ(c.cleared, engine.cleared);
        EXPECT_EQ(c.pauses, engine.pauses);
        EXPECT_EQ(c.resumes, engine.resumes);
        // The session's next query drops it and binds nothing.
        ScriptedQuery q(PMP::OP_REPLY, cell, c.ref);
        serve(q);
        EXPECT_EQ(nullptr, cell);
        EXPECT_EQ(Request_t::RESULT_STOPPED, s.wait());
        EXPECT_EQ(1, first_.dones);
        // Without parameters a request neither starts nor queues.
        NamedRequest late("late");
        EXPECT_FALSE(late.SendAsync(false));
    }
}

TEST_F(Frame, FailedStartsEndEveryRunningRequest) {
    // The IKE start fails: 5; a direct start without a direct path: 6.
    engine.initiateOk = false;
    NamedRequest r("r");
    EXPECT_EQ(Request_t::RESULT_IKE_FAILED, r.InitiatePmpSession(IPSEC_RULE_ID{7}));
    EXPECT_EQ(1, r.dones);
    NamedRequest d("d");
    EXPECT_EQ(Request_t::RESULT_RELAY_FAILED,
              d.InitiateJkSession(3, IKE_ID_FQDN, "a.b", IkeIpPort(0x7F000001, 8009), Request_t::AUTH_SIGNATURE));
    // Failed starts leave the parameters: requests queued later try again.
    ASSERT_EQ(0, InitReactor());
    NamedRequest q("q");
    ASSERT_TRUE(q.SendAsync(false));
    EXPECT_EQ(Request_t::RESULT_RELAY_FAILED, q.WaitResult());
    FreeReactor();
}

TEST_F(Frame, SessionEndsDecideTheRunningRequests) {
    NamedRequest r("r"), joined("joined");
    SyncStart s(r, over(IPSEC_RULE_ID{7}));
    ASSERT_TRUE(kt::eventually([&] { return engine.startCount() == 1; }));
    ASSERT_TRUE(joined.SendAsync(false));
    void* cell = engine.context(0);
    EXPECT_FALSE(PMP::client::client_close_session(nullptr, 1, "x"));
    PMP::client::client_close_session(cell, 0x1234, "Timeout");
    EXPECT_EQ(Request_t::RESULT_IKE_FAILED, s.wait());
    EXPECT_EQ("Timeout", r.error_text);
    EXPECT_EQ(Request_t::RESULT_IKE_FAILED, joined.WaitResult());
    EXPECT_EQ("Timeout", joined.error_text);

    // Without error: what is still running cannot be served any more; a
    // stopped request keeps its result.
    NamedRequest a("a"), b("b");
    SyncStart sa(a, over(IPSEC_RULE_ID{7}));
    ASSERT_TRUE(kt::eventually([&] { return engine.startCount() == 2; }));
    ASSERT_TRUE(b.SendAsync(false));
    void* cell2 = engine.context(1);
    first(cell2);
    a.WaitStop();  // being served: it stays until the session's end
    PMP::client::client_close_session(cell2, 0x1234, nullptr);
    EXPECT_EQ(Request_t::RESULT_STOPPED, sa.wait());
    EXPECT_EQ(Request_t::RESULT_IKE_FAILED, b.WaitResult());
    EXPECT_EQ("", b.error_text);
}

TEST_F(Frame, EarlierSessionEndingDuringTheNextStartLeavesTheNextRequestRunning) {
    // The engine starts a session outside the frame's lock; the normal end
    // of the session before it may arrive meanwhile. It must not end the
    // request that the new session is about to serve, whether that request
    // waits on its caller's stack or was posted to a worker.
    ASSERT_NO_FATAL_FAILURE(firstSession());

    void* const session1 = engine.context(0);
    engine.whileStarting = [session1] { EXPECT_TRUE(PMP::client::client_close_session(session1, 1, nullptr)); };
    NamedRequest onStack("on stack");
    SyncStart sync(onStack, over(IPSEC_RULE_ID{7}));
    ASSERT_TRUE(kt::eventually([&] { return engine.startCount() == 2; }));
    EXPECT_EQ(Request_t::RESULT_RUNNING, onStack.Result());
    EXPECT_EQ(0, onStack.dones);
    void* cell = engine.context(1);
    EXPECT_EQ(&onStack, cell);
    first(cell);
    reply(cell);
    EXPECT_EQ(Request_t::RESULT_REPLY, sync.wait());
    EXPECT_EQ(1, onStack.dones);

    // Session 2 is still open; the posted request's start meets its end.
    ASSERT_EQ(0, InitReactor());
    void* const session2 = engine.context(1);
    engine.whileStarting = [session2] { EXPECT_TRUE(PMP::client::client_close_session(session2, 2, nullptr)); };
    NamedRequest posted("posted");
    ASSERT_TRUE(posted.SendAsync(false));
    ASSERT_TRUE(kt::eventually([&] { return engine.startCount() == 3; }));
    EXPECT_EQ(Request_t::RESULT_RUNNING, posted.Result());
    EXPECT_EQ(0, posted.dones);
    engine.whileStarting = nullptr;
    cell = engine.context(2);
    first(cell);
    reply(cell);
    EXPECT_EQ(Request_t::RESULT_REPLY, posted.WaitResult());
    EXPECT_EQ(1, posted.dones);
    FreeReactor();
}

TEST_F(Frame, CountersLineNamesTheRunningRequests) {
    LPARAMS::server.LOG.VERBOSE_MODE_ON.setValue(true);
    kt45::KernLog log;
    NamedRequest a("a"), b("b");
    SyncStart s(a, over(IPSEC_RULE_ID{7}));
    ASSERT_TRUE(kt::eventually([&] { return engine.startCount() == 1; }));
    ASSERT_TRUE(b.SendAsync(false));
    PMP::client::client_finit();  // three rounds on the test clock, then stopped
    EXPECT_EQ(Request_t::RESULT_STOPPED, s.wait());
    EXPECT_EQ(Request_t::RESULT_STOPPED, b.WaitResult());
    const std::string line =
        "TODO\tPMP::client_finit requests: a, b, counts: ike init: 1/0 async: 0/0 end: 0/0, pmp end: 0/0 stop: 0/0";
    const std::vector<std::string> lines = log.textsOf(1);
    ASSERT_EQ(4u, lines.size()) << "once, then after each of the three rounds";
    for (const std::string& l : lines) EXPECT_EQ(line, l);

    PMP::client::client_init();
    std::vector<std::unique_ptr<NamedRequest>> many;
    static const char* names[] = {"n0", "n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8", "n9", "n10", "n11"};
    many.emplace_back(new NamedRequest(names[0]));
    SyncStart s0(*many[0], over(IPSEC_RULE_ID{7}));
    ASSERT_TRUE(kt::eventually([&] { return engine.startCount() == 2; }));
    for (int i = 1; i < 12; ++i) {
        many.emplace_back(new NamedRequest(names[i]));
        ASSERT_TRUE(many.back()->SendAsync(false));
    }
    PMP::client::PMP_COUNTS_LOG_();
    const std::vector<std::string> listed = log.textsOf(1);
    ASSERT_EQ(1u, listed.size());
    EXPECT_NE(std::string::npos, listed[0].find("requests: n0, n1, n2, n3, n4, n5, n6, n7, n8, n9, counts: "));
    PMP::client::client_finit();
    EXPECT_EQ(Request_t::RESULT_STOPPED, s0.wait());
    LPARAMS::server.LOG.VERBOSE_MODE_ON.setValue(false);
}

TEST_F(Frame, ClientStartInstallsTheUpdateStatusCallback) {
    // The daemon's slot holds the commands' status report; the test's own here.
    static std::atomic<int> reports{0};
    PMP::client::client_finit();
    PMP::client_ops_t ops = scriptedOps();
    ops.update_status = [](const update::pmp_params_t&) { ++reports; };
    PMP::client::set_ops(ops);
    PMP::client::client_init();
    EXPECT_EQ(ops.update_status, update::installed_status_callback());
    update::fire_send_status(update::pmp_params_t{4, "agent", "cookie"});
    EXPECT_EQ(1, reports.load());
    PMP::client::client_finit();
    EXPECT_EQ(nullptr, update::installed_status_callback());
    PMP::client::client_init();
}

}  // namespace
