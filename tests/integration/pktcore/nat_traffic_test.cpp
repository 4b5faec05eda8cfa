// NAPT on real traffic: namespace c (inside host) routes through namespace r,
// where the module host captures the outside interface with one filter
// carrying basic_napt, to namespace s, which has no route back to the inside
// network, so only translated traffic gets answers.
#include <set>
#include <sstream>

#include "netns.h"

namespace {

using namespace nt;

// Echo servers on s: TCP 7000 answers "address:port" of its peer and keeps
// the connection; TCP 7002 sends 300000 bytes; UDP 7001 answers the peer.
const char* kServer =
    "import socket, threading\n"
    "def tcp_peer():\n"
    "    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
    "    s.bind(('10.85.2.2', 7000)); s.listen(64)\n"
    "    keep = []\n"
    "    while True:\n"
    "        c, a = s.accept(); c.sendall(('%s:%d\\n' % a).encode()); keep.append(c)\n"
    "def bulk():\n"
    "    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
    "    s.bind(('10.85.2.2', 7002)); s.listen(8)\n"
    "    data = bytes((i * 31) & 255 for i in range(300000))\n"
    "    while True:\n"
    "        c, a = s.accept(); c.sendall(data); c.close()\n"
    "def udp():\n"
    "    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(('10.85.2.2', 7001))\n"
    "    while True:\n"
    "        d, a = s.recvfrom(100); s.sendto(('%s:%d' % a).encode(), a)\n"
    "for f in (tcp_peer, bulk, udp): threading.Thread(target=f, daemon=True).start()\n"
    "print('ready', flush=True)\n"
    "threading.Event().wait()\n";

// The inside client: ten connections held open at once (their peers as the
// server saw them), an eleventh, a bulk transfer and a UDP exchange.
const char* kClient =
    "import socket, hashlib\n"
    "held = []\n"
    "for i in range(10):\n"
    "    c = socket.create_connection(('10.85.2.2', 7000), timeout=10)\n"
    "    f = c.makefile('rb'); print('peer', f.readline().decode().strip()); held.append((c, f))\n"
    "try:\n"
    "    socket.create_connection(('10.85.2.2', 7000), timeout=3); print('eleventh connected')\n"
    "except OSError:\n"
    "    print('eleventh refused')\n"
    "b = socket.create_connection(('10.85.2.2', 7002), timeout=10); got = b''\n"
    "while True:\n"
    "    d = b.recv(65536)\n"
    "    if not d: break\n"
    "    got += d\n"
    "print('bulk', len(got), hashlib.md5(got).hexdigest() == hashlib.md5(bytes((i * 31) & 255 for i in "
    "range(300000))).hexdigest())\n"
    "u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.settimeout(2); answer = None\n"
    "for _ in range(5):\n"
    "    u.sendto(b'hi', ('10.85.2.2', 7001))\n"
    "    try: answer = u.recvfrom(100)[0].decode(); break\n"
    "    except socket.timeout: pass\n"
    "print('udp', answer)\n";

struct Background {
    std::string pidfile;
    ~Background() { kt::shell("kill $(cat " + pidfile + " 2>/dev/null) 2>/dev/null; true"); }
};

}  // namespace

TEST(NatTraffic, AHostBehindNaptReachesAServer) {
    KT_REQUIRE_ROOT();
    KT_REQUIRE_PROGRAM("ip");
    KT_REQUIRE_PROGRAM("iptables");
    KT_REQUIRE_PROGRAM("ping");
    KT_REQUIRE_PROGRAM("/usr/bin/python3");
    Namespaces net("pkn");
    if (!net.add("c") || !net.add("r") || !net.add("s") || !net.link("c", "10.85.1.2/24", "r", "10.85.1.1/24") ||
        !net.link("r", "10.85.2.1/24", "s", "10.85.2.2/24") || !net.run("c", "ip route add default via 10.85.1.1") ||
        !net.run("r", "sysctl -qw net.ipv4.ip_forward=1"))
        GTEST_SKIP() << "network namespaces or veth pairs refused here: " << net.why();
    const std::string root = kt::testRoot();
    kt::writeFile(root + "/server.py", kServer);
    kt::writeFile(root + "/client.py", kClient);
    Background server{root + "/server.pid"};
    ASSERT_TRUE(net.run("s", "sh -c '/usr/bin/python3 " + root + "/server.py > " + root +
                                 "/server.log 2>&1 & echo $! > " + root + "/server.pid'"))
        << net.why();
    ASSERT_TRUE(kt::eventually([&] { return kt::readFile(root + "/server.log").find("ready") != std::string::npos; }))
        << kt::readFile(root + "/server.log");
    EXPECT_NE(net.shell("c", "ping -c 1 -W 1 10.85.2.2").status, 0) << "without translation s cannot answer";

    const std::string queue = std::to_string(5000 + (getpid() + 7) % 30000);
    Host host(net.name("r"), {"--nfqueue=" + queue, "pcap_defcfg=2"}, "nat_host.log");
    ASSERT_TRUE(host.waitFor("capturing through NFQUEUE")) << host.log();
    Writer writer;
    ASSERT_TRUE(writer.open()) << "the module's device opens for writing";
    int w = writer.fd;
    bool ok;
    callKernel(w, "niid", capturedInterfaceTable(net.dev("r", "s"), {10, 85, 2, 1}), 0, &ok);
    ASSERT_TRUE(ok);
    callKernel(
        w, "filt",
        passFilterWithProcs("napt", std::string("basic_napt<translated_ip=10.85.2.1:20000..20009 arp_reply=0>") + '\0'),
        0, &ok, 2);
    ASSERT_TRUE(ok) << "the NAPT filter is loaded";

    auto ping = net.shell("c", "ping -c 2 -W 2 -w 20 10.85.2.2");
    EXPECT_EQ(ping.status, 0) << "echo requests and their replies are translated: " << ping.output;

    auto client = net.shell("c", "timeout 60 /usr/bin/python3 " + root + "/client.py");
    std::istringstream lines(client.output);
    std::string line;
    std::set<std::string> peers;
    std::vector<std::string> rest;
    while (std::getline(lines, line)) {
        if (line.rfind("peer ", 0) == 0)
            peers.insert(line.substr(5));
        else
            rest.push_back(line);
    }
    std::set<std::string> want;
    for (int p = 20000; p < 20010; p++) want.insert("10.85.2.1:" + std::to_string(p));
    EXPECT_EQ(peers, want) << "ten connections share the address, each with its own port of the range\n"
                           << client.output << host.log();
    EXPECT_EQ(rest, (std::vector<std::string>{"eleventh refused", "bulk 300000 True", "udp 10.85.2.1:20000"}))
        << client.output;

    int status = host.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << host.log();
}

namespace {

// An anonymous FTP server on s whose active-mode connections leave from port 20.
const char* kFtpServer =
    "import sys\n"
    "from pyftpdlib import handlers, servers, authorizers, ioloop\n"
    "orig = ioloop.Connector.connect_af_unspecified\n"
    "def from20(self, addr, source_address=None):\n"
    "    return orig(self, addr, (source_address[0], 20))\n"
    "handlers.ActiveDTP.connect_af_unspecified = from20\n"
    "a = authorizers.DummyAuthorizer(); a.add_anonymous(sys.argv[1])\n"
    "h = handlers.FTPHandler; h.authorizer = a; h.permit_privileged_ports = True\n"
    "s = servers.FTPServer(('10.85.2.2', 21), h)\n"
    "print('ready', flush=True)\n"
    "s.serve_forever(timeout=0.2)\n";

// Starts the FTP server in namespace ns on addr (its pid in bg's file); the
// md5 line of the 300 kB file it serves, or "" when it did not start.
std::string startFtp(Namespaces& net, const std::string& ns, const std::string& addr, const std::string& root,
                     Background& bg) {
    std::string script = kFtpServer;
    script.replace(script.find("10.85.2.2"), 9, addr);
    kt::writeFile(root + "/ftp.py", script);
    kt::shell("mkdir -p " + root + "/pub && head -c 300000 /dev/urandom > " + root + "/pub/file.bin");
    bg.pidfile = root + "/ftp.pid";
    if (!net.run(ns, "sh -c '/usr/bin/python3 " + root + "/ftp.py " + root + "/pub > " + root +
                         "/ftp.log 2>&1 & echo $! > " + root + "/ftp.pid'") ||
        !kt::eventually([&] { return kt::readFile(root + "/ftp.log").find("ready") != std::string::npos; }))
        return "";
    return kt::shell("md5sum < " + root + "/pub/file.bin").output;
}

// The module's capture of r's interface toward `to` (with its address) and one filter request.
void captureWith(int w, Namespaces& net, const std::string& to, const std::array<uint8_t, 4>& addr,
                 const std::vector<uint8_t>& filter) {
    bool ok;
    callKernel(w, "niid", capturedInterfaceTable(net.dev("r", to), addr), 0, &ok);
    ASSERT_TRUE(ok);
    callKernel(w, "filt", filter, 0, &ok, 2);
    ASSERT_TRUE(ok) << "the filter is loaded";
}

// curl fetches the file in passive and in active mode (the client's address given).
void fetchBothModes(Namespaces& net, const std::string& url, const std::string& client, const std::string& want,
                    const std::string& root) {
    auto passive = net.shell("c", "sh -c 'curl -s -m 20 --ftp-pasv --disable-epsv " + url + " | md5sum'");
    EXPECT_EQ(passive.output, want) << "passive mode\n" << kt::readFile(root + "/ftp.log");
    auto active = net.shell("c", "sh -c 'curl -s -m 20 --ftp-port " + client + " --disable-eprt " + url + " | md5sum'");
    EXPECT_EQ(active.output, want) << "active mode\n" << kt::readFile(root + "/ftp.log");
}

}  // namespace

// Static NAT with FTP: c's network appears as 10.85.2.100/24 to s (which
// routes that address to r); curl fetches a file in passive mode and in
// active mode, whose PORT command the translation rewrites (the address text
// grows by two characters, so the control connection's sequence numbers move).
TEST(NatTraffic, FtpInBothModesThroughStaticNat) {
    KT_REQUIRE_ROOT();
    KT_REQUIRE_PROGRAM("ip");
    KT_REQUIRE_PROGRAM("iptables");
    KT_REQUIRE_PROGRAM("curl");
    KT_REQUIRE_PROGRAM("/usr/bin/python3");
    if (kt::shell("/usr/bin/python3 -c 'import pyftpdlib' 2>&1").status != 0)
        GTEST_SKIP() << "python3-pyftpdlib is not installed";
    Namespaces net("pkm");
    if (!net.add("c") || !net.add("r") || !net.add("s") || !net.link("c", "10.85.1.2/24", "r", "10.85.1.1/24") ||
        !net.link("r", "10.85.2.1/24", "s", "10.85.2.2/24") || !net.run("c", "ip route add default via 10.85.1.1") ||
        !net.run("s", "ip route add 10.85.2.100/30 via 10.85.2.1") || !net.run("r", "sysctl -qw net.ipv4.ip_forward=1"))
        GTEST_SKIP() << "network namespaces or veth pairs refused here: " << net.why();
    const std::string root = kt::testRoot();
    Background server;
    const std::string want = startFtp(net, "s", "10.85.2.2", root, server);
    ASSERT_FALSE(want.empty()) << kt::readFile(root + "/ftp.log");
    const std::string queue = std::to_string(5000 + (getpid() + 13) % 30000);
    Host host(net.name("r"), {"--nfqueue=" + queue, "pcap_defcfg=2"}, "nat_ftp_host.log");
    ASSERT_TRUE(host.waitFor("capturing through NFQUEUE")) << host.log();
    Writer writer;
    ASSERT_TRUE(writer.open()) << "the module's device opens for writing";
    // The inside network 10.85.1.0/30 as the local range: the shift starts from its lowest address.
    std::vector<uint8_t> req = passFilterWithProcs("nat", std::string("nat<base_ip=10.85.2.100 arp_reply=0>") + '\0');
    const size_t local_low = 1 + 4 + 4 + 4 + 2 + 4 + 4 + 16;  // the second range's low address
    ki_store_le32(&req[local_low], 0x0A550100u);
    ki_store_le32(&req[local_low + 8], 0x0A550103u);
    captureWith(writer.fd, net, "s", {10, 85, 2, 1}, req);
    if (HasFatalFailure()) return;
    fetchBothModes(net, "ftp://10.85.2.2/file.bin", "10.85.1.2", want, root);
    int status = host.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << host.log();
}

// Redirection with FTP: an FTP server inside (s, 10.85.1.2) behind the public
// endpoint 10.85.2.1:21 of r; the outside client c fetches a file in passive
// mode (the server's reply rewritten to a reserved port, the data connection
// resolved when c connects) and in active mode (the server's connection from
// port 20 toward the PORT address).
TEST(NatTraffic, FtpInBothModesThroughRedirection) {
    KT_REQUIRE_ROOT();
    KT_REQUIRE_PROGRAM("ip");
    KT_REQUIRE_PROGRAM("iptables");
    KT_REQUIRE_PROGRAM("curl");
    KT_REQUIRE_PROGRAM("/usr/bin/python3");
    if (kt::shell("/usr/bin/python3 -c 'import pyftpdlib' 2>&1").status != 0)
        GTEST_SKIP() << "python3-pyftpdlib is not installed";
    Namespaces net("pkd");
    if (!net.add("c") || !net.add("r") || !net.add("s") || !net.link("c", "10.85.2.2/24", "r", "10.85.2.1/24") ||
        !net.link("r", "10.85.1.1/24", "s", "10.85.1.2/24") || !net.run("s", "ip route add default via 10.85.1.1") ||
        !net.run("r", "sysctl -qw net.ipv4.ip_forward=1"))
        GTEST_SKIP() << "network namespaces or veth pairs refused here: " << net.why();
    const std::string root = kt::testRoot();
    Background server;
    const std::string want = startFtp(net, "s", "10.85.1.2", root, server);
    ASSERT_FALSE(want.empty()) << kt::readFile(root + "/ftp.log");
    const std::string queue = std::to_string(5000 + (getpid() + 19) % 30000);
    Host host(net.name("r"), {"--nfqueue=" + queue, "pcap_defcfg=2"}, "natr_ftp_host.log");
    ASSERT_TRUE(host.waitFor("capturing through NFQUEUE")) << host.log();
    Writer writer;
    ASSERT_TRUE(writer.open()) << "the module's device opens for writing";
    // The public endpoint 10.85.2.1:21 as the filter's local point.
    std::vector<uint8_t> req = passFilterWithProcs(
        "natr", std::string("nat_redirect<translated_ip=10.85.1.2 translated_port=21 ftp=1 arp_reply=0>") + '\0');
    const size_t local = 1 + 4 + 4 + 4 + 2 + 4 + 4 + 16;
    ki_store_le32(&req[local], 0x0A550201u);
    ki_store_le32(&req[local + 4], 6u << 24 | 21);
    ki_store_le32(&req[local + 8], 0x0A550201u);
    ki_store_le32(&req[local + 12], 6u << 24 | 21);
    captureWith(writer.fd, net, "c", {10, 85, 2, 1}, req);
    if (HasFatalFailure()) return;
    fetchBothModes(net, "ftp://10.85.2.1/file.bin", "10.85.2.2", want, root);
    int status = host.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << host.log();
}

// NAPT with FTP: the inside client c behind r's address 10.85.2.1 (s has no
// route back) fetches a file in passive mode (its data connection prepared
// by the reply) and in active mode (the PORT command rewritten to a bound
// endpoint for the server's connection from port 20).
TEST(NatTraffic, FtpInBothModesThroughNapt) {
    KT_REQUIRE_ROOT();
    KT_REQUIRE_PROGRAM("ip");
    KT_REQUIRE_PROGRAM("iptables");
    KT_REQUIRE_PROGRAM("curl");
    KT_REQUIRE_PROGRAM("/usr/bin/python3");
    if (kt::shell("/usr/bin/python3 -c 'import pyftpdlib' 2>&1").status != 0)
        GTEST_SKIP() << "python3-pyftpdlib is not installed";
    Namespaces net("pkp");
    if (!net.add("c") || !net.add("r") || !net.add("s") || !net.link("c", "10.85.1.2/24", "r", "10.85.1.1/24") ||
        !net.link("r", "10.85.2.1/24", "s", "10.85.2.2/24") || !net.run("c", "ip route add default via 10.85.1.1") ||
        !net.run("r", "sysctl -qw net.ipv4.ip_forward=1"))
        GTEST_SKIP() << "network namespaces or veth pairs refused here: " << net.why();
    const std::string root = kt::testRoot();
    Background server;
    const std::string want = startFtp(net, "s", "10.85.2.2", root, server);
    ASSERT_FALSE(want.empty()) << kt::readFile(root + "/ftp.log");
    const std::string queue = std::to_string(5000 + (getpid() + 23) % 30000);
    Host host(net.name("r"), {"--nfqueue=" + queue, "pcap_defcfg=2"}, "napt_ftp_host.log");
    ASSERT_TRUE(host.waitFor("capturing through NFQUEUE")) << host.log();
    Writer writer;
    ASSERT_TRUE(writer.open()) << "the module's device opens for writing";
    std::vector<uint8_t> req = passFilterWithProcs(
        "napt", std::string("napt<translated_ip=10.85.2.1 port1=20000 port2=20099 arp_reply=0>") + '\0');
    captureWith(writer.fd, net, "s", {10, 85, 2, 1}, req);
    if (HasFatalFailure()) return;
    fetchBothModes(net, "ftp://10.85.2.2/file.bin", "10.85.1.2", want, root);
    int status = host.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << host.log();
}
