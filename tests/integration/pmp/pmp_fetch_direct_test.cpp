// The agent's policy fetch over the direct path: the management server is
// reached through the relay of the same daemon (127.0.0.1), so no IKE SA is
// made; the registered policy request asks the daemon's own relay, worker
// pool and HTTP transport, which ask the scripted management server in a
// network namespace of the test's own. Then an activation by the management
// server: the policy activator's sessions with that request, over a scripted
// policy parser.
#include <algorithm>
#include <string>
#include <vector>

// The policy types come before the event log's copy of them.
#include "lsp/lsp_apply.h"
#include "fetch_fixture.h"
#include "journal/log_ids.h"
#include "kern_log.h"
#include "lsp/lsp_activator.h"
#include "lsp/lsp_pmp.h"
#include "lsp/lsp_request.h"
#include "lsp/lsp_sources.h"
#include "lsp_fake_policy.h"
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
        pointRelayAt(server.uri());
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

// The activator's collaborators of a management session over the direct
// path: the key is there, and the first wait between sessions ends the
// activation as a new command would.
LSPpmp_ops_t directOps() {
    LSPpmp_ops_t o;
    o.rule_delete = [] {};
    o.pass_filter_kill = [] {};
    o.local_addresses = [](std::vector<uint32_t>& out) { out.clear(); };
    o.psk_valid = [](const std::string&, const TLogIdent*) { return true; };
    o.ike_clear = [] {};
    o.wait = [](LSPactivator_t& self, std::unique_lock<std::recursive_mutex>&, time_t) {
        self.command = 1;
        return true;
    };
    return o;
}

// What the server answers once the policy is active: a refusal in its own
// words, so that the activator's next session ends in a wait.
pmpt::Recorder* g_server = nullptr;
const char kNothingNew[] = "<?xml version=\"1.0\"?><response code=\"1\">no newer policy</response>";

// An activation of kind 3 with the server 127.0.0.1: the activator's
// registered request fetches the policy over the direct path and the
// policy becomes the active one (parsed, recorded with its digest); the
// next session reports that digest to the server.
TEST_F(PmpFetchDirect, ActivationByTheManagementServerActivatesThePolicy) {
    const std::string policy = "good " + looseText(3300);
    const LSPapply_ops_t savedApply = g_lsp_apply_ops;
    const LSPpmp_ops_t savedPmp = g_lsp_pmp_ops;
    bool (*const savedLdef)(uint32_t*) = g_lsp_ldef_get;
    LSPactivator_t activator;
    g_lsp_apply_ops = lsptest::scriptedApply();
    // The first parse is the policy's: the server has nothing newer after it.
    g_lsp_apply_ops.parse = [](const std::string& text, const TLogIdent*, std::string*) -> LPCFG::vlsp_t* {
        lsptest::rec("parse " + text);
        g_server->answer(200, {"Policy-Id: " + std::string(32, '0')}, kNothingNew);
        return new lsptest::FakePolicy();
    };
    g_lsp_pmp_ops = directOps();
    g_lsp_ldef_get = lsptest::fakeLdef;
    g_lsp_get_title = lsptest::fakeTitle;
    g_lsp_activator = &activator;
    lsptest::g_calls.clear();
    kt::shell("mkdir -p '" + std::string(systemVarEtcDir()) + "'");
    LSPpmp_params_t params;
    params.servers = "127.0.0.1";
    params.auth = PMPAUTH_PSK;
    params.psk_name = "key1";
    std::string result;
    pmpt::inOwnNetns([&] {
        pmpt::Recorder server;
        ASSERT_TRUE(server.running()) << server.log();
        g_server = &server;
        server.answer(200, {"Policy-Id: " + md5Upper(policy)}, policy);
        startManagement(server);
        (void)lsp_system_start_pmp(activator, params, result);  // how it ended is in result
        const std::vector<pmpt::Recorded> asked = server.requests();
        ASSERT_EQ(2u, asked.size()) << "the policy, then the question for a newer one";
        EXPECT_EQ(std::string::npos, asked[0].target.find("hash=" + md5Upper(policy))) << asked[0].target;
        EXPECT_NE(std::string::npos, asked[1].target.find("hash=" + md5Upper(policy))) << asked[1].target;
        g_server = nullptr;
    });
    g_lsp_activator = nullptr;
    g_lsp_apply_ops = savedApply;
    g_lsp_pmp_ops = savedPmp;
    g_lsp_ldef_get = savedLdef;

    EXPECT_NE(lsptest::g_calls.end(), std::find(lsptest::g_calls.begin(), lsptest::g_calls.end(), "parse " + policy));
    EXPECT_EQ(1, std::count_if(lsptest::g_calls.begin(), lsptest::g_calls.end(),
                               [](const std::string& c) { return c.rfind("parse ", 0) == 0; }))
        << "the refusal is not a policy";
    EXPECT_EQ(LSP_TYPE_PMP, activator.info.type);
    EXPECT_EQ(md5Upper(policy), activator.info.hash);
}

}  // namespace
