// A server command's result posted over a real IKE SA between two of our
// ends, over IKEv2 and IKEv1: while A's request frame runs a first request
// on its management session to B, a posting request joins the queue; its
// compressed result of 1021 bytes reaches B's recording relay in two
// REQUESTs, an LSP.Body of 1020 bytes and then the LSP.Body.Last of one
// byte with the trailing attributes.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ike/ike_query.h"
#include "kt/wait.h"
#include "pmp/pmp_client.h"
#include "pmp/pmp_client_commands.h"
#include "pmp/pmp_protocol.h"
#include "pmp/pmp_tools.h"
#include "pmp_two_hosts.h"
#include "sized_body.h"

using namespace ikt;

namespace {

using Attr = PmpAttr;

// The session's first request: a REPLY finishes it.
struct FirstRequest : PMP::Request_t {
    FirstRequest() : PMP::Request_t("first") {}
    int on_process_server_reply(IkeQuery& query) override {
        (void)PMP::Request_t::on_process_server_reply(query);  // the cookie is not looked at here
        return 1;
    }
};

struct PmpCommandsTwoHosts : PmpTwoHostsCase {
    PmpCommandsTwoHosts() : PmpTwoHostsCase("") {}
};

TEST_P(PmpCommandsTwoHosts, ResultOfTwoPiecesGoesInTwoRequests) {
    const std::string body = pmpt::bodyCompressingTo(1021);
    std::string packed;
    ASSERT_TRUE(pmp_tools_compress_data(body, packed));
    ASSERT_EQ(1021u, packed.size());

    FirstRequest first;
    g_onRelayed = [&] {
        g_onRelayed = nullptr;
        PMP::client::PostRequest_t* post = PMP::client::create_post_request_(
            "getinfo", PMP::PMP_VERSION_3, "get-info", "id-42", "agent 1", "cookie 1", no_log_ident());
        post->body = body;
        post->message = "a message";
        EXPECT_TRUE(post->SendAsync(true)) << "queued while the first runs";
    };
    std::atomic<bool> finished{false};
    PMP::Request_t::result_t result = PMP::Request_t::RESULT_RUNNING;
    session = std::thread([&] {
        result = first.InitiatePmpSession(managementRule());
        finished = true;
    });
    // The posting request deletes itself when done: the relay's record is
    // what shows its end.
    EXPECT_TRUE(kt::eventually([&] {
        pump();
        return finished.load() && g_relayed.size() >= 3;
    })) << g_relayed.size()
        << " REQUESTs";
    session.join();
    EXPECT_EQ(PMP::Request_t::RESULT_REPLY, result);

    ASSERT_EQ(3u, g_relayed.size());
    EXPECT_EQ((std::vector<Attr>{pmpVersion(PMP::PMP_VERSION_3), pmpText(PMP::ATTR_LSP_BODY, packed.substr(0, 1020))}),
              g_relayed[1]);
    const std::vector<Attr>& last = g_relayed[2];
    ASSERT_EQ(8u, last.size()) << ::testing::PrintToString(last);
    EXPECT_EQ(
        (std::vector<Attr>{pmpVersion(PMP::PMP_VERSION_3), pmpText(PMP::ATTR_LSP_BODY_LAST, packed.substr(1020)),
                           pmpText(PMP::ATTR_JK_COOKIE, "cookie 1"), pmpText(PMP::ATTR_JK_HEADER, "pmp-cmd=get-info"),
                           pmpText(PMP::ATTR_JK_HEADER, "pmp-cmd-id=id-42"), pmpText(PMP::ATTR_PMP_AGENT, "agent 1"),
                           pmpText(PMP::ATTR_LSP_MESSAGE, "a message")}),
        std::vector<Attr>(last.begin(), last.end() - 1));
    EXPECT_EQ(PMP::ATTR_JK_HEADER, last.back().type);
    EXPECT_EQ(0, std::string(last.back().value.begin(), last.back().value.end()).rfind("pmp-sysid=", 0));
    EXPECT_EQ(1u, liveSas(kB).size()) << "one management IKE SA";
}

INSTANTIATE_TEST_SUITE_P(Versions, PmpCommandsTwoHosts, ::testing::Values(2u, 1u), versionName);

}  // namespace
