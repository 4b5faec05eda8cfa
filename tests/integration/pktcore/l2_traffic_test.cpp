// Layer 2 on real traffic through the module host: proxy ARP for the
// addresses only the module owns, answered to arping; Ethernet frames that
// arrive wrapped in IPv4 and leave the far interface as frames again.
#include "frame_tap.h"
#include "packets.h"

namespace {

using namespace nt;

const char* kHostMac = "02:5a:11:00:00:01";

// An Ethernet filter load request: peer and local address (as in the IPv4
// header), the interface table indexes it wraps on and unwraps toward, the
// outer protocol (TTL 64) and the selector: MAC addresses A and B and the
// ethertype, as the frame has them (any VLAN).
std::vector<uint8_t> ethFilter(uint32_t handle, const std::string& peer, const std::string& local, uint16_t wrap_itf,
                               uint16_t unwrap_itf, uint8_t proto, const std::array<uint8_t, 6>& a,
                               const std::array<uint8_t, 6>& b, uint16_t ethertype, const std::string& name) {
    std::vector<uint8_t> r(40 + name.size(), 0);
    ki_store_le32(&r[0], handle);
    inet_pton(AF_INET, peer.c_str(), &r[8]);
    inet_pton(AF_INET, local.c_str(), &r[12]);
    ki_store_le16(&r[16], wrap_itf);
    ki_store_le16(&r[18], unwrap_itf);
    r[21] = proto;
    r[23] = 64;
    memcpy(&r[24], a.data(), 6);
    memcpy(&r[30], b.data(), 6);
    ki_store_be16(&r[36], ethertype);
    memcpy(&r[40], name.data(), name.size());
    return r;
}

// Sends the wrapped frame (untagged: a VLAN word of 0 in front of it) from
// namespace ns as the payload of an IPv4 packet of protocol proto, from src to dst.
bool sendWrapped(const std::string& ns, const std::string& src, const std::string& dst, uint8_t proto,
                 const std::vector<uint8_t>& frame) {
    bool sent = false;
    inNamespace(ns, [&] {
        int fd = socket(AF_INET, SOCK_RAW, proto);
        sockaddr_in from{}, to{};
        from.sin_family = to.sin_family = AF_INET;
        inet_pton(AF_INET, src.c_str(), &from.sin_addr);
        inet_pton(AF_INET, dst.c_str(), &to.sin_addr);
        std::vector<uint8_t> payload(2, 0);
        payload.insert(payload.end(), frame.begin(), frame.end());
        sent = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
               sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                   static_cast<ssize_t>(payload.size());
        if (fd >= 0) ::close(fd);
    });
    return sent;
}

// The host ends with status 0 and has warned of nothing (a sleeping
// allocation in hook or locked context would be).
void stopCleanly(Host& host) {
    int status = host.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << host.log();
    EXPECT_EQ(host.log().find("WARNING"), std::string::npos) << host.log();
}

bool isWrapped(const std::vector<uint8_t>& f, const char* src) {
    in_addr a{};
    inet_pton(AF_INET, src, &a);
    return f.size() >= 14 + 20 && ki_load_be16(&f[12]) == 0x0800 && f[14 + 9] == 97 && memcmp(&f[14 + 12], &a, 4) == 0;
}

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
                                                       "arp_reply=1>") +
                                               '\0'),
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

    stopCleanly(host);
}

// p (10.88.1.2 and 10.88.1.3) sends Ethernet frames wrapped in IPv4
// (protocol 97) to 10.88.2.50 through r, whose module host unwraps, toward
// its interface to q, what the Ethernet filter's peer 10.88.1.2 sends; the
// frame leaves there as the frame it was. The same wrapped frame from
// 10.88.1.3 is not the filter's peer: it is forwarded as it came, to q,
// which owns 10.88.2.50. tshark reads the wrapped packets r received.
TEST(L2Traffic, AWrappedFrameFromTheFiltersPeerLeavesUnwrapped) {
    KT_REQUIRE_ROOT();
    KT_REQUIRE_PROGRAM("ip");
    KT_REQUIRE_PROGRAM("iptables");
    KT_REQUIRE_PROGRAM("tshark");
    const std::array<uint8_t, 6> q_mac{2, 0x5a, 0x13, 0, 0, 3}, inner_src{2, 0x5a, 0x13, 0, 0, 0x99};
    Namespaces net("pke");
    if (!net.add("p") || !net.add("r") || !net.add("q") || !net.link("p", "10.88.1.2/24", "r", "10.88.1.1/24") ||
        !net.link("r", "10.88.2.1/24", "q", "10.88.2.2/24", "", "02:5a:13:00:00:03") ||
        !net.run("p", "ip addr add 10.88.1.3/24 dev " + net.dev("p", "r")) ||
        !net.run("q", "ip addr add 10.88.2.50/24 dev " + net.dev("q", "r")) ||
        !net.run("p", "ip route add 10.88.2.0/24 via 10.88.1.1") ||
        !net.run("q", "ip route add default via 10.88.2.1") || !net.run("r", "sysctl -qw net.ipv4.ip_forward=1"))
        GTEST_SKIP() << "network namespaces or veth pairs refused here: " << net.why();
    std::vector<uint8_t> inner(14 + 46);
    memcpy(&inner[0], q_mac.data(), 6);
    memcpy(&inner[6], inner_src.data(), 6);
    ki_store_be16(&inner[12], 0x88B5);
    for (size_t i = 14; i < inner.size(); i++) inner[i] = static_cast<uint8_t>(i * 7);

    const std::string queue = std::to_string(5000 + (getpid() + 31) % 30000);
    Host host(net.name("r"), {"--nfqueue=" + queue, "pcap_defcfg=2"}, "eoip_host.log");
    ASSERT_TRUE(host.waitFor("capturing through NFQUEUE")) << host.log();
    Writer writer;
    ASSERT_TRUE(writer.open()) << "the module's device opens for writing";
    bool ok;
    // Interface table index 0: r's interface to q, taking part in Ethernet-over-IP forwarding (mode bit 0).
    std::vector<uint8_t> table = capturedInterfaceTable(net.dev("r", "q"), {10, 88, 2, 1});
    table.back() = 1;
    callKernel(writer.fd, "niid", table, 0, &ok);
    ASSERT_TRUE(ok);
    // Unwrapping compares A with the inner source and B with the inner destination.
    callKernel(writer.fd, "filt", ethFilter(7, "10.88.1.2", "10.88.2.50", 0, 0, 97, inner_src, q_mac, 0x88B5, "eoip"),
               0, &ok, 9);
    ASSERT_TRUE(ok) << "the Ethernet filter is loaded";
    // What is not unwrapped leaves through the interface as plain IPv4: a pass filter over everything.
    std::vector<uint8_t> pass = passFilterWithProcs("all", "");
    pass.resize(pass.size() - 5);  // without the procedure list
    pass.push_back(0);
    ki_store_le32(&pass[9], 0);  // flags: no procedures
    callKernel(writer.fd, "filt", pass, 0, &ok, 2);
    ASSERT_TRUE(ok) << "the pass filter is loaded";

    FrameTap wire(net.name("r"), net.dev("r", "p")), far(net.name("q"), net.dev("q", "r"));
    ASSERT_TRUE(wire.ok() && far.ok());
    ASSERT_TRUE(sendWrapped(net.name("p"), "10.88.1.2", "10.88.2.50", 97, inner));
    ASSERT_TRUE(sendWrapped(net.name("p"), "10.88.1.3", "10.88.2.50", 97, inner));
    auto unwrapped = [&](const std::vector<uint8_t>& f) { return f == inner; };
    auto passed = [&](const std::vector<uint8_t>& f) { return isWrapped(f, "10.88.1.3"); };
    far.collect([&](const std::vector<uint8_t>& f) { return unwrapped(f) || passed(f); },
                [&] { return far.frames.size() >= 2; });
    ASSERT_EQ(far.frames.size(), 2u) << host.log();
    EXPECT_EQ(std::count_if(far.frames.begin(), far.frames.end(), unwrapped), 1)
        << "the peer's frame arrives as the frame it was";
    EXPECT_EQ(std::count_if(far.frames.begin(), far.frames.end(), passed), 1)
        << "the other sender's packet is forwarded wrapped";
    for (const auto& f : far.frames) {
        if (passed(f)) {
            EXPECT_EQ(f[14 + 8], 63) << "forwarded once, from the sender's 64";
        }
    }

    wire.collect([](const std::vector<uint8_t>& f) { return isWrapped(f, "10.88.1.2") || isWrapped(f, "10.88.1.3"); },
                 [&] { return wire.frames.size() >= 2; });
    ASSERT_EQ(wire.frames.size(), 2u);
    const std::string file = kt::testRoot() + "/wrapped.pcap";
    pt::writePcap(file, wire.frames);
    auto t = kt::run({"tshark", "-n",       "-r", file,      "-T", "fields",  "-E", "separator=,", "-e", "ip.src",
                      "-e",     "ip.proto", "-e", "eth.dst", "-e", "eth.src", "-e", "eth.type",    "-e", "data.len"});
    ASSERT_EQ(t.status, 0) << t.output;
    // The outer Ethernet header, then the carried frame behind the VLAN word.
    for (const char* src : {"10.88.1.2", "10.88.1.3"})
        EXPECT_NE(t.output.find(std::string(src) + ",97,"), std::string::npos) << t.output;
    EXPECT_EQ(countOf(t.output, ",02:5a:13:00:00:03,") + countOf(t.output, "02:5a:13:00:00:99,0x0800,0x88b5,46"), 4)
        << "tshark finds the carried frame in both: " << t.output;

    stopCleanly(host);
}
