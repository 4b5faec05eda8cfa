// IKEv1 fragmentation against charon, Main Mode with RSA signatures (the
// certificates make messages 5 and 6 larger than a fragment): charon at
// fragment_size 512 sends its message 5 or 6 in fragments, which our end
// rebuilds (events 38 and 63); and with our large datagrams dropped on the
// way out, our initiator's fifth sending of message 5 goes in fragments
// (event 62), which charon rebuilds.
#include <gtest/gtest.h>

#include "ike/ike_clock.h"
#include "ike/ike_timer.h"
#include "main_mode1_sig_fixture.h"

using namespace ikt;

namespace {

struct Fragment1Charon : MainMode1Sig {
    void SetUp() override {
        MainMode1Sig::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // charon again, with small fragments of its own.
        charon.stop();
        ASSERT_TRUE(charon.start(false, "  fragment_size = 512\n"));
        local = IkeIpPort(kLo, (uint16_t)charon.port());
        LPARAMS::server.IKE.NATT_PORT.setValue(charon.nattPort());
    }
    // Our log's catalogue ids.
    static unsigned count(LogCapture& logs, unsigned id) {
        const std::vector<unsigned> ids = logs.ids();
        return (unsigned)std::count(ids.begin(), ids.end(), id);
    }
    // The fragment datagrams among those kept, by sender (charon: true).
    size_t fragmentsIn(const std::vector<Bytes>& grams) const {
        size_t n = 0;
        for (const Bytes& g : grams) n += g.size() >= 36 && g[16] == IKE1_PLD_FRAGM;
        return n;
    }
};

// charon fragments its message 6 (our initiator) or 5 (our responder); we
// rebuild it and the SA comes up on both ends.
TEST_F(Fragment1Charon, CharonFragmentsAndWeRebuild) {
    for (bool initiator : {true, false}) {
        SCOPED_TRACE(initiator ? "our initiator" : "our responder");
        LogCapture logs(3);
        ASSERT_TRUE(charon.loadSig(pki.dir, "charon.test", initiator ? 0 : charon.port()));
        run(initiator, 64);
        ASSERT_NE(nullptr, ours) << charonSays();
        EXPECT_EQ(IKE_STATE_ESTABLISHED, ours->getState()) << ::testing::PrintToString(logs.lines());
        EXPECT_GE(fragmentsIn(wire), 2u) << "charon's message in fragments";
        EXPECT_EQ(1u, count(logs, 38)) << "one message rebuilt";
        EXPECT_GE(count(logs, 37), 1u) << "fragments held before it";
        EXPECT_EQ(1u, count(logs, 63)) << "peer activated fragmentation";
        EXPECT_NE(0u, ours->getFlags() & IKE_SA_FRAGMENTING);
        EXPECT_TRUE(kt::eventually([&] { return charon.sas().find("ESTABLISHED") != std::string::npos; }))
            << charon.sas();
        charon.swanctl("--terminate --ike t --timeout 5");
        dropEnds();
    }
}

// Our datagrams above 576 bytes dropped on the way out (charon's pass):
// message 5 goes four times whole and unanswered, the fifth time in
// fragments, which charon rebuilds and answers.
TEST_F(Fragment1Charon, OurFifthSendingGoesInFragments) {
    KT_REQUIRE_PROGRAM("iptables");
    LogCapture logs(3);
    const std::string ours_ = std::to_string(charon.port()), natt = std::to_string(charon.nattPort());
    for (const std::string& port : {ours_, natt})
        ASSERT_EQ(0, kt::run({"ip", "netns", "exec", charon.ns, "iptables", "-A", "OUTPUT", "-p", "udp", "--sport",
                              port, "-m", "length", "--length", "577:65535", "-j", "DROP"})
                         .status);
    ASSERT_TRUE(charon.loadSig(pki.dir, "charon.test"));
    // The test's clock, so that the retransmissions come at once.
    g_now = time(nullptr);
    ikeSetClock(fakeClock);
    struct Restore {
        ~Restore() { ikeSetClock(nullptr); }
    } restore;
    ours = startInitiator(IKE_XCHG_MAIN, local, IkeIpPort(kLo, charon.ikePort), nattPolicy, create);
    ASSERT_NE(nullptr, ours);
    size_t sent = 0, dropped = 0;
    std::vector<Bytes> mine;
    for (int round = 0; round < 200 && !ours->reached(IKE_STATE_ESTABLISHED) && !ours->dead(); ++round) {
        for (; sent < host().sent.size(); ++sent) {
            const Datagram& g = host().sent[sent];
            const bool viaNatt = g.local.port != local.port;
            Bytes b = g.bytes;
            if (viaNatt) b.erase(b.begin(), b.begin() + 4);
            mine.push_back(b);
            dropped += g.bytes.size() + 28 > 576;
            charon.send(g.bytes, viaNatt, g.remote.port);
        }
        bool viaNatt = false;
        uint16_t from = 0;
        const Bytes d = charon.next(200, viaNatt, from);
        if (d.empty()) {
            // Nothing came: the next second.
            ++g_now;
            timerService.tickTimer();
            continue;
        }
        const IkeIpPort to(kLo, viaNatt ? (uint16_t)charon.nattPort() : local.port);
        IkeProcessInMessage(to, IkeIpPort(kLo, from), d.data(), (uint32_t)d.size());
    }
    EXPECT_EQ(IKE_STATE_ESTABLISHED, ours->getState()) << ::testing::PrintToString(logs.lines()) << charonSays();
    EXPECT_EQ(4u, dropped) << "message 5 four times whole";
    EXPECT_GE(fragmentsIn(mine), 2u);
    for (const Bytes& m : mine)
        if (m[16] == IKE1_PLD_FRAGM) {
            EXPECT_LE(m.size(), 544u);
            EXPECT_EQ(0, m[19] & 1) << "no encryption bit on a fragment";
        }
    EXPECT_EQ(1u, count(logs, 62)) << "No reply from peer, activating IKE Fragmentation";
    EXPECT_NE(0u, ours->getFlags() & IKE_SA_FRAGMENTING);
    const std::string log = kt::readFile(charon.log);
    EXPECT_NE(std::string::npos, log.find("reassembled fragmented IKE message")) << charonSays();
    EXPECT_TRUE(kt::eventually([&] { return charon.sas().find("ESTABLISHED") != std::string::npos; })) << charon.sas();
}

}  // namespace
