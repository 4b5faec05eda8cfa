// IKE SA creation for requests: version order, SERVERS_POLICY, parallel
// trials and their winner, requests joining a creation, and failure.
#include <gtest/gtest.h>

#include "sa_fixture.h"

using namespace ikt;

namespace {

IkeIpPort v2Peer(int i) { return IkeIpPort(0xC0000200u + (uint32_t)i, 500); }
IkeIpPort v1Peer(int i) { return IkeIpPort(0xC6336400u + (uint32_t)i, 500); }
const IkeIpPort kLocal(0x0A000001, 500);

struct Creation : SaCore {
    void SetUp() override {
        SaCore::SetUp();
        host().initiatorRules = {{1, 10}, {2, 20}};
    }
    static void v2Addresses(int n) {
        for (int i = 0; i < n; ++i) host().addresses[2].emplace_back(kLocal, v2Peer(i));
    }
    static void v1Addresses(int n) {
        for (int i = 0; i < n; ++i) host().addresses[1].emplace_back(kLocal, v1Peer(i));
    }
    static void policy(int p) { LPARAMS::server.IKE.SERVERS_POLICY.setValue(p); }
    // A create-IPsec-SA request for IPsec rule 5 (filter = its number).
    static bool request(FILTER_ID filter) {
        IkeRequestCreateIPsecSa r;
        r.ipsecRule = 5;
        r.filter = filter;
        IkeRequestGetIkeSa get(IKE_GOAL_IPSEC);
        return createIkeSaReqList.processRequest(&r, &get);
    }
    // Ends a trial's first exchange, holding a reference as its runner would.
    static void endTrial(IkeSa* trial, bool authenticated) {
        auto* sa = static_cast<FakeSa*>(trial);
        ASSERT_TRUE(ikeSaList.addRef(sa));
        ASSERT_EQ(1u, sa->slots.size());
        if (authenticated) {
            sa->status(IKE_STATE_AUTHENTICATED);
            sa->endExchange(sa->exchangeAt(0), true);
        } else {
            sa->endExchange(sa->exchangeAt(0), false, ikeReason(IKE_DEL_TIMEOUT));
        }
        ikeSaList.releaseSa(sa);
    }
    static std::vector<std::pair<unsigned, IkeIpPort>> created() { return host().created; }
};

using Trials = std::vector<std::pair<unsigned, IkeIpPort>>;

TEST_F(Creation, Ikev2IsTriedBeforeIkev1) {
    policy(1);  // SERVERS_POLICY_SEQ
    v2Addresses(2);
    v1Addresses(1);
    ASSERT_TRUE(request(1));
    EXPECT_EQ((Trials{{2, v2Peer(0)}}), created());
    endTrial(host().createdSas[0], false);
    EXPECT_EQ((Trials{{2, v2Peer(0)}, {2, v2Peer(1)}}), created());
    endTrial(host().createdSas[1], false);
    EXPECT_EQ((Trials{{2, v2Peer(0)}, {2, v2Peer(1)}, {1, v1Peer(0)}}), created());
    EXPECT_EQ(1u, createIkeSaReqList.size());
    endTrial(host().createdSas[2], false);
    EXPECT_EQ(0u, createIkeSaReqList.size());
    ASSERT_EQ(1u, host().bundleErrors.size());
    EXPECT_TRUE(host().bundleErrors[0].final);
}

TEST_F(Creation, NoVersionToInitiateLogsAndFails) {
    LogCapture log;
    ikeLogger->level = 1;
    host().initiatorRules = {{1, 10}};
    v1Addresses(1);
    LPARAMS::server.IKE.IKE1_STATUS.setValue(1);  // responder only
    EXPECT_FALSE(request(1));
    EXPECT_TRUE(host().created.empty());
    EXPECT_EQ(0u, createIkeSaReqList.size());
    ASSERT_EQ(1u, host().bundleErrors.size());
    EXPECT_TRUE(host().bundleErrors[0].final);
    EXPECT_EQ(1, log.count("роль Инициатора отключена"));

    LPARAMS::server.IKE.IKE1_STATUS.setValue(2);  // enabled: the IKEv1 rule serves
    EXPECT_TRUE(request(2));
    EXPECT_EQ((Trials{{1, v1Peer(0)}}), created());
    endTrial(host().createdSas[0], false);
}

// A trial whose first exchange fails at once, inside the run that started
// it (an offer that cannot be formed): the creation ends with its last
// trial, and nothing reads the ended creation afterwards.
TEST_F(Creation, AFirstExchangeFailingAtOnceEndsTheCreation) {
    policy(1);
    host().initiatorRules = {{2, 20}};
    v2Addresses(2);
    host().failAtStart = ikeReason(IKE_DEL_TIMEOUT);
    (void)request(1);
    EXPECT_EQ((Trials{{2, v2Peer(0)}, {2, v2Peer(1)}}), created()) << "the next address is tried";
    EXPECT_EQ(0u, createIkeSaReqList.size());
    ASSERT_EQ(1u, host().bundleErrors.size());
    EXPECT_TRUE(host().bundleErrors[0].final);
}

TEST_F(Creation, FirstPolicyTriesOneAddressPerVersion) {
    policy(0);  // SERVERS_POLICY_FIRST
    v2Addresses(3);
    v1Addresses(2);
    ASSERT_TRUE(request(1));
    endTrial(host().createdSas[0], false);
    EXPECT_EQ((Trials{{2, v2Peer(0)}, {1, v1Peer(0)}}), created());
    endTrial(host().createdSas[1], false);
    EXPECT_EQ(2u, created().size());
    EXPECT_EQ(0u, createIkeSaReqList.size());
}

TEST_F(Creation, ParallelTrialsFirstToAuthenticateWins) {
    LogCapture log;
    policy(4);  // SERVERS_POLICY_PAR4
    v2Addresses(3);
    ASSERT_TRUE(request(1));
    EXPECT_EQ((Trials{{2, v2Peer(0)}, {2, v2Peer(1)}, {2, v2Peer(2)}}), created()) << "three at once";
    ASSERT_TRUE(request(2));
    EXPECT_EQ(3u, created().size()) << "the second request joins the creation";

    FakeSa* winner = host().createdSas[1];
    endTrial(winner, true);
    EXPECT_EQ(0u, createIkeSaReqList.size());
    EXPECT_EQ((std::vector<unsigned>{IKE_REQ_CREATE_IKE_SA, IKE_REQ_CREATE_IPSEC_SA, IKE_REQ_CREATE_IPSEC_SA}),
              winner->requests)
        << "both waiting requests run on the winner";
    EXPECT_EQ(1u, ikeSaList.size()) << "the other trials are deleted";
    EXPECT_EQ(2, log.count("Reason:\tErroneous SA"));
    EXPECT_EQ(1, log.count("IKEv2 SA created"));
    EXPECT_TRUE(host().bundleErrors.empty());
}

TEST_F(Creation, EveryAddressFailingFailsEveryWaitingRequest) {
    policy(1);
    host().initiatorRules = {{2, 20}};
    v2Addresses(1);
    ASSERT_TRUE(request(1));
    ASSERT_TRUE(request(2));
    EXPECT_EQ(1u, created().size());
    endTrial(host().createdSas[0], false);
    EXPECT_EQ(0u, createIkeSaReqList.size());
    ASSERT_EQ(2u, host().bundleErrors.size());
    EXPECT_EQ(1u, host().bundleErrors[0].filter);
    EXPECT_EQ(2u, host().bundleErrors[1].filter);
    EXPECT_TRUE(host().bundleErrors[0].final && host().bundleErrors[1].final);
    // Each says what failed the creation: its last trial's end.
    EXPECT_EQ((std::vector<std::string>{"Exchange timeout", "Exchange timeout"}), host().bundleErrorTexts);
}

// The version's trial rule retries a trial once, on the NAT traversal
// ports, by the retry bit of the trial's slot: the bit outlives the failed
// trial, so the retry's own end finds it set and the creation ends (it
// went on with a new IKE SA at every end while the slot lost the bit). The
// retry moves both ends, ours and the peer's, to the NAT traversal ports,
// and its exchange counts as the request's second attempt.
TEST_F(Creation, ATrialIsRetriedOnceOnTheNatTraversalPorts) {
    policy(0);
    host().initiatorRules = {{2, 20}};
    v2Addresses(1);
    host().nextTrial = [](const IkeExchange* x, IkeSaTrial* trial, IkeIpPort&, IkeIpPort&) {
        if (x == nullptr) return true;
        if (trial->flags & IKE_TRIAL_NATT_PORTS) return false;
        trial->flags |= IKE_TRIAL_NATT_PORTS;
        return true;
    };
    const uint16_t natt = (uint16_t)LPARAMS::server.IKE.NATT_PORT.getValue();
    ASSERT_TRUE(request(1));
    ASSERT_EQ(1u, host().createdSas.size());
    // The attempt as the trial's exchange sees it (its request is the creation).
    auto attempt = [](FakeSa* sa) {
        FakeExchange* x = sa->exchangeAt(0);
        return x != nullptr && x->request != nullptr ? x->request->attemptCount(sa) : 99u;
    };
    EXPECT_EQ(0u, attempt(host().createdSas[0]));
    endTrial(host().createdSas[0], false);
    ASSERT_EQ(2u, host().createdSas.size());
    FakeSa* retry = host().createdSas[1];
    EXPECT_EQ(natt, retry->local.port);
    EXPECT_EQ(kLocal.address, retry->local.address);
    EXPECT_EQ(IkeIpPort(v2Peer(0).address, 4500), retry->remote) << "the peer's port raised by 4000";
    EXPECT_EQ(1u, attempt(retry));
    endTrial(retry, false);
    EXPECT_EQ(2u, host().createdSas.size()) << "one retry only";
    EXPECT_EQ(0u, createIkeSaReqList.size());
    ASSERT_EQ(1u, host().bundleErrors.size());
    EXPECT_TRUE(host().bundleErrors[0].final);
}

// A trial's end that comes again once its slot was emptied (its SA dying
// with the creation still parked on it) finds the SA in no slot: a trial
// it starts takes a free slot, never the slot of a trial that still runs.
// (It took slot 0: the running trial there was lost, never counted off,
// and the creation never ended.)
TEST_F(Creation, AFailedSaInNoSlotLeavesTheRunningTrialsAlone) {
    policy(2);  // SERVERS_POLICY_PAR2
    host().initiatorRules = {{2, 20}};
    v2Addresses(2);
    ASSERT_TRUE(request(1));
    ASSERT_EQ(2u, host().createdSas.size());
    FakeSa* first = host().createdSas[0];
    FakeSa* second = host().createdSas[1];
    auto* creation = static_cast<IkeRequestCreateIkeSa*>(first->exchangeAt(0)->request);
    ASSERT_NE(nullptr, creation);
    ASSERT_TRUE(ikeSaList.addRef(second));
    endTrial(second, false);
    EXPECT_EQ(1u, creation->trialsRunning());
    creation->cancel(second);  // again, in no slot now
    ikeSaList.releaseSa(second);
    ASSERT_EQ(3u, host().createdSas.size()) << "a fresh trial to the second address";
    EXPECT_EQ(v2Peer(1), host().createdSas[2]->remote);
    EXPECT_EQ(2u, creation->trialsRunning());
    endTrial(first, false);
    EXPECT_EQ(1u, createIkeSaReqList.size()) << "the fresh trial still runs";
    endTrial(host().createdSas[2], false);
    EXPECT_EQ(0u, createIkeSaReqList.size()) << "every trial ended: the creation is over";
    ASSERT_EQ(1u, host().bundleErrors.size());
    EXPECT_TRUE(host().bundleErrors[0].final);
}

TEST_F(Creation, AnEstablishedSaServesTheRequest) {
    v2Addresses(2);
    auto* sa = new FakeSa(IKE_VERSION_2, false, v2Peer(1), 0, 20);
    ASSERT_EQ(sa, ikeSaList.addSa(sa, nullptr, nullptr));
    setState(sa, IKE_STATE_ESTABLISHED);
    ASSERT_TRUE(request(1));
    EXPECT_TRUE(created().empty());
    EXPECT_EQ(std::vector<unsigned>{IKE_REQ_CREATE_IPSEC_SA}, sa->requests);
    EXPECT_EQ(0u, createIkeSaReqList.size());
    ikeSaList.releaseSa(sa);
}

}  // namespace
