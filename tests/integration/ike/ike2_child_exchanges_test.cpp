// The IKEv2 exchanges on an established SA against charon: INFORMATIONAL
// deletions of the child SA and of the IKE SA and the liveness check, in
// both roles. Each case first sets up the IKE SA and its child as the
// IKE_SA_INIT/IKE_AUTH tests do, then relays the further exchange between
// charon and our SA; what charon lists and what the fake SA database holds
// must agree afterwards.
#include "ike2_charon_fixture.h"

#include <sstream>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "ike2/ike2_xchg_info.h"
#include "ike2_forged_answer.h"

namespace {

// charon's keys of its last child SA from its level-4 log: the encryption
// and integrity keys of each direction and the length of the seed they came
// from (Ni | Nr, with g^ir in front under PFS).
struct ChildKeys {
    std::string encI, encR, integI, integR;
    size_t seed = 0;
};
ChildKeys charonChildKeys(const std::string& log) {
    const auto r = kt::run({"/usr/bin/python3", "-c",
                            "import sys; sys.path.insert(0, sys.argv[1]); import charonlib as c\n"
                            "t = open(sys.argv[2], errors='replace').read()\n"
                            "for l in ('encryption initiator key', 'encryption responder key',\n"
                            "          'integrity initiator key', 'integrity responder key', 'seed'):\n"
                            "    d = c._hexdumps(t, l)\n"
                            "    print(d[-1].hex() if d else '-')",
                            CHARONLIB_DIR, log});
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < r.output.size()) {
        const size_t end = r.output.find('\n', at);
        lines.push_back(r.output.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    ChildKeys k;
    if (lines.size() < 5) return k;
    k.encI = lines[0];
    k.encR = lines[1];
    k.integI = lines[2];
    k.integR = lines[3];
    k.seed = lines[4].size() / 2;
    return k;
}

// What the fake's proofs hold for a key: AES-128-CBC of the fixed block
// under the proof's IV, or its HMAC-SHA2-256 truncated to 16 bytes.
std::string cipherProof(const std::string& keyHex, const std::vector<uint8_t>& iv) {
    const Bytes key = hex(keyHex);
    uint8_t out[sizeof khost::kProofBlock];
    int n = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out, &n, khost::kProofBlock, sizeof khost::kProofBlock);
    EVP_CIPHER_CTX_free(ctx);
    return toHex(out, 16);
}
std::string macProof(const std::string& keyHex) {
    const Bytes key = hex(keyHex);
    uint8_t out[32];
    unsigned n = 0;
    HMAC(EVP_sha256(), key.data(), (int)key.size(), khost::kProofBlock, sizeof khost::kProofBlock, out, &n);
    return toHex(out, 12);
}

// The installed SA's keys are charon's: ours to the peer are the keys of
// our role's direction, the peer's to us the other ones.
void expectCharonKeys(const khost::InstalledSa& sa, const ChildKeys& k, bool responder) {
    ASSERT_FALSE(k.encI.empty());
    ASSERT_NE("-", k.encI);
    std::vector<std::string> ciphers, macs;
    for (const khost::KeyProof& p : sa.proofs) {
        if (p.cipher)
            ciphers.push_back(toHex(p.output.data(), 16) + "@" + std::to_string(p.index));
        else
            macs.push_back(toHex(p.output.data(), 12) + "@" + std::to_string(p.index));
    }
    ASSERT_EQ(2u, ciphers.size());
    ASSERT_EQ(2u, macs.size());
    // Proof slots: 0 and 2 outbound, 1 and 3 inbound.
    const std::string& encOut = responder ? k.encR : k.encI;
    const std::string& encIn = responder ? k.encI : k.encR;
    const std::string& macOut = responder ? k.integR : k.integI;
    const std::string& macIn = responder ? k.integI : k.integR;
    for (const khost::KeyProof& p : sa.proofs) {
        if (p.cipher)
            EXPECT_EQ(cipherProof(p.index == 0 ? encOut : encIn, p.iv), toHex(p.output.data(), 16)) << p.index;
        else
            EXPECT_EQ(macProof(p.index == 2 ? macOut : macIn), toHex(p.output.data(), 12)) << p.index;
    }
}

struct Ike2CharonInfo : Ike2Charon {
    // Our SA's installed child SAs (the bundles' SA entries).
    std::vector<khost::InstalledSa> children(IkeSa* sa) {
        std::vector<khost::InstalledSa> out;
        for (const khost::Bundle& b : khost::sadb().bundles())
            if (b.ref == sa->mySpi) out.insert(out.end(), b.sas.begin(), b.sas.end());
        return out;
    }
    // charon's next request at our NAT traversal port through our SA; our
    // answer (one datagram) goes back to charon. The answer, empty when none.
    Bytes answerCharon(IkeSa* sa) {
        const Bytes request = receiveNatt();
        EXPECT_GE(request.size(), 32u) << kt::readFile(logDir + "/charon.log");
        if (request.size() < 32) return {};
        EXPECT_EQ(0, request[4 + 19] & 0x20) << "a request";
        const size_t before = host().sent.size();
        FromCharon msg(request, 4500, 4501);
        EXPECT_TRUE(msg.checkHeader()) << msg.error();
        IkeSa* same = getSA2(&msg);
        EXPECT_EQ(sa, same);
        if (same == nullptr) return {};
        msg.receive(same);
        ikeSaList.releaseSa(same);
        EXPECT_EQ(before + 1, host().sent.size()) << "one answer";
        if (host().sent.size() != before + 1) return {};
        const Bytes answer = host().sent.back().bytes;
        EXPECT_EQ(0x20, answer[4 + 19] & 0x20) << "R flag, a response";
        sendToCharon(answer);
        return answer;
    }
    // Our request on the SA to charon and charon's answer back through our
    // SA. Our request, empty when none went out.
    Bytes askCharon(IkeSa* sa, IkeRequest& request, uint8_t exchange = 37) {
        const size_t before = host().sent.size();
        sa->processEventNR(&request, false);
        EXPECT_EQ(before + 1, host().sent.size()) << "our request";
        if (host().sent.size() != before + 1) return {};
        return relayOurs(sa, exchange);
    }
    // Our last datagram (a request of that exchange type) to charon and
    // charon's answer back through our SA. Our request.
    Bytes relayOurs(IkeSa* sa, uint8_t exchange, size_t index = SIZE_MAX) {
        const Bytes ours = index < host().sent.size() ? host().sent[index].bytes : host().sent.back().bytes;
        EXPECT_EQ(exchange, ours[4 + 18]) << "exchange type";
        EXPECT_EQ(0, ours[4 + 19] & 0x20) << "a request";
        sendToCharon(ours);
        const Bytes answer = receiveNatt();
        EXPECT_GE(answer.size(), 32u) << kt::readFile(logDir + "/charon.log");
        if (answer.size() < 32) return ours;
        FromCharon reply(answer, 4500, 4501);
        EXPECT_TRUE(reply.checkHeader()) << reply.error();
        IkeSa* same = getSA2(&reply);
        EXPECT_EQ(sa, same) << reply.error();
        if (same != nullptr) {
            reply.receive(same);
            ikeSaList.releaseSa(same);
        }
        return ours;
    }
    // The payload types inside our message's Encrypted payload, as tshark
    // reads them given our keys ("" for an empty one); "?" without tshark.
    std::string innerPayloads(IkeSa* sa, const Bytes& message, const char* exchange = "37") {
        std::vector<std::vector<std::string>> rows;
        if (!tsharkReads(sa, {message}, rows)) return "?";
        EXPECT_EQ(1u, rows.size());
        if (rows.empty()) return "";
        EXPECT_EQ(exchange, rows[0][0]);
        // The payloads after the Encrypted payload itself, without the SA
        // payload's proposals (2) and transforms (3).
        std::string types, item;
        std::istringstream all(rows[0].size() > 1 ? rows[0][1] : "");
        for (bool first = true; std::getline(all, item, ','); first = false)
            if (!first && item != "2" && item != "3") types += (types.empty() ? "" : ",") + item;
        return types;
    }
    bool charonLists(const std::string& what) { return listSas().find(what) != std::string::npos; }
    bool charonLogged(const std::string& what) {
        return kt::readFile(logDir + "/charon.log").find(what) != std::string::npos;
    }
    // Our responder's IKE SA with its child, set up by charon.
    IkeSa* establishResponder(const std::string& esp = "aes128-sha256") {
        initiate("aes128-sha256-modp2048", "test psk", esp);
        IkeSa* sa = answerInitAndAuth();
        EXPECT_NE(nullptr, sa);
        if (sa == nullptr) return nullptr;
        expectEstablished(sa);
        return sa;
    }
    // Our initiator's IKE SA with its child, toward charon's responder.
    IkeSa* establishInitiator() {
        startInitiator("aes128-sha256-modp2048");
        IkeSa* sa = relayInit();
        EXPECT_NE(nullptr, sa);
        if (sa == nullptr) return nullptr;
        completeAuth(sa);
        return sa;
    }
    // Our rekey request of the ESP SA with that inbound SPI on the SA's
    // selectors.
    void fillRekey(IkeRequestRekeyIPsecSa& r, IkeSa* sa, uint32_t spi) {
        r.ipsecRule = IPSEC_RULE_ID{1};
        r.filter = FILTER_ID{1};
        for (const khost::Bundle& b : khost::sadb().bundles())
            if (b.ref == sa->mySpi) r.trsel = b.selector;
        r.oldSpi[IKE_PROTO_ESP] = spi;
        r.reason = IKE_DELSA_REKEYED;
    }
    // Our liveness check on the SA, the peer silent for longer than the
    // idle time, and charon's answer (askCharon).
    Bytes checkLiveness(IkeSa* sa) {
        {
            basekit::ObjectLevelLockable::Lock lock(*sa);
            sa->lastLiveness -= (time_t)LPARAMS::server.IKE.DPD_IDLE_TIME.getValue() + 1;
        }
        IkeRequestCheckLiveness alive(1);
        return askCharon(sa, alive);
    }
    // The rekeyed SA's heir has that role, charon's keys, and its own
    // request (a liveness check) reaches charon's SA and is answered; the
    // heir ends.
    void expectHeirAsks(IkeSa* sa, bool responds) {
        EXPECT_TRUE(sa->dead());
        ASSERT_NE(0u, sa->successor);
        IkeSa* heir = ikeSaList.getSa(sa->successor);
        ASSERT_NE(nullptr, heir);
        EXPECT_EQ(responds, heir->isResponder());
        expectKeys(heir);
        heir->logger.level = 2;  // the exchange's result line
        LogCapture log;
        const Bytes check = checkLiveness(heir);
        EXPECT_FALSE(check.empty());
        if (!check.empty()) {
            EXPECT_EQ(responds ? 0 : 0x08, check[4 + 19] & 0x08) << "the I flag";
        }
        EXPECT_TRUE(log.has("Peer alive")) << kt::readFile(logDir + "/charon.log");
        heir->destroy(ikeReason(IKE_DEL_CLEARING));
        ikeSaList.releaseSa(heir);
    }
    bool deleted(const std::string& kind, uint32_t spi, uint32_t reason) {
        for (const khost::Deletion& d : khost::sadb().deletions())
            if (d.kind == kind && d.protocol == IKE_PROTO_ESP && d.spi == spi && d.reason == reason) return true;
        return false;
    }
};

}  // namespace

// charon deletes the child SA, then the IKE SA: our responder deletes our
// outbound SA and its inbound partner (reason 8), reports the partner back
// in its Delete, and charon drops its child; the IKE SA's Delete gets an
// empty answer and both sides end the IKE SA.
TEST_F(Ike2CharonInfo, ResponderDeletesOnCharonsRequests) {
    IkeSa* sa = establishResponder();
    ASSERT_NE(nullptr, sa);
    const auto child = children(sa);
    ASSERT_EQ(1u, child.size());
    const uint32_t out = child[0].spi[0], in = child[0].spi[1];

    ASSERT_EQ(0, charon.swanctl("--terminate --child ct --timeout -1"));
    const Bytes answer = answerCharon(sa);
    ASSERT_FALSE(answer.empty());
    EXPECT_TRUE(children(sa).empty()) << "the child SA is gone from the SA database";
    EXPECT_TRUE(deleted("out", out, IKE_DELSA_BY_PEER));
    EXPECT_TRUE(deleted("in", in, IKE_DELSA_BY_PEER));
    EXPECT_TRUE(kt::eventually([&] { return !charonLists("ct: #"); })) << listSas();
    EXPECT_TRUE(charonLists("t: #")) << "the IKE SA stays";
    EXPECT_EQ("42", innerPayloads(sa, answer)) << "our answer carries a Delete";
    EXPECT_TRUE(charonLogged("received DELETE for ESP CHILD_SA with SPI " + spiText(in)))
        << kt::readFile(logDir + "/charon.log");
    EXPECT_FALSE(sa->dead());

    ASSERT_EQ(0, charon.swanctl("--terminate --ike t --timeout -1"));
    const Bytes last = answerCharon(sa);
    ASSERT_FALSE(last.empty());
    EXPECT_EQ("", innerPayloads(sa, last)) << "the answer to the IKE SA's Delete is empty";
    EXPECT_TRUE(sa->dead()) << std::hex << (unsigned)sa->getState();
    EXPECT_TRUE(kt::eventually([&] { return !charonLists("t: #"); })) << listSas();
    ikeSaList.releaseSa(sa);
}

// charon's liveness check (an empty INFORMATIONAL request after dpd_delay)
// gets an empty answer, which charon takes.
TEST_F(Ike2CharonInfo, ResponderAnswersTheLivenessCheck) {
    connectionExtra = " dpd_delay = 1s\n";
    IkeSa* sa = establishResponder();
    ASSERT_NE(nullptr, sa);
    const Bytes answer = answerCharon(sa);
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ("", innerPayloads(sa, answer));
    EXPECT_TRUE(kt::eventually([&] { return charonLogged("parsed INFORMATIONAL response 2 [ ]"); }))
        << kt::readFile(logDir + "/charon.log");
    EXPECT_FALSE(sa->dead());
    EXPECT_EQ(1u, children(sa).size());
    sa->destroy(ikeReason(IKE_DEL_CLEARING));
    ikeSaList.releaseSa(sa);
}

// Our initiator checks liveness (empty request, "Peer alive"), deletes its
// child SA (charon confirms with its own SPI, both our SAs go) and then
// the IKE SA (charon answers and keeps nothing).
TEST_F(Ike2CharonInfo, InitiatorChecksLivenessAndDeletes) {
    IkeSa* sa = establishInitiator();
    ASSERT_NE(nullptr, sa);
    sa->logger.level = 2;  // the exchange's result line
    LogCapture log;

    const Bytes check = checkLiveness(sa);
    ASSERT_FALSE(check.empty());
    EXPECT_EQ("", innerPayloads(sa, check));
    EXPECT_TRUE(charonLogged("parsed INFORMATIONAL request 2 [ ]")) << kt::readFile(logDir + "/charon.log");
    EXPECT_TRUE(log.has("Peer alive"));

    const auto child = children(sa);
    ASSERT_EQ(1u, child.size());
    const uint32_t out = child[0].spi[0], in = child[0].spi[1];
    IkeRequestDeleteIPsecSa del(IKE_DELSA_SYSTEM);
    del.addSpi(IKE_PROTO_ESP, in);
    const Bytes request = askCharon(sa, del);
    ASSERT_FALSE(request.empty());
    EXPECT_EQ("42", innerPayloads(sa, request));
    EXPECT_TRUE(deleted("in", in, IKE_DELSA_SYSTEM));
    EXPECT_TRUE(deleted("out", out, IKE_DELSA_SYSTEM)) << "charon confirmed our outbound SA";
    EXPECT_TRUE(children(sa).empty());
    EXPECT_TRUE(kt::eventually([&] { return !charonLists("cr: #"); })) << listSas();
    EXPECT_TRUE(log.has("IPsec SA(s) deleted (request from system)"));

    IkeRequestDeleteIkeSa bye(ikeReason(IKE_DEL_SYSTEM));
    const Bytes last = askCharon(sa, bye);
    ASSERT_FALSE(last.empty());
    EXPECT_EQ("42", innerPayloads(sa, last));
    EXPECT_TRUE(sa->dead()) << std::hex << (unsigned)sa->getState();
    EXPECT_TRUE(kt::eventually([&] { return !charonLists("r: #"); })) << listSas();
    ikeSaList.releaseSa(sa);
}

// charon rekeys the child SA with REKEY_SA, without and with a new
// Diffie-Hellman exchange (PFS): our responder installs the new pair with
// charon's keys (tshark reads our answer), charon lists it with our SPIs
// crosswise and then deletes the old pair, which our SA database loses too.
TEST_F(Ike2CharonInfo, ResponderRekeysTheChildSa) {
    struct Case {
        const char* esp;
        std::vector<khost::ListedTransform> ipsecList;
        size_t seed;        // g^ir (MODP-2048: 256 bytes) | Ni | Nr
        const char* types;  // inside our answer's Encrypted payload
    } cases[] = {
        {"aes128-sha256", {{2, 0x2002f10}, {1, 0x66005000}}, 64, "33,40,44,45,41,41"},
        {"aes128-sha256-modp2048", {{2, 0x2002f10}, {1, 0x66005000}, {5, 0x1006300}}, 320, "33,40,34,44,45,41,41"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.esp);
        khost::policy().ipsecList = c.ipsecList;
        IkeSa* sa = establishResponder(c.esp);
        ASSERT_NE(nullptr, sa);
        ASSERT_EQ(1u, children(sa).size());
        ASSERT_EQ(0, charon.swanctl("--rekey --child ct"));
        const Bytes answer = answerCharon(sa);
        ASSERT_FALSE(answer.empty());
        EXPECT_EQ(36, answer[4 + 18]) << "CREATE_CHILD_SA";
        const auto both = children(sa);
        ASSERT_EQ(2u, both.size()) << kt::readFile(logDir + "/charon.log");
        const khost::InstalledSa fresh = both[1];
        const std::string in = "in  " + spiText(fresh.spi[0]), out = "out " + spiText(fresh.spi[1]);
        // charon deletes the old pair once the new one is in.
        const Bytes del = answerCharon(sa);
        ASSERT_FALSE(del.empty());
        EXPECT_EQ(37, del[4 + 18]);
        ASSERT_TRUE(kt::eventually([&] { return charonLists(in); })) << in << "\n" << listSas();
        EXPECT_TRUE(charonLists(out)) << listSas();
        const ChildKeys keys = charonChildKeys(logDir + "/charon.log");
        EXPECT_EQ(c.seed, keys.seed);
        expectCharonKeys(fresh, keys, true);
        const std::string types = innerPayloads(sa, answer, "36");
        if (types != "?") {
            EXPECT_EQ(c.types, types);
        }
        const auto after = children(sa);
        ASSERT_EQ(1u, after.size());
        EXPECT_EQ(fresh.spi[1], after[0].spi[1]);
        // The next case starts afresh.
        ASSERT_EQ(0, charon.swanctl("--terminate --ike t --timeout -1"));
        EXPECT_FALSE(answerCharon(sa).empty());
        EXPECT_TRUE(sa->dead());
        ikeSaList.releaseSa(sa);
    }
}

// charon rekeys the IKE SA: our responder makes the heir with charon's new
// SPI and the new keys (equal to charon's), charon moves to it and deletes
// the old SA, whose child SA our SA database moves to the heir.
TEST_F(Ike2CharonInfo, ResponderRekeysTheIkeSa) {
    IkeSa* sa = establishResponder();
    ASSERT_NE(nullptr, sa);
    const auto child = children(sa);
    ASSERT_EQ(1u, child.size());
    ASSERT_EQ(0, charon.swanctl("--rekey --ike t"));
    const Bytes answer = answerCharon(sa);
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(36, answer[4 + 18]) << "CREATE_CHILD_SA";
    ASSERT_NE(0u, sa->successor) << "the heir";
    IkeSa* heir = ikeSaList.getSa(sa->successor);
    ASSERT_NE(nullptr, heir);
    EXPECT_EQ(IKE_STATE_WAITING, ikeSaPhase(sa->getState())) << "the old SA is rekeyed";
    EXPECT_EQ(IKE_STATE_WITH_IPSEC, heir->getState()) << "established, with the old SA's child";
    expectKeys(heir);
    const std::string types = innerPayloads(sa, answer, "36");
    if (types != "?") {
        EXPECT_EQ("33,40,34,41", types) << "SA, Nr, KE, SET_WINDOW_SIZE";
    }
    // charon deletes the old IKE SA through it; the child moves to the heir.
    const Bytes del = answerCharon(sa);
    ASSERT_FALSE(del.empty());
    EXPECT_EQ(37, del[4 + 18]);
    EXPECT_TRUE(sa->dead());
    char spi[24];
    printIKESPI(heir->mySpi, spi);
    std::string lower(spi);
    for (char& ch : lower) ch = (char)tolower(ch);
    EXPECT_TRUE(kt::eventually([&] { return charonLists(lower + "_r\n"); })) << lower << "\n" << listSas();
    const auto moved = children(heir);
    ASSERT_EQ(1u, moved.size()) << "the child SA belongs to the heir";
    EXPECT_EQ(child[0].spi[1], moved[0].spi[1]);
    EXPECT_TRUE(children(sa).empty());
    heir->destroy(ikeReason(IKE_DEL_CLEARING));
    ikeSaList.releaseSa(heir);
    ikeSaList.releaseSa(sa);
}

// charon asks for a second child SA on the IKE SA (CREATE_CHILD_SA without
// REKEY_SA): our responder installs a second bundle with charon's keys.
TEST_F(Ike2CharonInfo, ResponderCreatesASecondChildSa) {
    connectionExtra =
        " children { ct2 { esp_proposals = aes128-sha256\n local_ts = 10.91.0.1/32\n"
        " remote_ts = 10.92.1.0/24 } }\n";
    IkeSa* sa = establishResponder();
    ASSERT_NE(nullptr, sa);
    ASSERT_EQ(0, charon.swanctl("--initiate --child ct2 --timeout -1"));
    const Bytes answer = answerCharon(sa);
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(36, answer[4 + 18]) << "CREATE_CHILD_SA";
    const auto both = children(sa);
    ASSERT_EQ(2u, both.size()) << kt::readFile(logDir + "/charon.log");
    const std::string in = "in  " + spiText(both[1].spi[0]);
    ASSERT_TRUE(kt::eventually([&] { return charonLists("ct2: #") && charonLists(in); })) << listSas();
    expectCharonKeys(both[1], charonChildKeys(logDir + "/charon.log"), true);
    for (const khost::Bundle& b : khost::sadb().bundles())
        if (b.ref == sa->mySpi && b.sas.size() == 1 && b.sas[0].spi[1] == both[1].spi[1]) {
            EXPECT_EQ(0x0A5C0100u, b.selector.first[0].first) << "our side 10.92.1.0/24";
        }
    EXPECT_EQ(IKE_STATE_WITH_IPSEC, sa->getState());
    sa->destroy(ikeReason(IKE_DEL_CLEARING));
    ikeSaList.releaseSa(sa);
}

// Our initiator rekeys its child SA, without and with a new DH exchange:
// REKEY_SA names our inbound SPI, the new pair has charon's keys and is
// listed by charon, and the old pair goes by our Delete, which charon takes.
TEST_F(Ike2CharonInfo, InitiatorRekeysTheChildSa) {
    struct Case {
        const char* esp;
        std::vector<khost::ListedTransform> ipsecList;
        size_t seed;
        const char* types;  // inside our request's Encrypted payload
    } cases[] = {
        {"aes128-sha256", {{2, 0x2002f10}, {1, 0x66005000}}, 64, "41,33,40,44,45,41,41"},
        {"aes128-sha256-modp2048", {{2, 0x2002f10}, {1, 0x66005000}, {5, 0x1006300}}, 320, "41,33,40,34,44,45,41,41"},
    };
    host().inSaDefault = 2;  // the old pair is current
    for (const Case& c : cases) {
        SCOPED_TRACE(c.esp);
        khost::policy().ipsecList = c.ipsecList;
        responderEsp = c.esp;
        IkeSa* sa = establishInitiator();
        ASSERT_NE(nullptr, sa);
        const auto before = children(sa);
        ASSERT_EQ(1u, before.size());
        IkeRequestRekeyIPsecSa rekey;
        fillRekey(rekey, sa, before[0].spi[1]);
        const size_t sent = host().sent.size();
        const Bytes request = askCharon(sa, rekey, 36);
        ASSERT_FALSE(request.empty());
        char rekeyed[64];
        snprintf(rekeyed, sizeof rekeyed, "REKEY_SA");
        EXPECT_TRUE(charonLogged("parsed CREATE_CHILD_SA request 2 [ N(REKEY_SA)"))
            << kt::readFile(logDir + "/charon.log");
        const std::string types = innerPayloads(sa, request, "36");
        if (types != "?") {
            EXPECT_EQ(c.types, types);
        }
        const auto both = children(sa);
        ASSERT_EQ(2u, both.size());
        const khost::InstalledSa fresh = both[1];
        const ChildKeys keys = charonChildKeys(logDir + "/charon.log");
        EXPECT_EQ(c.seed, keys.seed);
        expectCharonKeys(fresh, keys, false);
        // The rekey done, the old pair goes by our Delete.
        ASSERT_EQ(sent + 2, host().sent.size()) << "our Delete of the old pair";
        relayOurs(sa, 37);
        EXPECT_TRUE(deleted("in", before[0].spi[1], IKE_DELSA_REKEYED));
        const auto after = children(sa);
        ASSERT_EQ(1u, after.size());
        EXPECT_EQ(fresh.spi[1], after[0].spi[1]);
        const std::string in = "in  " + spiText(fresh.spi[0]);
        EXPECT_TRUE(kt::eventually([&] { return charonLists(in); })) << listSas();
        // charon takes our Delete of the old pair (it drops its inbound SA
        // of it some seconds later).
        EXPECT_TRUE(charonLogged("received DELETE for ESP CHILD_SA with SPI " + spiText(before[0].spi[1])))
            << kt::readFile(logDir + "/charon.log");
        IkeRequestDeleteIkeSa bye(ikeReason(IKE_DEL_SYSTEM));
        askCharon(sa, bye);
        EXPECT_TRUE(sa->dead());
        ikeSaList.releaseSa(sa);
    }
}

// Our initiator rekeys the IKE SA: the heir gets charon's new SPI and keys,
// takes the child SA, and the old SA goes by our Delete.
TEST_F(Ike2CharonInfo, InitiatorRekeysTheIkeSa) {
    IkeSa* sa = establishInitiator();
    ASSERT_NE(nullptr, sa);
    const auto child = children(sa);
    ASSERT_EQ(1u, child.size());
    const size_t sent = host().sent.size();
    static_cast<Ike2Sa*>(sa)->rekeySa(ikeReason(IKE_DEL_SYSTEM), true);
    ASSERT_EQ(sent + 1, host().sent.size()) << "our CREATE_CHILD_SA request";
    const Bytes request = relayOurs(sa, 36);
    ASSERT_FALSE(request.empty());
    ASSERT_NE(0u, sa->successor) << kt::readFile(logDir + "/charon.log");
    IkeSa* heir = ikeSaList.getSa(sa->successor);
    ASSERT_NE(nullptr, heir);
    expectKeys(heir);
    EXPECT_EQ(IKE_STATE_WITH_IPSEC, heir->getState()) << "established, with the old SA's child";
    const auto moved = children(heir);
    ASSERT_EQ(1u, moved.size());
    EXPECT_EQ(child[0].spi[1], moved[0].spi[1]);
    const std::string types = innerPayloads(sa, request, "36");
    if (types != "?") {
        EXPECT_EQ("33,40,34,41", types) << "SA, Ni, KE, SET_WINDOW_SIZE";
    }
    // The heir's first INFORMATIONAL (its QCD token, nothing here without
    // QCD) and the old SA's Delete.
    ASSERT_EQ(sent + 3, host().sent.size());
    for (size_t i = sent + 1; i < sent + 3; ++i) {
        const Bytes d = host().sent[i].bytes;
        IkeSa* on = memcmp(d.data() + 4, &sa->mySpi, 8) == 0 ? sa : heir;
        relayOurs(on, 37, i);
    }
    EXPECT_TRUE(sa->dead());
    char spi[24];
    printIKESPI(heir->mySpi, spi);
    std::string lower(spi);
    for (char& ch : lower) ch = (char)tolower(ch);
    EXPECT_TRUE(kt::eventually([&] { return charonLists(lower + "_i "); })) << lower << "\n" << listSas();
    EXPECT_TRUE(kt::eventually([&] { return listSas().find("r: #1, ESTABLISHED") == std::string::npos; })) << listSas();
    heir->destroy(ikeReason(IKE_DEL_CLEARING));
    ikeSaList.releaseSa(heir);
    ikeSaList.releaseSa(sa);
}

// The side that rekeys the IKE SA is the original initiator of the heir:
// charon rekeying our initiator's SA makes our heir a responder, our
// responder rekeying makes it an initiator.
TEST_F(Ike2CharonInfo, CharonsIkeRekeyMakesOurInitiatorsHeirTheResponder) {
    IkeSa* sa = establishInitiator();
    ASSERT_NE(nullptr, sa);
    ASSERT_EQ(0, charon.swanctl("--rekey --ike r"));
    ASSERT_FALSE(answerCharon(sa).empty()) << "charon's CREATE_CHILD_SA";
    ASSERT_FALSE(answerCharon(sa).empty()) << "charon's Delete of the old SA";
    expectHeirAsks(sa, true);
    ikeSaList.releaseSa(sa);
}

TEST_F(Ike2CharonInfo, OurRespondersIkeRekeyMakesItsHeirTheInitiator) {
    IkeSa* sa = establishResponder();
    ASSERT_NE(nullptr, sa);
    const size_t sent = host().sent.size();
    static_cast<Ike2Sa*>(sa)->rekeySa(ikeReason(IKE_DEL_SYSTEM), true);
    ASSERT_EQ(sent + 1, host().sent.size()) << "our CREATE_CHILD_SA request";
    relayOurs(sa, 36);
    ASSERT_NE(0u, sa->successor) << kt::readFile(logDir + "/charon.log");
    // The heir's first INFORMATIONAL and the old SA's Delete.
    ASSERT_EQ(sent + 3, host().sent.size());
    IkeSa* heir = ikeSaList.getSa(sa->successor);
    ASSERT_NE(nullptr, heir);
    for (size_t i = sent + 1; i < sent + 3; ++i) {
        const uint8_t* spis = host().sent[i].bytes.data() + 4;  // ours second: the old SA began at charon
        relayOurs(memcmp(spis + 8, &sa->mySpi, 8) == 0 ? sa : heir, 37, i);
    }
    ikeSaList.releaseSa(heir);
    expectHeirAsks(sa, false);
    ikeSaList.releaseSa(sa);
}

// Later child SAs our responder refuses, the IKE SA and the existing child
// staying on both sides: selectors no filter takes (TS_UNACCEPTABLE), a
// rekey without KE under a rule that requires PFS (NO_PROPOSAL_CHOSEN; the
// child SA made in IKE_AUTH went without one), a cipher the rule does not
// name and a rekey with PFS under a rule without it (NO_PROPOSAL_CHOSEN,
// with the proposal that matched no rule logged). Each refusal is logged
// at log level 1.
TEST_F(Ike2CharonInfo, ResponderRefusesLaterChildSas) {
    struct Case {
        const char* what;
        const char* command;
        const char* esp;  // charon's child SA proposals
        bool refuseSelectors;
        std::vector<khost::ListedTransform> ipsecList;
        const char* notify;
        std::vector<const char*> logged;
    } cases[] = {
        {"selectors",
         "--initiate --child ct2 --timeout -1",
         "aes128-sha256",
         true,
         {{2, 0x2002f10}, {1, 0x66005000}},
         "received TS_UNACCEPTABLE notify",
         {"Payload malformed (TSi/TSr)"}},
        {"no PFS",
         "--rekey --child ct",
         "aes128-sha256",
         false,
         {{2, 0x2002f10}, {1, 0x66005000}, {5, 0x1006300}},
         "received NO_PROPOSAL_CHOSEN notify",
         {"Payload malformed (KE): the rule requires PFS"}},
        {"cipher",
         "--initiate --child ct3 --timeout -1",
         "aes128-sha256",
         false,
         {{2, 0x2002f10}, {1, 0x66005000}},
         "received NO_PROPOSAL_CHOSEN notify",
         {"Proposal 1 (ESP) rejected by Local Policy", "No Proposal chosen from the following:", "Key.Len=256",
          "Payload malformed (SA)"}},
        {"PFS",
         "--rekey --child ct",
         "aes128-sha256-modp2048",
         false,
         {{2, 0x2002f10}, {1, 0x66005000}},
         "received NO_PROPOSAL_CHOSEN notify",
         {"Proposal 1 (ESP) rejected by Local Policy", "No Proposal chosen from the following:", "Group=MODP-2048",
          "Payload malformed (SA)"}},
    };
    connectionExtra =
        " children { ct2 { esp_proposals = aes128-sha256\n local_ts = 10.91.0.1/32\n"
        " remote_ts = 10.92.1.0/24 }\n ct3 { esp_proposals = aes256-sha256\n local_ts = 10.91.0.1/32\n"
        " remote_ts = 10.92.0.0/24 } }\n";
    host().ruleLogLevel = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        khost::policy().ipsecList = c.ipsecList;
        khost::policy().refuseSelectors = false;
        IkeSa* sa = establishResponder(c.esp);
        ASSERT_NE(nullptr, sa);
        const auto before = children(sa);
        ASSERT_EQ(1u, before.size());
        khost::policy().refuseSelectors = c.refuseSelectors;
        LogCapture log;
        ASSERT_EQ(0, charon.swanctl(c.command));
        const Bytes answer = answerCharon(sa);
        ASSERT_FALSE(answer.empty());
        EXPECT_EQ(36, answer[4 + 18]);
        for (const char* text : c.logged) EXPECT_TRUE(log.has(text)) << text;
        EXPECT_TRUE(kt::eventually([&] { return charonLogged(c.notify); })) << kt::readFile(logDir + "/charon.log");
        const std::string types = innerPayloads(sa, answer, "36");
        if (types != "?") {
            EXPECT_EQ("41", types) << "the error notify alone";
        }
        const auto after = children(sa);
        ASSERT_EQ(1u, after.size());
        EXPECT_EQ(before[0].spi[1], after[0].spi[1]) << "the existing child stays";
        EXPECT_EQ(IKE_STATE_WITH_IPSEC, sa->getState());
        EXPECT_TRUE(charonLists("t: #")) << listSas();
        EXPECT_TRUE(charonLists("ct: #")) << listSas();
        ASSERT_EQ(0, charon.swanctl("--terminate --ike t --timeout -1"));
        EXPECT_FALSE(answerCharon(sa).empty());
        ikeSaList.releaseSa(sa);
    }
    khost::policy().refuseSelectors = false;
}

// charon rekeys a child SA our SA database lost: our responder answers
// CHILD_SA_NOT_FOUND alone (charon then asks for a new child).
TEST_F(Ike2CharonInfo, ResponderAnswersChildSaNotFound) {
    IkeSa* sa = establishResponder();
    ASSERT_NE(nullptr, sa);
    const auto child = children(sa);
    ASSERT_EQ(1u, child.size());
    khost::sadb().deleteIn(IKE_PROTO_ESP, child[0].spi[1], true, IKE_DELSA_SYSTEM);  // gone here only
    ASSERT_EQ(0, charon.swanctl("--rekey --child ct"));
    const Bytes answer = answerCharon(sa);
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(36, answer[4 + 18]);
    EXPECT_TRUE(kt::eventually([&] { return charonLogged("parsed CREATE_CHILD_SA response 2 [ N(NO_CHILD_SA) ]"); }))
        << kt::readFile(logDir + "/charon.log");
    const std::string types = innerPayloads(sa, answer, "36");
    if (types != "?") {
        EXPECT_EQ("41", types);
    }
    EXPECT_TRUE(children(sa).empty()) << "nothing new installed";
    EXPECT_FALSE(sa->dead());
    sa->destroy(ikeReason(IKE_DEL_CLEARING));
    ikeSaList.releaseSa(sa);
}

// charon rekeys its child SA while our own IKE SA rekey runs: our responder
// answers TEMPORARY_FAILURE alone and the child SA stays.
TEST_F(Ike2CharonInfo, ResponderAnswersTemporaryFailure) {
    IkeSa* sa = establishInitiator();
    ASSERT_NE(nullptr, sa);
    const size_t sent = host().sent.size();
    static_cast<Ike2Sa*>(sa)->rekeySa(ikeReason(IKE_DEL_SYSTEM), true);
    ASSERT_EQ(sent + 1, host().sent.size()) << "our CREATE_CHILD_SA request, held back";
    EXPECT_EQ(IKE_STATE_REKEY_RUNNING, ikeSaPhase(sa->getState()));
    ASSERT_EQ(0, charon.swanctl("--rekey --child cr"));
    const Bytes answer = answerCharon(sa);
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(36, answer[4 + 18]);
    EXPECT_TRUE(kt::eventually([&] { return charonLogged("CREATE_CHILD_SA response 0 [ N(TEMP_FAIL) ]"); }))
        << kt::readFile(logDir + "/charon.log");
    const std::string types = innerPayloads(sa, answer, "36");
    if (types != "?") {
        EXPECT_EQ("41", types);
    }
    EXPECT_EQ(1u, children(sa).size()) << "the child SA stays as it was";
    sa->destroy(ikeReason(IKE_DEL_CLEARING));
    ikeSaList.releaseSa(sa);
}

// Both ends delete the child SA at once: charon's Delete reaches our
// responder while our own Delete of it is out. Ours keeps the SA in its
// list, our answer reports nothing back (no Delete payload), the collision
// is logged once, and our exchange still ends with both our SAs gone.
TEST_F(Ike2CharonInfo, CrossingChildSaDeletes) {
    IkeSa* sa = establishResponder();
    ASSERT_NE(nullptr, sa);
    sa->logger.level = 2;
    LogCapture log;
    const auto child = children(sa);
    ASSERT_EQ(1u, child.size());
    IkeRequestDeleteIPsecSa del(IKE_DELSA_SYSTEM);
    del.addSpi(IKE_PROTO_ESP, child[0].spi[1]);
    const size_t before = host().sent.size();
    sa->processEventNR(&del, false);
    ASSERT_EQ(before + 1, host().sent.size()) << "our Delete, held back";
    const size_t ours = before;
    ASSERT_EQ(0, charon.swanctl("--terminate --child ct --timeout -1"));
    const Bytes answer = answerCharon(sa);
    ASSERT_FALSE(answer.empty());
    const std::string types = innerPayloads(sa, answer);
    if (types != "?") {
        EXPECT_EQ("", types) << "our own Delete reports the SA";
    }
    unsigned collisions = 0;
    for (unsigned id : log.ids()) collisions += id == 66;
    EXPECT_EQ(1u, collisions);
    relayOurs(sa, 37, ours);
    EXPECT_TRUE(children(sa).empty());
    EXPECT_TRUE(deleted("in", child[0].spi[1], IKE_DELSA_SYSTEM));
    EXPECT_TRUE(kt::eventually([&] { return !charonLists("ct: #"); })) << listSas();
    EXPECT_FALSE(sa->dead());
    sa->destroy(ikeReason(IKE_DEL_CLEARING));
    ikeSaList.releaseSa(sa);
}

// charon answers our rekey of an SA it does not have with CHILD_SA_NOT_FOUND
// carrying no protocol and no SPI. We take that as a notify of
// protocol IKE, message error 137 with notify 16, and an authenticated
// error answer to our request ends the IKE SA: our INFORMATIONAL with the
// IKE SA's Delete follows, and charon drops its IKE SA. Nothing of the
// child is deleted on our side before that.
TEST_F(Ike2CharonInfo, InitiatorEndsIkeSaOnChildSaNotFoundWithoutSpi) {
    host().inSaDefault = 2;
    IkeSa* sa = establishInitiator();
    ASSERT_NE(nullptr, sa);
    ASSERT_EQ(1u, children(sa).size());
    IkeRequestRekeyIPsecSa r;
    fillRekey(r, sa, 0x0badc0de);
    const size_t before = host().sent.size();
    ASSERT_FALSE(askCharon(sa, r, 36).empty());
    EXPECT_TRUE(charonLogged("[ N(NO_CHILD_SA) ]")) << kt::readFile(logDir + "/charon.log");
    EXPECT_FALSE(deleted("in", 0x0badc0de, IKE_DELSA_INVALID_SPI));
    ASSERT_EQ(before + 2, host().sent.size()) << "our Delete of the IKE SA";
    EXPECT_EQ("42", innerPayloads(sa, host().sent.back().bytes));
    relayOurs(sa, 37);
    EXPECT_TRUE(charonLogged("received DELETE for IKE_SA")) << kt::readFile(logDir + "/charon.log");
    EXPECT_TRUE(kt::eventually([&] { return !charonLists("r: #"); })) << listSas();
    EXPECT_TRUE(sa->dead()) << std::hex << (unsigned)sa->getState();
    ikeSaList.releaseSa(sa);
}

// A CHILD_SA_NOT_FOUND that names the SA (charon's own carries no SPI, so
// this answer is charon's header over our notify under charon's keys): our
// inbound SA goes only when it is the SA we asked to rekey; a notify naming
// any other of our SAs deletes nothing. The IKE SA stays either way.
TEST_F(Ike2CharonInfo, InitiatorTakesChildSaNotFoundForTheRekeyedSpiOnly) {
    host().inSaDefault = 2;
    IkeSa* sa = establishInitiator();
    ASSERT_NE(nullptr, sa);
    ASSERT_EQ(1u, children(sa).size());
    const uint32_t in = children(sa)[0].spi[1];
    auto answerRekey = [&](uint32_t asked, uint32_t named) {
        IkeRequestRekeyIPsecSa r;
        fillRekey(r, sa, asked);
        const size_t before = host().sent.size();
        sa->processEventNR(&r, false);
        ASSERT_EQ(before + 1, host().sent.size());
        sendToCharon(host().sent.back().bytes);
        const Bytes charons = receiveNatt();
        ASSERT_GE(charons.size(), 32u);
        // The SPI on the wire: the bytes the SA database holds.
        Bytes notify = {0, 0, 0, 12, 3, 4, 0, 44, 0, 0, 0, 0};
        memcpy(&notify[8], &named, 4);
        FromCharon reply(forgedAnswer(sa, charons, 41, notify), 4500, 4501);
        ASSERT_TRUE(reply.checkHeader()) << reply.error();
        IkeSa* same = getSA2(&reply);
        ASSERT_EQ(sa, same);
        reply.receive(same);
        ikeSaList.releaseSa(same);
        EXPECT_EQ(before + 1, host().sent.size()) << "nothing more to charon";
    };
    answerRekey(0x0badc0de, in);
    EXPECT_FALSE(deleted("in", in, IKE_DELSA_INVALID_SPI)) << "not the SA asked for";
    EXPECT_EQ(1u, children(sa).size());
    EXPECT_FALSE(sa->dead());

    answerRekey(in, in);
    EXPECT_TRUE(deleted("in", in, IKE_DELSA_INVALID_SPI));
    EXPECT_FALSE(sa->dead());
    sa->destroy(ikeReason(IKE_DEL_CLEARING));
    ikeSaList.releaseSa(sa);
}

// charon rekeys the child with its first PFS group (MODP-3072) while ours is
// MODP-2048 only: our answer is INVALID_KE_PAYLOAD naming MODP-2048, nothing
// is installed, and charon's retry with that group gets the new pair.
TEST_F(Ike2CharonInfo, ResponderAsksForItsGroupOnChildRekey) {
    khost::policy().ipsecList = {{2, 0x2002f10}, {1, 0x66005000}, {5, 0x1006300}};
    IkeSa* sa = establishResponder("aes128-sha256-modp3072-modp2048");
    ASSERT_NE(nullptr, sa);
    ASSERT_EQ(1u, children(sa).size());
    ASSERT_EQ(0, charon.swanctl("--rekey --child ct"));
    const Bytes refusal = answerCharon(sa);
    ASSERT_FALSE(refusal.empty());
    EXPECT_EQ(36, refusal[4 + 18]);
    EXPECT_EQ(1u, children(sa).size()) << "nothing installed on the refusal";
    const std::string types = innerPayloads(sa, refusal, "36");
    if (types != "?") {
        EXPECT_EQ("41", types);
    }
    EXPECT_TRUE(kt::eventually([&] { return charonLogged("[ N(INVAL_KE) ]"); }))
        << kt::readFile(logDir + "/charon.log");
    EXPECT_TRUE(charonLogged("peer didn't accept DH group MODP_3072, it requested MODP_2048"))
        << kt::readFile(logDir + "/charon.log");

    const Bytes answer = answerCharon(sa);
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(36, answer[4 + 18]);
    const auto both = children(sa);
    ASSERT_EQ(2u, both.size()) << kt::readFile(logDir + "/charon.log");
    const ChildKeys keys = charonChildKeys(logDir + "/charon.log");
    EXPECT_EQ(320u, keys.seed) << "g^ir of MODP-2048 | Ni | Nr";
    expectCharonKeys(both[1], keys, true);
    const std::string in = "in  " + spiText(both[1].spi[0]);
    EXPECT_FALSE(answerCharon(sa).empty()) << "charon's Delete of the old pair";
    EXPECT_TRUE(kt::eventually([&] { return charonLists(in); })) << in << "\n" << listSas();
    EXPECT_EQ(1u, children(sa).size());
    ASSERT_EQ(0, charon.swanctl("--terminate --ike t --timeout -1"));
    EXPECT_FALSE(answerCharon(sa).empty());
    EXPECT_TRUE(sa->dead());
    ikeSaList.releaseSa(sa);
}

// Our child rekey offers MODP-2048 and MODP-3072 with a MODP-2048 KE while
// charon takes MODP-3072 only: charon's INVALID_KE_PAYLOAD ends the first
// exchange without touching the old pair, and our retry with a MODP-3072
// KE gets the new pair with charon's keys.
TEST_F(Ike2CharonInfo, InitiatorRetriesChildRekeyWithThePeersGroup) {
    khost::policy().ipsecList = {{2, 0x2002f10}, {1, 0x66005000}, {5, 0x1006300}, {5, 0x1006400}};
    responderEsp = "aes128-sha256-modp3072";
    host().inSaDefault = 2;
    IkeSa* sa = establishInitiator();
    ASSERT_NE(nullptr, sa);
    const auto before = children(sa);
    ASSERT_EQ(1u, before.size());
    IkeRequestRekeyIPsecSa rekey;
    fillRekey(rekey, sa, before[0].spi[1]);
    const size_t sent = host().sent.size();
    ASSERT_FALSE(askCharon(sa, rekey, 36).empty());
    EXPECT_TRUE(charonLogged("generating CREATE_CHILD_SA response 2 [ N(INVAL_KE) ]"))
        << kt::readFile(logDir + "/charon.log");
    EXPECT_EQ(1u, children(sa).size());
    EXPECT_FALSE(deleted("in", before[0].spi[1], IKE_DELSA_REKEYED));
    ASSERT_EQ(sent + 2, host().sent.size()) << "our retry";
    relayOurs(sa, 36);
    EXPECT_TRUE(charonLogged("parsed CREATE_CHILD_SA request 3 [ N(REKEY_SA)")) << kt::readFile(logDir + "/charon.log");
    const auto both = children(sa);
    ASSERT_EQ(2u, both.size()) << kt::readFile(logDir + "/charon.log");
    const ChildKeys keys = charonChildKeys(logDir + "/charon.log");
    EXPECT_EQ(384u + 64u, keys.seed) << "g^ir of MODP-3072 | Ni | Nr";
    expectCharonKeys(both[1], keys, false);
    ASSERT_EQ(sent + 3, host().sent.size()) << "our Delete of the old pair";
    relayOurs(sa, 37);
    EXPECT_TRUE(deleted("in", before[0].spi[1], IKE_DELSA_REKEYED));
    EXPECT_EQ(1u, children(sa).size());
    EXPECT_FALSE(sa->dead());
    sa->destroy(ikeReason(IKE_DEL_CLEARING));
    ikeSaList.releaseSa(sa);
}

// Later child SAs charon refuses our initiator: a rekey whose proposal
// charon's child does not take (NO_PROPOSAL_CHOSEN) and a new child whose
// selectors its child does not cover (TS_UNACCEPTABLE). Our failed
// exchange's log names the notify that came back; the IKE SA and the
// existing child stay.
TEST_F(Ike2CharonInfo, InitiatorLogsCharonsRefusalOfAChild) {
    host().inSaDefault = 2;   // the old pair is current
    host().ruleLogLevel = 2;  // the exchange's failure is a detail
    struct Case {
        const char* what;
        bool rekey;
        const char* charonSent;
        const char* notify;
        const char* purpose;
    } cases[] = {
        {"proposal", true, "N(NO_PROP)", "NO_PROPOSAL_CHOSEN", "Rekey existing IPsec SA(s)"},
        {"selectors", false, "N(TS_UNACCEPT)", "TS_UNACCEPTABLE", "Create new IPsec SA(s)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        khost::policy().ipsecList = {{2, 0x2002f10}, {1, 0x66005000}};
        IkeSa* sa = establishInitiator();
        ASSERT_NE(nullptr, sa);
        const auto before = children(sa);
        ASSERT_EQ(1u, before.size());
        LogCapture log;
        if (c.rekey) {
            khost::policy().ipsecList = {{2, 0x2002f20}, {1, 0x66005000}};  // AES-CBC-256 only
            IkeRequestRekeyIPsecSa rekey;
            fillRekey(rekey, sa, before[0].spi[1]);
            ASSERT_FALSE(askCharon(sa, rekey, 36).empty());
        } else {
            IkeSimpleTrSel other = initiatorTestSelector();
            other.side[0].first = 0x0A5D0000;  // 10.93.0.0/24, outside charon's remote_ts
            const size_t sent = host().sent.size();
            ASSERT_TRUE(IkeCreateSa(other, FILTER_ID{1}, IPSEC_RULE_ID{1}));
            ASSERT_EQ(sent + 1, host().sent.size()) << "our CREATE_CHILD_SA request on the IKE SA";
            relayOurs(sa, 36);
        }
        EXPECT_TRUE(charonLogged(std::string("generating CREATE_CHILD_SA response 2 [ ") + c.charonSent))
            << kt::readFile(logDir + "/charon.log");
        bool named = false;
        for (const std::string& l : log.lines())
            named |= l.find("Exchange failed (Initiator, Create Child SA)") != std::string::npos &&
                     l.find("Reason:\tPeer reported error") != std::string::npos &&
                     l.find(std::string("Purpose:\t") + c.purpose) != std::string::npos &&
                     l.find(std::string("Error notification(s) from peer:\\x09") + c.notify) != std::string::npos;
        EXPECT_TRUE(named) << "the failure names the notify";
        EXPECT_EQ(1u, children(sa).size()) << "the existing child stays";
        EXPECT_EQ(IKE_STATE_WITH_IPSEC, sa->getState());
        IkeRequestDeleteIkeSa bye(ikeReason(IKE_DEL_SYSTEM));
        askCharon(sa, bye);
        ikeSaList.releaseSa(sa);
    }
}
