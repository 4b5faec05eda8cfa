// The DHCP client, the probe and the address server's DHCP leases against
// dnsmasq in the server namespace, with tshark decoding what the client
// sends (each skipped when the program is missing).
#include <arpa/inet.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "dhcp_fixture.h"
#include "dhcp_policy.h"
#include "ike/ike_neighbours.h"
#include "ikecfg/lp_cfg_ikecfg_server_dhcp.h"
#include "kt/support.h"

namespace dt {
namespace {

// The top two bytes are zero because an Ethernet address has six. The lowest byte goes out first,
// so kHwA travels as a6:a5:a4:a3:a2:a1.
const uint64_t kHwA = 0x0000A1A2A3A4A5A6ull, kHwB = 0x0000B1B2B3B4B5B6ull, kHwC = 0x0000C1C2C3C4C5C6ull;
const uint32_t kAsked = 0x0A010278;  // 10.1.2.120

// A datagram to the discard port of the server side, from the gateway.
void send_marker() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    // The discard port is part of tshark's capture filter below, while the later decoding keeps
    // port 67 alone, so markers never turn into rows.
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(kServer);
    // Lost ones are sent again by the caller's next round.
    (void)sendto(fd, "marker", 6, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(fd);
}

// Runs the client against a real dnsmasq. Results are read from two places: the lease file tells
// who holds which address now, and the log tells what was received. Both are written by another
// process, so the tests poll them instead of reading once.
class DhcpDnsmasq : public DhcpNet {
protected:
    bool wants_answerer() const override { return false; }
    void SetUp() override {
        if (!kt::haveProgram("dnsmasq")) GTEST_SKIP() << "needs dnsmasq (dnsmasq-base)";
        DhcpNet::SetUp();
        // A skip or a fatal failure in the base only returns from the base's SetUp, so it has to
        // be looked for here before dnsmasq is started.
        if (IsSkipped() || HasFatalFailure()) return;
        dir_ = kt::makeTempDir("dnsmasq");
        // start_dnsmasq is handed the directory alone, so these two names must match the ones it
        // makes dnsmasq write.
        leases_ = dir_ + "/leases";
        log_ = dir_ + "/dnsmasq.log";
        std::string why;
        dnsmasq_ = start_dnsmasq(dir_, &why);
        ASSERT_NE(dnsmasq_, nullptr) << why;
    }
    void TearDown() override {
        // The child process goes before the base class takes down what it set up.
        dnsmasq_.reset();
        DhcpNet::TearDown();
    }

    // The address dnsmasq's lease file gives the MAC, "" when none.
    std::string leased(uint64_t hwaddr) {
        // A lease file that does not exist yet counts as an empty one, so callers can poll from
        // the start.
        std::istringstream in(kt::fileExists(leases_) ? kt::readFile(leases_) : "");
        std::string expiry, mac, address, rest;
        // A lease line holds expiry, MAC, address, host name and client id. The first three are
        // taken and getline swallows the rest, which keeps the next round at the start of a line.
        while (in >> expiry >> mac >> address && std::getline(in, rest))
            if (mac == mac_of(hwaddr)) return address;
        return "";
    }
    // Waits until dnsmasq logged the release of the MAC, then reads its lease file.
    bool released(uint64_t hwaddr) {
        // The MAC's last mention has to lie behind the last DHCPRELEASE, so the lines logged when
        // the same client got its lease do not count. The lease file is polled separately, as it
        // need not be rewritten by the time the log line appears.
        const bool logged = kt::eventually([&] {
            const std::string log = kt::readFile(log_);
            return log.find("DHCPRELEASE(" + dev_server() + ") ") != std::string::npos &&
                   log.find(mac_of(hwaddr)) != std::string::npos &&
                   log.rfind(mac_of(hwaddr)) > log.rfind("DHCPRELEASE(");
        });
        return logged && kt::eventually([&] { return leased(hwaddr).empty(); });
    }

    std::string dir_, leases_, log_;
    std::unique_ptr<Child> dnsmasq_;
};

TEST_F(DhcpDnsmasq, LeasesByDiscoveryAndByRequestAloneAndTakesReleasesBack) {
    std::unique_ptr<Child> tshark;
    const std::string capture = dir_ + "/sent.pcap", started = dir_ + "/tshark.out";
    // With -l and -P tshark prints and flushes a line for each packet even while it writes the
    // capture file, so its listing can be polled during the run.
    if (kt::haveProgram("tshark")) {
        tshark.reset(new Child({"ip", "netns", "exec", ns_server(), "tshark", "-l", "-P", "-i", dev_server(), "-f",
                                "udp dst port 67 or udp dst port 9", "-w", capture},
                               started));
        // Capturing once a marker datagram shows up in its listing.
        ASSERT_TRUE(kt::eventually([&] {
            send_marker();
            return kt::readFile(started).find(" UDP ") != std::string::npos;
        })) << kt::readFile(started);
    }
    dhcp::client_t client;
    ASSERT_TRUE(client.init());
    dhcp::params_t a;
    ASSERT_TRUE(client.requestParams(0, kHwA, 0, a, true, no_log_ident()));
    EXPECT_GE(a.addr, 0x0A010232u);
    EXPECT_LE(a.addr, 0x0A010296u);
    EXPECT_EQ(dotted(a.server), "10.1.2.2");
    EXPECT_EQ(dotted(a.mask), "255.255.255.0");
    EXPECT_EQ(dotted(a.broadcast), "10.1.2.255");
    EXPECT_EQ(a.dns, std::vector<uint32_t>{kServer});
    EXPECT_TRUE(kt::eventually([&] { return leased(kHwA) == dotted(a.addr); })) << kt::readFile(leases_);

    dhcp::params_t b;
    // Server and address are both given and discovery is off, so a single REQUEST does the whole
    // exchange; it is the only 269-byte row for this MAC below.
    ASSERT_TRUE(client.requestParams(kServer, kHwB, kAsked, b, false, no_log_ident()));
    EXPECT_EQ(dotted(b.addr), "10.1.2.120") << "the known server gives the address asked for";
    EXPECT_TRUE(kt::eventually([&] { return leased(kHwB) == "10.1.2.120"; })) << kt::readFile(leases_);

    dhcp::params_t c;
    ASSERT_TRUE(client.requestParams(0, kHwC, 0x0A010282, c, true, no_log_ident()));
    EXPECT_EQ(dotted(c.addr), "10.1.2.130") << "the preferred address of the DISCOVER";

    client.releaseParams(kServer, kHwA, a.addr, no_log_ident());
    EXPECT_TRUE(released(kHwA)) << kt::readFile(log_);
    EXPECT_TRUE(kt::eventually([&] { return leased(kHwB) == "10.1.2.120"; })) << "the others keep theirs";
    // This sends a DISCOVER and takes no lease: the last expected row has no REQUEST after it.
    EXPECT_TRUE(client.discoverParams(kHwB, no_log_ident()));
    client.fini();
    if (!tshark) return;

    // What tshark makes of every message sent, in order, once it has them all.
    EXPECT_TRUE(kt::eventually([&] {
        const std::string shown = kt::readFile(started);
        size_t lines = 0;
        for (size_t at = shown.find("Transaction ID"); at != std::string::npos;
             at = shown.find("Transaction ID", at + 1))
            ++lines;
        // Seven messages: two for the first client, one for the second, two for the third, then
        // the release and the bare discovery. Marker lines carry no transaction ID and are not
        // counted.
        return lines >= 7;
    })) << kt::readFile(started);
    // Stopped before the capture is read back, so that the file is no longer being written.
    tshark->stop(2);
    // Each row has the UDP length, message type, flags, MAC, client address and option codes,
    // separated by bars. Repeated values are joined by commas, which makes the last column a list
    // such as 53,50,54,55.
    const kt::CommandResult decoded =
        kt::run({"tshark",           "-r", capture,        "-Y", "udp.dstport == 67", "-T", "fields",         "-E",
                 "separator=|",      "-E", "occurrence=a", "-E", "aggregator=,",      "-e", "udp.length",     "-e",
                 "dhcp.option.dhcp", "-e", "dhcp.flags",   "-e", "dhcp.hw.mac_addr",  "-e", "dhcp.ip.client", "-e",
                 "dhcp.option.type"});
    ASSERT_EQ(decoded.status, 0);
    std::vector<std::string> rows;
    std::istringstream lines(decoded.output);
    for (std::string line; std::getline(lines, line);) {
        // The end option's code is shown as 0 or 255 by tshark's versions: left out.
        for (const char* end : {",255", ",0"})
            if (line.size() > strlen(end) && line.compare(line.size() - strlen(end), strlen(end), end) == 0) {
                line.resize(line.size() - strlen(end));
                break;
            }
        rows.push_back(line);
    }
    const std::string macA = mac_of(kHwA), macB = mac_of(kHwB), macC = mac_of(kHwC);
    // The first column is the message length plus the 8 bytes of the UDP header: 249 + 8 = 257.
    const std::vector<std::string> expected = {
        "257|1|0x8000|" + macA + "|0.0.0.0|53,55",        // DISCOVER, 249 bytes
        "269|3|0x8000|" + macA + "|0.0.0.0|53,50,54,55",  // REQUEST, 261
        "269|3|0x8000|" + macB + "|0.0.0.0|53,50,54,55",  // REQUEST alone
        "263|1|0x8000|" + macC + "|0.0.0.0|53,50,55",     // DISCOVER with option 50, 255
        "269|3|0x8000|" + macC + "|0.0.0.0|53,50,54,55",
        "258|7|0x0000|" + macA + "|" + dotted(a.addr) + "|53,54",  // RELEASE, 250
        "255|1|0x8000|" + macB + "|0.0.0.0|53,55",                 // the bare discovery, 247
    };
    EXPECT_EQ(rows, expected) << decoded.output;
}

TEST_F(DhcpDnsmasq, TheProbesLeaseIsGoneAfterTheProbe) {
    LPCFG::cfg_pool_t pool;
    pool.dhcp = true;
    ASSERT_TRUE(ikecfg_dhcp_get_pool(pool, nullptr));
    ASSERT_EQ(pool.ip.size(), 1u);
    EXPECT_EQ(dotted(pool.ip[0].first), "10.1.2.0");
    EXPECT_EQ(dotted(pool.ip[0].last), "10.1.2.255");
    EXPECT_EQ(dotted(pool.dhcp_server), "10.1.2.2");
    EXPECT_EQ(pool.dns, std::vector<uint32_t>{kServer});
    // The probe only needs the answer, so it must hand its address back without being asked to.
    EXPECT_TRUE(released(IKECFG_DHCP_PROBE_KEY)) << kt::readFile(log_);
    EXPECT_NE(kt::readFile(log_).find("dd:cc:bb:aa:44:33"), std::string::npos);
}

TEST_F(DhcpDnsmasq, APeersLeaseComesFromTheServerAndGoesBackAndComesAgainByRequestAlone) {
    PolicyWithDhcpPool policy;
    ASSERT_TRUE(policy.parsed()) << policy.diagnostics();
    EXPECT_EQ(texts_of(take_log(), 442),
              std::vector<std::string>{
                  "LP\tRule: r1, init 'cfg_pool' from DHCP server: 10.1.2.2, ip pool: 10.1.2.0..10.1.2.255"});
    // The lease's id doubles as its hardware address, so this one shows up in dnsmasq's files as
    // bc:9a:78:56:34:12.
    const uint64_t idref = 0x0000123456789ABCull;
    std::string first;
    {
        RecordingQuery query(idref, policy.rule());
        LPCFG::queryGetIkeCfgParams(query);
        ASSERT_TRUE(query.wait_done());
        EXPECT_EQ(query.answers(), std::vector<std::string>{"11:0"});
        const std::vector<std::string> attributes = query.attributes();
        ASSERT_EQ(attributes.size(), 3u);
        // Attributes read as number, colon, value; dropping the first two characters of the first
        // one leaves the bare address.
        first = attributes[0].substr(2);
        EXPECT_EQ(attributes[1], "2:255.255.255.0");
        EXPECT_EQ(attributes[2], "3:10.1.2.2");
    }
    EXPECT_EQ(policy.status(idref), (uint32_t)dhcp_allocated);
    EXPECT_TRUE(kt::eventually([&] { return leased(idref) == first; })) << kt::readFile(leases_);

    LPCFG::lpIkeCfgServerReleaseParams(idref, "IKE SA removed", no_log_ident());
    // The entry outlives the release in this state, and the second query below can still ask for
    // the same server and address.
    EXPECT_EQ(policy.status(idref), (uint32_t)dhcp_releasing);
    EXPECT_TRUE(released(idref)) << kt::readFile(log_);

    // Drops what was logged so far, so the counts of 642 and 643 below cover the second query
    // alone.
    take_log();
    RecordingQuery again(idref, policy.rule());
    LPCFG::queryGetIkeCfgParams(again);
    ASSERT_TRUE(again.wait_done());
    EXPECT_EQ(again.answers(), std::vector<std::string>{"11:0"});
    ASSERT_FALSE(again.attributes().empty());
    EXPECT_EQ(again.attributes()[0], "1:" + first) << "the same address";
    const std::vector<Logged> log = take_log();
    EXPECT_TRUE(texts_of(log, 642).empty()) << "by REQUEST alone";
    EXPECT_EQ(texts_of(log, 643).size(), 1u);
}

}  // namespace
}  // namespace dt
