// The IKE sockets over the real event-manager pool on loopback addresses:
// the bound set, sending (also from an address without a socket), receiving
// into the engine, the local address toward a peer and the rebinds.
#include "ike/ike_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "ike/ike_log.h"
#include "ike/ike_sa_list.h"
#include "ike_fakes.h"
#include "kt/support.h"
#include "kt/wait.h"
#include "policy/lp_cfg_services.h"
#include "reactor.h"
#include "settingstore/server.h"

namespace ikt {
namespace {

const uint32_t lo1 = 0x7F000001, lo2 = 0x7F000002, lo3 = 0x7F000003;

struct FakeInterfaces : VNetworkInterfacesManager {
    std::vector<uint32_t> addresses{lo1, lo2};
    unsigned FindInterfaceByAddr(const std::vector<std::string>& names, uint32_t) override { return names.size(); }
    void GetAllLocalAddresses(std::vector<uint32_t>& out) override { out = addresses; }
    uint32_t GetAnyLocalIP() override { return lo1; }
};

// A plain UDP socket of the test on a loopback address.
struct Peer {
    explicit Peer(uint32_t address) {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(address);
        EXPECT_EQ(0, bind(fd, (sockaddr*)&a, sizeof a));
        socklen_t n = sizeof a;
        getsockname(fd, (sockaddr*)&a, &n);
        at = IkeIpPort(address, ntohs(a.sin_port));
        timeval tv{10, 0};  // a deadline for a datagram that never comes
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Peer() { close(fd); }
    // One datagram and its sender; empty on the deadline.
    Bytes receive(IkeIpPort* from = nullptr) {
        uint8_t buf[2048];
        sockaddr_in a{};
        socklen_t n = sizeof a;
        const ssize_t got = recvfrom(fd, buf, sizeof buf, 0, (sockaddr*)&a, &n);
        if (got < 0) return {};
        if (from != nullptr) *from = IkeIpPort(ntohl(a.sin_addr.s_addr), ntohs(a.sin_port));
        return Bytes(buf, buf + got);
    }
    void sendTo(const IkeIpPort& to, const Bytes& b) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(to.address);
        a.sin_port = htons(to.port);
        sendto(fd, b.data(), b.size(), 0, (sockaddr*)&a, sizeof a);
    }
    int fd;
    IkeIpPort at;
};

struct Sockets : ::testing::Test {
    static void SetUpTestSuite() { ASSERT_EQ(0, InitReactor()); }
    static void TearDownTestSuite() { FreeReactor(); }

    void SetUp() override {
        host().reset();
        auto& ike = LPARAMS::server.IKE;
        savedPorts_[0] = ike.IKE_PORT.getValue();
        savedPorts_[1] = ike.NATT_PORT.getValue();
        // Ports of this process: several test runs share the machine.
        ikePort = (uint16_t)(20000 + (getpid() % 10000) * 4);
        ike.IKE_PORT.setValue(ikePort);
        ike.NATT_PORT.setValue((uint16_t)(ikePort + 1));
        savedLevel_ = ikeLogger->level;
        ikeLogger->level = 3;
    }
    void TearDown() override {
        stop();
        auto& ike = LPARAMS::server.IKE;
        ike.IKE_PORT.setValue(savedPorts_[0]);
        ike.NATT_PORT.setValue(savedPorts_[1]);
        ike.PERSISTENT_SA.setValue(false);
        ikeLogger->level = savedLevel_;
    }
    void start() {
        manager.reset(new IkeSocketManager(&interfaces));
        ikeSocketManager = manager.get();
    }
    void stop() {
        manager.reset();
        ikeSocketManager = nullptr;
    }
    // Requests a rebind and waits until the timer has run it.
    void rebind(bool policy) {
        const unsigned before = manager->rebindsRun();
        policy ? IKE_RebindUDPsocketsLSP() : IKE_RebindUDPsockets();
        ASSERT_TRUE(kt::eventually([&] { return manager->rebindsRun() > before; }));
    }
    std::vector<IkeIpPort> bound() const {
        std::vector<IkeIpPort> out;
        for (const auto& s : manager->sockets()) out.push_back(s.first);
        return out;
    }

    FakeInterfaces interfaces;
    std::unique_ptr<IkeSocketManager> manager;
    uint16_t ikePort = 0;
    uint16_t savedPorts_[2] = {0, 0};
    int savedLevel_ = 0;
};

TEST_F(Sockets, EveryLocalAddressGetsASocketPerDistinctPort) {
    KT_REQUIRE_PROGRAM("ss");
    LogCapture logs(3);
    host().rulePorts = {ikePort, 0};  // the IKE port again and "none" add nothing
    start();
    const uint16_t natt = (uint16_t)(ikePort + 1);
    EXPECT_EQ((std::vector<IkeIpPort>{{lo1, ikePort}, {lo1, natt}, {lo2, ikePort}, {lo2, natt}}), bound());
    EXPECT_EQ(4, logs.count("Set socket ["));

    const std::string listening = kt::run({"ss", "-uln"}).output;
    for (const char* a : {"127.0.0.1:", "127.0.0.2:"})
        for (uint16_t p : {ikePort, natt})
            EXPECT_NE(std::string::npos, listening.find(a + std::to_string(p) + " ")) << a << p << "\n" << listening;

    // A pair that cannot be bound is left out with its error; the rest work.
    stop();
    interfaces.addresses = {lo1, 0x0AFFFF01};  // not an address of this host
    start();
    EXPECT_EQ((std::vector<IkeIpPort>{{lo1, ikePort}, {lo1, natt}}), bound());
    EXPECT_TRUE(logs.has("Set socket on IP address 10.255.255.1:" + std::to_string(ikePort) + ". Error code"));
    stop();
    EXPECT_EQ(4 + 2, logs.count("Del socket ["));
}

TEST_F(Sockets, SendsOnTheLocalSocketAndOpensOneForAnUnboundAddress) {
    start();
    Peer peer(lo1);
    const Bytes message{1, 2, 3, 4, 5};
    ASSERT_TRUE(manager->SendMessage(peer.at, IkeIpPort(lo2, ikePort), message.data(), (unsigned)message.size()));
    IkeIpPort from;
    EXPECT_EQ(message, peer.receive(&from));
    EXPECT_EQ(IkeIpPort(lo2, ikePort), from);

    const IkeIpPort fresh(lo3, ikePort);
    ASSERT_TRUE(manager->SendMessage(peer.at, fresh, message.data(), (unsigned)message.size()));
    EXPECT_EQ(message, peer.receive(&from));
    EXPECT_EQ(fresh, from);
    EXPECT_EQ(5u, manager->sockets().size());
    EXPECT_EQ(1u, manager->sockets().count(fresh)) << "the opened socket is kept";

    // An address of no interface cannot be bound: nothing sent.
    EXPECT_FALSE(manager->SendMessage(peer.at, IkeIpPort(0x0AFFFF01, ikePort), message.data(), 5));
}

TEST_F(Sockets, ReceivedDatagramsReachTheEngineWithTheirAddresses) {
    LogCapture logs(3);
    start();
    Peer peer(lo1);
    // A one-byte 0x00 is not a keepalive: the engine checks and refuses it.
    peer.sendTo(IkeIpPort(lo2, ikePort), Bytes{0x00});
    std::vector<std::string> lines;
    ASSERT_TRUE(kt::eventually([&] {
        for (const std::string& l : logs.lines()) lines.push_back(l);
        for (const std::string& l : lines)
            if (l.find("Rcvd invalid message") != std::string::npos) return true;
        return false;
    }));
    std::string line;
    for (const std::string& l : lines)
        if (l.find("Rcvd invalid message") != std::string::npos) line = l;
    EXPECT_NE(std::string::npos, line.find("127.0.0.1:" + std::to_string(peer.at.port))) << line;
    EXPECT_NE(std::string::npos, line.find("127.0.0.2:" + std::to_string(ikePort))) << line;
}

TEST_F(Sockets, LocalAddressTowardAPeer) {
    LogCapture logs(3);
    start();
    IkeIpPort local(lo2, 0);
    ASSERT_TRUE(manager->GetLocalAddr(IkeIpPort(lo1, ikePort), local));
    EXPECT_EQ(lo2, local.address);

    IkeIpPort unchanged(0x0AFFFF01, 0);
    EXPECT_FALSE(manager->GetLocalAddr(IkeIpPort(lo1, ikePort), unchanged));
    EXPECT_EQ(IkeIpPort(0x0AFFFF01, 0), unchanged);
    EXPECT_TRUE(logs.has("Set socket on IP address 10.255.255.1:0. Error code"));
}

// One IKE SA in the table, to see whether a rebind clears the table.
uint64_t addTableSa() {
    ikeSaList.setMode(IKE_MODE_ON);
    auto* sa = new FakeSa(IKE_VERSION_2, false, IkeIpPort(0x0A000002, 500), 0, 7, IKE_GOAL_IPSEC);
    EXPECT_EQ(static_cast<IkeSa*>(sa), ikeSaList.addSa(sa, nullptr, nullptr));
    const uint64_t ref = sa->mySpi;
    ikeSaList.releaseSa(sa);
    return ref;
}

TEST_F(Sockets, RebindsRebuildOnlyWhatChangedAndClearSasOutsideACluster) {
    LogCapture logs(3);
    start();
    const auto before = manager->sockets();
    addTableSa();

    // The policy was reloaded with the same ports: nothing closed, no clear.
    rebind(true);
    EXPECT_EQ(before, manager->sockets());
    EXPECT_EQ(1u, ikeSaList.size());
    EXPECT_EQ(0, logs.count("Initializing UDP sockets"));

    // A rule with a new port: the set is rebuilt with it, and the SAs go.
    host().rulePorts = {(uint16_t)(ikePort + 2)};
    rebind(true);
    EXPECT_EQ(6u, manager->sockets().size());
    EXPECT_EQ(1, logs.count("Initializing UDP sockets"));
    EXPECT_EQ(0u, ikeSaList.size());

    // An interface change always rebuilds; in a cluster the SAs stay.
    const uint64_t kept = addTableSa();
    ikeSaList.setHaMode(IKE_HA_ACTIVE);
    LPARAMS::server.IKE.PERSISTENT_SA.setValue(true);
    rebind(false);
    ikeSaList.setHaMode(IKE_HA_SINGLE);
    EXPECT_EQ(2, logs.count("Initializing UDP sockets"));
    EXPECT_EQ(1u, ikeSaList.size());
    EXPECT_EQ(1, host().permanentSaRuns);
    IkeSa* sa = ikeSaList.getSa(kept);
    ASSERT_NE(nullptr, sa);
    sa->destroy(ikeReason(IKE_DEL_CLEARING));
    ikeSaList.releaseSa(sa);
    EXPECT_EQ(0u, ikeSaList.size());
    ikeSaList.setMode(IKE_MODE_OFF);

    // A request pending while the manager goes is dropped with it.
    IKE_RebindUDPsockets();
    stop();
    IKE_RebindUDPsockets();  // none now: ignored
}

}  // namespace
}  // namespace ikt
