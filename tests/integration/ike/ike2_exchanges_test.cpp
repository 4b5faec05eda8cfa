// The IKEv2 exchanges against charon in a network namespace of its own,
// with the test's socket there: charon initiates and our responder answers,
// or our initiator (asked for a child SA through the SA database's entry
// point) starts toward charon's responder; both through the real IKEv2 code
// over the test fakes and the real crypto provider, with preshared keys or
// RSA certificates. Our SK keys (the copies an active cluster node keeps)
// equal the ones charon logged, charon lists the IKE SA as established and
// the SA database got the child SA with the SPIs crosswise.
#include "ike2_charon_certs.h"

TEST_F(Ike2Charon, ResponderWithPresharedKeys) {
    initiate("aes128-sha256-modp2048");
    Bytes first;
    IkeSa* sa = takeInitRequest(&first);
    ASSERT_NE(nullptr, sa);
    ASSERT_EQ(1u, host().sent.size()) << "one answer";
    const Bytes answer = host().sent[0].bytes;
    ASSERT_GE(answer.size(), 28u);
    EXPECT_EQ(0x20, answer[19]) << "R flag, responder";
    // SA, KE, Nr, both NAT-D, CHILDLESS_IKEV2_SUPPORTED and
    // IKEV2_FRAGMENTATION_SUPPORTED (charon offers it).
    EXPECT_EQ(std::vector<std::string>({"33", "34", "40", "41:16388", "41:16389", "41:16418", "41:16430"}),
              payloads(answer));
    EXPECT_TRUE(std::equal(first.begin(), first.begin() + 8, answer.begin())) << "the initiator's SPI";

    // charon takes the answer: its IKE_AUTH request (message 1), moved to
    // the NAT traversal ports, names our SPI.
    const Bytes auth = answerInit(answer);
    ASSERT_GE(auth.size(), 32u) << kt::readFile(logDir + "/charon.log");
    EXPECT_EQ(0u, ikeGet32(&auth[0])) << "the non-ESP marker";
    EXPECT_EQ(35, auth[4 + 18]) << "IKE_AUTH";
    EXPECT_EQ(1u, ikeGet32(&auth[4 + 20]));
    EXPECT_TRUE(std::equal(answer.begin() + 8, answer.begin() + 16, auth.begin() + 12));

    // The IKE_AUTH request continues the parked exchange: SKEYSEED, the
    // keys, the initiator's AUTH checked, our answer.
    FromCharon next(auth, 4500, 4501);
    ASSERT_TRUE(next.checkHeader()) << next.error();
    IkeSa* same = getSA2(&next);
    ASSERT_EQ(sa, same);
    next.receive(same);
    ikeSaList.releaseSa(same);
    ASSERT_EQ(2u, host().sent.size()) << "the IKE_AUTH answer";
    expectEstablished(sa);

    // tshark, given our keys, reads both answers without a malformed item;
    // inside IKE_AUTH's Encrypted payload IDr, AUTH, SA, TSi and TSr.
    std::vector<std::vector<std::string>> rows;
    if (tsharkReads(sa, {host().sent[0].bytes, host().sent[1].bytes}, rows)) {
        ASSERT_EQ(2u, rows.size());
        EXPECT_EQ("34", rows[0][0]);
        EXPECT_EQ("35", rows[1][0]);
        for (const char* t : {",36,", ",39,", ",33,", ",44,", ",45,"})
            EXPECT_NE(std::string::npos, ("," + rows[1][1] + ",").find(t)) << rows[1][1];
    }
    sa->destroy(ikeReason(IKE_DEL_CLEARING));
    ikeSaList.releaseSa(sa);
}

// A wrong preshared key: our responder answers AUTHENTICATION_FAILED, and
// neither side keeps an IKE SA or installs a child SA.
TEST_F(Ike2Charon, ResponderRefusesAWrongPresharedKey) {
    initiate("aes128-sha256-modp2048", "not the test psk");
    IkeSa* sa = answerInitAndAuth();
    ASSERT_NE(nullptr, sa);
    ASSERT_EQ(2u, host().sent.size()) << "the IKE_AUTH answer";
    expectRefused(sa, "t");
    ikeSaList.releaseSa(sa);
}

// The proposal table: IKE and ESP transforms charon and our policy agree on.
TEST_F(Ike2Charon, ResponderWithEachProposal) {
    struct Case {
        const char *ike, *esp;
        std::vector<khost::ListedTransform> ikeList, ipsecList;
    } cases[] = {
        {"aes128gcm16-prfsha256-ecp256",
         "aes128gcm16",
         {{2, 0x6a002f10}, {4, 0x6005000}, {5, 0x1007400}},
         {{2, 0x6a002f10}}},
        {"aes256-sha384-modp3072",
         "aes256-sha256",
         {{2, 0x2002f20}, {4, 0x6005100}, {1, 0xa6005100}, {5, 0x1006400}},
         {{2, 0x2002f20}, {1, 0x66005000}}},
    };
    unsigned n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ike);
        khost::policy().ikeList = c.ikeList;
        khost::policy().ipsecList = c.ipsecList;
        initiate(c.ike, "test psk", c.esp, "p" + std::to_string(++n));
        IkeSa* sa = answerInitAndAuth();
        ASSERT_NE(nullptr, sa);
        expectEstablished(sa);
        sa->destroy(ikeReason(IKE_DEL_CLEARING));
        ikeSaList.releaseSa(sa);
    }
}

// An IKE_AUTH request without SA payload: the IKE SA is established without
// a child SA on both sides.
TEST_F(Ike2Charon, ResponderWithoutChildSa) {
    childless = true;
    initiate("aes128-sha256-modp2048");
    IkeSa* sa = answerInitAndAuth();
    ASSERT_NE(nullptr, sa);
    ASSERT_EQ(2u, host().sent.size()) << "the IKE_AUTH answer";
    sendToCharon(host().sent[1].bytes);
    ASSERT_TRUE(kt::eventually([&] { return listSas().find("ESTABLISHED") != std::string::npos; })) << listSas();
    EXPECT_EQ(std::string::npos, listSas().find("INSTALLED")) << listSas();
    EXPECT_EQ(IKE_STATE_ESTABLISHED, sa->getState()) << "established without child SA";
    for (const khost::Bundle& b : khost::sadb().bundles()) EXPECT_NE(sa->mySpi, b.ref) << "no child SA";
    sa->destroy(ikeReason(IKE_DEL_CLEARING));
    ikeSaList.releaseSa(sa);
}

// charon's KE is not of the group our policy chooses: INVALID_KE_PAYLOAD
// with a zero responder SPI, charon's retry with that group on the same SA,
// then the IKE SA and its child established as ever.
TEST_F(Ike2Charon, ResponderAsksForAnotherGroup) {
    khost::policy().ikeList = {{2, 0x2002f10}, {4, 0x6005000}, {1, 0x66005000}, {5, 0x1007400}};
    initiate("aes128-sha256-modp2048-ecp256");
    IkeSa* sa = takeInitRequest();
    ASSERT_NE(nullptr, sa);
    ASSERT_EQ(1u, host().sent.size());
    const Bytes retry = host().sent[0].bytes;
    EXPECT_EQ(std::vector<std::string>({"41:17"}), payloads(retry)) << "INVALID_KE_PAYLOAD alone";
    EXPECT_EQ(0u, ikeGet32(&retry[8]) | ikeGet32(&retry[12])) << "no responder SPI";
    EXPECT_EQ(19u, ikeGet16(&retry[28 + 8])) << "ECP-256 asked for";
    host().sent.clear();
    sendInitAnswer(retry);
    ikeSaList.releaseSa(sa);
    IkeSa* again = answerInitAndAuth();
    ASSERT_EQ(sa, again) << "the retry reaches the same SA";
    expectEstablished(again);
    again->destroy(ikeReason(IKE_DEL_CLEARING));
    ikeSaList.releaseSa(again);
}

// Every IKE_SA_INIT request needs a cookie (MAX_HALFOPEN 0): charon's retry
// with our COOKIE makes the SA, which completes as ever.
TEST_F(Ike2Charon, ResponderCompletesAfterItsCookie) {
    struct NoHalfOpen {
        decltype(LPARAMS::server.IKE.MAX_HALFOPEN.getValue()) saved = LPARAMS::server.IKE.MAX_HALFOPEN.getValue();
        NoHalfOpen() { LPARAMS::server.IKE.MAX_HALFOPEN.setValue(0); }
        ~NoHalfOpen() { LPARAMS::server.IKE.MAX_HALFOPEN.setValue(saved); }
    } noHalfOpen;
    initiate("aes128-sha256-modp2048");
    const Bytes first = charon.receive();
    ASSERT_GE(first.size(), 28u);
    initTaken.push_back(first);  // its resends are not the retry
    FromCharon request(first, (uint16_t)charon.port());
    ASSERT_TRUE(request.checkHeader()) << request.error();
    EXPECT_EQ(nullptr, getSA2(&request)) << "no SA without a cookie";
    ASSERT_EQ(1u, host().sent.size());
    const Bytes cookie = host().sent[0].bytes;
    EXPECT_EQ(std::vector<std::string>({"41:16390"}), payloads(cookie));
    host().sent.clear();
    sendInitAnswer(cookie);
    IkeSa* sa = answerInitAndAuth();
    ASSERT_NE(nullptr, sa);
    expectEstablished(sa);
    sa->destroy(ikeReason(IKE_DEL_CLEARING));
    ikeSaList.releaseSa(sa);
}

// Our initiator toward charon's responder (charon's encap = yes fakes its
// NAT-D, so both sides move to the NAT traversal ports at IKE_AUTH): message
// 3 with our AUTH, charon's answer authenticated, the child SA installed on
// both sides with the same keys.
TEST_F(Ike2Charon, InitiatorWithPresharedKeys) {
    startInitiator("aes128-sha256-modp2048");
    IkeSa* sa = relayInit();
    ASSERT_NE(nullptr, sa);
    ASSERT_EQ(2u, host().sent.size()) << "IKE_SA_INIT once, then IKE_AUTH";
    completeAuth(sa);
    // tshark reads both requests; inside IKE_AUTH's Encrypted payload IDi, AUTH, SA, TSi and TSr.
    std::vector<std::vector<std::string>> rows;
    if (tsharkReads(sa, {host().sent[0].bytes, host().sent[1].bytes}, rows)) {
        ASSERT_EQ(2u, rows.size());
        EXPECT_EQ("34", rows[0][0]);
        EXPECT_EQ("35", rows[1][0]);
        for (const char* t : {",35,", ",39,", ",33,", ",44,", ",45,"})
            EXPECT_NE(std::string::npos, ("," + rows[1][1] + ",").find(t)) << rows[1][1];
    }
    sa->destroy(ikeReason(IKE_DEL_CLEARING));
    ikeSaList.releaseSa(sa);
}

// The credential lookup gives our initiator no credential: the exchange ends
// here with "no own credential" (84/501), and no IKE_AUTH without IDi goes out.
TEST_F(Ike2Charon, InitiatorWithoutOwnCredentialSendsNoIkeAuth) {
    startInitiator("aes128-sha256-modp2048");
    host().openMine = [](IkeSyncQuery& q) { q.done(0, 0); };
    IkeSa* sa = relayInit();
    ASSERT_NE(nullptr, sa);
    EXPECT_EQ(1u, host().sent.size()) << "IKE_SA_INIT only";
    EXPECT_TRUE(sa->dead()) << std::hex << (unsigned)sa->getState();
    EXPECT_EQ(84u << 16, sa->getDeleteWord() & 0xFFFF0000u) << std::hex << sa->getDeleteWord();
    host().openMine = nullptr;
    ikeSaList.releaseSa(sa);
}

// charon holds another preshared key: it answers our IKE_AUTH request with
// AUTHENTICATION_FAILED alone; our IKE SA ends (the peer's error recorded),
// no child SA is installed and charon keeps no IKE SA.
TEST_F(Ike2Charon, InitiatorTakesTheResponderRefusal) {
    startInitiator("aes128-sha256-modp2048", kPskSides,
                   "ike-t { id-1 = initiator@kormine.test\n secret = \"not the test psk\" }");
    IkeSa* sa = relayInit();
    ASSERT_NE(nullptr, sa);
    ASSERT_EQ(2u, host().sent.size());
    relayAuth(sa);
    EXPECT_TRUE(sa->dead()) << std::hex << (unsigned)sa->getState();
    EXPECT_EQ(IKE2_PEER_REPORTED_ERROR, sa->getDeleteWord() & 0xFFFF0000u) << std::hex << sa->getDeleteWord();
    for (const khost::Bundle& b : khost::sadb().bundles()) EXPECT_NE(sa->mySpi, b.ref) << "no child SA";
    EXPECT_TRUE(kt::eventually([&] { return listSas().find("r: #") == std::string::npos; })) << listSas();
    ikeSaList.releaseSa(sa);
}

// charon answers our MODP-2048 public value with INVALID_KE_PAYLOAD naming
// ECP-256, which our proposal offers: message 1 again with the same SPI and
// an ECP-256 KE, then the IKE SA and child SA as usual.
TEST_F(Ike2Charon, InitiatorRetriesWithTheGroupAskedFor) {
    khost::policy().ikeList = {{2, 0x2002f10}, {4, 0x6005000}, {1, 0x66005000}, {5, 0x1006300}, {5, 0x1007400}};
    startInitiator("aes128-sha256-ecp256");
    IkeSa* sa = relayInit();
    ASSERT_NE(nullptr, sa);
    ASSERT_EQ(2u, host().sent.size()) << "message 1 again";
    const Bytes& first = host().sent[0].bytes;
    const Bytes& again = host().sent[1].bytes;
    EXPECT_TRUE(std::equal(first.begin(), first.begin() + 8, again.begin())) << "the same SPI";
    EXPECT_EQ(0u, ikeGet32(&again[8]) | ikeGet32(&again[12]));
    EXPECT_EQ(payloads(first), payloads(again));
    const size_t ke = IKE_HEADER_SIZE + ikeGet16(&first[IKE_HEADER_SIZE + 2]);  // KE follows SA
    EXPECT_EQ(14u, ikeGet16(&first[ke + 4])) << "MODP-2048 first";
    const size_t ke2 = IKE_HEADER_SIZE + ikeGet16(&again[IKE_HEADER_SIZE + 2]);
    EXPECT_EQ(19u, ikeGet16(&again[ke2 + 4])) << "then ECP-256";
    finishAfterRetry(sa);
}

// charon sends a COOKIE once one half-open SA exists.
struct Ike2CharonCookies : Ike2Charon {
    void SetUp() override {
        charonSettings = "  cookie_threshold = 1\n";
        Ike2Charon::SetUp();
    }
};

// With one half-open SA held at charon (a copy of our message 1 under
// another SPI), charon answers our IKE_SA_INIT with a COOKIE: we send
// message 1 again with the COOKIE first and the same SA, KE and nonce,
// and the IKE SA and child SA are established.
TEST_F(Ike2CharonCookies, InitiatorResendsWithTheCookie) {
    startInitiator("aes128-sha256-modp2048");
    ASSERT_EQ(1u, host().sent.size());
    Bytes decoy = host().sent[0].bytes;
    decoy[0] ^= 0xFF;
    sendto(charon.fd, decoy.data(), decoy.size(), 0, (const sockaddr*)&charonIke, sizeof charonIke);
    const Bytes decoyAnswer = charon.receive();
    ASSERT_GE(decoyAnswer.size(), 28u) << kt::readFile(logDir + "/charon.log");
    EXPECT_NE(0u, ikeGet32(&decoyAnswer[8])) << "charon made the half-open SA";

    IkeSa* sa = relayInit();
    ASSERT_NE(nullptr, sa);
    ASSERT_EQ(2u, host().sent.size()) << "message 1 again";
    const Bytes& first = host().sent[0].bytes;
    const Bytes& again = host().sent[1].bytes;
    ASSERT_EQ("41:" + std::to_string(IKE2_NOTIFY_COOKIE), payloads(again).at(0)) << "the COOKIE first";
    const size_t cookie = ikeGet16(&again[IKE_HEADER_SIZE + 2]);
    EXPECT_TRUE(std::equal(first.begin(), first.begin() + 16, again.begin())) << "the same SPIs";
    EXPECT_TRUE(std::equal(first.begin() + IKE_HEADER_SIZE, first.end(), again.begin() + IKE_HEADER_SIZE + cookie))
        << "the same SA, KE, nonce and notifies";
    finishAfterRetry(sa);
}

// Method 14 both ways: our IKE_SA_INIT lists the token's hashes, charon
// answers with its list, our AUTH carries sha256WithRSAEncryption and our
// certificate, charon's signature is checked against the CA.
TEST_F(Ike2CharonCerts, InitiatorWithDigitalSignatures) {
    startInitiator("aes128-sha256-modp2048", certSides(), "");
    const Bytes first = host().sent.at(0).bytes;
    const auto list = payloads(first);
    EXPECT_NE(list.end(), std::find(list.begin(), list.end(), "41:16431")) << "SIGNATURE_HASH_ALGORITHMS";
    IkeSa* sa = relayInit();
    ASSERT_NE(nullptr, sa);
    completeAuth(sa);
    EXPECT_EQ(1, host().makeAuthQueries) << "our AUTH signed on the token once";
    EXPECT_FALSE(peerAlgorithm.empty()) << "charon signed with method 14";
    const std::string log = kt::readFile(logDir + "/charon.log");
    EXPECT_NE(std::string::npos,
              log.find("authentication of 'ours.kormine.test' with RSA_EMSA_PKCS1_SHA2_256 successful"))
        << log;
    sa->destroy(ikeReason(IKE_DEL_CLEARING));
    ikeSaList.releaseSa(sa);
}

// charon without RFC 7427 (signature_authentication = no) sends no hash
// list: both AUTH payloads use method 1, RSA with SHA-1.
struct Ike2CharonClassicSignatures : Ike2CharonCerts {
    void SetUp() override {
        charonSettings = "  signature_authentication = no\n";
        signedWithSha256 = false;
        Ike2CharonCerts::SetUp();
    }
};

TEST_F(Ike2CharonClassicSignatures, InitiatorWithRsaSignatures) {
    startInitiator("aes128-sha256-modp2048", certSides(), "");
    IkeSa* sa = relayInit();
    ASSERT_NE(nullptr, sa);
    completeAuth(sa);
    EXPECT_TRUE(peerAlgorithm.empty()) << "charon signed with method 1";
    const std::string log = kt::readFile(logDir + "/charon.log");
    EXPECT_NE(std::string::npos, log.find("authentication of 'ours.kormine.test' with RSA signature successful"))
        << log;
    sa->destroy(ikeReason(IKE_DEL_CLEARING));
    ikeSaList.releaseSa(sa);
}

// charon initiating with a self-signed certificate our CA did not issue:
// our responder's signature check fails, it answers AUTHENTICATION_FAILED,
// and neither side keeps an IKE SA; no child SA is installed.
TEST_F(Ike2CharonCerts, ResponderRefusesAnUntrustedCertificate) {
    ASSERT_TRUE(makeStranger());
    charonInitiates("stranger.pem", "stranger.kormine.test");
    IkeSa* sa = answerInitAndAuth();
    ASSERT_NE(nullptr, sa);
    ASSERT_EQ(2u, host().sent.size()) << "the IKE_AUTH answer";
    EXPECT_TRUE(peerAlgorithm.size() > 0) << "the signature was checked (method 14)";
    expectRefused(sa, "u");
    ikeSaList.releaseSa(sa);
}

// charon initiating with its certificate from our CA: our responder checks
// its method-14 signature, answers with our certificate and AUTH signed on
// the token, and the IKE SA and child SA are established on both sides.
TEST_F(Ike2CharonCerts, ResponderWithDigitalSignatures) {
    charonInitiates("charon.pem", "charon.kormine.test");
    IkeSa* sa = answerInitAndAuth();
    ASSERT_NE(nullptr, sa);
    ASSERT_EQ(2u, host().sent.size()) << "the IKE_AUTH answer";
    EXPECT_FALSE(peerAlgorithm.empty()) << "charon signed with method 14";
    expectEstablished(sa);
    const std::string log = kt::readFile(logDir + "/charon.log");
    EXPECT_NE(std::string::npos,
              log.find("authentication of 'ours.kormine.test' with RSA_EMSA_PKCS1_SHA2_256 successful"))
        << log;
    sa->destroy(ikeReason(IKE_DEL_CLEARING));
    ikeSaList.releaseSa(sa);
}

// charon with a small fragment size sends its IKE_AUTH request in
// fragments; our responder holds them, rebuilds the request and answers.
struct Ike2CharonFragments : Ike2Charon {
    Ike2CharonFragments() { charonSettings = "  fragment_size = 300\n"; }
};

TEST_F(Ike2CharonFragments, ResponderRebuildsFragmentedAuth) {
    initiate("aes128-sha256-modp2048");
    IkeSa* sa = takeInitRequest();
    ASSERT_NE(nullptr, sa);
    ASSERT_EQ(1u, host().sent.size());
    ASSERT_TRUE(sa->getFlags() & IKE_SA_V2_FRAG_B) << "fragmentation agreed";
    sa->logger.level = 2;  // the fragment events
    LogCapture log;
    unsigned fragments = 0;
    for (;;) {
        const Bytes gram = fragments == 0 ? answerInit(host().sent[0].bytes) : receiveNatt();
        ASSERT_GE(gram.size(), 32u) << kt::readFile(logDir + "/charon.log");
        ASSERT_EQ(53, gram[4 + 16]) << "an Encrypted Fragment payload follows the header";
        ++fragments;
        FromCharon next(gram, 4500, 4501);
        ASSERT_TRUE(next.checkHeader()) << next.error();
        IkeSa* same = getSA2(&next);
        ASSERT_EQ(sa, same);
        const size_t before = host().sent.size();
        next.receive(same);
        ikeSaList.releaseSa(same);
        if (host().sent.size() != before) break;
        ASSERT_LT(fragments, 20u);
    }
    EXPECT_GE(fragments, 2u);
    EXPECT_TRUE(sa->getFlags() & IKE_SA_FRAGMENTING) << "the peer fragments, so do we";
    const auto ids = log.ids();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 37u), (long)fragments - 1);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 38u), 1);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 63u), 1) << "Peer activated IKE Fragmentation";
    expectEstablished(sa);
    sa->destroy(ikeReason(IKE_DEL_CLEARING));
    ikeSaList.releaseSa(sa);
}
