// IKEv2 fragmentation against charon with RSA certificates, so that both
// IKE_AUTH messages exceed one fragment: with IKE2_FRAGMENTATION 2 our
// IKE_AUTH (request or answer) goes out in fragments of at most 548 bytes,
// which charon rebuilds (its log says so, and it establishes the SAs);
// charon with fragment_size = 512 sends its IKE_AUTH in fragments that we
// rebuild. tshark, given the keys, reads each of our fragments and the
// payloads rebuilt from them.
#include <functional>

#include "ike/ike_clock.h"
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
        ikeSetClock(nullptr);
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
    // With answer, our IKE_SA_INIT answer goes to charon first
    // (answerInit).
    unsigned takeFragments(IkeSa* sa, const std::function<bool()>& done, const Bytes* answer = nullptr) {
        unsigned count = 0;
        while (!done()) {
            const Bytes gram = count == 0 && answer != nullptr ? answerInit(*answer) : receiveNatt();
            if (gram.size() < 4 + IKE_HEADER_SIZE) {
                ADD_FAILURE() << "charon sent nothing more\n" << kt::readFile(logDir + "/charon.log");
                break;
            }
            EXPECT_EQ(IKE2_PLD_EF, gram[4 + 16]) << "charon fragments";
            EXPECT_LE(gram.size(), 4u + 512u);
            ++count;
            takeAtNatt(sa, gram);
            if (HasFatalFailure()) break;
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
    // has the first sending in fragments (60; a retransmission does not
    // log it at this level) and the receipt of charon's (37, 38; no 63:
    // fragmentation was in use before charon's arrived). The SA goes.
    void expectDone(IkeSa* sa, const std::vector<Bytes>& ours, unsigned theirs, const std::vector<unsigned>& ids,
                    bool firstSending = true) {
        expectKeys(sa);
        expectChild(sa);
        expectRebuilt(sa, ours);
        EXPECT_EQ(firstSending ? 1 : 0, std::count(ids.begin(), ids.end(), 60u)) << "Sending fragmented message";
        EXPECT_EQ((long)theirs - 1, std::count(ids.begin(), ids.end(), 37u));
        EXPECT_EQ(1, std::count(ids.begin(), ids.end(), 38u));
        EXPECT_EQ(0, std::count(ids.begin(), ids.end(), 63u));
        sa->destroy(ikeReason(IKE_DEL_CLEARING));
        ikeSaList.releaseSa(sa);
    }

    bool charonLoggedAuth() {
        return kt::readFile(logDir + "/charon.log").find("parsed IKE_AUTH request") != std::string::npos;
    }

    uint32_t fragmentation_ = 1;
};

}  // namespace

// Fragmentation agreed but not in use (IKE2_FRAGMENTATION 1): our IKE_AUTH
// request goes whole, and datagrams above 576 bytes toward charon are
// dropped (an iptables rule in the namespace; charon's own answers pass).
// Our fifth sending goes in fragments (event 62), which charon rebuilds.
struct Ike2CharonNoReply : Ike2CharonOurFragments {
    void SetUp() override {
        Ike2CharonOurFragments::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        KT_REQUIRE_PROGRAM("iptables");
        LPARAMS::server.IKE.IKE2_FRAGMENTATION.setValue(1);
        shortTimeout_ = LPARAMS::server.IKE.SHORT_EXCHANGE_TIMEOUT.getValue();
        LPARAMS::server.IKE.SHORT_EXCHANGE_TIMEOUT.setValue(60);  // the clock moves below
    }
    void TearDown() override {
        if (shortTimeout_ != 0) LPARAMS::server.IKE.SHORT_EXCHANGE_TIMEOUT.setValue(shortTimeout_);
        Ike2CharonOurFragments::TearDown();
    }
    // Our datagram toward charon through the namespace's filter: false when dropped.
    bool offer(const Bytes& gram) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(4501);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return sendto(natt, gram.data(), gram.size(), 0, (sockaddr*)&to, sizeof to) == (ssize_t)gram.size();
    }
    static time_t skewed() { return time(nullptr) + skew_; }
    static time_t skew_;
    uint32_t shortTimeout_ = 0;
};
time_t Ike2CharonNoReply::skew_ = 0;

TEST_F(Ike2CharonNoReply, FifthSendingGoesInFragments) {
    ASSERT_EQ(0, kt::run({"ip", "netns", "exec", charon.ns, "iptables", "-A", "OUTPUT", "-p", "udp", "--dport", "4501",
                          "-m", "length", "--length", "577:65535", "-j", "DROP"})
                     .status);
    LogCapture events;
    startInitiator("aes128-sha256-modp2048", certSides(), "");
    IkeSa* sa = relayInit();
    ASSERT_NE(nullptr, sa);
    EXPECT_TRUE(sa->getFlags() & IKE_SA_V2_FRAG_B) << "fragmentation agreed";
    EXPECT_FALSE(sa->getFlags() & IKE_SA_FRAGMENTING) << "not in use yet";
    ASSERT_EQ(2u, host().sent.size());
    const Bytes whole = host().sent[1].bytes;
    ASSERT_GT(whole.size(), kMaxFragment) << "IKE_AUTH whole";
    offer(whole);
    // No answer comes: the slot's timer sends it again, a second later each time.
    IkeExchangeStub* slot = static_cast<Ike2Sa*>(sa)->initiatorWnd.getExchangeStub(1);
    ASSERT_NE(nullptr, slot);
    ikeSetClock(skewed);
    for (int sending = 2; sending <= 4; ++sending) {
        skew_ = sending;
        const size_t before = host().sent.size();
        slot->processTimerEvent();
        ASSERT_EQ(before + 1, host().sent.size()) << "sending " << sending << " whole";
        EXPECT_EQ(whole.size(), host().sent.back().bytes.size());
        offer(host().sent.back().bytes);
    }
    EXPECT_FALSE(charonLoggedAuth()) << "every whole sending was dropped";
    skew_ = 5;
    const size_t fifth = host().sent.size();
    slot->processTimerEvent();
    const std::vector<Bytes> ours = ourFragments(fifth, 0x08);
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(sa->getFlags() & IKE_SA_FRAGMENTING) << "in use from now on";
    for (const Bytes& g : ours) EXPECT_TRUE(offer(g)) << "a fragment passes the filter";
    const unsigned theirs = takeFragments(sa, [&] { return sa->getState() == IKE_STATE_WITH_IPSEC || sa->dead(); });
    ASSERT_EQ(0xFA, sa->getState()) << kt::readFile(logDir + "/charon.log");
    const auto ids = events.ids();
    EXPECT_EQ(1, std::count(ids.begin(), ids.end(), 62u)) << "No reply from peer, activating IKE Fragmentation";
    expectDone(sa, ours, theirs, ids, false);
}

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
    const unsigned theirs = takeFragments(sa, [&] { return sa->getState() == IKE_STATE_WITH_IPSEC || sa->dead(); });
    EXPECT_GE(theirs, 2u);
    ASSERT_EQ(0xFA, sa->getState()) << kt::readFile(logDir + "/charon.log");
    // The fragmented request's log shows the payloads it carries.
    bool shown = false;
    for (const std::string& l : events.lines())
        shown |= l.find("Sending fragmented message") != std::string::npos &&
                 l.find("->EF[...](:") != std::string::npos && l.find("IDi[") != std::string::npos &&
                 l.find("AUTH[") != std::string::npos;
    EXPECT_TRUE(shown);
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
    const unsigned theirs = takeFragments(
        sa, [&] { return host().sent.size() > 1 || sa->dead(); }, &answer);
    EXPECT_GE(theirs, 2u);
    EXPECT_EQ(IKE_STATE_WITH_IPSEC, sa->getState());
    const std::vector<Bytes> ours = ourFragments(1, 0x20);
    ASSERT_FALSE(HasFailure());
    for (const Bytes& g : ours) sendToCharon(g);
    expectDone(sa, ours, theirs, events.ids());
}
