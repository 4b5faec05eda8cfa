// The cluster transport between two namespaces: the sockets of a multicast
// group and of a unicast peer, the start refusals, the send results, stop,
// the datagram dropped by a synchronously run call, and the seal checked
// against a peer that seals and opens with python3-cryptography.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <set>

#include "clustersync/multicast.h"
#include "journal/log_ids.h"
#include "transport_fixture.h"

namespace hatr {
namespace {

using HA::MulticastTransport;
using HA::send_result_t;

const char kGroup[] = "234.56.78.90";

#define NEED_NAMESPACES()                                                 \
    do {                                                                  \
        std::string why;                                                  \
        if (!MakeNamespaces(&why)) GTEST_SKIP() << why;                   \
        if (!kt::haveProgram("python3")) GTEST_SKIP() << "needs python3"; \
    } while (0)

bool sameResult(const send_result_t& r, uint16_t sent, uint16_t failed, uint32_t bytes) {
    return r.sent == sent && r.failed == failed && r.bytes == bytes;
}

// Refused starts: nothing opened, the reason logged. No namespace needed.
TEST_F(TransportTest, StartRefusesABadGroupAndAnEmptyAddressList) {
    struct Case {
        const char* group;
        std::vector<uint32_t> addresses;
        unsigned logged;
    } cases[] = {
        {kGroup, {}, LOG_MSG_HA_CLUSTER_MODE_YOU_MUST},
        {"not-an-address", {ip("127.0.0.1")}, LOG_MSG_HA_CANT_RESOLVE_MULTICAST_GROUP},
        {"0.0.0.0", {ip("127.0.0.1")}, LOG_MSG_HA_CANT_RESOLVE_MULTICAST_GROUP},
        {"255.255.255.255", {ip("127.0.0.1")}, LOG_MSG_HA_CANT_RESOLVE_MULTICAST_GROUP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.group);
        Recorder recorder;
        MulticastTransport transport(&recorder);
        TakeLog();
        log_.clear();
        transport.Start(c.group, kPort, c.addresses);
        EXPECT_FALSE(transport.IsStarted());
        const uint8_t one = 0xAE;
        EXPECT_TRUE(sameResult(transport.Send(&one, 1, true), 0, 0, 0));
        const std::vector<std::string> texts = Texts(c.logged);
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_NE(texts[0].find(std::string(c.group) + "/35476"), std::string::npos) << texts[0];
        EXPECT_TRUE(Texts(LOG_MSG_HA_SOCKET_SUCCESSFULLY_CREATED_GROUP).empty());
    }
}

TEST_F(TransportTest, SendWhileStoppedGivesZeros) {
    Recorder recorder;
    MulticastTransport transport(&recorder);
    const std::string inner = "inner";
    EXPECT_TRUE(sameResult(transport.Send(inner.data(), 5, true), 0, 0, 0));
    transport.Start(kGroup, kPort, {ip("127.0.0.1")});
    transport.Stop();
    EXPECT_FALSE(transport.IsStarted());
    EXPECT_TRUE(sameResult(transport.Send(inner.data(), 5, true), 0, 0, 0));
}

// Two local addresses, a group: two sockets bound to the group and port,
// the first joined on both addresses and the one that receives; each sends
// from its own interface.
TEST_F(TransportTest, MulticastGroupWithTwoAddresses) {
    NEED_NAMESPACES();
    Recorder recorder;
    MulticastTransport transport(&recorder);
    In("a", [&] { transport.Start(kGroup, kPort, {ip("10.1.1.1"), ip("10.1.2.1")}); });
    ASSERT_TRUE(transport.IsStarted());

    const std::string sockets = Shell("a", "ss -uanH").output;
    size_t bound = 0;
    for (size_t at = sockets.find("234.56.78.90:35476"); at != std::string::npos;
         at = sockets.find("234.56.78.90:35476", at + 1))
        ++bound;
    EXPECT_EQ(bound, 2u) << sockets;
    for (int link : {1, 2})
        EXPECT_NE(Shell("a", "ip maddr show dev " + dev("a", link)).output.find("inet  234.56.78.90"),
                  std::string::npos)
            << "not joined on link " << link;

    const std::vector<int> created = Descriptors(LOG_MSG_HA_SOCKET_SUCCESSFULLY_CREATED_GROUP);
    ASSERT_EQ(created.size(), 2u);
    EXPECT_NE(created[0], created[1]);
    // Both joins on the first socket, each socket its own outgoing interface.
    EXPECT_EQ(Descriptors(LOG_MSG_HA_SET_SOCKET_OPTION_IP_ADD_MEMBERSHIP_GROUP),
              (std::vector<int>{created[0], created[0]}));
    EXPECT_EQ(Descriptors(LOG_MSG_HA_SET_SOCKET_OPTION_IP_MULTICAST_IF_GROUP), created);

    // Each socket sends from its own interface.
    PeerRecv peer(ns("b"), std::string("--count 2 --group ") + kGroup + " --iface 10.1.1.2 --iface 10.1.2.2");
    ASSERT_TRUE(peer.ready());
    const std::string inner = "\x09group datagram";
    EXPECT_TRUE(sameResult(transport.Send(inner.data(), inner.size(), true), 2, 0, 2 * inner.size()));
    std::set<std::string> sources;
    for (int i = 0; i < 2; ++i) {
        const std::string line = peer.line();
        EXPECT_EQ(field(line, "inner"), hex(inner)) << line;
        sources.insert(field(line, "src"));
    }
    EXPECT_EQ(sources, (std::set<std::string>{"10.1.1.1", "10.1.2.1"}));
    EXPECT_EQ(Texts(LOG_MSG_HA_SENT_MESSAGE_DATA_SIZE).size(), 2u);

    // Sent to the group on either link, a datagram reaches the first socket.
    PeerSend("10.1.2.2", kGroup, R"([{"inner": "0901"}])");
    PeerSend("10.1.1.2", kGroup, R"([{"inner": "0902"}])");
    ASSERT_TRUE(kt::eventually([&] { return recorder.got().size() == 2; }));
    EXPECT_EQ(recorder.count("\x09\x01"), 1u);
    EXPECT_EQ(recorder.count("\x09\x02"), 1u);
    ASSERT_TRUE(kt::eventually([&] { return Descriptors(LOG_MSG_HA_RECEIVED_MESSAGE_DATA_SIZE).size() == 2; }));
    EXPECT_EQ(Descriptors(LOG_MSG_HA_RECEIVED_MESSAGE_DATA_SIZE), (std::vector<int>{created[0], created[0]}));

    transport.Stop();
    EXPECT_EQ(Descriptors(LOG_MSG_HA_SOCKET_CLOSED_GROUP_PORT).size(), 2u);
    EXPECT_TRUE(Shell("a", "ss -uanH").output.find("35476") == std::string::npos);
}

// A unicast peer: sockets bound to the local addresses, all sending to the
// peer and all receiving.
TEST_F(TransportTest, UnicastPeerWithTwoAddresses) {
    NEED_NAMESPACES();
    Recorder recorder;
    MulticastTransport transport(&recorder);
    In("a", [&] { transport.Start("10.1.1.2", kPort, {ip("10.1.1.1"), ip("10.1.2.1")}); });
    ASSERT_TRUE(transport.IsStarted());
    const std::string sockets = Shell("a", "ss -uanH").output;
    EXPECT_NE(sockets.find("10.1.1.1:35476"), std::string::npos) << sockets;
    EXPECT_NE(sockets.find("10.1.2.1:35476"), std::string::npos) << sockets;
    EXPECT_TRUE(Texts(LOG_MSG_HA_SET_SOCKET_OPTION_IP_ADD_MEMBERSHIP_GROUP).empty());

    PeerRecv peer(ns("b"), "--count 2 --bind 10.1.1.2");
    ASSERT_TRUE(peer.ready());
    const std::string inner = "\x09unicast";
    EXPECT_TRUE(sameResult(transport.Send(inner.data(), inner.size(), false), 2, 0, 2 * inner.size()));
    std::set<std::string> sources;
    for (int i = 0; i < 2; ++i) sources.insert(field(peer.line(), "src"));
    EXPECT_EQ(sources, (std::set<std::string>{"10.1.1.1", "10.1.2.1"}));
    EXPECT_TRUE(Texts(LOG_MSG_HA_SENT_MESSAGE_DATA_SIZE).empty()) << "logged although log was false";

    PeerSend("10.1.1.2", "10.1.1.1", R"([{"inner": "0901"}])");
    PeerSend("10.1.2.2", "10.1.2.1", R"([{"inner": "0902"}])");
    ASSERT_TRUE(kt::eventually([&] { return recorder.got().size() == 2; }));
    EXPECT_EQ(recorder.count("\x09\x01") + recorder.count("\x09\x02"), 2u);
    const std::vector<int> read = Descriptors(LOG_MSG_HA_RECEIVED_MESSAGE_DATA_SIZE);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_NE(read[0], read[1]) << "both sockets receive";
}

// Two nodes on one group: each gets the other's datagram, never its own.
TEST_F(TransportTest, NodeDoesNotReceiveItsOwnMulticast) {
    NEED_NAMESPACES();
    Recorder at_a, at_b;
    MulticastTransport a(&at_a), b(&at_b);
    In("a", [&] { a.Start(kGroup, kPort, {ip("10.1.1.1")}); });
    In("b", [&] { b.Start(kGroup, kPort, {ip("10.1.1.2")}); });
    const std::string from_a =
                          "\x09"
                          "from a",
                      from_b =
                          "\x09"
                          "from b";
    EXPECT_EQ(a.Send(from_a.data(), from_a.size(), true).sent, 1u);
    ASSERT_TRUE(kt::eventually([&] { return at_b.count(from_a) == 1; }));
    EXPECT_EQ(b.Send(from_b.data(), from_b.size(), true).sent, 1u);
    ASSERT_TRUE(kt::eventually([&] { return at_a.count(from_b) == 1; }));
    EXPECT_EQ(at_a.got(), std::vector<std::string>{from_b});
    EXPECT_EQ(at_b.got(), std::vector<std::string>{from_a});
}

// Every socket asks for a receive buffer that holds a get-all answer's
// burst (as root past the system's maximum, which stays at its default here).
TEST_F(TransportTest, SocketsHaveTheLargeReceiveBuffer) {
    NEED_NAMESPACES();
    for (const char* group : {kGroup, "10.1.1.2"}) {
        SCOPED_TRACE(group);
        Recorder recorder;
        MulticastTransport transport(&recorder);
        TakeLog();
        log_.clear();
        In("a", [&] { transport.Start(group, kPort, {ip("10.1.1.1"), ip("10.1.2.1")}); });
        const std::vector<int> fds = Descriptors(LOG_MSG_HA_SOCKET_SUCCESSFULLY_CREATED_GROUP);
        ASSERT_EQ(fds.size(), 2u);
        for (int fd : fds) {
            int room = 0;
            socklen_t length = sizeof room;
            ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, &length), 0);
            // The kernel reports twice what was asked: its own bookkeeping counts too.
            EXPECT_EQ(room, 2 * HA::HA_SOCKET_RECEIVE_BUFFER) << "descriptor " << fd;
        }
    }
}

// An address that cannot be bound is left out; the others work.
TEST_F(TransportTest, UnbindableAddressIsSkipped) {
    NEED_NAMESPACES();
    Recorder recorder;
    MulticastTransport transport(&recorder);
    In("a", [&] { transport.Start("10.1.1.2", kPort, {ip("10.1.1.1"), ip("10.9.9.9"), ip("10.1.2.1")}); });
    const std::vector<std::string> refused = Texts(LOG_MSG_HA_BIND_SOCKET_FAILED_ERROR);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].find("bind address: 10.9.9.9"), std::string::npos) << refused[0];
    EXPECT_NE(refused[0].find("UNICAST group/port: 10.1.1.2/35476"), std::string::npos) << refused[0];
    const std::string inner = "\x09two";
    EXPECT_TRUE(sameResult(transport.Send(inner.data(), inner.size(), true), 2, 0, 2 * inner.size()));
}

// Three sockets, one of which cannot send any more (its address is gone):
// two sent, one failure logged, the bytes twice the inner length.
TEST_F(TransportTest, SendResultCountsEachSocket) {
    NEED_NAMESPACES();
    ASSERT_EQ(Shell("a", "ip addr add 10.1.1.3/32 dev " + dev("a", 1)).status, 0);
    Recorder recorder;
    MulticastTransport transport(&recorder);
    In("a", [&] { transport.Start("10.1.1.2", kPort, {ip("10.1.1.1"), ip("10.1.1.3"), ip("10.1.2.1")}); });
    ASSERT_EQ(Shell("a", "ip addr del 10.1.1.3/32 dev " + dev("a", 1)).status, 0);
    const std::string inner = "\x09three";
    EXPECT_TRUE(sameResult(transport.Send(inner.data(), inner.size(), true), 2, 1, 2 * inner.size()));
    const std::vector<std::string> failed = Texts(LOG_MSG_HA_ERROR_WHILE_SENDING_DATA);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find("interface address: 10.1.1.3"), std::string::npos) << failed[0];
}

// The threads of this process blocked in poll (the receiver waits there).
size_t threadsInPoll() {
    size_t n = 0;
    const kt::CommandResult tasks = kt::shell("ls /proc/" + std::to_string(getpid()) + "/task");
    size_t at = 0;
    while (at < tasks.output.size()) {
        const size_t end = tasks.output.find('\n', at);
        const std::string tid = tasks.output.substr(at, end - at);
        if (!tid.empty() && kt::blockedSyscall(std::stoi(tid)) == SYS_poll) ++n;
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return n;
}

TEST_F(TransportTest, StopWhileTheReceiverWaitsReturns) {
    NEED_NAMESPACES();
    Recorder recorder;
    MulticastTransport transport(&recorder);
    const size_t waiting = threadsInPoll();
    In("a", [&] { transport.Start(kGroup, kPort, {ip("10.1.1.1")}); });
    ASSERT_TRUE(transport.IsStarted());
    ASSERT_TRUE(kt::eventually([&] { return threadsInPoll() > waiting; })) << "the receiver never waited";
    kt::BackgroundCall stop([&] { transport.Stop(); });
    EXPECT_TRUE(kt::eventually([&] { return stop.returned(); }));
    EXPECT_FALSE(transport.IsStarted());
    // A second start after the stop gets a receiver again.
    In("a", [&] { transport.Start(kGroup, kPort, {ip("10.1.1.1")}); });
    PeerSend("10.1.1.2", kGroup, R"([{"inner": "0903"}])");
    EXPECT_TRUE(kt::eventually([&] { return recorder.count("\x09\x03") == 1; }));
}

// Without a worker pool the event manager runs the call on the receiver
// thread: that datagram is dropped; with a pool again the next one arrives.
TEST_F(TransportTest, SynchronouslyRunCallDropsTheDatagram) {
    NEED_NAMESPACES();
    FreeReactor();
    reactor_ = false;
    Recorder recorder;
    MulticastTransport transport(&recorder);
    In("a", [&] { transport.Start("10.1.1.2", kPort, {ip("10.1.1.1")}); });
    // The second one read proves the first was handed on (the thread reads in turn).
    PeerSend("10.1.1.2", "10.1.1.1", R"([{"inner": "0901"}, {"inner": "0902"}])");
    ASSERT_TRUE(kt::eventually([&] { return Texts(LOG_MSG_HA_RECEIVED_MESSAGE_DATA_SIZE).size() == 2; }));
    ASSERT_EQ(InitReactor(), 0);
    reactor_ = true;
    PeerSend("10.1.1.2", "10.1.1.1", R"([{"inner": "0903"}])");
    ASSERT_TRUE(kt::eventually([&] { return recorder.count("\x09\x03") == 1; }));
    EXPECT_EQ(recorder.count("\x09\x01"), 0u);
}

// A receive error does not end reception: ECONNREFUSED is logged as the
// port-unreachable answer (584); any other error as 581 and 566, and the
// receiver reads on a second later. The errors come from ICMP answers in
// the socket's error queue (IP_RECVERR set on the transport's socket here).
TEST_F(TransportTest, ReceiveErrorsDoNotEndReception) {
    NEED_NAMESPACES();
    KT_REQUIRE_PROGRAM("iptables");
    ASSERT_EQ(Shell("b", "sysctl -qw net.ipv4.icmp_ratelimit=0").status, 0);
    Recorder recorder;
    MulticastTransport transport(&recorder);
    In("a", [&] { transport.Start("10.1.1.2", kPort, {ip("10.1.1.1")}); });
    const std::vector<int> fds = Descriptors(LOG_MSG_HA_SOCKET_SUCCESSFULLY_CREATED_GROUP);
    ASSERT_EQ(fds.size(), 1u);
    const int on = 1;
    ASSERT_EQ(setsockopt(fds[0], IPPROTO_IP, IP_RECVERR, &on, sizeof on), 0);
    struct Case {
        const char* name;
        const char* rule;  // in namespace b's INPUT chain, for the send
        unsigned logged;
        bool pause;  // 566 logged
    } cases[] = {
        {"port unreachable", "", LOG_MSG_HA_RECEIVED_MESSAGE_ICMP_PORT, false},
        {"host prohibited", "-p udp --dport 35476 -j REJECT --reject-with icmp-host-prohibited",
         LOG_MSG_HA_ERROR_WHILE_RECEIVING_DATA_GROUP_PORT_INTERFACE, true},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string rule = c.rule;
        if (!rule.empty()) {
            ASSERT_EQ(Shell("b", "iptables -I INPUT " + rule).status, 0);
        }
        const size_t before = Texts(c.logged).size();
        const size_t paused = Texts(LOG_MSG_HA_ERROR_WHEN_RECEIVING_MULTICAST).size();
        const std::string inner = "\x09unanswered";
        EXPECT_EQ(transport.Send(inner.data(), inner.size(), true).sent, 1u);
        EXPECT_TRUE(kt::eventually([&] { return Texts(c.logged).size() == before + 1; }));
        EXPECT_EQ(Texts(LOG_MSG_HA_ERROR_WHEN_RECEIVING_MULTICAST).size(), paused + (c.pause ? 1 : 0));
        if (!rule.empty()) {
            ASSERT_EQ(Shell("b", "iptables -D INPUT " + rule).status, 0);
        }
        const std::string after(1, static_cast<char>(0x10 + round++));
        PeerSend("10.1.1.2", "10.1.1.1", "[{\"inner\": \"" + hex(after) + "\"}]");
        EXPECT_TRUE(kt::eventually([&] { return recorder.count(after) == 1; })) << "reception ended";
    }
}

// Sockets whose descriptors lie past FD_SETSIZE (a daemon holding many
// files) are watched and read like any other.
TEST_F(TransportTest, SocketsPastFdSetSizeReceive) {
    NEED_NAMESPACES();
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit wanted{4096, std::max<rlim_t>(limit.rlim_max, 4096)};
    if (setrlimit(RLIMIT_NOFILE, &wanted) != 0) GTEST_SKIP() << "cannot raise the descriptor limit";
    std::vector<int> filler;
    for (int fd = ::open("/dev/null", O_RDONLY); fd >= 0 && fd < FD_SETSIZE + 16; fd = ::open("/dev/null", O_RDONLY))
        filler.push_back(fd);
    Recorder recorder;
    {
        MulticastTransport transport(&recorder);
        In("a", [&] { transport.Start("10.1.1.2", kPort, {ip("10.1.1.1")}); });
        const std::vector<int> fds = Descriptors(LOG_MSG_HA_SOCKET_SUCCESSFULLY_CREATED_GROUP);
        ASSERT_EQ(fds.size(), 1u);
        EXPECT_GE(fds[0], FD_SETSIZE);
        PeerSend("10.1.1.2", "10.1.1.1", R"([{"inner": "0907"}])");
        EXPECT_TRUE(kt::eventually([&] { return recorder.count("\x09\x07") == 1; }));
    }
    for (int fd : filler) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace
}  // namespace hatr
