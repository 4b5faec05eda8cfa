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
