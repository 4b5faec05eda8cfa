// Real messages: charon initiating IKEv2 and IKEv1 from a network namespace
// toward the test's UDP socket, and ike-scan with chosen vendor ids. Every
// datagram passes the codec's checks with no error and yields the vendor-ID
// bits of the ids it carried.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "ike/ike_vid.h"
#include "ike_fakes.h"
#include "kt/support.h"

using namespace ikt;

namespace {

constexpr uint16_t kPort = 5500;

struct Namespace : ::testing::Test {
    std::string ns, dir;
    int fd = -1;
    bool charon = false;

    void SetUp() override {
        KT_REQUIRE_ROOT();
        KT_REQUIRE_PROGRAM("ip");
        ns = "kike" + std::to_string(getpid());
        dir = kt::makeTempDir("peers");
        ASSERT_EQ(kt::run({"ip", "netns", "add", ns}).status, 0);
        ASSERT_EQ(kt::run({"ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up"}).status, 0);
        // The socket is made inside the namespace by a thread that enters it.
        std::thread([this] {
            const int nsfd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY);
            if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) return;
            close(nsfd);
            fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(kPort);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (bind(fd, (sockaddr*)&a, sizeof a) != 0) {
                close(fd);
                fd = -1;
            }
        }).join();
        ASSERT_GE(fd, 0);
    }
    void TearDown() override {
        if (charon) kt::run({"/usr/bin/python3", HELPER, "stop", dir});
        if (fd >= 0) close(fd);
        if (!ns.empty()) kt::run({"ip", "netns", "del", ns});
    }
    // The next datagram within the deadline (empty when none came).
    Bytes receive(int ms = 20000) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return {};
        Bytes b(65536);
        const ssize_t n = recv(fd, b.data(), b.size(), 0);
        b.resize(n > 0 ? (size_t)n : 0);
        return b;
    }
    void startCharon(int version) {
        if (!kt::fileExists("/usr/lib/ipsec/charon")) GTEST_SKIP() << "needs strongswan-charon";
        KT_REQUIRE_PROGRAM("swanctl");
        const auto r = kt::run({"/usr/bin/python3", HELPER, "start", dir, ns, "--remote", "127.0.0.1", "--remote-port",
                                std::to_string(kPort), "--version", std::to_string(version)});
        charon = true;
        ASSERT_EQ(r.status, 0) << r.output << kt::readFile(dir + "/charon.out");
        ASSERT_EQ(kt::run({"/usr/bin/python3", HELPER, "initiate", dir}).status, 0);
    }
};

// Checks one received datagram as the receive path does.
uint32_t checked(const Bytes& d) {
    Message m(d, kPort);
    EXPECT_TRUE(m.checkReceived()) << m.error();
    EXPECT_LT(m.errorWord, 16u);
    return m.vids;
}

}  // namespace

TEST_F(Namespace, CharonIkev2InitPasses) {
    startCharon(2);
    const Bytes d = receive();
    ASSERT_FALSE(d.empty()) << kt::readFile(dir + "/charon.log");
    EXPECT_EQ(d[17], 0x20);
    EXPECT_EQ(d[18], 34) << "IKE_SA_INIT";
    checked(d);
    const Bytes again = receive();  // the retransmission is the same message
    ASSERT_FALSE(again.empty());
    checked(again);
}

TEST_F(Namespace, CharonIkev1MainModePassesWithItsVendorIds) {
    startCharon(1);
    const Bytes d = receive();
    ASSERT_FALSE(d.empty()) << kt::readFile(dir + "/charon.log");
    EXPECT_EQ(d[17], 0x10);
    EXPECT_EQ(d[18], 2) << "Main Mode";
    const uint32_t vids = checked(d);
    // charon announces XAUTH, DPD, NAT traversal (RFC 3947) and fragmentation.
    for (unsigned id : {IKE_VID_XAUTH, IKE_VID_DPD, IKE_VID_NATT_RFC3947, IKE_VID_FRAGMENTATION})
        EXPECT_NE(vids & ikeVidBit(id), 0u) << "vendor id " << id;
}

TEST_F(Namespace, IkeScanWithChosenVendorIds) {
    KT_REQUIRE_PROGRAM("ike-scan");
    auto hexOf = [](unsigned entry) {
        const VidDescription& e = viddata[entry];
        return toHex(e.bytes, e.length());
    };
    struct Case {
        std::vector<std::string> extra;
        std::vector<unsigned> entries;
        uint32_t bits;
    } cases[] = {
        {{}, {2, 34, 19}, ikeVidBit(IKE_VID_XAUTH) | ikeVidBit(IKE_VID_DPD) | ikeVidBit(IKE_VID_NATT_RFC3947)},
        {{"--ikev2"}, {12, 3, 29}, ikeVidBit(IKE_VID_FRAGMENTATION) | ikeVidBit(IKE_VID_CISCO_UNITY)},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {"ip", "netns", "exec", ns, "ike-scan", "--sport=0", "--dport=" + std::to_string(kPort),
                                         "--retry=1", "--timeout=100"};
        argv.insert(argv.end(), c.extra.begin(), c.extra.end());
        for (unsigned e : c.entries) argv.push_back("--vendor=" + hexOf(e));
        argv.push_back("127.0.0.1");
        std::thread scan([argv] { kt::run(argv); });
        const Bytes d = receive();
        scan.join();
        ASSERT_FALSE(d.empty());
        EXPECT_EQ(checked(d), c.bits);
        while (!receive(200).empty()) {
        }
    }
}
