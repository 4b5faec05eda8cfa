// The direct path over a scripted relay: the request frame and the pair of
// queries are the real ones; the relay records what reaches it and answers,
// at once or later from another thread.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ike/ike_query.h"
#include "kern_log.h"
#include "kt/support.h"
#include "kt/wait.h"
#include "pmp/pmp.h"
#include "pmp/pmp_client.h"
#include "pmp/pmp2_server.h"
#include "pmp/pmp_direct.h"
#include "pmp/pmp_tools.h"
#include "settingstore/server.h"

namespace {

using PMP::Request_t;

std::string be16(uint16_t v) { return std::string{(char)(v >> 8), (char)v}; }

std::vector<std::pair<uint16_t, std::string>> attributesOf(IkeQuery& q) {
    std::vector<std::pair<uint16_t, std::string>> v;
    for (unsigned i = 0; i < q.numParams(IKE_QP_CFG_ATTRIBUTES); ++i) {
        const auto* a = static_cast<const IkeDataPtr*>(q.getParam(IKE_QP_CFG_ATTRIBUTES, i));
        v.push_back({a->type, std::string(reinterpret_cast<const char*>(a->data), a->length)});
    }
    return v;
}

// The relay as the test scripts it.
struct Relay {
    std::mutex m;
    std::vector<std::vector<std::pair<uint16_t, std::string>>> requests;  // what each REQUEST carried
    std::vector<void*> closed;                                            // records the relay was told to forget
    bool fail = false;                                                    // complete with an error
    bool later = false;                                                   // keep the query and answer from a thread
    IkeQuery* kept = nullptr;
    std::string body = "policy";
    std::vector<std::string> headers;  // JK.Headers of each answer
    int record = 0;                    // the session record kept in parameter 24

    void answer(IkeQuery& q) {
        const uint8_t be[2] = {0, 3};
        q.addParam(IKE_QP_CFG_ATTRIBUTES, PMP::ATTR_PMP_VERSION, be, 2);
        for (const std::string& h : headers)
            q.addParam(IKE_QP_CFG_ATTRIBUTES, PMP::ATTR_JK_HEADER, reinterpret_cast<const uint8_t*>(h.data()),
                       (uint32_t)h.size());
        q.addParam(IKE_QP_CFG_ATTRIBUTES, PMP::ATTR_LSP_BODY_LAST, reinterpret_cast<const uint8_t*>(body.data()),
                   (uint32_t)body.size());
        q.done(PMP::PMP_QUERY_KIND, fail ? -5 : 0);
    }
};
Relay* g_relay = nullptr;

PMP::relay_ops_t scriptedRelay() {
    PMP::relay_ops_t ops;
    ops.process_client_request = [](IkeQuery& q, void*) {
        void** cell = static_cast<void**>(q.getParam(IKE_QP_PMP_RELAY));
        if (*cell == nullptr) {
            EXPECT_TRUE(q.setParam(IKE_QP_PMP_RELAY, reinterpret_cast<uint8_t*>(&g_relay->record)));
        }
        {
            std::lock_guard<std::mutex> g(g_relay->m);
            g_relay->requests.push_back(attributesOf(q));
            if (g_relay->later) {
                g_relay->kept = q.async();
                return true;
            }
        }
        g_relay->answer(q);
        return true;
    };
    ops.server_close_session = [](void* session, const uint64_t&) {
        std::lock_guard<std::mutex> g(g_relay->m);
        g_relay->closed.push_back(session);
    };
    return ops;
}

// A request that reads the REPLY's attributes and, for a reply in several
// pieces, asks for the next one itself.
class Reader : public Request_t {
public:
    explicit Reader(const char* name = "reader") : Request_t(name) {}
    int on_process_server_reply(IkeQuery& query) override {
        Request_t::on_process_server_reply(query);
        replies.push_back(attributesOf(query));
        if ((int)replies.size() < pieces) {
            on_send_request_to_server(query);
            return RESULT_RUNNING;
        }
        return RESULT_REPLY;
    }
    int pieces = 1;
    std::vector<std::vector<std::pair<uint16_t, std::string>>> replies;
};

const IkeIpPort kRelay(0x7F000001, 8009);

Request_t::result_t start(Request_t& r) {
    return r.InitiateJkSession(3, IKE_ID_IPV4, std::string("\xC0\x00\x02\x07", 4), kRelay,
                               Request_t::AUTH_PRESHARED_KEY);
}

class Direct : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string dir = kt::makeTempDir("pmp-direct");
        std::ofstream(dir + "/machine-id") << "m1\n";
        LPARAMS::server.UPDATE.MACHINE_ID_FILE.setValue(dir + "/machine-id");
        LPARAMS::server.UPDATE.MACHINE_ID_TYPE.setValue("");
        pmp_tools_apply_lparams_(false);
        g_relay = &relay;
        PMP::set_relay_ops(scriptedRelay());
        PMP::client_ops_t ops;
        ops.direct_start = PMP::direct::JkInitiatePmpSession;
        ops.direct_relay_host = PMP::directAccessQueryGetJkHost;
        PMP::client::set_ops(ops);
        PMP::client::client_init();
    }
    void TearDown() override {
        PMP::client::client_finit();
        PMP::client::set_ops(PMP::client_ops_t());
        PMP::set_relay_ops(PMP::relay_ops_t());
        g_relay = nullptr;
    }
    Relay relay;
};

TEST(DirectQuery, AnswersWhatTheFrameAndTheRelayAsk) {
    Reader r;
    PMP::client_ops_t none;
    PMP::client::set_ops(none);
    // A start that finds no relay: the pair answers first, then goes.
    struct Probe {
        static bool start(Request_t& request, const IkeIdPtr& id, const IkeIpPort& relay, int method) {
            PMP::direct::IkeQueryWrapJkClient q;
            q.relay = relay;
            q.peer.set((IkeIdentityType)id.type, id.data, id.length);
            q.method = method;
            EXPECT_EQ(0u, q.getSaRef());
            EXPECT_EQ(0u, q.getIkeVersion());
            EXPECT_TRUE(PMP::isDirectAccess(q));
            EXPECT_EQ(IKE_GOAL_PMPV2, q.getSaGoal());
            EXPECT_EQ(255u, q.getRole());
            EXPECT_EQ(nullptr, q.getLocalIpPort());
            EXPECT_EQ(relay, *q.getRemoteIpPort());
            EXPECT_EQ(IKE_RULE_ID_INVALID, q.getIkeRule());
            EXPECT_EQ(IKE_ID_IPV4, q.getPeerId()->type());
            EXPECT_EQ(2u, q.getPeerAuthMethod());
            EXPECT_EQ(0u, q.getAuthMethod());
            EXPECT_TRUE(q.setParam(IKE_QP_PMP_SESSION, reinterpret_cast<const uint8_t*>(&request)));
            EXPECT_EQ(&request, *static_cast<void**>(q.getParam(IKE_QP_PMP_SESSION)));
            EXPECT_EQ(nullptr, *static_cast<void**>(q.getParam(IKE_QP_PMP_RELAY)));
            PMP::directAccessQuerySetJkHost(q, "10.0.0.5", 8009);
            std::string host;
            PMP::directAccessQueryGetJkHost(q, host);
            EXPECT_EQ("10.0.0.5:8009", host);
            return false;
        }
    };
    none.direct_start = Probe::start;
    PMP::client::set_ops(none);
    PMP::client::client_init();
    EXPECT_EQ(Request_t::RESULT_RELAY_FAILED, start(r));
    PMP::client::client_finit();
    PMP::client::set_ops(PMP::client_ops_t());
}

TEST_F(Direct, ARequestReachesTheRelayAndItsReplyComesBack) {
    kt45::KernLog log;
    relay.headers = {"pmp_timeout=30"};
    Reader r;
    r.agent = "A";
    EXPECT_EQ(Request_t::RESULT_REPLY, start(r));
    ASSERT_EQ(1u, relay.requests.size());
    const std::vector<std::pair<uint16_t, std::string>> sent{{PMP::ATTR_PMP_VERSION, be16(3)},
                                                             {PMP::ATTR_PMP_VERSION, be16(4)},
                                                             {PMP::ATTR_PMP_AGENT, "A"},
                                                             {PMP::ATTR_JK_HEADER, "pmp-sysid=m1"}};
    EXPECT_EQ(sent, relay.requests[0]);
    ASSERT_EQ(1u, r.replies.size());
    const std::vector<std::pair<uint16_t, std::string>> got{
        {PMP::ATTR_PMP_VERSION, be16(3)}, {PMP::ATTR_JK_HEADER, "pmp_timeout=30"}, {PMP::ATTR_LSP_BODY_LAST, "policy"}};
    EXPECT_EQ(got, r.replies[0]);
    // The last reply of the last request: both halves went, the relay forgot its record.
    EXPECT_EQ(std::vector<void*>{&relay.record}, relay.closed);
    const std::vector<std::string> sentLog = log.textsOf(355);
    ASSERT_EQ(1u, sentLog.size());
    EXPECT_EQ(
        "PMP\tSent message: (REQUEST){PMP.Version=3, PMP.Version=4, PMP.Agent[1]=\"A\", "
        "JK.Header[12]=\"pmp-sysid=m1\"}",
        sentLog[0]);
}

TEST_F(Direct, RepliesInPiecesAndQueuedRequestsRideOneSession) {
    kt45::KernLog log;
    Reader a("a"), b("b");
    a.pieces = 3;
    ASSERT_TRUE(b.SendAsync(true));  // pending until a session exists
    EXPECT_EQ(Request_t::RESULT_REPLY, start(a));
    EXPECT_EQ(Request_t::RESULT_REPLY, b.WaitResult());
    EXPECT_EQ(3u, a.replies.size());
    EXPECT_EQ(1u, b.replies.size());
    EXPECT_EQ(4u, relay.requests.size()) << "one REQUEST per piece, then b's";
    EXPECT_EQ(1u, relay.closed.size()) << "one pair served them all";
    EXPECT_EQ(4u, log.textsOf(356).size());
}

TEST_F(Direct, ValuesCopiedPastTheInlineBytesStayValid) {
    // Five headers of 1 KB each: the value buffer moves several times while
    // the attributes that point into it follow.
    for (char c : {'a', 'b', 'c', 'd', 'e'}) relay.headers.push_back(std::string(1024, c));
    Reader r;
    r.agent = std::string(3000, 'x');
    EXPECT_EQ(Request_t::RESULT_REPLY, start(r));
    ASSERT_EQ(1u, r.replies.size());
    ASSERT_EQ(7u, r.replies[0].size());
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(std::string(1024, (char)('a' + i)), r.replies[0][1 + i].second);
    ASSERT_EQ(1u, relay.requests.size());
    EXPECT_EQ(std::string(3000, 'x'), relay.requests[0][2].second);
}

TEST_F(Direct, ARelayErrorEndsEveryRunningRequest) {
    relay.fail = true;
    Reader r("r"), queued("queued");
    ASSERT_TRUE(queued.SendAsync(true));
    EXPECT_EQ(Request_t::RESULT_IKE_FAILED, start(r));
    EXPECT_EQ("IkeQueryWrapJkClient internal error", r.error_text);
    EXPECT_EQ(Request_t::RESULT_IKE_FAILED, queued.WaitResult());
    EXPECT_EQ("IkeQueryWrapJkClient internal error", queued.error_text);
    EXPECT_EQ(1u, relay.closed.size());
}

TEST_F(Direct, TheRelayMayAnswerLaterFromItsOwnThread) {
    relay.later = true;
    Reader r;
    r.pieces = 2;
    std::atomic<int> result{-1};
    std::thread agent([&] { result = start(r); });
    for (int piece = 0; piece < 2; ++piece) {
        ASSERT_TRUE(kt::eventually([&] {
            std::lock_guard<std::mutex> g(relay.m);
            return relay.kept != nullptr;
        }));
        IkeQuery* q;
        {
            std::lock_guard<std::mutex> g(relay.m);
            q = relay.kept;
            relay.kept = nullptr;
        }
        std::thread worker([&] { relay.answer(*q); });
        worker.join();
    }
    agent.join();
    EXPECT_EQ(Request_t::RESULT_REPLY, result.load());
    EXPECT_EQ(2u, r.replies.size());
}

// Ten thousand requests in one direct session on a small stack: the halves
// hand over in a loop, the depth does not grow with the requests served.
TEST_F(Direct, TenThousandRequestsOnASmallStack) {
    constexpr int kRequests = 10000;
    std::vector<std::unique_ptr<Reader>> queued;
    for (int i = 0; i < kRequests - 1; ++i) {
        queued.emplace_back(new Reader("q"));
        ASSERT_TRUE(queued.back()->SendAsync(true));
    }
    struct Run {
        Reader first;
        int result = -1;
        static void* body(void* self) {
            Run* run = static_cast<Run*>(self);
            run->result = start(run->first);
            return nullptr;
        }
    } run;
    pthread_attr_t attr;
    ASSERT_EQ(0, pthread_attr_init(&attr));
    ASSERT_EQ(0, pthread_attr_setstacksize(&attr, 256 * 1024));
    pthread_t thread;
    ASSERT_EQ(0, pthread_create(&thread, &attr, Run::body, &run));
    ASSERT_EQ(0, pthread_join(thread, nullptr));
    pthread_attr_destroy(&attr);
    EXPECT_EQ(Request_t::RESULT_REPLY, run.result);
    for (const auto& r : queued) EXPECT_EQ(Request_t::RESULT_REPLY, r->WaitResult());
    EXPECT_EQ((size_t)kRequests, relay.requests.size());
    EXPECT_EQ(1u, relay.closed.size());
}

}  // namespace

// ---- through the real relay ----

namespace {

// A pool whose server answers at once, with a body that came compressed:
// it is placed as a worker places it (served as it came) and the relay
// serves it in the same call.
struct AnsweringPool {
    static std::string body, hash;  // hash empty: the answer has no Policy-Id
    static int submissions;
    static PMP::server::submit_t submit(IkeQuery&, PMP::server::pmp_server_session_t& s) {
        ++submissions;
        s.response.hash = hash.empty() ? std::string(32, '0') : hash;
        s.response.compressed = true;
        s.response.body = body;
        s.reply = body;
        return PMP::server::SUBMIT_CANNED;
    }
};
std::string AnsweringPool::body, AnsweringPool::hash;
int AnsweringPool::submissions = 0;

// An agent that collects the pieces of a reply as a policy request does:
// it asks for each next piece with the hash it keeps (never one of only
// '0's) and the bytes it holds.
class Collector : public Request_t {
public:
    Collector() : Request_t("collector") {}
    int on_process_server_reply(IkeQuery& query) override {
        Request_t::on_process_server_reply(query);
        bool last = true;
        for (const auto& a : attributesOf(query)) {
            if (a.first == PMP::ATTR_LSP_HASH && a.second.find_first_not_of('0') != std::string::npos) hash = a.second;
            if (a.first == PMP::ATTR_LSP_BODY || a.first == PMP::ATTR_LSP_BODY_LAST) {
                pieces.push_back(a.second.size());
                held += a.second;
                last = a.first == PMP::ATTR_LSP_BODY_LAST;
            }
        }
        if (last) return RESULT_REPLY;
        if (pieces.size() > 1000) {
            ADD_FAILURE() << "the pieces never end";
            return RESULT_SERVER_ERROR;
        }
        on_send_request_to_server(query);
        if (!hash.empty())
            query.addParam(IKE_QP_CFG_ATTRIBUTES, PMP::ATTR_LSP_HASH, reinterpret_cast<const uint8_t*>(hash.data()),
                           (uint32_t)hash.size());
        const uint32_t n = (uint32_t)held.size();
        const uint8_t be[4] = {(uint8_t)(n >> 24), (uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n};
        query.addParam(IKE_QP_CFG_ATTRIBUTES, PMP::ATTR_LSP_POSITION, be, 4);
        return RESULT_RUNNING;
    }
    std::string hash, held;
    std::vector<size_t> pieces;
};

// An answer body of n bytes.
std::string noise(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 2463534242u;
    for (char& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = (char)x;
    }
    return s;
}

class DirectToRelay : public Direct {
protected:
    void SetUp() override {
        Direct::SetUp();
        PMP::set_relay_ops(PMP::server::relay_ops());
        PMP::server::pool_ops_t pool;
        pool.submit = AnsweringPool::submit;
        PMP::server::set_pool_ops(pool);
        AnsweringPool::submissions = 0;
    }
    void TearDown() override {
        PMP::server::set_pool_ops(PMP::server::pool_ops_t{});
        Direct::TearDown();
        EXPECT_EQ(0u, PMP::server::pmp_server_sessions_live()) << "the relay's record went with the pair";
    }
};

TEST_F(DirectToRelay, AnswersComeInPiecesTheAttributeHolds) {
    struct Case {
        size_t size;       // of the compressed answer
        const char* hash;  // its Policy-Id ("": none)
        std::vector<size_t> pieces;
        int submissions;
    } cases[] = {
        {2500, "", {2500}, 1},
        {150000, "0A1B2C", {65535, 65535, 18930}, 1},
        // Without a Policy-Id the agent keeps no hash: each piece asks again.
        {150000, "", {65535, 65535, 18930}, 3},
    };
    for (const Case& c : cases) {
        AnsweringPool::hash = c.hash;
        AnsweringPool::body = noise(c.size);
        AnsweringPool::submissions = 0;
        Collector r;
        EXPECT_EQ(Request_t::RESULT_REPLY, start(r)) << c.size;
        EXPECT_TRUE(AnsweringPool::body == r.held) << "the pieces make the answer";
        EXPECT_EQ(c.pieces, r.pieces);
        EXPECT_EQ(c.submissions, AnsweringPool::submissions) << c.size << " " << c.hash;
    }
}

}  // namespace
