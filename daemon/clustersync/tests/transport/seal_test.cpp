// The seal of the cluster channel against a peer that seals and opens with
// python3-cryptography from the channel's description: what the node sends
// with and without a KEY, and one table of what it accepts and refuses.
#include <inttypes.h>

#include <algorithm>

#include "journal/log_limiter.h"
#include "journal/log_ids.h"
#include "seal_support.h"

namespace hatr {
namespace {

using HA::MulticastTransport;

// The node starts on the unicast peer 10.1.1.2 from 10.1.1.1.
class SealTest : public TransportTest {
protected:
    void StartNode(MulticastTransport& node, const std::string& key) {
        node.SetKey(key);
        In("a", [&] { node.Start("10.1.1.2", kPort, {ip("10.1.1.1")}); });
        ASSERT_TRUE(node.IsStarted());
    }
};

// The seal alone (no sockets, no root): what one side seals the other
// opens, both ways, and the oracle refuses what another KEY sealed.
TEST(ChannelSealAlone, AgreesWithTheOracle) {
    if (kt::run({"/usr/bin/python3", "-c", "import cryptography"}).status != 0)
        GTEST_SKIP() << "needs python3-cryptography (scripts/deps/cluster.txt)";
    const uint32_t node = inet_addr("10.1.1.1"), peer = inet_addr("10.1.1.2");
    for (const std::string& inner : {std::string("\x09"), std::string("\x01\x00\x00\x00 twenty bytes head"),
                                     std::string(HA::HA_MAX_DATAGRAM, '\x7E')}) {
        SCOPED_TRACE(inner.size());
        HA::ChannelSeal ours(kKey, {peer}, node, kEpoch);
        std::vector<uint8_t> wire(HA::HA_MAX_DATAGRAM + HA::HA_SEAL_OVERHEAD);
        const uint32_t n = ours.Seal(peer, inner.data(), inner.size(), wire.data());
        ASSERT_EQ(n, inner.size() + HA::HA_SEAL_OVERHEAD);
        const std::string sealed_hex = hex(std::string(reinterpret_cast<const char*>(wire.data()), n));
        EXPECT_EQ(sealed_hex.substr(32, 8), "0a010102") << "the sender in the head";
        EXPECT_EQ(oracle({"open", "--key", kKey}, sealed_hex), hex(inner));
        EXPECT_EQ(oracle({"open", "--key", "another key"}, sealed_hex), "tag");

        std::string theirs = unhex(
            oracle({"seal", "--key", kKey, "--epoch", std::to_string(kEpoch), "--counter", "0", "--sender", "10.1.1.2"},
                   hex(inner)));
        ASSERT_EQ(theirs.size(), inner.size() + HA::HA_SEAL_OVERHEAD);
        EXPECT_EQ(theirs, std::string(reinterpret_cast<const char*>(wire.data()), n)) << "the same key, nonce and head";
        HA::ChannelSeal receiver(kKey, {node}, peer, 1);
        uint32_t offset = 0, length = 0, sender = 0;
        EXPECT_EQ(receiver.Open(0, reinterpret_cast<uint8_t*>(&theirs[0]), theirs.size(), &offset, &length, &sender),
                  HA::open_result_t::accepted);
        EXPECT_EQ(theirs.substr(offset, length), inner);
        EXPECT_EQ(sender, peer);
    }
    HA::ChannelSeal ours(kKey, {peer}, node, kEpoch);
    std::vector<uint8_t> wire(HA::HA_MAX_DATAGRAM + HA::HA_SEAL_OVERHEAD + 1);
    const std::string longer(HA::HA_MAX_DATAGRAM + 1, 'x');
    EXPECT_EQ(ours.Seal(peer, longer.data(), longer.size(), wire.data()), 0u);
    EXPECT_EQ(ours.Seal(node, "\x09", 1, wire.data()), 0u) << "a sender that is not the node's own";
    uint32_t offset = 0, length = 0, sender = 0;
    EXPECT_EQ(ours.Open(node, wire.data(), wire.size(), &offset, &length, &sender), HA::open_result_t::too_long);
}

// The sender a datagram names decides, never its source address; the state
// of a multicast node's senders stays within its bound, the sender idle
// longest giving way.
TEST(ChannelSealAlone, ReplayStateIsPerNamedSender) {
    const uint32_t node = inet_addr("10.1.1.1");
    std::vector<uint8_t> wire(HA::HA_MAX_DATAGRAM + HA::HA_SEAL_OVERHEAD);
    auto sealAs = [&](uint32_t sender, uint64_t epoch, const char* key = kKey) {
        HA::ChannelSeal theirs(key, {sender}, 0, epoch);
        const uint32_t n = theirs.Seal(sender, "\x09", 1, wire.data());
        return std::vector<uint8_t>(wire.begin(), wire.begin() + n);
    };
    auto open = [](HA::ChannelSeal& seal, std::vector<uint8_t> datagram, uint32_t source) {
        uint32_t offset = 0, length = 0, sender = 0;
        return seal.Open(source, datagram.data(), datagram.size(), &offset, &length, &sender);
    };
    const uint32_t other = inet_addr("10.1.2.2");
    HA::ChannelSeal group(kKey, {node}, 0, 1);
    const std::vector<uint8_t> first = sealAs(other, kEpoch);
    EXPECT_EQ(open(group, first, other), HA::open_result_t::accepted);
    for (uint32_t i = 0; i < 100; ++i)
        EXPECT_EQ(open(group, first, htonl(0x0A090000 + i)), HA::open_result_t::replayed) << "source " << i;
    EXPECT_EQ(open(group, sealAs(node, kEpoch + 1), other), HA::open_result_t::own_sender);
    EXPECT_EQ(open(group, sealAs(other, kEpoch + 1, "another key"), other), HA::open_result_t::failed_tag);
    EXPECT_EQ(open(group, sealAs(other, kEpoch - 1), other), HA::open_result_t::old_epoch)
        << "the failed tag moved no epoch";
    EXPECT_EQ(group.senders(), 1u);

    // Senders past the bound: the one idle longest goes, so its first
    // datagram opens again; one that spoke lately keeps its state.
    std::vector<std::vector<uint8_t>> firsts;
    for (uint32_t i = 0; i < HA::HA_MAX_SENDERS + 5; ++i) {
        firsts.push_back(sealAs(htonl(0x0A080000 + i), kEpoch));
        EXPECT_EQ(open(group, firsts.back(), other), HA::open_result_t::accepted);
        if (i == 5) {
            EXPECT_EQ(open(group, sealAs(other, kEpoch + 2), other), HA::open_result_t::accepted);
        }
        EXPECT_LE(group.senders(), HA::HA_MAX_SENDERS);
    }
    EXPECT_EQ(group.senders(), HA::HA_MAX_SENDERS);
    EXPECT_EQ(open(group, firsts[HA::HA_MAX_SENDERS + 4], other), HA::open_result_t::replayed);
    EXPECT_EQ(open(group, sealAs(other, kEpoch + 1), other), HA::open_result_t::old_epoch) << "kept: spoke lately";
    EXPECT_EQ(open(group, firsts[0], other), HA::open_result_t::accepted) << "dropped: idle longest";

    // Unicast: the peer alone, whatever the source.
    const uint32_t peer = inet_addr("10.1.1.2");
    HA::ChannelSeal unicast(kKey, {node}, peer, 1);
    EXPECT_EQ(open(unicast, sealAs(other, kEpoch), peer), HA::open_result_t::not_peer);
    EXPECT_EQ(open(unicast, sealAs(node, kEpoch), peer), HA::open_result_t::own_sender);
    const std::vector<uint8_t> fromPeer = sealAs(peer, kEpoch);
    EXPECT_EQ(open(unicast, fromPeer, other), HA::open_result_t::accepted);
    EXPECT_EQ(open(unicast, fromPeer, peer), HA::open_result_t::replayed);
    EXPECT_EQ(unicast.senders(), 1u);
}

// A transport restarted within one second (its start, then the policy's
// settings) must not come back with a lower epoch: its peers would drop all
// it sends from then on.
TEST(ChannelSealAlone, EachNewEpochIsAboveTheLast) {
    uint64_t before = HA::ChannelSeal::NewEpoch();
    for (int i = 0; i < 1000; ++i) {
        const uint64_t epoch = HA::ChannelSeal::NewEpoch();
        ASSERT_GT(epoch, before) << "draw " << i;
        EXPECT_GE(epoch >> 32, static_cast<uint64_t>(static_cast<uint32_t>(time(nullptr))) - 1) << "start seconds";
        before = epoch;
    }
}

// No KEY: the inner datagram itself on the wire, and the start says so.
TEST_F(SealTest, EmptyKeySendsTheInnerDatagramItself) {
    NEED_PEER();
    Recorder recorder;
    MulticastTransport node(&recorder);
    StartNode(node, "");
    const std::vector<std::string> start = Texts(LOG_MSG_TODO_ERROR_5ARGS);
    ASSERT_EQ(start.size(), 1u);
    EXPECT_NE(start[0].find("unauthenticated"), std::string::npos) << start[0];

    PeerRecv peer(ns("b"), "--count 1 --bind 10.1.1.2");
    ASSERT_TRUE(peer.ready());
    const std::string inner("\x09\x00\x00\x00plain", 9);
    EXPECT_EQ(node.Send(inner.data(), inner.size(), true).bytes, inner.size());
    EXPECT_EQ(field(peer.line(), "wire"), hex(inner));

    // And what arrives unsealed is taken as it is.
    PeerSend("10.1.1.2", "10.1.1.1", json({[] {
                 Datagram d;
                 d.inner = "\x09unsealed";
                 d.key = nullptr;
                 return d;
             }()}));
    EXPECT_TRUE(kt::eventually([&] { return recorder.count("\x09unsealed") == 1; }));
}

// A KEY: the peer opens what the node sends, counters rising in one epoch
// of this start; 8192 inner bytes pass, 8193 are not sent.
TEST_F(SealTest, KeySealsWhatTheNodeSends) {
    NEED_PEER();
    Recorder recorder;
    MulticastTransport node(&recorder);
    StartNode(node, kKey);
    for (const std::string& t : Texts(LOG_MSG_TODO_ERROR_5ARGS))
        EXPECT_EQ(t.find("unauthenticated"), std::string::npos) << t;

    PeerRecv peer(ns("b"), std::string("--count 2 --bind 10.1.1.2 --key '") + kKey + "'");
    ASSERT_TRUE(peer.ready());
    const std::string first = "\x09sealed one";
    const std::string full(HA::HA_MAX_DATAGRAM, '\x5A');
    EXPECT_EQ(node.Send(first.data(), first.size(), true).bytes, first.size());
    EXPECT_EQ(node.Send(full.data(), full.size(), true).bytes, full.size());
    const std::string one = peer.line(), two = peer.line();
    EXPECT_EQ(field(one, "inner"), hex(first)) << one;
    EXPECT_EQ(field(two, "inner"), hex(full)) << "the 8192-byte datagram";
    EXPECT_EQ(field(one, "wire").size(), 2 * (first.size() + HA::HA_SEAL_OVERHEAD));
    EXPECT_EQ(field(one, "epoch"), field(two, "epoch"));
    EXPECT_EQ(std::stoull(field(two, "counter")), std::stoull(field(one, "counter")) + 1);
    const uint64_t epoch = std::stoull(field(one, "epoch"));
    EXPECT_LE(uint64_t(time(nullptr)) - (epoch >> 32), 60u) << "start seconds in the high half";

    const std::string longer(HA::HA_MAX_DATAGRAM + 1, '\x5A');
    const HA::send_result_t refused = node.Send(longer.data(), longer.size(), true);
    EXPECT_EQ(refused.sent, 0u);
    EXPECT_EQ(refused.failed, 1u);
    EXPECT_EQ(refused.bytes, 0u);
}

// What the node takes from the peer (source 10.1.1.2 unless named): the
// inner datagrams handed up and the refusals, each logged with its reason.
TEST_F(SealTest, ReceivedDatagramsAreOpenedOrDropped) {
    struct Send {
        const char* from;
        std::vector<Datagram> datagrams;
    };
    Datagram flipped_body = sealed(
                 "\x09"
                 "flipped",
                 0),
             flipped_head = sealed(
                 "\x09"
                 "flipped",
                 0);
    flipped_body.flip = 8 * 20;
    flipped_head.flip = 8 * 15;  // the counter, which the tag covers
    Datagram plain;
    plain.inner = "\x09 an unsealed datagram longer than the seal";
    plain.key = nullptr;
    Datagram shorter;
    shorter.inner = "\x09short";
    shorter.key = nullptr;
    Datagram other_key = sealed("\x09other key", 0);
    other_key.key = "cluster key two";
    const uint64_t restarted = kEpoch + (uint64_t(1) << 32);
    const std::string full(HA::HA_MAX_DATAGRAM, '\x33');
    struct Case {
        const char* name;
        std::vector<Send> sends;
        std::vector<std::string> received;
        std::vector<const char*> reasons;  // one per drop, in order
    } cases[] = {
        {"sealed", {{"10.1.1.2", {sealed("\x09m0", 0)}}}, {"\x09m0"}, {}},
        {"flipped body bit", {{"10.1.1.2", {flipped_body, sealed("\x09m1", 1)}}}, {"\x09m1"}, {"failed tag"}},
        {"flipped head bit", {{"10.1.1.2", {flipped_head, sealed("\x09m1", 1)}}}, {"\x09m1"}, {"failed tag"}},
        {"replay",
         {{"10.1.1.2", {sealed("\x09m0", 0), sealed("\x09m0", 0), sealed("\x09m1", 1)}}},
         {"\x09m0", "\x09m1"},
         {"counter already seen"}},
        {"below the window",
         {{"10.1.1.2", {sealed("\x09hi", 2000), sealed("\x09lo", 2000 - 1024), sealed("\x09in", 2000 - 1023)}}},
         {"\x09hi", "\x09in"},
         {"counter below the replay window"}},
        {"unsealed",
         {{"10.1.1.2", {plain, shorter, sealed("\x09m0", 0)}}},
         {"\x09m0"},
         {"failed tag", "shorter than the seal"}},
        {"another key", {{"10.1.1.2", {other_key, sealed("\x09m1", 1)}}}, {"\x09m1"}, {"failed tag"}},
        {"epoch below the last",
         {{"10.1.1.2", {sealed("\x09m0", 0), sealed("\x09old", 5, kEpoch - 1), sealed("\x09m1", 1)}}},
         {"\x09m0", "\x09m1"},
         {"epoch below the last one from this sender"}},
        {"restarted sender",
         {{"10.1.1.2", {sealed("\x09m0", 7), sealed("\x09r0", 0, restarted), sealed("\x09stale", 8)}}},
         {"\x09m0", "\x09r0"},
         {"epoch below the last one from this sender"}},
        {"not the peer",
         {{"10.1.2.2", {sealed("\x09stranger", 0)}}, {"10.1.1.2", {sealed("\x09m0", 0)}}},
         {"\x09m0"},
         {"sender is not the unicast peer"}},
        {"8192 inner bytes", {{"10.1.1.2", {sealed(full, 0)}}}, {full}, {}},
    };
    NEED_PEER();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        MulticastTransport node(&recorder);
        StartNode(node, kKey);
        TakeLog();
        log_.clear();
        for (const Send& s : c.sends) PeerSend(s.from, "10.1.1.1", json(s.datagrams));
        const size_t expected = c.received.size();
        EXPECT_TRUE(kt::eventually(
            [&] { return recorder.got().size() >= expected && recorder.drops().size() >= c.reasons.size(); }));
        std::vector<std::string> got = recorder.got(), want = c.received;
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
        EXPECT_EQ(recorder.drops().size(), c.reasons.size());
        std::vector<std::string> logged;
        for (const std::string& t : Texts(LOG_MSG_TODO_ERROR_5ARGS))
            if (t.find("dropped") != std::string::npos) logged.push_back(t);
        ASSERT_EQ(logged.size(), c.reasons.size());
        for (size_t i = 0; i < logged.size(); ++i)
            EXPECT_NE(logged[i].find(c.reasons[i]), std::string::npos) << logged[i];
    }
}

// Message 4 is written above level 0 only: at level 0 the start says nothing
// and a refused datagram is still dropped and reported, but not logged.
TEST_F(SealTest, AtLevelZeroRefusalsAreReportedButNotLogged) {
    NEED_PEER();
    set_system_log_level(0);
    Recorder plain_recorder, recorder;
    {
        MulticastTransport plain(&plain_recorder);
        StartNode(plain, "");
    }
    MulticastTransport node(&recorder);
    StartNode(node, kKey);
    Datagram plain;
    plain.inner = "\x09 an unsealed datagram longer than the seal";
    plain.key = nullptr;
    PeerSend("10.1.1.2", "10.1.1.1", json({plain, sealed("\x09m0", 0)}));
    EXPECT_TRUE(kt::eventually([&] { return recorder.count("\x09m0") == 1 && recorder.drops().size() == 1; }));
    EXPECT_EQ(recorder.drops(), std::vector<uint32_t>{static_cast<uint32_t>(plain.inner.size())});
    EXPECT_TRUE(Texts(LOG_MSG_TODO_ERROR_5ARGS).empty());
}

// Refusals are what anyone on the link can cause: a flood of them writes a
// burst of lines, is counted whole by the callback, and the first line after
// the interval says how many lines were not written.
TEST_F(SealTest, RefusalsFloodingTheLinkAreBoundedInTheLog) {
    NEED_PEER();
    Recorder recorder;
    MulticastTransport node(&recorder);
    StartNode(node, kKey);
    TakeLog();
    log_.clear();
    int peer = -1;
    In("b", [&] { peer = socket(AF_INET, SOCK_DGRAM, 0); });
    ASSERT_GE(peer, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    to.sin_addr.s_addr = ip("10.1.1.1");
    const std::string unsealed = "\x09 an unsealed datagram longer than the seal";
    auto refuse = [&] {
        EXPECT_EQ(sendto(peer, unsealed.data(), unsealed.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(unsealed.size()));
    };
    constexpr size_t kFlood = 100;
    for (size_t i = 0; i < kFlood; ++i) refuse();
    ASSERT_TRUE(kt::eventually([&] { return recorder.drops().size() == kFlood; })) << recorder.drops().size();
    auto dropLines = [&] {
        std::vector<std::string> lines;
        for (const std::string& t : Texts(LOG_MSG_TODO_ERROR_5ARGS))
            if (t.find("Cluster datagram dropped: failed tag") != std::string::npos) lines.push_back(t);
        return lines;
    };
    EXPECT_EQ(dropLines().size(), elog::LogLimiter::kRefusalBurst);
    // One refusal now and then until the interval has passed: its line
    // carries the count of those not written.
    static const std::regex counted("; (\\d+) more refused since the last line written");
    std::smatch m;
    std::string line;
    EXPECT_TRUE(kt::eventually(
        [&] {
            refuse();
            const std::vector<std::string> lines = dropLines();
            line = lines.size() > elog::LogLimiter::kRefusalBurst ? lines[elog::LogLimiter::kRefusalBurst] : "";
            return !line.empty();
        },
        std::chrono::milliseconds(60000)));
    ASSERT_TRUE(std::regex_search(line, m, counted)) << line;
    EXPECT_GE(std::stoul(m[1]), kFlood - elog::LogLimiter::kRefusalBurst) << line;
    close(peer);
}

}  // namespace
}  // namespace hatr
