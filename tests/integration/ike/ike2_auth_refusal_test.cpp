// Our initiator refusing charon's authentication: charon accepted our AUTH
// and holds an established IKE SA, so ours must tell it (an INFORMATIONAL
// with AUTHENTICATION_FAILED) before it goes; afterwards neither side keeps
// an IKE SA and no child SA is installed.
#include <thread>

#include "ike/ike_create.h"
#include "ike2_charon_certs.h"

namespace {

// The suites of this file (fixtures of the charon header, named apart from
// the other files' suites).
struct Ike2Refusal : Ike2Charon {};
struct Ike2CertRefusal : Ike2CharonCerts {};

// After charon's IKE_AUTH answer reached our initiator and its AUTH failed
// our check: our INFORMATIONAL request (message ID 2) carries only
// AUTHENTICATION_FAILED, charon deletes its IKE SA and answers, and our SA
// is gone without a child SA.
void expectRefusalTold(Ike2Charon& t, IkeSa* sa) {
    ASSERT_EQ(3u, host().sent.size()) << "an INFORMATIONAL after IKE_AUTH, no other trial";
    const Bytes info = host().sent.back().bytes;
    ASSERT_GE(info.size(), 4u + IKE_HEADER_SIZE);
    EXPECT_EQ(37, info[4 + 18]) << "INFORMATIONAL";
    EXPECT_EQ(0x08, info[4 + 19]) << "I flag, a request";
    EXPECT_EQ(2u, ikeGet32(&info[4 + 20]));
    EXPECT_FALSE(sa->dead()) << "the SA waits for the answer";
    std::vector<std::vector<std::string>> rows;
    if (t.tsharkReads(sa, {info}, rows, {"isakmp.exchangetype", "isakmp.typepayload", "isakmp.notify.msgtype"})) {
        ASSERT_EQ(1u, rows.size());
        EXPECT_EQ("37", rows[0][0]);
        EXPECT_EQ("24", rows[0][2]) << "AUTHENTICATION_FAILED alone";
    }
    t.sendToCharon(info);
    const std::string logFile = t.logDir + "/charon.log";
    EXPECT_TRUE(kt::eventually([&] {
        return kt::readFile(logFile).find("parsed INFORMATIONAL request 2 [ N(AUTH_FAILED) ]") != std::string::npos;
    })) << kt::readFile(logFile);
    EXPECT_TRUE(kt::eventually([&] { return t.listSas().find("r: #") == std::string::npos; })) << t.listSas();
    const Bytes answer = t.receiveNatt();
    ASSERT_GE(answer.size(), 32u) << kt::readFile(logFile);
    EXPECT_EQ(37, answer[4 + 18]);
    t.takeAtNatt(sa, answer);
    EXPECT_TRUE(sa->dead()) << std::hex << (unsigned)sa->getState();
    EXPECT_EQ(100u, sa->getDeleteWord() >> 16) << std::hex << sa->getDeleteWord();
    for (const khost::Bundle& b : khost::sadb().bundles()) EXPECT_NE(sa->mySpi, b.ref) << "no child SA";
    EXPECT_EQ(3u, host().sent.size()) << "no new trial";
    EXPECT_EQ(0u, createIkeSaReqList.size()) << "the creation is over";
}

}  // namespace

// Our preshared key for checking charon differs from the one we sign with:
// charon accepts our AUTH, we refuse its own.
TEST_F(Ike2Refusal, InitiatorRefusesAWrongPresharedKey) {
    host().peerPsk = "ike-other";
    host().psks.push_back({"ike-other", "not the test psk"});
    startInitiator("aes128-sha256-modp2048");
    IkeSa* sa = relayInit();
    ASSERT_NE(nullptr, sa);
    ASSERT_EQ(2u, host().sent.size());
    relayAuth(sa);
    expectRefusalTold(*this, sa);
    ikeSaList.releaseSa(sa);
}

// The credential service answers our initiator's peer-credential query
// later, from another thread: nothing is established before the answer,
// and the resumed exchange checks charon's AUTH with the credential given
// (refused and told with another key, established with charon's).
TEST_F(Ike2Refusal, InitiatorVerifiesAfterALateCredentialAnswer) {
    host().psks.push_back({"ike-other", "not the test psk"});
    struct Case {
        const char* key;  // the credential given
        bool established;
    } cases[] = {{"ike-other", false}, {"ike-t", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        host().sent.clear();
        IkeQuery* pending = nullptr;
        host().openPeer = [&](IkeSyncQuery& q) { pending = q.async(); };
        startInitiator("aes128-sha256-modp2048");
        IkeSa* sa = relayInit();
        ASSERT_NE(nullptr, sa);
        ASSERT_EQ(2u, host().sent.size());
        relayAuth(sa);
        ASSERT_NE(nullptr, pending) << "the query waits";
        EXPECT_NE(0xFA, sa->getState()) << "not established before the credential";
        EXPECT_EQ(2u, host().sent.size());
        std::thread([&] {
            const CRD_HANDLE handle{IKE_CRD_PSK, const_cast<char*>(c.key), nullptr, 0};
            EXPECT_TRUE(pending->setParam(12, reinterpret_cast<const uint8_t*>(&handle)));
            pending->done(0, 0);
        }).join();
        host().openPeer = nullptr;
        if (c.established) {
            EXPECT_EQ(IKE_STATE_WITH_IPSEC, sa->getState()) << kt::readFile(logDir + "/charon.log");
            expectChild(sa);
            sa->destroy(ikeReason(IKE_DEL_CLEARING));
        } else {
            expectRefusalTold(*this, sa);
        }
        ikeSaList.releaseSa(sa);
    }
}

// charon answers with a self-signed certificate our CA did not issue.
TEST_F(Ike2CertRefusal, InitiatorRefusesAnUntrustedCertificate) {
    ASSERT_TRUE(makeStranger());
    std::string sides = certSides();
    sides.replace(sides.find("charon.pem"), 10, "stranger.pem");
    sides.replace(sides.find("id = charon.kormine.test"), 24, "id = stranger.kormine.test");
    startInitiator("aes128-sha256-modp2048", sides, "");
    IkeSa* sa = relayInit();
    ASSERT_NE(nullptr, sa);
    ASSERT_EQ(2u, host().sent.size());
    relayAuth(sa);
    EXPECT_FALSE(peerAlgorithm.empty()) << "charon's signature was checked";
    expectRefusalTold(*this, sa);
    ikeSaList.releaseSa(sa);
}

// charon asks for a child SA with IPv6 selectors only, which we cannot
// take: message 3 leaves a child error (TS_UNACCEPTABLE) before the child
// is negotiated. Our answer carries that notify and no SA or TS, nothing is
// installed, and both sides keep the IKE SA.
TEST_F(Ike2Refusal, ResponderRefusesAChildItCannotRead) {
    ASSERT_TRUE(
        charon.loadConf("connections { s { version = 2\n local_addrs = 127.0.0.1\n remote_addrs = 127.0.0.1\n"
                        " remote_port = " +
                        std::to_string(charon.port()) +
                        "\n mobike = no\n"
                        " proposals = aes128-sha256-modp2048\n"
                        " local { auth = psk\n id = initiator@kormine.test }\n"
                        " remote { auth = psk\n id = responder@kormine.test }\n"
                        " children { cs { esp_proposals = aes128-sha256\n local_ts = fec0::1/128\n"
                        " remote_ts = fec0::2/128 } } } }\n"
                        "secrets { ike-t { id-1 = initiator@kormine.test\n secret = \"test psk\" } }\n"));
    ASSERT_EQ(0, charon.swanctl("--initiate --child cs --timeout -1"));
    IkeSa* sa = answerInitAndAuth();
    ASSERT_NE(nullptr, sa);
    ASSERT_EQ(2u, host().sent.size()) << "the IKE_AUTH answer";
    EXPECT_EQ(IKE_STATE_CONFIGURED, sa->getState()) << "established without child SA";
    for (const khost::Bundle& b : khost::sadb().bundles()) EXPECT_NE(sa->mySpi, b.ref) << "no child SA";
    std::vector<std::vector<std::string>> rows;
    if (tsharkReads(sa, {host().sent[1].bytes}, rows, {"isakmp.typepayload", "isakmp.notify.msgtype"})) {
        ASSERT_EQ(1u, rows.size());
        const std::string inner = "," + rows[0][0] + ",";
        for (const char* t : {",33,", ",44,", ",45,"}) EXPECT_EQ(std::string::npos, inner.find(t)) << t << inner;
        EXPECT_NE(std::string::npos, ("," + rows[0][1] + ",").find(",38,")) << "TS_UNACCEPTABLE: " << rows[0][1];
    }
    expectChildRefused("TS_UNACCEPTABLE");
    sa->destroy(ikeReason(IKE_DEL_CLEARING));
    ikeSaList.releaseSa(sa);
}

// No IKE rule takes charon's IKE_SA_INIT: nothing is answered and the SA
// goes with the lookup's failure (82) as its reason, not the generic 90.
TEST_F(Ike2Refusal, ResponderWithoutRuleRecordsTheLookupFailure) {
    host().responderRules.clear();
    initiate("aes128-sha256-modp2048");
    IkeSa* sa = takeInitRequest();
    ASSERT_NE(nullptr, sa);
    EXPECT_TRUE(host().sent.empty()) << "no answer";
    EXPECT_TRUE(sa->dead()) << std::hex << (unsigned)sa->getState();
    EXPECT_EQ(82u, sa->getDeleteWord() >> 16) << std::hex << sa->getDeleteWord();
    ikeSaList.releaseSa(sa);
}

// Our responder settles on its rule once it knows charon's identity and
// AUTH method: a rule that refuses the identity answers
// AUTHENTICATION_FAILED (neither side keeps an SA); no rule at all ends our
// SA with the lookup's failure (82/54), unanswered; another rule becomes
// the SA's and the SA is established under it.
TEST_F(Ike2Refusal, ResponderSettlesItsRuleOnThePeersIdentity) {
    struct Case {
        const char* name;
        bool found;
        uint32_t rule;  // IKE_RULE_ID_INVALID's value: the identity is refused
    } cases[] = {
        {"refused identity", true, IKE_RULE_ID_INVALID.value},
        {"no rule", false, 1},
        {"another rule", true, 7},
    };
    unsigned n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host().sent.clear();
        std::string seenPeer;
        uint32_t seenMethod = 0;
        host().clarify = [&](const IkeIdPtr& peer, uint32_t method, IKE_RULE_ID& rule) {
            seenPeer.assign((const char*)peer.data, peer.length);
            seenMethod = method;
            rule = IKE_RULE_ID{c.rule};
            return c.found;
        };
        initiate("aes128-sha256-modp2048", "test psk", "aes128-sha256", "c" + std::to_string(++n));
        IkeSa* sa = answerInitAndAuth();
        host().clarify = nullptr;
        ASSERT_NE(nullptr, sa);
        EXPECT_EQ("initiator@kormine.test", seenPeer);
        EXPECT_EQ(2u, seenMethod) << "a preshared key";
        if (!c.found) {
            EXPECT_EQ(1u, host().sent.size()) << "IKE_AUTH unanswered";
            EXPECT_TRUE(sa->dead());
            EXPECT_EQ(82u, sa->getDeleteWord() >> 16) << std::hex << sa->getDeleteWord();
            ASSERT_EQ(0, charon.swanctl("--terminate --ike c" + std::to_string(n) + " --force"));
        } else if (c.rule == IKE_RULE_ID_INVALID.value) {
            ASSERT_EQ(2u, host().sent.size()) << "the IKE_AUTH answer";
            expectRefused(sa, "c" + std::to_string(n));
        } else {
            ASSERT_EQ(2u, host().sent.size()) << "the IKE_AUTH answer";
            expectEstablished(sa);
            EXPECT_EQ(7u, sa->ikeRule.value);
            sa->destroy(ikeReason(IKE_DEL_CLEARING));
        }
        ikeSaList.releaseSa(sa);
    }
}
