// IKEv2 fragmentation against charon with RSA certificates, so that both
// IKE_AUTH messages exceed one fragment: with IKE2_FRAGMENTATION 2 our
// IKE_AUTH (request or answer) goes out in fragments of at most 548 bytes,
// which charon rebuilds (its log says so, and it establishes the SAs);
// charon with fragment_size = 512 sends its IKE_AUTH in fragments that we
// rebuild. tshark, given the keys, reads each of our fragments and the
// payloads rebuilt from them.
#include <functional>

#include "ike2_charon_certs.h"

namespace {

constexpr size_t kMaxFragment = 548;

struct Ike2CharonOurFragments : Ike2CharonCerts {
    void SetUp() override {
        charonSettings = "  fragment_size = 512\n";
        charonFragmentation = "yes";
        fragmentation_ = LPARAMS::server.IKE.IKE2_FRAGMENTATION.getValue();
        LPARAMS::server.IKE.IKE2_FRAGMENTATION.setValue(2);  // always, once agreed
        Ike2CharonCerts::SetUp();
        host().ruleLogLevel = 2;  // the fragment events
    }
    void TearDown() override {
        LPARAMS::server.IKE.IKE2_FRAGMENTATION.setValue(fragmentation_);
        Ike2CharonCerts::TearDown();
    }

    // Our datagrams from index `from` on: one IKE_AUTH message in fragments
    // numbered 1 to their count, none above the size limit.
    std::vector<Bytes> ourFragments(size_t from, uint8_t flags) {
        std::vector<Bytes> grams;
        for (size_t i = from; i < host().sent.size(); ++i) grams.push_back(host().sent[i].bytes);
        EXPECT_GE(grams.size(), 2u) << "IKE_AUTH in fragments";
        for (size_t k = 0; k < grams.size(); ++k) {
            SCOPED_TRACE(k + 1);
            const Bytes& g = grams[k];
            EXPECT_LE(g.size(), kMaxFragment);
            if (g.size() < 4 + IKE_HEADER_SIZE + 8) {
                ADD_FAILURE() << "short fragment";
                continue;
            }
            EXPECT_EQ(35, g[4 + 18]) << "IKE_AUTH";
            EXPECT_EQ(flags, g[4 + 19]);
            EXPECT_EQ(IKE2_PLD_EF, g[4 + 16]);
            EXPECT_EQ(k + 1, ikeGet16(&g[4 + IKE_HEADER_SIZE + 4]));
            EXPECT_EQ(grams.size(), ikeGet16(&g[4 + IKE_HEADER_SIZE + 6]));
        }
        return grams;
    }

    // charon's datagrams at our NAT traversal port through our SA until
    // done() holds; each one a fragment of at most 512 bytes. Their count.
    unsigned takeFragments(IkeSa* sa, const std::function<bool()>& done) {
        unsigned count = 0;
        while (!done()) {
            const Bytes gram = receiveNatt();
            if (gram.size() < 4 + IKE_HEADER_SIZE) {
                ADD_FAILURE() << "charon sent nothing more\n" << kt::readFile(logDir + "/charon.log");
                break;
            }
            EXPECT_EQ(IKE2_PLD_EF, gram[4 + 16]) << "charon fragments";
            EXPECT_LE(gram.size(), 4u + 512u);
            ++count;
            FromCharon next(gram, 4500, 4501);
            EXPECT_TRUE(next.checkHeader()) << next.error();
            IkeSa* same = getSA2(&next);
            EXPECT_EQ(sa, same);
            if (same == nullptr) break;
            next.receive(same);
            ikeSaList.releaseSa(same);
            if (count >= 20) {
                ADD_FAILURE() << "no end";
                break;
            }
        }
        return count;
    }

    // charon rebuilt our IKE_AUTH from that many fragments; tshark reads
    // each with its number and total, and the payloads rebuilt from them.
    void expectRebuilt(IkeSa* sa, const std::vector<Bytes>& ours) {
        const std::string log = kt::readFile(logDir + "/charon.log");
        // charon's threads may take the fragments in any order.
        const std::string done = " of " + std::to_string(ours.size()) + ", reassembled fragmented IKE message";
        EXPECT_NE(std::string::npos, log.find(done)) << log;
        std::vector<std::vector<std::string>> rows;
        if (!tsharkReads(sa, ours, rows, {"isakmp.frag.number", "isakmp.frag.total", "isakmp.typepayload"})) return;
        ASSERT_EQ(ours.size(), rows.size());
        for (size_t k = 0; k < rows.size(); ++k) {
            ASSERT_GE(rows[k].size(), 3u) << k;
            EXPECT_EQ(std::to_string(k + 1), rows[k][0]);
            EXPECT_EQ(std::to_string(ours.size()), rows[k][1]);
        }
        // The last fragment completes the message: its inner payloads show,
        // our certificate (37) and AUTH (39) among them.
        const std::string& inner = rows.back()[2];
        EXPECT_NE(std::string::npos, inner.find(",37,")) << inner;
        EXPECT_NE(std::string::npos, inner.find(",39,")) << inner;
    }

    // Both sides hold the SAs, charon rebuilt our fragments, and our log
    // has the sending (60) and the receipt of charon's (37, 38; no 63:
    // fragmentation was in use before charon's arrived). The SA goes.
    void expectDone(IkeSa* sa, const std::vector<Bytes>& ours, unsigned theirs, const std::vector<unsigned>& ids) {
        expectKeys(sa);
        expectChild(sa);
        expectRebuilt(sa, ours);
        EXPECT_EQ(1, std::count(ids.begin(), ids.end(), 60u)) << "Sending fragmented message";
        EXPECT_EQ((long)theirs - 1, std::count(ids.begin(), ids.end(), 37u));
        EXPECT_EQ(1, std::count(ids.begin(), ids.end(), 38u));
        EXPECT_EQ(0, std::count(ids.begin(), ids.end(), 63u));
        sa->destroy(ikeReason(IKE_DEL_CLEARING));
        ikeSaList.releaseSa(sa);
    }

    uint32_t fragmentation_ = 1;
};

}  // namespace

// No IKEv1 here.
IkeSa* getSA1(IkeInMessage*) { return nullptr; }

// Our initiator: IKE_SA_INIT agrees on fragmentation, our IKE_AUTH request
// goes in fragments (event 60), charon rebuilds it and answers in its own
// fragments, which our initiator rebuilds (events 37 and 38) into the SAs.
TEST_F(Ike2CharonOurFragments, InitiatorSendsItsAuthInFragments) {
    LogCapture events;
    startInitiator("aes128-sha256-modp2048", certSides(), "");
    IkeSa* sa = relayInit();
    ASSERT_NE(nullptr, sa);
    EXPECT_TRUE(sa->getFlags() & IKE_SA_V2_FRAG_B) << "fragmentation agreed";
    EXPECT_TRUE(sa->getFlags() & IKE_SA_FRAGMENTING) << "in use at once";
    const std::vector<Bytes> ours = ourFragments(1, 0x08);
    ASSERT_FALSE(HasFailure());
    for (const Bytes& g : ours) sendToCharon(g);
    const unsigned theirs = takeFragments(sa, [&] { return sa->getState() == 0xFA || sa->dead(); });
    EXPECT_GE(theirs, 2u);
    ASSERT_EQ(0xFA, sa->getState()) << kt::readFile(logDir + "/charon.log");
    expectDone(sa, ours, theirs, events.ids());
}

// Our responder: charon's IKE_AUTH request comes in fragments that we
// rebuild; our answer goes in fragments that charon rebuilds, and charon
// installs the child SA.
TEST_F(Ike2CharonOurFragments, ResponderAnswersInFragments) {
    LogCapture events;
    charonInitiates("charon.pem", "charon.kormine.test");
    IkeSa* sa = takeInitRequest();
    ASSERT_NE(nullptr, sa);
    ASSERT_EQ(1u, host().sent.size());
    EXPECT_TRUE(sa->getFlags() & IKE_SA_V2_FRAG_B) << "fragmentation agreed";
    const Bytes answer = host().sent[0].bytes;
    sendto(charon.fd, answer.data(), answer.size(), 0, (const sockaddr*)&charonIke, sizeof charonIke);
    const unsigned theirs = takeFragments(sa, [&] { return host().sent.size() > 1 || sa->dead(); });
    EXPECT_GE(theirs, 2u);
    EXPECT_EQ(0xFA, sa->getState());
    const std::vector<Bytes> ours = ourFragments(1, 0x20);
    ASSERT_FALSE(HasFailure());
    for (const Bytes& g : ours) sendToCharon(g);
    expectDone(sa, ours, theirs, events.ids());
}
