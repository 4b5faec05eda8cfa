// Layer 2 on real traffic through the module host: proxy ARP for the
// addresses only the module owns, answered to arping.
#include "netns.h"

namespace {

using namespace nt;

const char* kHostMac = "02:5a:11:00:00:01";

}  // namespace

// p asks r's interface for a NAPT address (10.86.1.50, owned by the module
// only: r's stack has no such address and no proxy ARP of its own), before
// and after the module's cluster role becomes active, and for its neighbour
// 10.86.1.51, which nothing owns.
TEST(L2Traffic, ProxyArpAnswersOnlyForModuleOwnedAddresses) {
    KT_REQUIRE_ROOT();
    KT_REQUIRE_PROGRAM("ip");
    KT_REQUIRE_PROGRAM("iptables");
    KT_REQUIRE_PROGRAM("arping");
    Namespaces net("pka");
    if (!net.add("p") || !net.add("r") ||
        !net.link("p", "10.86.1.2/24", "r", "10.86.1.1/24", "02:5a:11:00:00:02", kHostMac))
        GTEST_SKIP() << "network namespaces or veth pairs refused here: " << net.why();
    const std::string queue = std::to_string(5000 + (getpid() + 29) % 30000);
    Host host(net.name("r"), {"--nfqueue=" + queue, "pcap_defcfg=2"}, "arp_host.log");
    ASSERT_TRUE(host.waitFor("capturing through NFQUEUE")) << host.log();
    Writer writer;
    ASSERT_TRUE(writer.open()) << "the module's device opens for writing";
    bool ok;
    callKernel(writer.fd, "niid", capturedInterfaceTable(net.dev("r", "p"), {10, 86, 1, 1}), 0, &ok);
    ASSERT_TRUE(ok);
    callKernel(writer.fd, "filt",
               passFilterWithProcs("napt", std::string("napt<translated_ip=10.86.1.50 port1=20000 port2=20009 "
                                                       "arp_reply=1>") + '\0'),
               0, &ok, 2);
    ASSERT_TRUE(ok) << "the NAPT filter is loaded";
    const std::string ask = "arping -c 1 -w 1 -I " + net.dev("p", "r") + " ";
    auto passive = net.shell("p", ask + "10.86.1.50");
    EXPECT_NE(passive.status, 0) << "a passive cluster node answers nothing (nor does r's stack): " << passive.output;
    callKernel(writer.fd, "ldef", {}, 0, &ok, 2);
    ASSERT_TRUE(ok) << "the node is made active";

    auto answered = net.shell("p", "arping -c 2 -w 5 -I " + net.dev("p", "r") + " 10.86.1.50");
    EXPECT_EQ(answered.status, 0) << answered.output << host.log();
    EXPECT_NE(answered.output.find("reply from 10.86.1.50 [02:5A:11:00:00:01]"), std::string::npos)
        << "the answer names r's interface: " << answered.output;
    EXPECT_NE(answered.output.find("Received 2 response(s)"), std::string::npos) << answered.output;

    auto unowned = net.shell("p", ask + "10.86.1.51");
    EXPECT_NE(unowned.status, 0) << "an address outside the NAT range gets no answer: " << unowned.output;
    EXPECT_NE(unowned.output.find("Received 0 response(s)"), std::string::npos) << unowned.output;

    int status = host.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << host.log();
}
