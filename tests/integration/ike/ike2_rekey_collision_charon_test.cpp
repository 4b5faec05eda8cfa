// Our initiator and charon rekey the IKE SA at the same moment: both
// requests cross, each end answers the other's, and both must settle on
// one common IKE SA (the heir of the exchange whose lowest nonce is the
// higher), the child SA moved to it, the redundant heir and the old SA gone
// on both ends. Our nonces are scripted so that either exchange wins
// whatever charon draws.
#include "ike2_charon_fixture.h"
#include "ike2_two_hosts.h"

namespace {

struct Ike2CharonCollision : Ike2Charon {
    // charon's next datagram at our NAT traversal port within the wait.
    Bytes pollNatt(int milliseconds) {
        pollfd p{natt, POLLIN, 0};
        if (poll(&p, 1, milliseconds) != 1) return {};
        uint8_t buf[4096];
        const ssize_t n = recv(natt, buf, sizeof buf, 0);
        return n > 0 ? Bytes(buf, buf + n) : Bytes();
    }
    // charon's datagram through whichever of our SAs it names.
    void takeAnywhere(const Bytes& gram) {
        FromCharon msg(gram, 4500, 4501);
        ASSERT_TRUE(msg.checkHeader()) << msg.error();
        IkeSa* sa = getSA2(&msg);
        if (sa == nullptr) return;
        msg.receive(sa);
        ikeSaList.releaseSa(sa);
    }
    // Our live IKE SAs.
    static std::vector<IkeSa*> ours() { return liveIkeSas(0); }
    // No request of ours is waiting for charon's answer.
    static bool idle(IkeSa* sa) {
        basekit::ObjectLevelLockable::Lock lock(*sa);
        return sa->activeExchanges[0] == 0;
    }
    size_t charonsSas() {
        const std::string list = "\n" + listSas();
        size_t n = 0;
        for (size_t at = list.find("\nr: #"); at != std::string::npos; at = list.find("\nr: #", at + 1)) ++n;
        return n;
    }
    // One of our datagrams in short: initiator SPI, exchange, flags, message ID.
    static std::string describe(const Bytes& b) {
        char t[48];
        snprintf(t, sizeof t, " [%02x%02x%02x x%u f%02x m%u]", b[4], b[5], b[6], b[4 + 18], b[4 + 19],
                 (unsigned)(b[4 + 20] << 24 | b[4 + 21] << 16 | b[4 + 22] << 8 | b[4 + 23]));
        return t;
    }
    // Everything we send goes to charon, one datagram at a time with what
    // charon sends back, until each end holds one IKE SA (20 s at most);
    // what is left unsettled otherwise. After each quiet second while an SA
    // of ours still waits for an answer, one of our requests goes again in
    // turn, as our retransmissions would send them (charon misses a request
    // over the new SA that comes while it still settles the collision; the
    // answered ones it answers again or drops, and we drop those answers).
    std::string settle(size_t from) {
        const size_t first = from;
        int quiet = 0;
        size_t again = first;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (from < host().sent.size()) sendToCharon(host().sent[from++].bytes);
            const Bytes in = pollNatt(from < host().sent.size() ? 300 : 100);
            if (!in.empty()) {
                quiet = 0;
                takeAnywhere(in);
                continue;
            }
            if (from < host().sent.size()) continue;
            const std::vector<IkeSa*> live = ours();
            if (live.size() == 1 && idle(live[0]) && charonsSas() == 1) return "";
            if (++quiet < 10) continue;
            quiet = 0;
            for (size_t n = first; n < from; ++n) {
                const Bytes& gram = host().sent[again].bytes;
                again = again + 1 < from ? again + 1 : first;
                if ((gram[4 + 19] & 0x20) == 0) {
                    sendToCharon(gram);
                    break;
                }
            }
        }
        std::string left = "unsent " + std::to_string(host().sent.size() - from) + ", sent:";
        for (size_t i = first; i < host().sent.size(); ++i) left += describe(host().sent[i].bytes);
        left += "\nours:";
        for (IkeSa* sa : ours()) left += " state " + std::to_string(sa->getState()) + (idle(sa) ? "" : " busy");
        return left + "\ncharon's:\n" + listSas();
    }
};

}  // namespace

TEST_F(Ike2CharonCollision, SimultaneousIkeSaRekeyEndsWithOneCommonSa) {
    struct Case {
        const char* what;
        uint8_t ourNi, ourNr;  // in our exchange, in charon's
        bool oursKept;
    } cases[] = {
        {"charon's exchange has the lowest nonce", 0xFF, 0x00, true},
        {"ours has the lowest nonce", 0x00, 0xFF, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        startInitiator("aes128-sha256-modp2048");
        IkeSa* sa = relayInit();
        ASSERT_NE(nullptr, sa);
        completeAuth(sa);
        const uint32_t child = static_cast<uint32_t>(khost::sadb().bundles().back().sas[0].spi[1]);
        sa->logger.level = 2;
        LogCapture log;

        scriptNonce(c.ourNi);
        static_cast<Ike2Sa*>(sa)->rekeySa(ikeReason(IKE_DEL_SYSTEM), true);
        const Bytes ourRequest = host().sent.back().bytes;
        ASSERT_EQ(36, ourRequest[4 + 18]);
        ASSERT_EQ(0, charon.swanctl("--rekey --ike r"));
        const Bytes theirs = receiveNatt();
        ASSERT_GE(theirs.size(), 32u) << kt::readFile(logDir + "/charon.log");
        ASSERT_EQ(36, theirs[4 + 18]) << "charon's CREATE_CHILD_SA request";
        scriptNonce(c.ourNr);
        takeAtNatt(sa, theirs);
        const size_t ourAnswer = host().sent.size() - 1;
        EXPECT_TRUE(log.has("simultaneous IKE SA rekeying"));
        // Our request reaches charon while its own is out; its answer comes
        // back to us, then ours goes to charon.
        sendToCharon(ourRequest);
        const Bytes answer = receiveNatt();
        ASSERT_GE(answer.size(), 32u) << kt::readFile(logDir + "/charon.log");
        takeAtNatt(sa, answer);
        EXPECT_TRUE(log.has(c.oursKept ? "peer lost and should delete erroneous IKE SA"
                                       : "peer won, erroneous IKE SA will be deleted"));
        ASSERT_EQ("", settle(ourAnswer)) << kt::readFile(logDir + "/charon.log");

        const std::vector<IkeSa*> live = ours();
        ASSERT_EQ(1u, live.size()) << kt::readFile(logDir + "/charon.log");
        EXPECT_EQ(1u, charonsSas()) << listSas();
        IkeSa* kept = ikeSaList.getSa(live[0]->mySpi);  // held until its destruction
        ASSERT_NE(nullptr, kept);
        EXPECT_NE(sa, kept);
        EXPECT_EQ(c.oursKept, !kept->isResponder()) << "the heir of the exchange with the higher nonces";
        char spi[24];
        printIKESPI(kept->mySpi, spi);
        std::string lower(spi);
        for (char& ch : lower) ch = (char)tolower(ch);
        EXPECT_NE(std::string::npos, listSas().find(lower + (kept->isResponder() ? "_r" : "_i"))) << lower << "\n"
                                                                                                  << listSas();
        // The common SA carries an exchange both ways: a liveness check.
        {
            basekit::ObjectLevelLockable::Lock lock(*kept);
            kept->lastLiveness -= (time_t)LPARAMS::server.IKE.DPD_IDLE_TIME.getValue() + 1;
        }
        const size_t before = host().sent.size();
        IkeRequestCheckLiveness alive(1);
        kept->processEventNR(&alive, false);
        ASSERT_EQ(before + 1, host().sent.size()) << kt::readFile(logDir + "/charon.log");
        sendToCharon(host().sent.back().bytes);
        const Bytes alive2 = receiveNatt();
        ASSERT_GE(alive2.size(), 32u) << kt::readFile(logDir + "/charon.log");
        takeAnywhere(alive2);
        EXPECT_TRUE(log.has("Peer alive"));
        std::vector<uint32_t> moved;
        for (const khost::Bundle& b : khost::sadb().bundles())
            if (b.ref == kept->mySpi)
                for (const khost::InstalledSa& s : b.sas) moved.push_back(s.spi[1]);
        EXPECT_EQ(std::vector<uint32_t>{child}, moved) << "the child SA belongs to the common SA";
        EXPECT_TRUE(sa->dead());
        kept->destroy(ikeReason(IKE_DEL_CLEARING));
        ikeSaList.releaseSa(kept);
        ikeSaList.releaseSa(sa);
        ASSERT_EQ(0, charon.swanctl("--terminate --ike r --force"));
        ASSERT_TRUE(kt::eventually([&] { return charonsSas() == 0; })) << listSas();
        while (!pollNatt(200).empty()) {
        }  // charon's Delete of it, to our destroyed SA
    }
}

// charon rekeys the IKE SA our initiator set up: the rekey's initiator is
// the new SA's original initiator, so our heir is its responder (charon
// lists our SPI as the responder's), and the heir's own exchanges reach
// charon: a liveness check over it is answered.
TEST_F(Ike2CharonCollision, HeirOfThePeersRekeyTakesTheResponderRole) {
    startInitiator("aes128-sha256-modp2048");
    IkeSa* sa = relayInit();
    ASSERT_NE(nullptr, sa);
    completeAuth(sa);
    sa->logger.level = 2;
    LogCapture log;
    ASSERT_EQ(0, charon.swanctl("--rekey --ike r"));
    const Bytes theirs = receiveNatt();
    ASSERT_GE(theirs.size(), 32u) << kt::readFile(logDir + "/charon.log");
    takeAtNatt(sa, theirs);
    ASSERT_EQ("", settle(host().sent.size() - 1)) << kt::readFile(logDir + "/charon.log");
    ASSERT_NE(0u, sa->successor);
    IkeSa* heir = ikeSaList.getSa(sa->successor);
    ASSERT_NE(nullptr, heir);
    EXPECT_TRUE(heir->isResponder());
    char spi[24];
    printIKESPI(heir->mySpi, spi);
    std::string lower(spi);
    for (char& ch : lower) ch = (char)tolower(ch);
    EXPECT_NE(std::string::npos, listSas().find(lower + "_r")) << lower << "\n" << listSas();
    {
        basekit::ObjectLevelLockable::Lock lock(*heir);
        heir->lastLiveness -= (time_t)LPARAMS::server.IKE.DPD_IDLE_TIME.getValue() + 1;
    }
    const size_t before = host().sent.size();
    IkeRequestCheckLiveness alive(1);
    heir->processEventNR(&alive, false);
    ASSERT_EQ(before + 1, host().sent.size());
    EXPECT_EQ(0, host().sent.back().bytes[4 + 19] & 0x28) << "neither I nor R: a request of the responder";
    sendToCharon(host().sent.back().bytes);
    const Bytes answer = receiveNatt();
    ASSERT_GE(answer.size(), 32u) << kt::readFile(logDir + "/charon.log");
    takeAnywhere(answer);
    EXPECT_TRUE(log.has("Peer alive"));
    heir->destroy(ikeReason(IKE_DEL_CLEARING));
    ikeSaList.releaseSa(heir);
    ikeSaList.releaseSa(sa);
}
