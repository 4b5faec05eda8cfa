// The agent's policy fetch over the direct path: the management server is
// reached through the relay of the same daemon (127.0.0.1), so no IKE SA is
// made; the registered policy request asks the daemon's own relay, worker
// pool and HTTP transport, which ask the scripted management server in a
// network namespace of the test's own.
#include <string>
#include <vector>

// The policy types come before the event log's copy of them.
#include "lsp/lsp_pmp.h"
#include "fetch_fixture.h"
#include "journal/log_ids.h"
#include "kern_log.h"
#include "pmp/pmp2_client.h"
#include "pmp/pmp_client.h"

using namespace pmpfetch;

namespace {

const IkeIpPort kRelay(0x7F000001, 8009);

class PmpFetchDirect : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kt::isRoot()) GTEST_SKIP() << "needs root for a network namespace of its own";
        if (!kt::haveProgram("ip")) GTEST_SKIP() << "needs ip (iproute2)";
        if (!kt::fileExists(pmpt::kPython)) GTEST_SKIP() << "needs " << pmpt::kPython;
    }
    void TearDown() override {
        if (started) relay.finit();
        PMP::client::set_ops(PMP::client_ops_t());
        resetRelaySettings();
    }
    // The management side as the IKE stage starts it, its relay recorded;
    // in the namespace, so that the pool's workers are made there.
    void startManagement(const pmpt::Recorder& server) {
        pointRelayAt(server);
        PMP::init();
        started = true;
        relay.wrap();
    }
    static PMP::Request_t::result_t fetch(PMP::Request_t& request) {
        return request.InitiateJkSession(4, IKE_ID_IPV4, std::string("\x7F\0\0\x01", 4), kRelay,
                                         PMP::Request_t::AUTH_PRESHARED_KEY);
    }

    kt45::KernLog log;
    RelayRecord relay;
    bool started = false;
};

// The same policy that takes three pieces over IKE comes in one: one
// REQUEST, one REPLY with LSP.Body.Last, both in the log (355 and 356);
// the activator's registered request ends with the policy text.
TEST_F(PmpFetchDirect, PolicyComesInOnePieceToTheRegisteredRequest) {
    const std::string policy = looseText(3300);
    ASSERT_GT(packedLength(policy), 2040u);
    pmpt::inOwnNetns([&] {
        pmpt::Recorder server;
        ASSERT_TRUE(server.running()) << server.log();
        server.answer(200, {"Policy-Id: " + md5Upper(policy)}, policy);
        startManagement(server);
        PMP::UpLspRequest_t* request = lsp_pmp_request();
        ASSERT_NE(nullptr, request) << "the client registers its policy request at start";
        EXPECT_EQ(PMP::Request_t::RESULT_REPLY, fetch(*request));

        EXPECT_EQ(policy, request->received_text);
        EXPECT_EQ(md5Upper(policy), request->hash_to_send);
        EXPECT_EQ(1u, server.requests().size());
        const std::vector<std::vector<Attr>> got = relay.requests();
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ("-", valueOf(got[0], PMP::ATTR_LSP_POSITION));
        EXPECT_EQ(policy, kt::readFile(policyCopy()));
    });
    const std::vector<kt45::Logged> logged = log.take();
    std::vector<std::string> sent, received;
    for (const kt45::Logged& l : logged) {
        if (l.id == LOG_MSG_PMP_SENT_MESSAGE) sent.push_back(l.text);
        if (l.id == LOG_MSG_PMP_RCVD_MESSAGE) received.push_back(l.text);
    }
    ASSERT_EQ(1u, sent.size());
    EXPECT_NE(std::string::npos, sent[0].find("REQUEST")) << sent[0];
    ASSERT_EQ(1u, received.size());
    EXPECT_NE(std::string::npos, received[0].find("REPLY")) << received[0];
    EXPECT_NE(std::string::npos, received[0].find("LSP.Body.Last")) << received[0];
    EXPECT_EQ(std::string::npos, received[0].find("LSP.Body=")) << received[0];
}

}  // namespace
