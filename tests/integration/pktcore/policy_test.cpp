// The local default policy on real traffic, with no daemon attached: the
// module host in one namespace, a peer in another. DROP_ALL drops ping and
// DHCP, DROP drops ping but lets a DHCP exchange with a real server
// (dnsmasq) through, PASS lets everything through.
#include <gtest/gtest.h>

#include <string>

#include "netns.h"

using namespace nt;

namespace {

// A DHCPDISCOVER from port 68 over a plain UDP socket on the interface (so
// that it goes through the stack and the module), and whether an offer
// comes back within the time-out.
const char* kDhcpClient =
    "import socket,struct,sys\n"
    "dev,mac=sys.argv[1],bytes.fromhex(sys.argv[2].replace(':',''))\n"
    "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
    "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
    "s.setsockopt(socket.SOL_SOCKET,socket.SO_BROADCAST,1)\n"
    "s.setsockopt(socket.SOL_SOCKET,socket.SO_BINDTODEVICE,dev.encode())\n"
    "s.bind(('0.0.0.0',68));s.settimeout(1.5)\n"
    "xid=0x4b4d3230\n"
    "p=struct.pack('!BBBBIHH4s4s4s4s16s64s128s',1,1,6,0,xid,0,0x8000,b'',b'',b'',b'',mac,b'',b'')\n"
    "p+=b'\\x63\\x82\\x53\\x63'+bytes([53,1,1,255])\n"
    "for _ in range(2):\n"
    "  s.sendto(p,('255.255.255.255',67))\n"
    "  try:\n"
    "    while True:\n"
    "      d,_=s.recvfrom(2048)\n"
    "      if len(d)>240 and d[0]==2 and struct.unpack('!I',d[4:8])[0]==xid and bytes([53,1,2]) in d[240:]:\n"
    "        print('OFFER');sys.exit(0)\n"
    "  except socket.timeout: pass\n"
    "print('NONE')\n";

struct Case {
    const char* code;
    bool ping, dhcp;
};

}  // namespace

TEST(DefaultPolicy, DropAllDropExceptDhcpAndPassOnRealTraffic) {
    KT_REQUIRE_ROOT();
    KT_REQUIRE_PROGRAM("ip");
    KT_REQUIRE_PROGRAM("iptables");
    KT_REQUIRE_PROGRAM("ping");
    KT_REQUIRE_PROGRAM("dnsmasq");
    KT_REQUIRE_PROGRAM("python3");
    Namespaces net("pkp");
    if (!net.add("a") || !net.add("b") ||
        !net.link("a", "10.83.0.1/24", "b", "10.83.0.2/24", "02:00:00:00:83:01", "02:00:00:00:83:02"))
        GTEST_SKIP() << "network namespaces or veth pairs refused here: " << net.why();
    const std::string root = kt::testRoot();
    kt::writeFile(root + "/dhcp_client.py", kDhcpClient);
    // The server in the peer namespace, for the whole test.
    const std::string pidfile = root + "/dnsmasq.pid";
    ASSERT_TRUE(
        net.run("b", "dnsmasq --conf-file=/dev/null --port=0 --bind-interfaces --interface=" + net.dev("b", "a") +
                         " --except-interface=lo --dhcp-range=10.83.0.50,10.83.0.60,1h " +
                         "--dhcp-authoritative --dhcp-broadcast --no-ping --leasefile-ro --pid-file=" + pidfile +
                         " --user=root"))
        << net.why();
    struct Server {
        std::string pidfile;
        ~Server() { kt::shell("kill $(cat " + pidfile + " 2>/dev/null) 2>/dev/null; true"); }
    } server{pidfile};
    const std::string queue = std::to_string(3000 + getpid() % 30000);
    const Case cases[] = {{"0", false, false}, {"1", false, true}, {"2", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("pcap_defcfg=") + c.code);
        Host host(net.name("a"), {"--nfqueue=" + queue, std::string("pcap_defcfg=") + c.code}, "host.log");
        ASSERT_TRUE(host.waitFor("capturing through NFQUEUE")) << host.log();
        auto ping = net.shell("b", std::string("ping -c 2 -i 0.2 -W 1 ") + (c.ping ? "-w 20 " : "") + "10.83.0.1");
        EXPECT_EQ(ping.status == 0, c.ping) << ping.output;
        auto dhcp = net.shell("a", "python3 " + root + "/dhcp_client.py " + net.dev("a", "b") + " 02:00:00:00:83:01");
        EXPECT_EQ(dhcp.output, c.dhcp ? "OFFER\n" : "NONE\n") << "a DHCP exchange with the server";
        int status = host.stop();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << host.log();
    }
    auto after = net.shell("b", "ping -c 1 -W 2 -w 20 10.83.0.1");
    EXPECT_EQ(after.status, 0) << "with the host gone traffic flows: " << after.output;
}
