// The IKEv2 exchanges on an established SA against charon: INFORMATIONAL
// deletions of the child SA and of the IKE SA and the liveness check, in
// both roles. Each case first sets up the IKE SA and its child as the
// IKE_SA_INIT/IKE_AUTH tests do, then relays the further exchange between
// charon and our SA; what charon lists and what the fake SA database holds
// must agree afterwards.
#include "ike2_charon_fixture.h"

#include "ike2/ike2_xchg_info.h"

// No IKEv1 here.
IkeSa* getSA1(IkeInMessage*) { return nullptr; }

namespace {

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
        EXPECT_EQ(0x08, request[4 + 19]) << "I flag, a request";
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
        EXPECT_EQ(0x20, answer[4 + 19]) << "R flag, a response";
        sendToCharon(answer);
        return answer;
    }
    // Our request on the SA to charon and charon's answer back through our
    // SA. Our request, empty when none went out.
    Bytes askCharon(IkeSa* sa, IkeRequest& request) {
        const size_t before = host().sent.size();
        sa->processEventNR(&request, false);
        EXPECT_EQ(before + 1, host().sent.size()) << "our request";
        if (host().sent.size() != before + 1) return {};
        const Bytes ours = host().sent.back().bytes;
        EXPECT_EQ(37, ours[4 + 18]) << "INFORMATIONAL";
        EXPECT_EQ(0x08, ours[4 + 19]) << "I flag, a request";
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
    std::string innerPayloads(IkeSa* sa, const Bytes& message) {
        std::vector<std::vector<std::string>> rows;
        if (!tsharkReads(sa, {message}, rows)) return "?";
        EXPECT_EQ(1u, rows.size());
        if (rows.empty()) return "";
        EXPECT_EQ("37", rows[0][0]);
        // The first type is the Encrypted payload itself.
        const std::string types = rows[0].size() > 1 ? rows[0][1] : "";
        return types.compare(0, 2, "46") == 0 ? types.substr(types.size() > 2 ? 3 : 2) : types;
    }
    bool charonLists(const std::string& what) { return listSas().find(what) != std::string::npos; }
    bool charonLogged(const std::string& what) {
        return kt::readFile(logDir + "/charon.log").find(what) != std::string::npos;
    }
    // Our responder's IKE SA with its child, set up by charon.
    IkeSa* establishResponder() {
        initiate("aes128-sha256-modp2048");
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
    char spiText[16];
    snprintf(spiText, sizeof spiText, "%08x", in);
    EXPECT_TRUE(charonLogged(std::string("received DELETE for ESP CHILD_SA with SPI ") + spiText))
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

    {
        // The peer has been silent for longer than the idle time.
        basekit::ObjectLevelLockable::Lock lock(*sa);
        sa->lastLiveness -= (time_t)LPARAMS::server.IKE.DPD_IDLE_TIME.getValue() + 1;
    }
    IkeRequestCheckLiveness alive(1);
    const Bytes check = askCharon(sa, alive);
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

// charon rekeys the child SA (REKEY_SA, no new DH): our responder installs
// the new pair, charon lists it INSTALLED with our SPIs crosswise and then
// deletes the old pair, which our SA database loses too.
TEST_F(Ike2CharonInfo, ResponderRekeysTheChildSa) {
    IkeSa* sa = establishResponder();
    ASSERT_NE(nullptr, sa);
    const auto before = children(sa);
    ASSERT_EQ(1u, before.size());
    ASSERT_EQ(0, charon.swanctl("--rekey --child ct"));
    const Bytes answer = answerCharon(sa);
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(36, answer[4 + 18]) << "CREATE_CHILD_SA";
    const auto both = children(sa);
    ASSERT_EQ(2u, both.size()) << kt::readFile(logDir + "/charon.log");
    const khost::InstalledSa& fresh = both[1];
    char in[32], out[32];
    snprintf(in, sizeof in, "in  %08x", fresh.spi[0]);
    snprintf(out, sizeof out, "out %08x", fresh.spi[1]);
    // charon deletes the old pair once the new one is in.
    const Bytes del = answerCharon(sa);
    ASSERT_FALSE(del.empty());
    EXPECT_EQ(37, del[4 + 18]);
    ASSERT_TRUE(kt::eventually([&] { return charonLists(in); })) << in << "\n" << listSas();
    EXPECT_TRUE(charonLists(out)) << listSas();
    const auto after = children(sa);
    ASSERT_EQ(1u, after.size());
    EXPECT_EQ(fresh.spi[1], after[0].spi[1]);
    sa->destroy(ikeReason(IKE_DEL_CLEARING));
    ikeSaList.releaseSa(sa);
}
