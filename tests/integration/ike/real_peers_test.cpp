// Real messages: charon initiating IKEv2 and IKEv1 from a network namespace
// toward the test's UDP socket, and ike-scan with chosen vendor ids. Every
// datagram passes the codec's checks with no error and yields the vendor-ID
// bits of the ids it carried. charon also meets the IKEv2 responder's
// stateless cookie under load: its retry carries our cookie first and the
// responder takes it. And the test library itself: two charons over veth,
// captured by dumpcap, decrypted by tshark with the keys charon logged, and
// the RFC 7296 reference equal to those keys.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "ike/ike_sa_list.h"
#include "ike/ike_version.h"
#include "ike/ike_vid.h"
#include "ike2/ike2_cookie.h"
#include "ike2/ike2_sa.h"
#include "ike_fakes.h"
#include "ike_pcap.h"
#include "kt/support.h"
#include "settingstore/server.h"

using namespace ikt;

namespace {
// The real IKEv2 (its responder's cookie), with the IKE tests' fake Quick
// Crash Detection; IKEv1 stays the fake one.
const IkeVersionOps g_ike2 = ikt::withFakeQcd(ike2Version);
const bool g_ike2Registered = ikeRegisterVersion(&g_ike2);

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
        // A leftover of an earlier process that had our PID: no live one owns it.
        if (access(("/var/run/netns/" + ns).c_str(), F_OK) == 0) kt::run({"ip", "netns", "del", ns});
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
    // The next datagram within the deadline (empty when none came), and its sender.
    Bytes receive(int ms = 20000, sockaddr_in* from = nullptr) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return {};
        Bytes b(65536);
        sockaddr_in a{};
        socklen_t n = sizeof a;
        const ssize_t got = recvfrom(fd, b.data(), b.size(), 0, (sockaddr*)&a, &n);
        b.resize(got > 0 ? (size_t)got : 0);
        if (from != nullptr) *from = a;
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
        std::vector<std::string> argv = {
            "ip",        "netns",        "exec", ns, "ike-scan", "--sport=0", "--dport=" + std::to_string(kPort),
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

// A datagram from charon as the receive path hands it to the IKEv2 lookup.
struct FromPeer : Message {
    FromPeer(const Bytes& b, const sockaddr_in& from) : Message(b, kPort) {
        remote = IkeIpPort(ntohl(from.sin_addr.s_addr), ntohs(from.sin_port));
        local = IkeIpPort(0x7F000001, kPort);
    }
};

TEST_F(Namespace, CharonRetriesWithOurCookieAndTheResponderTakesIt) {
    startCharon(2);
    host().reset();
    ikeSaList.setMode(IKE_MODE_ON);
    ikeCookie.reset();
    auto& halfOpen = LPARAMS::server.IKE.MAX_HALFOPEN;
    const auto saved = halfOpen.getValue();
    halfOpen.setValue(0);  // every IKE_SA_INIT request needs a cookie
    sockaddr_in from{};
    const Bytes first = receive(20000, &from);
    ASSERT_FALSE(first.empty()) << kt::readFile(dir + "/charon.log");
    FromPeer request(first, from);
    ASSERT_TRUE(request.checkHeader()) << request.error();
    EXPECT_EQ(nullptr, getSA2(&request)) << "no SA without a cookie";
    ASSERT_EQ(1u, host().sent.size());
    const Bytes answer = host().sent[0].bytes;
    ASSERT_EQ(60u, answer.size());
    // tshark reads our answer as a well-formed COOKIE notification.
    {
        const std::string pcap = dir + "/cookie.pcap";
        writePcap(pcap, {answer});
        const auto rows =
            tsharkColumns({"tshark", "-r", pcap, "-d", "udp.port==500,isakmp", "-T", "fields", "-E", "separator=/t"},
                          {"isakmp.exchangetype", "isakmp.length", "isakmp.notify.msgtype", "_ws.malformed"});
        ASSERT_EQ(1u, rows.size());
        EXPECT_EQ("34", rows[0][0]);
        EXPECT_EQ("60", rows[0][1]);
        EXPECT_EQ("16390", rows[0][2]);
        EXPECT_EQ("", rows[0][3]);
    }
    ASSERT_EQ((ssize_t)answer.size(), sendto(fd, answer.data(), answer.size(), 0, (sockaddr*)&from, sizeof from));
    // charon's next IKE_SA_INIT request starts with our cookie (its
    // retransmissions of the first one may come before).
    Bytes retry;
    for (int i = 0; i < 5 && retry.empty(); ++i) {
        Bytes d = receive(20000, &from);
        ASSERT_FALSE(d.empty()) << kt::readFile(dir + "/charon.log");
        if (d[16] == 41) retry = d;
    }
    ASSERT_FALSE(retry.empty());
    EXPECT_EQ(IKE2_NOTIFY_COOKIE, ikeGet16(&retry[28 + 6]));
    EXPECT_EQ(Bytes(answer.begin() + 36, answer.end()), Bytes(retry.begin() + 36, retry.begin() + 60));
    FromPeer again(retry, from);
    ASSERT_TRUE(again.checkHeader()) << again.error();
    IkeSa* sa = getSA2(&again);
    ASSERT_NE(nullptr, sa) << again.error();
    EXPECT_TRUE(again.msgFlags & IKE2_MF_COOKIE_VERIFIED);
    EXPECT_EQ(1u, host().sent.size()) << "no second COOKIE answer";
    sa->destroy(ikeReason(IKE_DEL_CLEARING));
    ikeSaList.releaseSa(sa);
    halfOpen.setValue(saved);
}

TEST(CharonPair, CaptureDecryptsWithLoggedKeysAndTheReferenceEqualsThem) {
    KT_REQUIRE_ROOT();
    KT_REQUIRE_PROGRAM("ip");
    KT_REQUIRE_PROGRAM("dumpcap");
    KT_REQUIRE_PROGRAM("tshark");
    KT_REQUIRE_PROGRAM("swanctl");
    if (!kt::fileExists("/usr/lib/ipsec/charon")) GTEST_SKIP() << "needs strongswan-charon";
    const std::string dir = kt::makeTempDir("pair");
    const kt::CommandResult r = kt::run({"/usr/bin/python3", PAIR, dir});
    ASSERT_EQ(0, r.status) << r.output;
    auto line = [&](const std::string& l) { return r.output.find(l + "\n") != std::string::npos; };
    EXPECT_TRUE(line("sa")) << r.output;
    for (const char* key : {"Sk_d", "Sk_ai", "Sk_ar", "Sk_ei", "Sk_er", "Sk_pi", "Sk_pr"})
        EXPECT_TRUE(line(std::string("keys ") + key)) << r.output;
    EXPECT_TRUE(line("auth")) << r.output;
    // Inside IKE_AUTH's Encrypted payload: IDi, IDr and AUTH.
    const size_t at = r.output.find("decrypted ");
    ASSERT_NE(std::string::npos, at) << r.output;
    const std::string types = " " + r.output.substr(at + 10, r.output.find('\n', at) - at - 10) + " ";
    for (const char* t : {" 35 ", " 36 ", " 39 "}) EXPECT_NE(std::string::npos, types.find(t)) << types;
}
