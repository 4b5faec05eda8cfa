// Failover and restart against charon: a standby node imports the IKE SA of
// a stopped active node from its cluster record (the in-memory store), sends
// IKEV2_MESSAGE_ID_SYNC in message id 0 when it becomes active, takes
// charon's answer, and its next request runs from the synchronised ids.
// Quick Crash Detection: our QCD_TOKEN in IKE_AUTH leaves charon (which does
// not implement it) established; a peer that restarted with the same secret
// answers our next request with INVALID_IKE_SPI and the token, which ends
// our SA at once, while a token that does not match changes nothing.
#include "ike2_charon_fixture.h"

#include "ike/ike_interface.h"
#include "ike2/ike2_cluster.h"
#include "ike2/ike2_mid_sync.h"
#include "ike2/ike2_notify.h"
#include "ike2/ike2_qcd.h"
#include "memory_record.h"

// No IKEv1 here.
IkeSa* getSA1(IkeInMessage*) { return nullptr; }
IkeSa* importSa1(uint8_t, uint64_t, IkeExchangeType, uint16_t) { return nullptr; }

namespace {

struct Ike2CharonTakeover : Ike2Charon {
    void SetUp() override {
        secret_ = LPARAMS::server.IKE.QCD_SECRET.getValue();
        Ike2Charon::SetUp();
        host().ruleLogLevel = 2;  // the exchanges' result lines
    }
    void TearDown() override {
        LPARAMS::server.IKE.QCD_SECRET.setValue(secret_);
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
        take(sa, answer);
        return answer;
    }
    // A datagram at our NAT traversal port through our SA.
    void take(IkeSa* sa, const Bytes& gram) {
        FromCharon msg(gram, 4500, 4501);
        ASSERT_TRUE(msg.checkHeader()) << msg.error();
        IkeSa* same = getSA2(&msg);
        ASSERT_EQ(sa, same) << msg.error();
        msg.receive(same);
        ikeSaList.releaseSa(same);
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
    sa->destroy(ikeReason(IKE_DEL_CLEARING));
    ikeSaList.releaseSa(sa);
    ASSERT_TRUE(kt::eventually([&] { return ikeSaList.getSa(ref) == nullptr; }));

    // The standby imports it and takes over: its first word to charon is
    // the synchronisation request in message id 0.
    ikeSaList.setHaMode(IKE_HA_PASSIVE);
    ASSERT_EQ(0, IkeImportIkeSa(ref, record));
    IkeSa* standby = ikeSaList.getSa(ref);
    ASSERT_NE(nullptr, standby);
    auto* s2 = static_cast<Ike2Sa*>(standby);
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
    EXPECT_EQ(0xFA, standby->getState());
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

// A peer that restarted with the same secret lost the SA: it answers our
// next request with an unprotected INVALID_IKE_SPI carrying the token it
// handed over before (made by the same answer code as ours), and our SA is
// deleted at once; another token changes nothing.
TEST_F(Ike2CharonTakeover, RestartedPeersTokenEndsTheSa) {
    const std::string peerSecret = "A1B2C3D4E5F60718293A";
    struct Case {
        const char* name;
        std::string restartedWith;
        bool deleted;
        unsigned event;
    } cases[] = {{"another secret", "0102030405060708", false, IKE2_LOG_QCD_MISMATCH},
                 {"the same secret", peerSecret, true, IKE2_LOG_QCD_VERIFIED}};
    IkeSa* sa = establish();
    ASSERT_NE(nullptr, sa);
    auto* s2 = static_cast<Ike2Sa*>(sa);
    // The token the peer handed over for this SA, its own SPI first.
    uint8_t token[IKE2_QCD_TOKEN_SIZE];
    ASSERT_NE(0u, makeQcdToken(peerSecret, 0, reinterpret_cast<const uint8_t*>(&sa->peerSpi),
                               reinterpret_cast<const uint8_t*>(&sa->mySpi), token));
    s2->qcdToken.assign(token, sizeof token);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes request = livenessCheck(sa);
        ASSERT_FALSE(request.empty());
        // The restarted peer's answer: its QCD secret is the one it restarted with.
        LPARAMS::server.IKE.QCD_SECRET.setValue(c.restartedWith);
        FromCharon rcvd(request, 4500, 4501);
        ASSERT_TRUE(rcvd.checkHeader()) << rcvd.error();
        uint8_t answer[256];
        const uint32_t n = ike2FormNotifyAnswer(&rcvd, IKE2_N_INVALID_IKE_SPI, answer);
        ASSERT_GT(n, 4u + IKE_HEADER_SIZE + 8);
        LogCapture log;
        take(sa, Bytes(answer, answer + n));
        const auto ids = log.ids();
        EXPECT_EQ(1, std::count(ids.begin(), ids.end(), c.event));
        EXPECT_EQ(c.deleted, sa->dead()) << std::hex << (unsigned)sa->getState();
        if (c.deleted) {
            EXPECT_EQ(66u, sa->deleteWord >> 16) << "deleted for the peer's QCD token";
        } else {
            // Our check is still waiting for charon's answer, which comes.
            relay(sa, request);
            EXPECT_EQ(0xFA, sa->getState());
        }
    }
    ikeSaList.releaseSa(sa);
}
