// The agent's policy fetch between two of our IKE ends in one process, over
// IKEv2 and IKEv1: A's policy request runs on a management session to B,
// whose real relay, worker pool and HTTP transport ask the scripted
// management server (in a network namespace of the test's own) and serve
// its answer back compressed, in pieces of 1020 bytes.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fetch_fixture.h"
#include "journal/log_ids.h"
#include "kern_log.h"
#include "pmp_two_hosts.h"
#include "kt/wait.h"
#include "pmp/pmp2_client.h"
#include "pmp/pmp_client.h"

using namespace pmpfetch;

namespace {

struct PmpFetchOverIke : ikt::Ike2TwoHosts, ::testing::WithParamInterface<unsigned> {
    PmpFetchOverIke() : Ike2TwoHosts(GetParam()) {
        serializeDelivery = true;  // the fetch runs on a thread of its own
    }
    void SetUp() override {
        if (!kt::isRoot()) GTEST_SKIP() << "needs root for a network namespace of its own";
        if (!kt::haveProgram("ip")) GTEST_SKIP() << "needs ip (iproute2)";
        if (!kt::fileExists(pmpt::kPython)) GTEST_SKIP() << "needs " << pmpt::kPython;
        Ike2TwoHosts::SetUp();
    }
    void TearDown() override {
        resetRelaySettings();
        if (!kt::isRoot()) return;
        // The IKE SAs go first: B's tells the relay to drop its session.
        Ike2TwoHosts::TearDown();
        if (started) stopManagement();
    }

    // Started in the namespace, so that the pool's workers are made there;
    // B's relay recorded.
    void startManagement(const pmpt::Recorder& server) {
        pointRelayAt(server.uri());
        ikt::startManagementOverIke();
        started = true;
        relay.wrap();
    }
    void stopManagement() {
        relay.finit();
        PMP::client::set_ops(PMP::client_ops_t());
    }

    // The request's session on a thread of its own; the datagrams handed
    // across here until it has returned.
    PMP::Request_t::result_t fetch(PMP::Request_t& request) {
        std::atomic<bool> finished{false};
        PMP::Request_t::result_t result = PMP::Request_t::RESULT_RUNNING;
        std::thread session([&] {
            result = request.InitiatePmpSession(managementRule());
            finished = true;
        });
        const bool ended = kt::eventually([&] {
            pump();
            return finished.load();
        });
        if (!ended) {
            // What the management side said on the way, for the failure.
            ADD_FAILURE() << "the session never ended; relayed " << relay.requests().size() << " REQUESTs";
            for (const kt45::Logged& l : log.take())
                if (l.text.rfind("PMP", 0) == 0) ADD_FAILURE() << l.id << " " << l.text;
            // The session's end with an error fails the running request, so
            // the start returns even when the engine no longer asks.
            (void)PMP::client::client_close_session(&request, 0, "the test gave up");  // false only without a context
        }
        session.join();
        return result;
    }

    RelayRecord relay;
    bool started = false;
    kt45::KernLog log;
};

// A policy whose compressed form needs three pieces: the agent asks for the
// second and the third with LSP.Position 1020 and 2040, the server is asked
// once, and the request ends with the policy text, which is also kept as
// the accepted copy.
TEST_P(PmpFetchOverIke, PolicyOfThreePiecesIsCollectedWithTwoFurtherRequests) {
    const std::string policy = looseText(3300);
    const size_t packed = packedLength(policy);
    ASSERT_GT(packed, 2040u) << "the fixture's policy must need three pieces";
    ASSERT_LE(packed, 3060u);
    pmpt::inOwnNetns([&] {
        pmpt::Recorder server;
        ASSERT_TRUE(server.running()) << server.log();
        server.answer(200, {"Policy-Id: " + md5Upper(policy)}, policy);
        startManagement(server);
        PMP::LspRequest_t request("fetch test");
        EXPECT_EQ(PMP::Request_t::RESULT_REPLY, fetch(request));

        EXPECT_EQ(policy, request.received_text);
        EXPECT_EQ(md5Upper(policy), request.hash_to_send);
        EXPECT_EQ(0, request.report_code);
        EXPECT_EQ(1u, server.requests().size()) << "the further pieces come from the relay's copy";
        const std::vector<std::vector<Attr>> got = relay.requests();
        ASSERT_EQ(3u, got.size());
        EXPECT_EQ("-", valueOf(got[0], PMP::ATTR_LSP_POSITION));
        EXPECT_EQ(be32(1020), valueOf(got[1], PMP::ATTR_LSP_POSITION));
        EXPECT_EQ(be32(2040), valueOf(got[2], PMP::ATTR_LSP_POSITION));
        EXPECT_EQ(policy, kt::readFile(policyCopy()));
    });
}

// What the server's answer makes of the fetch, end to end: a policy the
// server compressed itself passes the relay as it is; a digest that is not
// the policy's, or none at all (the relay then announces zeros), refuses
// it: result 4, nothing kept, the digest failure in the log, and the next
// fresh request tells the server why.
TEST_P(PmpFetchOverIke, ServerAnswersThatAreTakenOrRefused) {
    const std::string policy = looseText(3300);
    const struct {
        const char* name;
        std::vector<std::string> lines;
        bool compressed;
        PMP::Request_t::result_t result;
    } cases[] = {
        {"compressed by the server",
         {"Policy-Id: " + md5Upper(policy), "Content-Encoding: compress"},
         true,
         PMP::Request_t::RESULT_REPLY},
        {"another policy's digest",
         {"Policy-Id: " + md5Upper(policy + "x")},
         false,
         PMP::Request_t::RESULT_SERVER_ERROR},
        {"no digest", {}, false, PMP::Request_t::RESULT_SERVER_ERROR},
    };
    pmpt::inOwnNetns([&] {
        pmpt::Recorder server;
        ASSERT_TRUE(server.running()) << server.log();
        startManagement(server);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            server.answer(200, c.lines, c.compressed ? packed(policy) : policy);
            log.take();
            PMP::LspRequest_t request("fetch test");
            EXPECT_EQ(c.result, fetch(request));
            std::vector<std::string> refused;
            for (const kt45::Logged& l : log.take())
                if (l.id == LOG_MSG_PMP_COMPARE_POLICY_HASH_FAILED) refused.push_back(l.text);
            if (c.result == PMP::Request_t::RESULT_REPLY) {
                EXPECT_EQ(policy, request.received_text);
                EXPECT_TRUE(refused.empty());
                continue;
            }
            EXPECT_TRUE(request.received_text.empty());
            EXPECT_EQ(1u, refused.size());
            // The next fresh request reports the refusal.
            const size_t before = relay.requests().size();
            server.answer(200, {"Policy-Id: " + md5Upper(policy)}, policy);
            EXPECT_EQ(PMP::Request_t::RESULT_REPLY, fetch(request));
            EXPECT_EQ(policy, request.received_text);
            const std::vector<std::vector<Attr>> got = relay.requests();
            ASSERT_LT(before, got.size());
            EXPECT_EQ(pmpt::be16(2), valueOf(got[before], PMP::ATTR_LSP_CODE));
            EXPECT_EQ("received_bad_response_from_server", valueOf(got[before], PMP::ATTR_LSP_MESSAGE));
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Versions, PmpFetchOverIke, ::testing::Values(2u, 1u),
                         [](const ::testing::TestParamInfo<unsigned>& p) { return "IKEv" + std::to_string(p.param); });

}  // namespace
