// A real management request between two of our ends, over IKEv2 and IKEv1:
// A's request frame runs a test request on a management session through
// the management rule (a goal 3 IKE SA to B), B's engine hands the REQUEST
// to a recording relay, which answers with a scripted REPLY. The session
// start blocks until the request has finished, so it runs on a thread of
// its own while the test hands the datagrams across.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ike/ike_query.h"
#include "kt/wait.h"
#include "pmp/pmp_client.h"
#include "pmp/pmp_protocol.h"
#include "pmp_two_hosts.h"

using namespace ikt;

namespace {

using Attr = PmpAttr;

// A request of the frame's with two attributes of its own after the
// common ones; a REPLY finishes it.
struct TestRequest : PMP::Request_t {
    explicit TestRequest(std::string code) : PMP::Request_t("two-hosts test"), own(std::move(code)) {
        agent = "two-hosts agent";
    }
    void on_send_request_to_server(IkeQuery& query) override {
        PMP::Request_t::on_send_request_to_server(query);
        for (const Attr& a : ownAttributes()) (void)addTo(query, a);
    }
    int on_process_server_reply(IkeQuery& query) override {
        (void)PMP::Request_t::on_process_server_reply(query);
        return 1;
    }
    std::vector<Attr> ownAttributes() const {
        return {{PMP::ATTR_LSP_CODE, {0, 7}}, pmpText(PMP::ATTR_LSP_MESSAGE, own)};
    }
    std::string own;
};

struct PmpTwoHosts : PmpTwoHostsCase {
    PmpTwoHosts() : PmpTwoHostsCase("policy") {}
    // The request's session on its own thread; the datagrams handed across
    // here until it has returned.
    void runSession(TestRequest& request) {
        finished = false;
        session = std::thread([this, &request] {
            result = request.InitiatePmpSession(managementRule());
            finished = true;
        });
        EXPECT_TRUE(kt::eventually([this] {
            pump();
            return finished.load();
        })) << "the session never ended";
        session.join();
    }

    std::atomic<bool> finished{false};
    PMP::Request_t::result_t result = PMP::Request_t::RESULT_RUNNING;
};

// B's relay gets exactly what A's request sent, in order: the versions,
// the agent, the system identity, then the request's own attributes; the
// REPLY finishes the request. A second request queued while the first
// runs rides the same IKE SA and is answered the same way.
TEST_P(PmpTwoHosts, RequestRelayedAndAnsweredAndASecondRidesTheSameSa) {
    TestRequest first("first"), second("second");
    g_onRelayed = [&] {
        g_onRelayed = nullptr;
        EXPECT_TRUE(second.SendAsync(true)) << "queued while the first runs";
    };
    runSession(first);
    EXPECT_EQ(PMP::Request_t::RESULT_REPLY, result);
    EXPECT_EQ(PMP::Request_t::RESULT_REPLY, first.Result());
    EXPECT_EQ(PMP::Request_t::RESULT_REPLY, second.WaitResult());

    ASSERT_EQ(2u, g_relayed.size());
    const std::vector<Attr>& got = g_relayed[0];
    ASSERT_EQ(6u, got.size()) << ::testing::PrintToString(got);
    EXPECT_EQ(pmpVersion(PMP::PMP_VERSION_3), got[0]);
    EXPECT_EQ(pmpVersion(PMP::PMP_VERSION_4), got[1]);
    EXPECT_EQ(pmpText(PMP::ATTR_PMP_AGENT, "two-hosts agent"), got[2]);
    EXPECT_EQ(PMP::ATTR_JK_HEADER, got[3].type);
    EXPECT_EQ(0, std::string(got[3].value.begin(), got[3].value.end()).rfind("pmp-sysid=", 0))
        << ::testing::PrintToString(got[3]);
    EXPECT_EQ(first.ownAttributes(), std::vector<Attr>(got.begin() + 4, got.end()));

    const std::vector<Attr>& next = g_relayed[1];
    ASSERT_GE(next.size(), 4u) << ::testing::PrintToString(next);
    EXPECT_EQ(pmpVersion(PMP::PMP_VERSION_3), next[0]);
    EXPECT_EQ(pmpVersion(PMP::PMP_VERSION_4), next[1]);
    EXPECT_EQ(second.ownAttributes(), std::vector<Attr>(next.end() - 2, next.end()));

    EXPECT_EQ(1u, liveSas(kB).size()) << "one management IKE SA";
    EXPECT_EQ(1u, liveSas(kA).size());
}

INSTANTIATE_TEST_SUITE_P(Versions, PmpTwoHosts, ::testing::Values(2u, 1u), versionName);

}  // namespace
