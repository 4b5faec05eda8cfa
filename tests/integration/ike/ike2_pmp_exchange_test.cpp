// Management transactions over IKEv2 INFORMATIONAL exchanges (and IKEv1
// transaction exchanges) between two of our ends, A the agent (127.0.0.1) and B the gateway (127.0.0.2), with a
// scripted management side on each: a REQUEST answered by a REPLY, the
// agent's next request in a new exchange, chains of them, an oversized
// payload, and the session cells the management side keeps (the exchange's
// request context, the IKE SA's relay session).
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ike/ike_host.h"
#include "ike/ike_ops.h"
#include "ike/ike_query.h"
#include "ike/ike_sa_list.h"
#include "ike2/ike2_payload_handlers.h"
#include "ike2_two_hosts.h"
#include "pmp_attrs.h"

using namespace ikt;

namespace {

using Attr = PmpAttr;
const Attr kVersion3 = {9, {0, 3}};

// One management query as a side saw it.
struct Seen {
    unsigned type;
    std::vector<Attr> attrs;
    void* context;  // what the exchange's session cell held
};

// The sessions the engine ended: (context, error text or "").
std::vector<std::pair<void*, std::string>> g_ends;
std::vector<std::pair<void*, uint64_t>> g_relayGone;

struct PmpExchanges : Ike2TwoHosts, ::testing::WithParamInterface<unsigned> {
    PmpExchanges() : Ike2TwoHosts(GetParam()) {}
    void SetUp() override {
        Ike2TwoHosts::SetUp();
        g_ends.clear();
        g_relayGone.clear();
        saved = ikeHostTable();
        ikeHostTable().endPmpSession = [](void* s, const uint64_t&, const char* e) {
            g_ends.emplace_back(s, e != nullptr ? e : "");
        };
        ikeHostTable().deletePmpSessionInfo = [](void* s, const uint64_t& ref) { g_relayGone.emplace_back(s, ref); };
        host().pmp = [this](IkeQueryProcessPmp& q) {
            const bool agent = q.getLocalIpPort()->address == kA;
            Seen s{q.numParams(IKE_QP_CFG_TYPE), receivedOf(q), nullptr};
            void** cell = static_cast<void**>(q.getParam(IKE_QP_PMP_SESSION));
            if (cell != nullptr) s.context = *cell;
            (agent ? agentSaw : gatewaySaw).push_back(s);
            (agent ? this->agent : gateway)(q);
            bool& defer = agent ? deferAgent : deferGateway;
            if (defer) {
                defer = false;
                later = q.async();
                EXPECT_NE(nullptr, later);
                if (later != nullptr) return;
            }
            q.done(IKE_QUERY_PROCESS_PMP, 0);
        };
    }
    void TearDown() override {
        Ike2TwoHosts::TearDown();
        ikeHostTable() = saved;
    }
    // A starts the session (a new IKE SA toward B) and every datagram goes across.
    void start() {
        ASSERT_TRUE(IkeInitiatePmpSession(0, IKE_GOAL_PMPV2, &context, IPSEC_RULE_ID{1}));
        pump();
    }
    // The transactions' requests recorded (INFORMATIONAL requests, IKEv1
    // transaction messages that are not the answer to the peer's), by sender.
    size_t infoRequestsFrom(uint32_t sender) const {
        size_t n = 0;
        std::set<Bytes> answered;  // IKEv1: the message IDs of the peer's requests
        for (const Datagram& d : host().sent) {
            if (d.bytes.size() <= 28) continue;
            const Bytes mid(d.bytes.begin() + 20, d.bytes.begin() + 24);
            if (major == 2 && d.local.address == sender && d.bytes[18] == 37 && !(d.bytes[19] & 0x20)) ++n;
            if (major == 1 && d.bytes[18] == 6 && answered.insert(mid).second && d.local.address == sender) ++n;
        }
        return n;
    }

    IkeHostOps saved;
    int context = 0;
    // The next query of that side is answered later, through later.
    bool deferAgent = false, deferGateway = false;
    IkeQuery* later = nullptr;
    std::vector<Seen> agentSaw, gatewaySaw;
    // The agent's request: operation 1 and a version first.
    std::function<void(IkeQuery&)> agent = [](IkeQuery& q) {
        if (q.numParams(IKE_QP_CFG_TYPE) != 0) return;
        const uint8_t request = 1;
        EXPECT_TRUE(q.setParam(IKE_QP_CFG_TYPE, &request));
        EXPECT_TRUE(addTo(q, kVersion3));
        EXPECT_TRUE(addTo(q, pmpText(4, "0000")));
    };
    // The gateway's reply.
    std::function<void(IkeQuery&)> gateway = [](IkeQuery& q) {
        EXPECT_TRUE(addTo(q, kVersion3));
        EXPECT_TRUE(addTo(q, pmpText(2, "policy text")));
    };
};

TEST_P(PmpExchanges, RequestAnsweredWithAReply) {
    start();
    ASSERT_EQ(2u, agentSaw.size());
    EXPECT_EQ(0u, agentSaw[0].type);
    EXPECT_EQ(&context, agentSaw[0].context) << "the request context starts as the one the session was given";
    EXPECT_EQ(2u, agentSaw[1].type);
    EXPECT_EQ((std::vector<Attr>{kVersion3, pmpText(2, "policy text")}), agentSaw[1].attrs);
    ASSERT_EQ(1u, gatewaySaw.size());
    EXPECT_EQ(1u, gatewaySaw[0].type);
    EXPECT_EQ((std::vector<Attr>{kVersion3, pmpText(4, "0000")}), gatewaySaw[0].attrs);
    EXPECT_EQ(1u, infoRequestsFrom(kA));
    EXPECT_EQ(0u, infoRequestsFrom(kB));
    ASSERT_EQ(1u, g_ends.size()) << "ended once";
    EXPECT_EQ(&context, g_ends[0].first);
    EXPECT_EQ("", g_ends[0].second);
    EXPECT_EQ(1u, liveSas(kB).size());
}

// The agent asks again on each of the first two replies (operation 1 set
// while a reply is handled): each new request goes out in a new
// INFORMATIONAL exchange of A's, and the session ends once, after the
// third, with the context it was started with; what the agent put in the
// exchange's cell travels to the next exchange. The relay
// session the gateway keeps with its IKE SA is there in every later
// exchange of that SA, and goes to the management side with the SA.
TEST_P(PmpExchanges, AChainOfThreeRequestsOnOneIkeSa) {
    int relay = 0, other = 0;
    agent = [&](IkeQuery& q) {
        const uint8_t request = 1;
        if (q.numParams(IKE_QP_CFG_TYPE) == 0) {
            EXPECT_TRUE(q.setParam(IKE_QP_CFG_TYPE, &request));
            EXPECT_TRUE(addTo(q, kVersion3));
            return;
        }
        if (agentSaw.size() == 2) {
            EXPECT_TRUE(q.setParam(IKE_QP_PMP_SESSION, reinterpret_cast<const uint8_t*>(&other)));
        }
        if (agentSaw.size() > 3) return;  // the third reply ends it
        EXPECT_TRUE(q.setParam(IKE_QP_CFG_TYPE, &request));
        EXPECT_FALSE(q.setParam(IKE_QP_CFG_TYPE, &request)) << "one next request";
        const uint8_t held[4] = {0, 0, 0, (uint8_t)agentSaw.size()};
        EXPECT_TRUE(addTo(q, {3, Bytes(held, held + 4)}));
    };
    std::vector<void*> relayCells;
    gateway = [&](IkeQuery& q) {
        void** cell = static_cast<void**>(q.getParam(IKE_QP_PMP_RELAY));
        ASSERT_NE(nullptr, cell);
        relayCells.push_back(*cell);
        if (*cell == nullptr) {
            EXPECT_TRUE(q.setParam(IKE_QP_PMP_RELAY, reinterpret_cast<const uint8_t*>(&relay)));
        }
        EXPECT_TRUE(addTo(q, kVersion3));
        EXPECT_TRUE(addTo(q, pmpText(gatewaySaw.size() < 3 ? 1 : 2, "chunk")));
    };
    start();
    ASSERT_EQ(4u, agentSaw.size());
    EXPECT_EQ((std::vector<unsigned>{0, 2, 2, 2}),
              (std::vector<unsigned>{agentSaw[0].type, agentSaw[1].type, agentSaw[2].type, agentSaw[3].type}));
    EXPECT_EQ(&context, agentSaw[1].context);
    EXPECT_EQ(&other, agentSaw[2].context) << "the context travels to the next exchange";
    EXPECT_EQ(&other, agentSaw[3].context);
    EXPECT_EQ((std::vector<Attr>{kVersion3, pmpText(2, "chunk")}), agentSaw[3].attrs);
    ASSERT_EQ(3u, gatewaySaw.size());
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(1u, gatewaySaw[i].type);
    EXPECT_EQ((std::vector<Attr>{kVersion3}), gatewaySaw[0].attrs);
    EXPECT_EQ((std::vector<Attr>{{3, {0, 0, 0, 2}}}), gatewaySaw[1].attrs);
    EXPECT_EQ((std::vector<Attr>{{3, {0, 0, 0, 3}}}), gatewaySaw[2].attrs);
    EXPECT_EQ((std::vector<void*>{nullptr, &relay, &relay}), relayCells);
    EXPECT_EQ(3u, infoRequestsFrom(kA));
    EXPECT_EQ(0u, infoRequestsFrom(kB));
    ASSERT_EQ(1u, g_ends.size()) << "ended once, at the end of the chain";
    EXPECT_EQ(&context, g_ends[0].first);
    EXPECT_EQ("", g_ends[0].second);
    const std::vector<IkeSa*> gw = liveSas(kA);
    ASSERT_EQ(1u, gw.size()) << "one IKE SA carried the chain";
    const uint64_t ref = gw[0]->mySpi;
    EXPECT_TRUE(g_relayGone.empty());
    ASSERT_TRUE(IkeDeleteIkeSa(ref));
    pump();
    ASSERT_EQ(1u, g_relayGone.size());
    EXPECT_EQ(&relay, g_relayGone[0].first);
    EXPECT_EQ(ref, g_relayGone[0].second);
}

// The gateway opens a message of its own (a SET) while it answers: B sends
// it in an INFORMATIONAL exchange of its own once the reply is out; A's
// side answers it with an ACK, which B's management side reads.
TEST_P(PmpExchanges, GatewaysOwnMessageGoesInAnExchangeOfItsOwn) {
    gateway = [&](IkeQuery& q) {
        if (q.numParams(IKE_QP_CFG_TYPE) != 1) return;
        EXPECT_TRUE(addTo(q, kVersion3));
        const uint8_t set = 3;
        EXPECT_TRUE(q.setParam(IKE_QP_CFG_TYPE, &set));
        EXPECT_TRUE(addTo(q, pmpText(1, "pushed")));
    };
    start();
    ASSERT_EQ(3u, agentSaw.size());
    EXPECT_EQ(3u, agentSaw[2].type);
    EXPECT_EQ((std::vector<Attr>{pmpText(1, "pushed")}), agentSaw[2].attrs);
    EXPECT_EQ((std::vector<Attr>{kVersion3}), agentSaw[1].attrs) << "the reply keeps what came before";
    ASSERT_EQ(2u, gatewaySaw.size());
    EXPECT_EQ(4u, gatewaySaw[1].type);
    EXPECT_EQ(1u, infoRequestsFrom(kA));
    EXPECT_EQ(1u, infoRequestsFrom(kB));
}

// Answers that come later: the gateway's REPLY attributes added after its
// query returned (the reply is formed when the answer comes), and the
// agent's reading of the REPLY answered after initF returned (the step
// resumes without asking again). The session ends once.
TEST_P(PmpExchanges, AnswersThatComeLater) {
    LogCapture logs(3);
    deferGateway = true;
    gateway = [](IkeQuery&) {};
    start();
    ASSERT_EQ(1u, gatewaySaw.size());
    ASSERT_NE(nullptr, later);
    EXPECT_EQ(1u, agentSaw.size()) << "no reply yet";
    IkeQuery* answer = std::exchange(later, nullptr);
    EXPECT_TRUE(addTo(*answer, kVersion3));
    EXPECT_TRUE(addTo(*answer, pmpText(2, "later")));
    deferAgent = true;
    answer->done(IKE_QUERY_PROCESS_PMP, 0);
    pump();
    ASSERT_EQ(2u, agentSaw.size()) << ::testing::PrintToString(logs.lines());
    EXPECT_EQ((std::vector<Attr>{kVersion3, pmpText(2, "later")}), agentSaw[1].attrs);
    ASSERT_NE(nullptr, later);
    EXPECT_TRUE(g_ends.empty()) << "the reply is still being read";
    std::exchange(later, nullptr)->done(IKE_QUERY_PROCESS_PMP, 0);
    pump();
    EXPECT_EQ(2u, agentSaw.size()) << "the reply is read once";
    ASSERT_EQ(1u, g_ends.size());
    EXPECT_EQ("", g_ends[0].second);
}

// A request whose CP would pass 65535 bytes fails its exchange: nothing
// goes out, the session ends with an error.
TEST_P(PmpExchanges, OversizedPayloadFailsTheExchange) {
    LogCapture logs(3);
    agent = [](IkeQuery& q) {
        if (q.numParams(IKE_QP_CFG_TYPE) != 0) return;
        const uint8_t request = 1;
        EXPECT_TRUE(q.setParam(IKE_QP_CFG_TYPE, &request));
        const Attr big = {1, Bytes(40000, 0x5A)};
        EXPECT_TRUE(addTo(q, big));
        EXPECT_FALSE(addTo(q, big)) << "past 65535 bytes";
    };
    start();
    EXPECT_EQ(1u, agentSaw.size());
    EXPECT_TRUE(gatewaySaw.empty());
    EXPECT_EQ(0u, infoRequestsFrom(kA));
    ASSERT_EQ(1u, g_ends.size());
    EXPECT_NE("", g_ends[0].second);
    const std::string all = ::testing::PrintToString(logs.lines());
    EXPECT_NE(std::string::npos, all.find("Exchange failed (Initiator")) << all;
}

INSTANTIATE_TEST_SUITE_P(Versions, PmpExchanges, ::testing::Values(2u, 1u),
                         [](const ::testing::TestParamInfo<unsigned>& p) { return "IKEv" + std::to_string(p.param); });

}  // namespace
