// Failover and restart against charon: a standby node imports the IKE SA of
// a stopped active node from its cluster record (the in-memory store), sends
// IKEV2_MESSAGE_ID_SYNC in message id 0 when it becomes active, takes
// charon's answer, its next request runs from the synchronised ids and
// charon's child rekey from its own.
// Our answering side of the synchronisation runs between two hosts of ours.
// Quick Crash Detection: our QCD_TOKEN in IKE_AUTH leaves charon (which does
// not implement it) established; between two hosts of ours, one that
// restarted with the same secret answers our next request with
// INVALID_IKE_SPI and the token, which ends our SA at once, while a token
// that does not match changes nothing.
#include "ike2_charon_fixture.h"

#include "ike/ike_clock.h"
#include "ike/ike_interface.h"
#include "ike2/ike2_cluster.h"
#include "ike2/ike2_mid_sync.h"
#include "ike2/ike2_qcd.h"
#include "memory_record.h"

namespace {

struct Ike2CharonTakeover : Ike2Charon {
    void SetUp() override {
        // This program runs the QCD and synchronisation units: the engine
        // asks the real IKEv2 table, as in tunneld.
        ikeRegisterVersion(&ike2Version);
        ike2SetQcdUnit();
        ike2SetMidSyncUnit();
        secret_ = LPARAMS::server.IKE.QCD_SECRET.getValue();
        Ike2Charon::SetUp();
        host().ruleLogLevel = 2;  // the exchanges' result lines
    }
    void TearDown() override {
        LPARAMS::server.IKE.QCD_SECRET.setValue(secret_);
        ikeSetClock(nullptr);
        ikeSaList.setHaMode(IKE_HA_SINGLE);
        Ike2Charon::TearDown();
    }
    // Our responder's IKE SA with its child, set up by charon.
    IkeSa* establish() {
        initiate("aes128-sha256-modp2048");
        IkeSa* sa = answerInitAndAuth();
        if (sa != nullptr) expectEstablished(sa);
        return sa;
    }
    // Our datagram to charon and charon's answer through our SA; the answer.
    Bytes relay(IkeSa* sa, const Bytes& ours) {
        sendToCharon(ours);
        const Bytes answer = receiveNatt();
        EXPECT_GE(answer.size(), 32u) << kt::readFile(logDir + "/charon.log");
        if (answer.size() < 32) return answer;
        takeAtNatt(sa, answer);
        return answer;
    }
    // charon's next request through our SA and our one answer back to
    // charon; the answer, empty when none.
    Bytes answerCharon(IkeSa* sa) {
        const Bytes request = receiveNatt();
        EXPECT_GE(request.size(), 32u) << kt::readFile(logDir + "/charon.log");
        const size_t before = host().sent.size();
        if (request.size() >= 32) takeAtNatt(sa, request);
        if (host().sent.size() != before + 1) return {};
        sendToCharon(host().sent.back().bytes);
        return host().sent.back().bytes;
    }
    // Our liveness check on the SA: the request (empty when none went out).
    Bytes livenessCheck(IkeSa* sa) {
        {
            basekit::ObjectLevelLockable::Lock lock(*sa);
            sa->lastLiveness -= (time_t)LPARAMS::server.IKE.DPD_IDLE_TIME.getValue() + 1;
        }
        const size_t before = host().sent.size();
        IkeRequestCheckLiveness alive(1);
        sa->processEventNR(&alive, false);
        EXPECT_EQ(before + 1, host().sent.size()) << "our liveness check";
        return host().sent.size() == before + 1 ? host().sent.back().bytes : Bytes();
    }
    bool charonLogged(const std::string& what) {
        return kt::readFile(logDir + "/charon.log").find(what) != std::string::npos;
    }
    // The notify types inside our message, as tshark reads them given our keys.
    std::string notifies(IkeSa* sa, const Bytes& message) {
        std::vector<std::vector<std::string>> rows;
        if (!tsharkReads(sa, {message}, rows, {"isakmp.notify.msgtype"})) return "?";
        return rows.empty() || rows[0].empty() ? "" : rows[0][0];
    }

    // Two of our hosts in one table: our initiator toward our responder,
    // both on 127.0.0.1:500. Each datagram one sends is handed to the
    // other, until nothing more goes out. The initiator's SA (reference
    // taken), its peer in *responder.
    IkeSa* ourPair(IkeSa** responder) {
        host().initiatorRules = {{2, IKE_RULE_ID{1}}};
        const IkeIpPort here(0x7F000001, 500);
        host().addresses[2] = {{here, here}};
        ike2Status = LPARAMS::server.IKE.IKE2_STATUS.getValue();
        LPARAMS::server.IKE.IKE2_STATUS.setValue(2);  // initiating enabled
        const IkeSimpleTrSel selector = initiatorTestSelector();
        if (!IkeCreateSa(selector, FILTER_ID{1}, IPSEC_RULE_ID{1})) return nullptr;
        IkeSa* initiator = nullptr;
        *responder = nullptr;
        pass(0, &initiator, responder);
        return initiator;
    }
    // Hands every datagram sent from index `from` on to the other side,
    // including the answers this produces; the SAs met on each side.
    void pass(size_t from, IkeSa** initiator, IkeSa** responder) {
        for (size_t i = from; i < host().sent.size() && i < from + 40; ++i) {
            const Bytes d = host().sent[i].bytes;
            const bool natt = d.size() >= 4 && ikeGet32(d.data()) == 0;
            FromCharon msg(d, natt ? 4500 : 500, natt ? 4500 : 500);
            if (!msg.checkHeader()) continue;
            IkeSa* sa = getSA2(&msg);
            if (sa == nullptr) continue;
            // This host has no kernel-level provider: the child keys open at user level.
            static_cast<Ike2Sa*>(sa)->keys.childFlagMask = 0x7FFFFFFF;
            IkeSa** slot = sa->isResponder() ? responder : initiator;
            if (*slot == nullptr) {
                *slot = sa;
            } else {
                ikeSaList.releaseSa(sa);
                sa = *slot;
            }
            msg.receive(sa);
        }
    }

    std::string secret_;
};

}  // namespace

TEST_F(Ike2CharonTakeover, StandbySynchronisesMessageIdsWithCharon) {
    IkeSa* sa = establish();
    ASSERT_NE(nullptr, sa);
    ASSERT_TRUE(sa->getFlags() & IKE2_SA_MID_SYNC) << "charon announced IKEV2_MESSAGE_ID_SYNC_SUPPORTED";
    const uint64_t ref = sa->mySpi;
    // Three liveness checks move our own ids on before the failure.
    for (int i = 0; i < 3; ++i) {
        const Bytes check = livenessCheck(sa);
        ASSERT_FALSE(check.empty());
        relay(sa, check);
    }
    auto* old = static_cast<Ike2Sa*>(sa);
    const uint32_t initRight = old->initiatorWnd.right(), initSize = old->initiatorWnd.size();
    const uint32_t respRight = old->responderWnd.right(), respSize = old->responderWnd.size();
    ASSERT_EQ(3u, initRight);

    // The active node stops; its last full record reached the cluster store.
    MemoryRecord record;
    ASSERT_TRUE(sa->exportSa(1, record));
    const std::vector<khost::Bundle> synced = khost::sadb().bundles();
    ASSERT_FALSE(synced.empty());
    sa->destroy(ikeReason(IKE_DEL_CLEARING));
    ikeSaList.releaseSa(sa);
    ASSERT_TRUE(kt::eventually([&] { return ikeSaList.getSa(ref) == nullptr; }));

    // The standby imports it and takes over: its first word to charon is
    // the synchronisation request in message id 0.
    ikeSaList.setHaMode(IKE_HA_PASSIVE);
    ASSERT_EQ(0, IkeImportIkeSa(ref, record));
    // Its SA database holds the bundles the cluster synchronised, so the
    // child SA charon rekeys later is found.
    khost::sadb().adopt(synced);
    IkeSa* standby = ikeSaList.getSa(ref);
    ASSERT_NE(nullptr, standby);
    auto* s2 = static_cast<Ike2Sa*>(standby);
    s2->keys.childFlagMask = 0x7FFFFFFF;  // child keys at user level, as on the active node
    LogCapture log;
    const size_t before = host().sent.size();
    ikeSaList.setHaMode(IKE_HA_ACTIVE);
    ASSERT_EQ(before + 1, host().sent.size()) << "the synchronisation request";
    const Bytes request = host().sent.back().bytes;
    ASSERT_GE(request.size(), 32u);
    EXPECT_EQ(37, request[4 + 18]) << "INFORMATIONAL";
    EXPECT_EQ(0u, ikeGet32(&request[4 + 20])) << "message id 0";
    EXPECT_EQ("16422", notifies(standby, request));
    const uint32_t snd = initRight + initSize + IKE2_MID_SYNC_MARGIN;
    const uint32_t rcv = respRight + respSize + IKE2_MID_SYNC_MARGIN;
    EXPECT_EQ(snd, s2->initiatorWnd.right());
    EXPECT_EQ(rcv, s2->responderWnd.right());

    const Bytes answer = relay(standby, request);
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(0u, ikeGet32(&answer[4 + 20]));
    EXPECT_TRUE(charonLogged("INFORMATIONAL response 0")) << kt::readFile(logDir + "/charon.log");
    EXPECT_EQ(snd, s2->initiatorWnd.right());
    EXPECT_EQ(rcv, s2->responderWnd.right());
    EXPECT_TRUE(log.has("Message IDs synchronized")) << ::testing::PrintToString(log.lines());
    // The result's lines as the event log escapes them.
    char line[64];
    snprintf(line, sizeof line, "Next value to be used as Initiator:\\x09%08X", snd);
    EXPECT_TRUE(log.has(line)) << ::testing::PrintToString(log.lines());

    // The next request runs from there, and charon answers it.
    const Bytes check = livenessCheck(standby);
    ASSERT_FALSE(check.empty());
    EXPECT_EQ(snd, ikeGet32(&check[4 + 20]));
    relay(standby, check);
    EXPECT_TRUE(charonLogged("parsed INFORMATIONAL request " + std::to_string(snd) + " [ ]"))
        << kt::readFile(logDir + "/charon.log");
    EXPECT_EQ(snd + 1, s2->initiatorWnd.right());
    EXPECT_EQ(IKE_STATE_WITH_IPSEC, standby->getState());

    // charon rekeys the child SA from its synchronised id, which the
    // standby expects: the rekey succeeds.
    ASSERT_EQ(0, charon.swanctl("--rekey --child ct"));
    const Bytes rekey = answerCharon(standby);
    ASSERT_FALSE(rekey.empty()) << "our CREATE_CHILD_SA answer";
    EXPECT_EQ(36, rekey[4 + 18]);
    EXPECT_EQ(rcv, ikeGet32(&rekey[4 + 20]));
    EXPECT_EQ(rcv + 1, s2->responderWnd.right());
    EXPECT_TRUE(kt::eventually([&] { return charonLogged("CHILD_SA ct{2} established"); }))
        << kt::readFile(logDir + "/charon.log");
    standby->destroy(ikeReason(IKE_DEL_CLEARING));
    ikeSaList.releaseSa(standby);
}

// charon does not implement QCD: our token in the IKE_AUTH answer is ignored
// and the SAs come up as without it.
TEST_F(Ike2CharonTakeover, CharonIgnoresOurQcdToken) {
    LPARAMS::server.IKE.QCD_SECRET.setValue("00112233445566778899");
    IkeSa* sa = establish();
    ASSERT_NE(nullptr, sa);
    const std::string types = notifies(sa, host().sent.at(1).bytes);
    EXPECT_NE(std::string::npos, types.find("16419")) << types;
    EXPECT_TRUE(listSas().find("ESTABLISHED") != std::string::npos) << listSas();
    sa->destroy(ikeReason(IKE_DEL_CLEARING));
    ikeSaList.releaseSa(sa);
}

// Our answering side: a standby of our initiator takes over and asks our
// responder (another host of ours) to synchronise, ignoring the responder's
// request meanwhile; the responder moves its windows, answers with the same
// nonce (again for a repeated request, with nothing else), and the
// standby's next request is answered.
TEST_F(Ike2CharonTakeover, OurResponderAnswersTheStandby) {
    IkeSa* responder = nullptr;
    IkeSa* active = ourPair(&responder);
    ASSERT_NE(nullptr, active);
    ASSERT_NE(nullptr, responder);
    ASSERT_EQ(0xFA, active->getState());
    ASSERT_EQ(0xFA, responder->getState());
    ASSERT_TRUE(active->getFlags() & IKE2_SA_MID_SYNC) << "we announce IKEV2_MESSAGE_ID_SYNC_SUPPORTED";
    auto* peer = static_cast<Ike2Sa*>(responder);
    const uint64_t ref = active->mySpi;
    MemoryRecord record;
    ASSERT_TRUE(active->exportSa(1, record));
    const uint32_t initRight = static_cast<Ike2Sa*>(active)->initiatorWnd.right();
    active->destroy(ikeReason(IKE_DEL_CLEARING));
    ikeSaList.releaseSa(active);
    ASSERT_TRUE(kt::eventually([&] { return ikeSaList.getSa(ref) == nullptr; }));

    ikeSaList.setHaMode(IKE_HA_PASSIVE);
    ASSERT_EQ(0, IkeImportIkeSa(ref, record));
    IkeSa* standby = ikeSaList.getSa(ref);
    ASSERT_NE(nullptr, standby);
    LogCapture log;
    const size_t before = host().sent.size();
    ikeSaList.setHaMode(IKE_HA_ACTIVE);
    ASSERT_EQ(before + 1, host().sent.size()) << "the synchronisation request";
    IkeSa* a = standby;
    IkeSa* b = responder;
    // While its request is pending the standby takes nothing else: a
    // liveness check of our responder goes unanswered.
    ASSERT_FALSE(livenessCheck(responder).empty());
    pass(before + 1, &a, &b);
    EXPECT_EQ(before + 2, host().sent.size()) << "no answer while synchronising";
    pass(before, &a, &b);
    ASSERT_EQ(before + 3, host().sent.size()) << "one answer";
    const uint32_t snd = initRight + static_cast<Ike2Sa*>(standby)->initiatorWnd.size() + IKE2_MID_SYNC_MARGIN;
    EXPECT_EQ(snd, peer->responderWnd.right()) << "our responder expects the standby's proposal next";
    EXPECT_EQ(snd, static_cast<Ike2Sa*>(standby)->initiatorWnd.right());
    EXPECT_EQ(peer->initiatorWnd.right(), static_cast<Ike2Sa*>(standby)->responderWnd.right());
    EXPECT_EQ(2, log.count("Message IDs synchronized")) << "both sides";
    // The request again (same checksum end): the stored answer, nothing else.
    const uint32_t peerInit = peer->initiatorWnd.right();
    // A stored answer goes again at most once a second: the clock moves on.
    ikeSetClock([] { return time(nullptr) + 2; });
    host().sent.push_back(host().sent[before]);
    const size_t again = host().sent.size();
    pass(again - 1, &a, &b);
    ASSERT_GE(host().sent.size(), again + 1) << "the stored answer";
    EXPECT_EQ(host().sent[before + 2].bytes, host().sent[again].bytes);
    EXPECT_EQ(snd, peer->responderWnd.right());
    EXPECT_EQ(peerInit, peer->initiatorWnd.right());
    EXPECT_EQ(2, log.count("Message IDs synchronized")) << "no second synchronisation";
    ikeSetClock(nullptr);

    const Bytes check = livenessCheck(standby);
    ASSERT_GE(check.size(), 4u + IKE_HEADER_SIZE);
    const size_t marker = ikeGet32(check.data()) == 0 ? 4 : 0;
    EXPECT_EQ(snd, ikeGet32(&check[marker + 20]));
    pass(host().sent.size() - 1, &a, &b);
    EXPECT_EQ(snd + 1, peer->responderWnd.right()) << "answered";
    EXPECT_EQ(snd + 1, static_cast<Ike2Sa*>(standby)->initiatorWnd.right());
    standby->destroy(ikeReason(IKE_DEL_CLEARING));
    responder->destroy(ikeReason(IKE_DEL_CLEARING));
    ikeSaList.releaseSa(standby);
    ikeSaList.releaseSa(responder);
}

// Quick Crash Detection between two hosts of ours: each hands the other
// its token in IKE_AUTH. The responder's host restarts and has lost the SA:
// our next request gets its unprotected INVALID_IKE_SPI with the tokens of
// its secret. Restarted with another secret, the token does not match (70)
// and nothing changes; with the same one, the retransmitted request's
// answer matches (69) and our SA is deleted at once (reason 66).
TEST_F(Ike2CharonTakeover, RestartedHostsTokenEndsTheSa) {
    const std::string secret = "A1B2C3D4E5F60718293A";
    LPARAMS::server.IKE.QCD_SECRET.setValue(secret);
    IkeSa* responder = nullptr;
    IkeSa* sa = ourPair(&responder);
    ASSERT_NE(nullptr, sa);
    ASSERT_NE(nullptr, responder);
    ASSERT_EQ(0xFA, sa->getState());
    ASSERT_EQ(IKE2_QCD_TOKEN_SIZE, static_cast<Ike2Sa*>(sa)->qcdToken.bytes.size()) << "the responder's token";
    ASSERT_EQ(IKE2_QCD_TOKEN_SIZE, static_cast<Ike2Sa*>(responder)->qcdToken.bytes.size()) << "ours";
    const uint64_t lost = responder->mySpi;
    responder->destroy(ikeReason(IKE_DEL_CLEARING));
    ikeSaList.releaseSa(responder);
    ASSERT_TRUE(kt::eventually([&] { return ikeSaList.getSa(lost) == nullptr; }));

    LPARAMS::server.IKE.QCD_SECRET.setValue("0102030405060708");
    const size_t request = host().sent.size();
    ASSERT_FALSE(livenessCheck(sa).empty());
    IkeSa* ours = sa;
    IkeSa* none = nullptr;
    {
        LogCapture log;
        pass(request, &ours, &none);
        ASSERT_EQ(request + 2, host().sent.size()) << "the restarted host's INVALID_IKE_SPI";
        const auto ids = log.ids();
        EXPECT_EQ(1, std::count(ids.begin(), ids.end(), LOG_MSG_IKE_QCD_TOKEN_DOESNT_MATCH));
        EXPECT_EQ(IKE_STATE_WITH_IPSEC, sa->getState());
    }
    LPARAMS::server.IKE.QCD_SECRET.setValue(secret);
    host().sent.push_back(host().sent[request]);  // our retransmission
    LogCapture log;
    pass(host().sent.size() - 1, &ours, &none);
    const auto ids = log.ids();
    EXPECT_EQ(1, std::count(ids.begin(), ids.end(), LOG_MSG_IKE_QCD_TOKEN_VERIFICATION_SUCCESSFUL));
    EXPECT_TRUE(sa->dead()) << std::hex << (unsigned)sa->getState();
    EXPECT_EQ(66u, sa->deleteWord >> 16) << "deleted for the peer's QCD token";
    EXPECT_EQ(nullptr, none) << "the restarted host made no SA";
    ikeSaList.releaseSa(sa);
}
