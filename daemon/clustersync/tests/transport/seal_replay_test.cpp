// Someone on the sync link without the KEY, in both layouts (the group
// 234.56.78.90 joined on both links, and the unicast peer 10.1.1.2): a
// datagram of the peer sent again from other addresses, the node's own sent
// back to it, another node's datagram of a higher epoch sent under the peer's
// address, and one datagram from thousands of addresses. The peer's own
// datagrams must keep arriving, each once, and the node's state stay bounded.
#include <algorithm>
#include <chrono>

#include "journal/log_limiter.h"
#include "journal/log_ids.h"
#include "seal_support.h"

namespace hatr {
namespace {

using HA::MulticastTransport;

const char kGroup[] = "234.56.78.90";
const char kOtherKey[] = "not the cluster key";

struct Layout {
    const char* name;
    const char* group;  // what the node is started with
    const char* to;     // where the peer sends
    bool multicast;
};
const Layout kLayouts[] = {{"multicast", kGroup, kGroup, true}, {"unicast", "10.1.1.2", "10.1.1.1", false}};

class SealReplayTest : public TransportTest {
protected:
    void StartNode(MulticastTransport& node, const Layout& layout) {
        node.SetKey(kKey);
        In("a", [&] { node.Start(layout.group, kPort, {ip("10.1.1.1"), ip("10.1.2.1")}); });
        ASSERT_TRUE(node.IsStarted());
        TakeLog();
        log_.clear();
    }
    // body(layout, recorder, node) in each layout, the node started there.
    template <class Body>
    void InEachLayout(Body body) {
        for (const Layout& layout : kLayouts) {
            SCOPED_TRACE(layout.name);
            Recorder recorder;
            MulticastTransport node(&recorder);
            StartNode(node, layout);
            if (HasFatalFailure()) return;
            body(layout, recorder, node);
        }
    }
    // The datagram the peer seals, as it goes on the wire.
    static std::string Wire(const Datagram& d, const std::string& sender) {
        return unhex(oracle({"seal", "--key", d.key, "--epoch", std::to_string(d.epoch), "--counter",
                             std::to_string(d.counter), "--sender", sender},
                            hex(d.inner)));
    }
    // The reasons of the drops logged so far, in order.
    std::vector<std::string> Reasons() {
        std::vector<std::string> out;
        static const std::string kDropped = "Cluster datagram dropped: ";
        for (const std::string& t : Texts(LOG_MSG_TODO_ERROR_5ARGS)) {
            const size_t at = t.find(kDropped);
            if (at == std::string::npos) continue;
            const size_t end = t.find(" (from ", at);
            out.push_back(t.substr(at + kDropped.size(), end - at - kDropped.size()));
        }
        return out;
    }
    // Until the recorder holds want datagrams and drops drops; then what it holds, sorted.
    std::vector<std::string> Settled(Recorder& recorder, size_t want, size_t drops) {
        EXPECT_TRUE(kt::eventually([&] { return recorder.got().size() >= want && recorder.drops().size() >= drops; }))
            << recorder.got().size() << " received, " << recorder.drops().size() << " dropped";
        std::vector<std::string> got = recorder.got();
        std::sort(got.begin(), got.end());
        return got;
    }
};

// The peer's datagram again from its second address and from the node's
// own: each copy meets the peer's replay state, wherever it comes from.
TEST_F(SealReplayTest, ACopyFromAnotherAddressIsAReplay) {
    NEED_PEER();
    InEachLayout([&](const Layout& layout, Recorder& recorder, MulticastTransport& node) {
        const std::string m0 = Wire(sealed("\x09m0", 0), "10.1.1.2");
        PeerSend("10.1.1.2", layout.to, json({raw(m0)}));
        ASSERT_TRUE(kt::eventually([&] { return recorder.got().size() == 1; }));
        PeerSend("10.1.2.2", layout.to, json({raw(m0)}));
        PeerSend("10.1.1.2", layout.to, json({raw(m0), sealed("\x09m1", 1)}));
        EXPECT_EQ(Settled(recorder, 2, 2), (std::vector<std::string>{"\x09m0", "\x09m1"}));
        EXPECT_EQ(Reasons(), (std::vector<std::string>{"counter already seen", "counter already seen"}));
        EXPECT_EQ(node.SealedSenders(), 1u);
    });
}

// The node's own datagram sent back to it under the peer's address (and
// from its second address) is not taken for the peer's.
TEST_F(SealReplayTest, TheNodesOwnDatagramSentBackIsRefused) {
    NEED_PEER();
    InEachLayout([&](const Layout& layout, Recorder& recorder, MulticastTransport& node) {
        const std::string listen = layout.multicast
                                       ? std::string("--group ") + kGroup + " --iface 10.1.1.2 --iface 10.1.2.2"
                                       : "--bind 10.1.1.2";
        PeerRecv peer(ns("b"), std::string("--count 1 ") + listen + " --key '" + kKey + "'");
        ASSERT_TRUE(peer.ready());
        const std::string inner = "\x09 the node's own";
        ASSERT_GE(node.Send(inner.data(), inner.size(), true).sent, 1u);
        const std::string line = peer.line();
        ASSERT_EQ(field(line, "inner"), hex(inner)) << line;
        const std::string own = unhex(field(line, "wire"));
        PeerSend("10.1.1.2", layout.to, json({raw(own)}));
        PeerSend("10.1.2.2", layout.to, json({raw(own)}));
        PeerSend("10.1.1.2", layout.to, json({sealed("\x09m0", 0)}));
        EXPECT_EQ(Settled(recorder, 1, 2), std::vector<std::string>{"\x09m0"});
        EXPECT_EQ(Reasons(), (std::vector<std::string>{"sender is this node", "sender is this node"}));
    });
}

// Epochs move only for the sender that sealed them: a datagram of another
// node (10.1.2.2, under the KEY) of a higher epoch sent from the peer's
// address, and a forged higher epoch in the peer's name, leave the peer's
// epoch where it was. A multicast node takes the other node's datagram as
// that node's; a unicast one opens its peer alone.
TEST_F(SealReplayTest, AnotherSendersEpochLeavesThePeersAlone) {
    NEED_PEER();
    InEachLayout([&](const Layout& layout, Recorder& recorder, MulticastTransport& node) {
        const bool group = layout.multicast;
        PeerSend("10.1.1.2", layout.to, json({sealed("\x09m5", 5)}));
        ASSERT_TRUE(kt::eventually([&] { return recorder.got().size() == 1; }));
        Datagram higher = sealed("\x09other node", 0, kEpoch + (uint64_t(100) << 32));
        higher.sender = "10.1.2.2";
        Datagram forged = sealed("\x09forged", 0, kEpoch + (uint64_t(200) << 32));
        forged.key = kOtherKey;
        PeerSend("10.1.1.2", layout.to, json({higher, forged, sealed("\x09m6", 6)}));
        std::vector<std::string> want{"\x09m5", "\x09m6"};
        if (group) want.push_back("\x09other node");
        std::sort(want.begin(), want.end());
        EXPECT_EQ(Settled(recorder, want.size(), group ? 1 : 2), want);
        std::vector<std::string> reasons{"failed tag"};
        if (!group) reasons.insert(reasons.begin(), "sender is not the unicast peer");
        EXPECT_EQ(Reasons(), reasons);
        EXPECT_EQ(node.SealedSenders(), group ? 2u : 1u);
    });
}

// One datagram of the peer from 3000 addresses, and 3000 forged datagrams
// naming as many senders: each refused, the state no larger, the log
// bounded, and the peer's next datagram taken.
TEST_F(SealReplayTest, AFloodOfSourcesAddsNoState) {
    NEED_PEER();
    constexpr unsigned kSources = 3000;
    InEachLayout([&](const Layout& layout, Recorder& recorder, MulticastTransport& node) {
        const bool group = layout.multicast;
        const std::string m0 = Wire(sealed("\x09m0", 0), "10.1.1.2");
        PeerSend("10.1.1.2", layout.to, json({raw(m0)}));
        ASSERT_TRUE(kt::eventually([&] { return recorder.got().size() == 1; }));
        const auto began = std::chrono::steady_clock::now();
        Datagram forged = sealed("\x09forged", 0);
        forged.key = kOtherKey;
        const std::string forgedWire = Wire(forged, "10.7.0.1");
        for (const std::string& bytes : {m0, forgedWire}) {
            std::vector<std::string> argv{"ip",
                                          "netns",
                                          "exec",
                                          ns("b"),
                                          "/usr/bin/python3",
                                          SEAL_PEER,
                                          "flood",
                                          "--sources",
                                          "10.6.0.1",
                                          "--count",
                                          std::to_string(kSources),
                                          "--to",
                                          layout.to,
                                          "--port",
                                          std::to_string(kPort),
                                          "--raw",
                                          hex(bytes)};
            if (group) argv.insert(argv.end(), {"--iface", "10.1.1.2"});
            const kt::CommandResult r = kt::run(argv);
            ASSERT_EQ(r.status, 0) << r.output;
        }
        // (a socket's receive buffer may drop part of the flood: what
        // arrives is refused, and the peer's next datagram still opens)
        PeerSend("10.1.1.2", layout.to, json({sealed("\x09m1", 1)}));
        EXPECT_TRUE(kt::eventually([&] { return recorder.count("\x09m1") == 1; }));
        EXPECT_EQ(recorder.count("\x09m0"), 1u);
        EXPECT_EQ(recorder.got().size(), 2u);
        EXPECT_EQ(node.SealedSenders(), 1u);
        EXPECT_GT(recorder.drops().size(), 0u);
        // A burst of lines in each interval the flood lasted.
        const auto intervals = (std::chrono::steady_clock::now() - began) /
                                   std::chrono::seconds(elog::LogLimiter::kRefusalIntervalSeconds) +
                               1;
        const std::vector<std::string> reasons = Reasons();
        EXPECT_LE(reasons.size(), elog::LogLimiter::kRefusalBurst * static_cast<size_t>(intervals))
            << "the refusals' lines are bounded";
        for (const std::string& r : reasons) EXPECT_TRUE(r == "counter already seen" || r == "failed tag") << r;
    });
}

}  // namespace
}  // namespace hatr
