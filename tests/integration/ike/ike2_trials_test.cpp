// Parallel trials of one IKE SA creation between our own ends: A asks for a
// child SA that its policy lets it try at two peer addresses at once (B and
// C, both served by the responder end). The first trial whose IKE_SA_INIT
// ends claims the creation; the other gives way there, before IKE_AUTH, so
// only the winner authenticates and takes the child request.
#include "ike/ike_create.h"
#include "ike/ike_ops.h"
#include "ike/ike_sa_list.h"
#include "ike2_two_hosts.h"
#include "initiator_selector.h"
#include "sa_fixture.h"
#include "settingstore/server.h"

using namespace ikt;

namespace {

constexpr uint32_t kC = 0x7F000003;
constexpr uint8_t kInit = 34, kAuth = 35;
constexpr long kServersPar2 = 2;

struct Trials : Ike2TwoHosts {
    long serversPolicy = 0;
    void SetUp() override {
        Ike2TwoHosts::SetUp();
        host().addresses[2] = {{IkeIpPort(kA, 500), IkeIpPort(kB, 500)}, {IkeIpPort(kA, 500), IkeIpPort(kC, 500)}};
        serversPolicy = LPARAMS::server.IKE.SERVERS_POLICY.getValue();
        LPARAMS::server.IKE.SERVERS_POLICY.setValue(kServersPar2);
    }
    void TearDown() override {
        LPARAMS::server.IKE.SERVERS_POLICY.setValue(serversPolicy);
        Ike2TwoHosts::TearDown();
    }
    // The datagrams recorded from index base on of that exchange type,
    // requests or answers, to that peer.
    static std::vector<size_t> sentOf(size_t base, uint8_t exchange, bool answers, uint32_t to) {
        std::vector<size_t> out;
        for (size_t i = base; i < host().sent.size(); ++i) {
            const Datagram& d = host().sent[i];
            if (d.bytes.size() > 20 && d.bytes[18] == exchange && ((d.bytes[19] & 0x20) != 0) == answers &&
                d.remote.address == to)
                out.push_back(i);
        }
        return out;
    }
};

}  // namespace

TEST_F(Trials, FirstInitClaimsTheCreation) {
    struct Case {
        const char* what;
        uint32_t first, second;  // the peer whose IKE_SA_INIT answer A takes first
    } cases[] = {{"B answers first", kB, kC}, {"C answers first", kC, kB}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t base = host().sent.size();
        ASSERT_TRUE(IkeCreateSa(initiatorTestSelector(), FILTER_ID{1}, IPSEC_RULE_ID{1}));
        const std::vector<size_t> toB = sentOf(base, kInit, false, kB), toC = sentOf(base, kInit, false, kC);
        ASSERT_EQ(1u, toB.size()) << "both trials start at once";
        ASSERT_EQ(1u, toC.size());
        std::vector<IkeSa*> ours = liveSas(c.first), losers = liveSas(c.second);
        ASSERT_EQ(1u, ours.size());
        ASSERT_EQ(1u, losers.size());
        IkeSa* winner = ikeSaList.getSa(ours[0]->mySpi);
        IkeSa* loser = ikeSaList.getSa(losers[0]->mySpi);
        ASSERT_NE(nullptr, winner);
        ASSERT_NE(nullptr, loser);
        deliver(toB[0]);
        deliver(toC[0]);
        const std::vector<size_t> answers = sentOf(base, kInit, true, kA);
        ASSERT_EQ(2u, answers.size());
        // Each answer comes from the address its request went to.
        const size_t early = host().sent[answers[0]].local.address == c.first ? 0 : 1;
        deliver(answers[early]);
        deliver(answers[1 - early]);
        pump();

        EXPECT_EQ(1u, sentOf(base, kAuth, false, c.first).size()) << "the winner authenticates";
        EXPECT_TRUE(sentOf(base, kAuth, false, c.second).empty()) << "the loser stops at IKE_SA_INIT";
        EXPECT_EQ(IKE_STATE_WITH_IPSEC, winner->getState()) << "the winner holds the child SA";
        EXPECT_EQ(1u, bundlesOf(winner).size());
        EXPECT_EQ(0, ikeSaPhase(loser->getState())) << "the loser is gone";
        EXPECT_EQ(ikeReason(IKE_DEL_ERRONEOUS), loser->getDeleteWord() & 0xFFFF0000u);
        EXPECT_TRUE(bundlesOf(loser).empty());
        EXPECT_TRUE(liveSas(c.second).empty());
        EXPECT_EQ(0u, createIkeSaReqList.size()) << "the creation is over";
        ikeSaList.releaseSa(winner);
        ikeSaList.releaseSa(loser);
        SaCore::drainTable();
    }
}
