// Management sessions between two of our IKE ends in one process: the
// management side started as the IKE stage starts it, and a relay of B's
// that records each REQUEST it is handed and answers with a scripted REPLY.
#pragma once

#include <functional>
#include <thread>
#include <vector>

#include "ike/ike_host.h"
#include "ike/ike_ops.h"
#include "ike/ike_query.h"
#include "ike2_two_hosts.h"
#include "pmp/pmp.h"
#include "pmp/pmp_client.h"
#include "pmp/pmp_protocol.h"
#include "pmp/pmp_relay_ops.h"
#include "pmp_attrs.h"

namespace ikt {

// The engine's management slots go to the management side, which starts
// with the engine's operations; the fixed rule set of the ends names the
// one IKE rule for every IPsec rule.
inline void startManagementOverIke() {
    IkeHostOps& table = ikeHostTable();
    table.queryProcessPMP = PMP::queryProcessPMP;
    table.endPmpSession = PMP::endPmpSession;
    table.deletePmpSessionInfo = PMP::deletePmpSessionInfo;
    PMP::init();
    PMP::client_ops_t ops = PMP::client::ops();
    ops.ike_rule_of = [](const IPSEC_RULE_ID&, IKE_RULE_ID& out) {
        out = IKE_RULE_ID{1};
        return true;
    };
    PMP::client::set_ops(ops);
}

// What B's recording relay was handed (each REQUEST's attributes in order),
// what it runs as it takes one, and what it answers.
inline std::vector<std::vector<PmpAttr>> g_relayed;
inline std::function<void()> g_onRelayed;
inline std::vector<PmpAttr> g_relayAnswer;

inline bool recordingRelay(IkeQuery& q, void*) {
    g_relayed.push_back(receivedOf(q));
    if (g_onRelayed) g_onRelayed();
    // The engine answers a REQUEST with a REPLY: no operation to set.
    for (const PmpAttr& a : g_relayAnswer) EXPECT_TRUE(addTo(q, a));
    q.done(PMP::PMP_QUERY_KIND, 0);
    return true;
}

// Two ends of the parameter's IKE version with the recording relay on B;
// the relay answers with a cookie and a last body piece of `body`.
struct PmpTwoHostsCase : Ike2TwoHosts, ::testing::WithParamInterface<unsigned> {
    explicit PmpTwoHostsCase(std::string body) : Ike2TwoHosts(GetParam()), body_(std::move(body)) {
        serializeDelivery = true;  // the session runs on a thread of its own
    }
    void SetUp() override {
        Ike2TwoHosts::SetUp();
        g_relayed.clear();
        g_onRelayed = nullptr;
        g_relayAnswer = {pmpVersion(PMP::PMP_VERSION_3), pmpText(PMP::ATTR_JK_COOKIE, "relay-cookie"),
                         pmpText(PMP::ATTR_LSP_BODY_LAST, body_)};
        PMP::relay_ops_t relay;
        relay.process_client_request = recordingRelay;
        PMP::set_relay_ops(relay);
        startManagementOverIke();
    }
    void TearDown() override {
        if (session.joinable()) {
            PMP::client::stop_all();
            session.join();
        }
        PMP::finit();
        PMP::set_relay_ops(PMP::relay_ops_t());
        PMP::client::set_ops(PMP::client_ops_t());
        g_onRelayed = nullptr;
        Ike2TwoHosts::TearDown();
    }

    std::thread session;

private:
    std::string body_;
};

inline std::string versionName(const ::testing::TestParamInfo<unsigned>& p) { return "IKEv" + std::to_string(p.param); }

}  // namespace ikt
