// The default-policy and policy filters on real traffic: the packet module
// host captures in one namespace, a peer pings it and asks a real DHCP server
// (dnsmasq) from there. The module's interface table comes from the
// daemon's interfaces manager listing that namespace. Needs root, network
// namespaces, ping, dnsmasq.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "filtdb/filtdb_internal.h"
#include "ike/ike_socket.h"
#include "kern_log.h"
#include "kernel/kern_calls.h"
#include "kernel/kern_link.h"
#include "netns.h"
#include "netns_interfaces.h"
#include "niid/niid_manager.h"
#include "settingstore/server.h"

// No IKE runs here: the manager's socket rebind request goes nowhere.
void IKE_RebindUDPsockets() {}

namespace {

using ft::NamedInterface;
using ft::updateInterfacesIn;

// A DHCPDISCOVER from port 68 bound to the interface, and whether an offer comes back.
const char* kDhcpClient =
    "import socket,struct,sys\n"
    "dev,mac=sys.argv[1],bytes.fromhex(sys.argv[2].replace(':',''))\n"
    "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
    "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
    "s.setsockopt(socket.SOL_SOCKET,socket.SO_BROADCAST,1)\n"
    "s.setsockopt(socket.SOL_SOCKET,socket.SO_BINDTODEVICE,dev.encode())\n"
    "s.bind(('0.0.0.0',68));s.settimeout(1.5)\n"
    "xid=0x4b4d3246\n"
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

LPCFG::cfg_filter_t passAll(const std::string& name, uint32_t id) {
    LPCFG::cfg_filter_t f;
    f.name = name;
    f.id = FILTER_ID(id);
    f.verdict = IPSEC_RULE_ID_PASS;
    return f;
}

}  // namespace

TEST(FiltdbTraffic, DefaultPolicyCodesAndAPolicyDecideOnRealTraffic) {
    KT_REQUIRE_ROOT();
    KT_REQUIRE_PROGRAM("ip");
    KT_REQUIRE_PROGRAM("ping");
    KT_REQUIRE_PROGRAM("dnsmasq");
    KT_REQUIRE_PROGRAM("python3");
    nt::Namespaces net("kfd");
    if (!net.add("a") || !net.add("b") ||
        !net.link("a", "10.84.0.1/24", "b", "10.84.0.2/24", "02:00:00:00:84:01", "02:00:00:00:84:02"))
        GTEST_SKIP() << "network namespaces or veth pairs refused here: " << net.why();
    const std::string root = kt::testRoot();
    kt::writeFile(root + "/dhcp_client.py", kDhcpClient);
    const std::string pidfile = root + "/dnsmasq.pid";
    ASSERT_TRUE(
        net.run("b", "dnsmasq --conf-file=/dev/null --port=0 --bind-interfaces --interface=" + net.dev("b", "a") +
                         " --except-interface=lo --dhcp-range=10.84.0.50,10.84.0.60,1h " +
                         "--dhcp-authoritative --dhcp-broadcast --no-ping --leasefile-ro --pid-file=" + pidfile +
                         " --user=root"))
        << net.why();
    struct Server {
        std::string pidfile;
        ~Server() { kt::shell("kill $(cat " + pidfile + " 2>/dev/null) 2>/dev/null; true"); }
    } server{pidfile};
    const std::string queue = std::to_string(3000 + getpid() % 30000);
    nt::Host host(net.name("a"), {"--nfqueue=" + queue, "pcap_defcfg=2"}, "host.log");
    ASSERT_TRUE(host.waitFor("capturing through NFQUEUE")) << host.log();
    kt45::KernLog log;
    MRV_STATUS st = MRV_FAILED;
    ASSERT_TRUE(mrv_kern_init(kapi_app_messages_lost, &st)) << st;
    lp_filtdb_channel_started();
    ASSERT_TRUE(lp_filtdb_init());
    // The module filters the interfaces of its table: the process-wide
    // manager's, with the link to b named.
    const std::string dev = net.dev("a", "b");
    NamedInterface named(dev, "lan");
    RNetworkInterfacesManager& manager = *GetRNetworkInterfacesManager();
    ASSERT_TRUE(updateInterfacesIn(net.name("a"), manager));
    ASSERT_TRUE(manager.niidLoaded());
    const std::vector<NetInterfaceInfo> table = manager.niidTable();
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[0].name, dev);
    EXPECT_EQ(table[0].addresses, std::vector<uint32_t>{htonl(0x0A540001)});

    auto ping = [&] { return net.shell("b", "ping -c 2 -i 0.2 -W 1 10.84.0.1").status == 0; };
    auto dhcp = [&] {
        return net.shell("a", "python3 " + root + "/dhcp_client.py " + net.dev("a", "b") + " 02:00:00:00:84:01")
                   .output == "OFFER\n";
    };
    struct {
        uint32_t code;
        bool ping, dhcp;
    } cases[] = {{0, false, false}, {1, false, true}, {2, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE("default policy code " + std::to_string(c.code));
        ASSERT_TRUE(mrv_ldef_set(c.code));
        ASSERT_TRUE(lp_filtdb_activate_ddp());
        EXPECT_EQ(ping(), c.ping);
        EXPECT_EQ(dhcp(), c.dhcp);
    }
    // Under "drop all" a policy that passes everything lets the ping through,
    ASSERT_TRUE(mrv_ldef_set(0));
    ASSERT_TRUE(lp_filtdb_activate_ddp());
    EXPECT_FALSE(ping());
    std::vector<LPCFG::cfg_filter_t> policy = {passAll("pass everything", 1)};
    std::vector<LPCFG::cfg_filter_t*> p = {&policy[0]};
    ASSERT_TRUE(lp_filtdb_load_temp_filters(p, nullptr));
    EXPECT_FALSE(ping()) << "loaded, not yet active";
    lp_filtdb_swap_filters(nullptr);
    EXPECT_TRUE(ping());
    // and a load that the module refuses leaves it in force.
    std::vector<LPCFG::cfg_filter_t> next;
    for (uint32_t i = 1; i <= 5; i++) next.push_back(passAll("next" + std::to_string(i), 10 + i));
    next[2].log_level.level = 9;
    for (auto& f : next) f.verdict = IPSEC_RULE_ID_DROP;
    std::vector<LPCFG::cfg_filter_t*> q;
    for (auto& f : next) q.push_back(&f);
    EXPECT_FALSE(lp_filtdb_load_temp_filters(q, nullptr));
    ASSERT_TRUE(kt::eventually([] {
        std::shared_lock<std::shared_mutex> r(g_filtdb_lock);
        return g_filtdb.unloading_list.items.empty();
    }));
    EXPECT_TRUE(ping()) << "the old policy still decides";
    // The default policy again: the policy's filters go.
    ASSERT_TRUE(lp_filtdb_activate_ddp());
    EXPECT_FALSE(ping());

    lp_filtdb_fini();
    mrv_kern_fini();
    lp_filtdb_channel_ended();
}
