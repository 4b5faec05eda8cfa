// FTP and SIP tracking on real traffic: the module host in namespace a
// captures, one filter carries the guards generic_ftp and sip, so that only
// FTP control connections, the data connections they announce, SIP and the
// media an INVITE announces get through. A real FTP server (pyftpdlib) in
// namespace b, curl as client in active and passive mode; a short SIP
// exchange over UDP sockets.
#include "netns.h"

namespace {

using namespace nt;

// An anonymous FTP server whose active-mode connections leave from port 20,
// as servers traditionally open them.
const char* kServer =
    "import sys\n"
    "from pyftpdlib import handlers, servers, authorizers, ioloop\n"
    "orig = ioloop.Connector.connect_af_unspecified\n"
    "def from20(self, addr, source_address=None):\n"
    "    return orig(self, addr, (source_address[0], 20))\n"
    "handlers.ActiveDTP.connect_af_unspecified = from20\n"
    "a = authorizers.DummyAuthorizer(); a.add_anonymous(sys.argv[1])\n"
    "h = handlers.FTPHandler; h.authorizer = a; h.permit_privileged_ports = True\n"
    "s = servers.FTPServer(('10.84.0.2', 21), h)\n"
    "print('ready', flush=True)\n"
    "s.serve_forever(timeout=0.2)\n";

// A control connection that announces a third host with PORT: whether the
// server answered it within the wait.
const char* kThirdHost =
    "import socket\n"
    "s = socket.create_connection(('10.84.0.2', 21), timeout=5)\n"
    "f = s.makefile('rb')\n"
    "def reply():\n"
    "    l = f.readline()\n"
    "    while l[3:4] == b'-': l = f.readline()\n"
    "    return l\n"
    "reply(); s.sendall(b'USER anonymous\\r\\n'); reply(); s.sendall(b'PASS x\\r\\n'); reply()\n"
    "s.settimeout(2); s.sendall(b'PORT 10,9,9,9,4,1\\r\\n')\n"
    "try:\n"
    "    print('answered', reply())\n"
    "except socket.timeout:\n"
    "    print('no answer')\n";

// SIP: an INVITE with SDP from a, then the callee's media to the announced
// port and to another one, and a last datagram on the announced port; a
// reports what arrived. The caller sends its INVITE again until answered, as
// SIP over UDP does, since the callee may not be listening yet.
const char* kCallee =
    "import socket\n"
    "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(('10.84.0.2', 5060)); s.settimeout(20)\n"
    "d, peer = s.recvfrom(4096)\n"
    "if d.startswith(b'INVITE '):\n"
    "    s.sendto(b'SIP/2.0 200 OK\\r\\n\\r\\n', peer)\n"
    "    m = {}\n"
    "    for port in (40000, 40002):\n"
    "        m[port] = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); m[port].bind(('10.84.0.2', port))\n"
    "    m[40000].sendto(b'rtp 40000', ('10.84.0.1', 40000))\n"
    "    m[40002].sendto(b'rtp 40002', ('10.84.0.1', 40002))\n"
    "    m[40000].sendto(b'end', ('10.84.0.1', 40000))\n";
const char* kCaller =
    "import socket\n"
    "rtp = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2)]\n"
    "for r, port in zip(rtp, (40000, 40002)): r.bind(('10.84.0.1', port)); r.settimeout(10)\n"
    "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(('10.84.0.1', 5060)); s.settimeout(0.5)\n"
    "sdp = b'v=0\\r\\no=- 1 1 IN IP4 10.84.0.1\\r\\nc=IN IP4 10.84.0.1\\r\\nm=audio 40000 RTP/AVP 0\\r\\n'\n"
    "invite = b'INVITE sip:bob@10.84.0.2 SIP/2.0\\r\\nContent-Type: application/sdp\\r\\n\\r\\n' + sdp\n"
    "answer = None\n"
    "for _ in range(30):\n"
    "    s.sendto(invite, ('10.84.0.2', 5060))\n"
    "    try: answer = s.recvfrom(4096)[0]; break\n"
    "    except socket.timeout: pass\n"
    "print(answer.split(b'\\r\\n')[0].decode() if answer else 'no answer')\n"
    "try: print(40000, rtp[0].recvfrom(100)[0].decode(), rtp[0].recvfrom(100)[0].decode())\n"
    "except socket.timeout: print(40000, 'none')\n"
    "rtp[1].setblocking(False)\n"
    "try: print(40002, rtp[1].recvfrom(100)[0].decode())\n"
    "except BlockingIOError: print(40002, 'none')\n";

struct Background {
    std::string pidfile;
    ~Background() { kt::shell("kill $(cat " + pidfile + " 2>/dev/null) 2>/dev/null; true"); }
};

}  // namespace

TEST(FirewallTracking, FtpInBothModesAndSipMediaThroughTheGuards) {
    KT_REQUIRE_ROOT();
    KT_REQUIRE_PROGRAM("ip");
    KT_REQUIRE_PROGRAM("iptables");
    KT_REQUIRE_PROGRAM("curl");
    KT_REQUIRE_PROGRAM("/usr/bin/python3");
    if (kt::shell("/usr/bin/python3 -c 'import pyftpdlib' 2>&1").status != 0)
        GTEST_SKIP() << "python3-pyftpdlib is not installed";
    Namespaces net("pkf");
    if (!net.add("a") || !net.add("b") || !net.link("a", "10.84.0.1/24", "b", "10.84.0.2/24"))
        GTEST_SKIP() << "network namespaces or veth pairs refused here: " << net.why();
    const std::string root = kt::testRoot();
    kt::writeFile(root + "/server.py", kServer);
    kt::writeFile(root + "/third.py", kThirdHost);
    kt::writeFile(root + "/callee.py", kCallee);
    kt::writeFile(root + "/caller.py", kCaller);
    kt::shell("mkdir -p " + root + "/pub && head -c 300000 /dev/urandom > " + root + "/pub/file.bin");
    const std::string want = kt::shell("md5sum < " + root + "/pub/file.bin").output;

    Background server{root + "/server.pid"};
    ASSERT_TRUE(net.run("b", "sh -c '/usr/bin/python3 " + root + "/server.py " + root + "/pub > " + root +
                                 "/server.log 2>&1 & echo $! > " + root + "/server.pid'"))
        << net.why();
    ASSERT_TRUE(kt::eventually([&] { return kt::readFile(root + "/server.log").find("ready") != std::string::npos; }))
        << kt::readFile(root + "/server.log");

    const std::string queue = std::to_string(5000 + getpid() % 30000);
    Host host(net.name("a"), {"--nfqueue=" + queue, "pcap_defcfg=2"}, "fw_host.log");
    ASSERT_TRUE(host.waitFor("capturing through NFQUEUE")) << host.log();
    Writer writer;
    ASSERT_TRUE(writer.open()) << "the module's device opens for writing";
    int w = writer.fd;
    bool ok;
    callKernel(w, "niid", capturedInterfaceTable(net.dev("a", "b"), {10, 84, 0, 1}), 0, &ok);
    ASSERT_TRUE(ok);
    callKernel(w, "filt", passFilterWithProcs("ftp", std::string("generic_ftp<>") + '\0' + "sip<>" + '\0'), 0, &ok, 2);
    ASSERT_TRUE(ok) << "the guarded filter is loaded";

    // Anything the guards do not know is dropped.
    auto blocked = net.shell("a", "curl -s -m 3 http://10.84.0.2:80/ -o /dev/null -w '%{http_code}'");
    EXPECT_NE(blocked.status, 0) << "a connection to port 80 gets nowhere: " << blocked.output;

    const std::string url = "ftp://10.84.0.2/file.bin";
    auto passive = net.shell("a", "sh -c 'curl -s -m 15 --ftp-pasv --disable-epsv " + url + " | md5sum'");
    EXPECT_EQ(passive.output, want) << "passive mode: the data connection to the announced port is admitted";
    auto active = net.shell("a", "sh -c 'curl -s -m 15 --ftp-port 10.84.0.1 --disable-eprt " + url + " | md5sum'");
    EXPECT_EQ(active.output, want) << "active mode: the server's connection from port 20 is admitted";

    auto third = net.shell("a", "timeout 15 /usr/bin/python3 " + root + "/third.py");
    EXPECT_EQ(third.output, "no answer\n") << "a PORT for a third host is dropped";

    std::string called;
    std::thread callee([&] { called = net.shell("b", "timeout 30 /usr/bin/python3 " + root + "/callee.py").output; });
    auto caller = net.shell("a", "timeout 30 /usr/bin/python3 " + root + "/caller.py");
    callee.join();
    EXPECT_EQ(caller.output, "SIP/2.0 200 OK\n40000 rtp 40000 end\n40002 none\n")
        << "the announced media port is admitted, another is not";

    int status = host.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << host.log();
}
