// Our IKEv2 initiator toward a peer that is down: charon's daemon is not
// running when the SA database asks for the SA. The first IKE SA's
// IKE_SA_INIT goes unanswered on the IKE ports; its one retry moves both
// ends to the NAT traversal ports (ours and charon's, each 4000 above), with
// the non-ESP marker; a charon that comes back meanwhile is reached by that
// retry. A peer that does not come back in time ends the creation after the
// retry, with the failure logged, instead of new IKE SAs without end; the
// next request then reaches it once it is back. Our IKEv1 initiator's Main
// Mode does the same.
#include <chrono>

#include "ike/ike_ops.h"
#include "policy_peer_fixture.h"

using namespace ppt;

namespace {

using Clock = std::chrono::steady_clock;

struct PeerDown : PolicyPeerToResponder {
    void SetUp() override {
        auto& ike = LPARAMS::server.IKE;
        savedShort = ike.SHORT_EXCHANGE_TIMEOUT.getValue();
        savedNatt = ike.NATT_POLICY.getValue();
        ike.NATT_POLICY.setValue(1);  // NATT_POLICY_STD
        PolicyPeerToResponder::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        KT_REQUIRE_PROGRAM("iptables");
        useTunnelPolicy();
        charon.stop();
    }
    void TearDown() override {
        PolicyPeerToResponder::TearDown();
        LPARAMS::server.IKE.SHORT_EXCHANGE_TIMEOUT.setValue(savedShort);
        LPARAMS::server.IKE.NATT_POLICY.setValue(savedNatt);
    }
    // charon's IKE ports closed to us (or open again): while charon starts
    // and loads its connection it must not refuse a request for want of one.
    bool gate(bool closed) {
        for (const char* port : {"500", "4500"})
            if (kt::run({"ip", "netns", "exec", charon.ns, "iptables", closed ? "-I" : "-D", "INPUT", "-p", "udp",
                         "--dport", port, "-j", "DROP"})
                    .status != 0)
                return false;
        return true;
    }
    // How many captured datagrams pass the display filter.
    unsigned count(const std::string& filter) {
        const kt::CommandResult r =
            kt::run({"tshark", "-r", capture, "-Y", filter, "-T", "fields", "-e", "frame.number"});
        return (unsigned)std::count(r.output.begin(), r.output.end(), '\n');
    }
    // Display filters of our datagrams: from our IKE port, from our NAT
    // traversal port.
    std::string fromIke() const { return "udp.srcport == " + std::to_string(ourIke); }
    std::string fromNatt() const { return "udp.srcport == " + std::to_string(ourIke + 4000); }
    // The first requests we sent (IKE_SA_INIT, or Main Mode's first
    // message), each IKE SA's first and resent ones, by initiator SPI.
    std::string initSpis() {
        const char* first = version == 2 ? "isakmp.exchangetype == 34 && isakmp.flag_r == 0"
                                         : "isakmp.exchangetype == 2 && isakmp.rspi == 00:00:00:00:00:00:00:00";
        return kt::run({"tshark", "-r", capture, "-d", asIsakmp(), "-Y", first, "-T", "fields", "-e", "isakmp.ispi"})
            .output;
    }
    // How many IKE SAs sent a first request.
    size_t distinctInitSpis() {
        const std::string spis = initSpis();
        std::vector<std::string> distinct;
        for (size_t at = 0; at < spis.size();) {
            const size_t end = spis.find('\n', at);
            const std::string spi = spis.substr(at, end - at);
            if (!spi.empty() && std::find(distinct.begin(), distinct.end(), spi) == distinct.end())
                distinct.push_back(spi);
            at = end == std::string::npos ? spis.size() : end + 1;
        }
        return distinct.size();
    }
    // Everything our side logged so far is kept here, one line each.
    bool loggedHas(const std::string& what) {
        text += logged();
        return text.find(what) != std::string::npos;
    }
    // The wire's rules, whatever came: nothing to charon's IKE port with
    // the non-ESP marker, nothing from our IKE port to charon's NAT
    // traversal port, and every datagram from our NAT traversal port to
    // charon's NAT traversal port.
    void expectPortsPaired() {
        EXPECT_EQ(0u, count("udp.dstport == 500 && udp.length >= 12 && udp.payload[0:4] == 00:00:00:00")) << decoded();
        EXPECT_EQ(0u, count(fromIke() + " && udp.dstport != 500")) << decoded();
        EXPECT_EQ(0u, count(fromNatt() + " && udp.dstport != 4500")) << decoded();
    }
    // charon lists the IKE SA established (the wait is generous), and it
    // was so within the longest retransmission wait (5 s) of `since`.
    void expectEstablishedSoonAfter(Clock::time_point since) {
        std::string listed;
        EXPECT_TRUE(established(listed)) << listed << logged() << charonLog();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
        EXPECT_LE(took.count(), 5000) << "one retransmission wait at most";
    }
    int64_t savedShort = 0, savedNatt = 0;
    std::string text;
    int version = 2;  // of our initiator and charon's connection
};

struct PeerDownEachVersion : PeerDown, testing::WithParamInterface<int> {};

}  // namespace

// charon comes back while the retry on the NAT traversal ports runs: its
// next resend reaches charon, which establishes the SA, within one
// retransmission wait (5 s at most) of charon's return. Our first IKE SA
// tried only the IKE ports.
TEST_F(PeerDown, RetryOnTheNatTraversalPortsReachesThePeerThatCameBack) {
    // The first trial long enough to be seen unanswered several times.
    LPARAMS::server.IKE.SHORT_EXCHANGE_TIMEOUT.setValue(8);
    Capture wire;
    ASSERT_TRUE(wire.start(charon.ns, capture));
    ASSERT_TRUE(gate(true));
    createIke2Sa();
    // The retry's first request, once on the wire.
    ASSERT_TRUE(kt::eventually([&] { return count(fromNatt()) >= 1; }, std::chrono::seconds(60)))
        << decoded() << logged();
    EXPECT_GE(count(fromIke()), 2u) << "the first trial's request and its resends";
    ASSERT_TRUE(charon.relaunch());
    ASSERT_TRUE(load("aes128-sha1-modp1024", false, 2));
    ASSERT_TRUE(gate(false));
    expectEstablishedSoonAfter(Clock::now());
    wire.stop();
    expectPortsPaired();
    EXPECT_GE(count(fromNatt() + " && udp.dstport == 4500"), 1u) << decoded();
    EXPECT_NE(std::string::npos, charonLog().find("[4500]")) << charonLog();
    // Two IKE SAs in all: the first and its one retry.
    EXPECT_EQ(2u, distinctInitSpis()) << initSpis() << decoded();
    EXPECT_TRUE(loggedHas("Exchange restarted (Initiator, IKE SA Init)")) << text;
}

// charon does not come back while the trials run: the creation ends after
// the retry on the NAT traversal ports, the last IKE SA's failure is logged
// as the end of the creation (no other attempt in progress), and no further
// IKE SA starts. Once charon is back, the next request for the SA (the
// packet module asks again with the flow's next packet) brings the SA up.
TEST_P(PeerDownEachVersion, TrialsEndAndTheFailureIsLogged) {
    version = GetParam();
    LPARAMS::server.IKE.SHORT_EXCHANGE_TIMEOUT.setValue(3);
    Capture wire;
    ASSERT_TRUE(wire.start(charon.ns, capture));
    const int refused = bundlesRefused;
    createIkeSa(version);
    // The creation over, its request failed to the SA database, every IKE
    // SA gone: nothing is left that could start another.
    EXPECT_TRUE(kt::eventually(
        [&] { return createIkeSaReqList.size() == 0 && ikeSaList.size() == 0 && bundlesRefused == refused + 1; },
        std::chrono::seconds(60)))
        << logged();
    EXPECT_TRUE(loggedHas("Failed to create IKEv" + std::to_string(version) + " SA")) << text;
    EXPECT_NE(std::string::npos, text.find("Reason:\tExchange timeout")) << text;
    EXPECT_NE(std::string::npos, text.find("Attempts in progress:\\x09None")) << text;
    // Two IKE SAs: the first on the IKE ports, its retry on the NAT
    // traversal ports.
    EXPECT_EQ(2u, distinctInitSpis()) << initSpis() << decoded();

    ASSERT_TRUE(charon.relaunch());
    ASSERT_TRUE(load("aes128-sha1-modp1024", false, version));
    const Clock::time_point asked = Clock::now();
    createIkeSa(version);
    expectEstablishedSoonAfter(asked);
    wire.stop();
    expectPortsPaired();
    EXPECT_GE(count(fromIke()), 1u) << decoded();
    EXPECT_GE(count(fromNatt() + " && udp.dstport == 4500"), 1u) << decoded();
}

INSTANTIATE_TEST_SUITE_P(Versions, PeerDownEachVersion, testing::Values(2, 1),
                         [](const testing::TestParamInfo<int>& v) { return "Ikev" + std::to_string(v.param); });
