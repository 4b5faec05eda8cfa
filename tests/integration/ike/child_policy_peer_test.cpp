// Child SAs on a parsed policy against charon, our responder: the IPsec
// rule's bundles, filters and "transport" decide what charon gets.
// charon's listing of the installed child, our bundle and our IKE_AUTH
// answer decrypted by tshark agree with the policy's choice.
#include "child_policy_peer_fixture.h"

using namespace ppt;

// Each bundle's ESP: charon offers only that bundle's algorithms for
// 10.1.2.0/24 TCP 80 inside the web filter; it installs the child with
// exactly that selector, our answer's SA payload carries the bundle's
// transforms and its selectors, and our bundle has the bundle's lifetimes.
TEST_F(ChildPolicyPeer, Ike2EachBundleGivesTheChildItsAlgorithmsSelectorsAndLifetimes) {
    struct Case {
        const char* esp;
        const char* listing;     // charon's ESP algorithms
        const char* transforms;  // ours: types, cipher, key length, integrity, ESN
        uint32_t seconds;
        uint64_t kbytes;
    } cases[] = {
        {"aes128-sha256", "AES_CBC-128/HMAC_SHA2_256_128", "1,3,5\t12\t128\t12\t0", 1800, 500000},
        {"aes128gcm16", "AES_GCM_16-128", "1,5\t20\t128\t\t0", 900, 0},
    };
    size_t seen = khost::sadb().bundles().size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.esp);
        Capture wire;
        ASSERT_TRUE(wire.start(charon.ns, capture));
        ASSERT_TRUE(loadChild(c.esp, "10.9.1.0/24[tcp]", "10.1.2.0/24[tcp/80]"));
        const kt::CommandResult started = start();
        EXPECT_EQ(0, started.status) << started.output << logged() << charonLog();
        const std::string sas = listed();
        EXPECT_NE(std::string::npos, sas.find(c.listing)) << sas;
        EXPECT_NE(std::string::npos, sas.find("INSTALLED, TUNNEL-in-UDP")) << sas;
        EXPECT_NE(std::string::npos, sas.find("local  10.9.1.0/24[tcp]")) << sas;
        EXPECT_NE(std::string::npos, sas.find("remote 10.1.2.0/24[tcp/http]")) << sas;

        // The answer names the narrowed selectors: TSi charon's side, TSr ours.
        const std::string answer =
            ours(wire, kAuthAnswer,
                 {"isakmp.tf.type", "isakmp.tf.id.encr", "isakmp.ike2.attr.key_length", "isakmp.tf.id.integ",
                  "isakmp.tf.id.esn", "isakmp.ts.start_ipv4", "isakmp.ts.end_ipv4", "isakmp.ts.protoid",
                  "isakmp.ts.start_port", "isakmp.ts.end_port"});
        EXPECT_EQ(std::string(c.transforms) + "\t10.9.1.0,10.1.2.0\t10.9.1.255,10.1.2.255\t6,6\t0,80\t65535,80\n",
                  answer.substr(0, answer.find('\n') + 1))
            << decoded();

        const std::vector<khost::Bundle> bundles = khost::sadb().bundles();
        ASSERT_EQ(seen + 1, bundles.size());
        const khost::Bundle& b = bundles.back();
        EXPECT_EQ(17, b.encap.mode) << "tunnel in UDP, as charon floated to port 4500";
        EXPECT_EQ("10.1.2.0-10.1.2.255:tcp:80", text(b.selector, IKE_SIDE_OWN));
        EXPECT_EQ("10.9.1.0-10.9.1.255:tcp", text(b.selector, IKE_SIDE_PEER));
        ASSERT_EQ(1u, b.sas.size());
        EXPECT_EQ(c.seconds, b.sas[0].hard.seconds);
        EXPECT_EQ(c.kbytes, b.sas[0].hard.bytes);
        EXPECT_LT(b.sas[0].soft.seconds, c.seconds);
        // Our side does not take deletions yet: charon ends its SA alone.
        charon.swanctl("--terminate --ike t --force");
        dropOurs();
        seen = bundles.size();
    }
}

// What charon proposes against the filters: a selector inside the web
// filter's range and protocols, one wider than its range, one outside
// every filter, and all addresses on both sides (no address is leased to
// charon), which gets the first filter's traffic.
TEST_F(ChildPolicyPeer, Ike2SelectorsInsideAFilterAreGrantedOthersTsUnacceptable) {
    struct Case {
        const char* own;   // charon's local_ts
        const char* peer;  // charon's remote_ts
        // charon's listing of the child's selectors; empty: refused with TS_UNACCEPTABLE.
        const char* listed;
    } cases[] = {
        {"10.9.1.0/24[tcp]", "10.1.2.0/24[tcp/80]", "local  10.9.1.0/24[tcp]\n    remote 10.1.2.0/24[tcp/http]\n"},
        {"10.9.1.0/24[tcp]", "10.0.0.0/8[tcp/80]", ""},
        {"10.9.1.0/24[tcp]", "192.168.5.0/24[tcp/80]", ""},
        {"0.0.0.0/0", "0.0.0.0/0", "local  10.9.0.0/16\n    remote 10.1.0.0/16[tcp/http] 10.1.0.0/16[tcp/https]\n"},
    };
    size_t seen = khost::sadb().bundles().size();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.own) + " === " + c.peer);
        ASSERT_TRUE(loadChild("aes128-sha256", c.own, c.peer));
        const kt::CommandResult started = start();
        const std::string sas = listed();
        const size_t bundles = khost::sadb().bundles().size();
        if (*c.listed != 0) {
            EXPECT_EQ(0, started.status) << started.output << logged();
            EXPECT_NE(std::string::npos, sas.find(c.listed)) << sas;
            EXPECT_EQ(seen + 1, bundles);
        } else {
            // The IKE SA stays, without a child on either side.
            EXPECT_NE(0, started.status);
            EXPECT_NE(std::string::npos, started.output.find("received TS_UNACCEPTABLE notify")) << started.output;
            EXPECT_NE(std::string::npos, sas.find("ESTABLISHED")) << sas;
            EXPECT_EQ(std::string::npos, sas.find("INSTALLED")) << sas;
            EXPECT_EQ(seen, bundles);
        }
        charon.swanctl("--terminate --ike t --force");
        dropOurs();
        seen = bundles;
    }
}

// charon asks for transport mode between the two IKE hosts: the rule has a
// tunnel and "transport" ALLOWED, so the host filter grants it; our answer
// carries USE_TRANSPORT_MODE with the hosts as selectors, charon takes the
// answer, and our bundle is in transport mode (in UDP: charon's user-space
// IPsec makes it fake a NAT). That IPsec has no transport mode, so charon
// cannot install its side: its log says so after it selected our answer.
TEST_F(ChildPolicyPeer, Ike2TransportModeUnderTransportAllowed) {
    Capture wire;
    ASSERT_TRUE(wire.start(charon.ns, capture));
    ASSERT_TRUE(loadChild("aes128-sha256", "dynamic", "dynamic", "transport"));
    ASSERT_EQ(0, charon.swanctl("--initiate --child c --timeout -1"));
    const std::string answer =
        ours(wire, kAuthAnswer, {"isakmp.notify.msgtype", "isakmp.ts.start_ipv4", "isakmp.ts.end_ipv4"});
    EXPECT_NE(std::string::npos, answer.find("16391")) << answer << logged();
    EXPECT_NE(std::string::npos, answer.find("\t127.0.0.1,127.0.0.1\t127.0.0.1,127.0.0.1\n")) << answer;
    const std::vector<khost::Bundle> bundles = fresh();
    ASSERT_EQ(1u, bundles.size()) << logged();
    EXPECT_EQ(18, bundles[0].encap.mode);
    EXPECT_EQ("127.0.0.1", text(bundles[0].selector, IKE_SIDE_OWN));
    EXPECT_EQ("127.0.0.1", text(bundles[0].selector, IKE_SIDE_PEER));
    std::string log;
    EXPECT_TRUE(kt::eventually([&] {
        log = kt::readFile(logDir + "/charon.log");
        return log.find("IPsec SA: unsupported mode") != std::string::npos;
    })) << charonLog();
    EXPECT_NE(std::string::npos, log.find("N(USE_TRANSP) SA TSi TSr")) << charonLog();
    EXPECT_NE(std::string::npos, log.find("selected proposal: ESP:AES_CBC_128/HMAC_SHA2_256_128/NO_EXT_SEQ"));
}

// IKEv1: charon's Main Mode and Quick Mode for 10.1.2.0/24 TCP 80 from
// 10.9.1.0/24 TCP: charon installs the child with those selectors, our
// Quick Mode answer (decrypted with the phase-1 key, decoded by tshark)
// carries both identities as subnets with their protocol and ports, and our
// bundle holds them.
TEST_F(ChildPolicyPeer, Ike1QuickModeIdentitiesAndChild) {
    Capture wire;
    ASSERT_TRUE(wire.start(charon.ns, capture));
    ASSERT_TRUE(
        loadChild("aes128-sha256", "10.9.1.0/24[tcp]", "10.1.2.0/24[tcp/80]", "tunnel", 1, "aes128-sha1-modp2048"));
    const kt::CommandResult started = start();
    EXPECT_EQ(0, started.status) << started.output << logged();
    const std::string sas = listed();
    EXPECT_NE(std::string::npos, sas.find("INSTALLED, TUNNEL-in-UDP, ESP:AES_CBC-128/HMAC_SHA2_256_128")) << sas;
    EXPECT_NE(std::string::npos, sas.find("local  10.9.1.0/24[tcp]\n    remote 10.1.2.0/24[tcp/http]\n")) << sas;
    // Payloads HASH, SA, proposal, transform, nonce, IDci, IDcr, notify and
    // the RESPONDER-LIFETIME notify (charon offers longer than the rule's
    // 1800 s); IDci charon's side.
    const std::string ids = ours(wire, "udp.srcport == 500 || udp.srcport == 4500",
                                 {"isakmp.typepayload", "isakmp.id.type", "isakmp.id.protoid", "isakmp.id.port",
                                  "isakmp.id.data.ipv4_addr", "isakmp.id.data.ipv4_subnet", "_ws.malformed"});
    EXPECT_EQ("8,1,2,3,10,5,5,11,11\t4,4\t6,6\t0,80\t10.9.1.0,10.1.2.0\t255.255.255.0,255.255.255.0\t\n", ids)
        << decoded();
    // Our side installs once charon's third message verified.
    const std::vector<khost::Bundle> bundles = awaitBundles();
    ASSERT_EQ(1u, bundles.size()) << logged();
    EXPECT_EQ("10.1.2.0/255.255.255.0:tcp:80", text(bundles[0].selector, IKE_SIDE_OWN));
    EXPECT_EQ("10.9.1.0/255.255.255.0:tcp", text(bundles[0].selector, IKE_SIDE_PEER));
    // The rule's lifetime, not charon's longer offer.
    ASSERT_FALSE(bundles[0].sas.empty());
    EXPECT_EQ(1800u, bundles[0].sas[0].hard.seconds);
}

// All addresses on both sides from a client the address server has leased
// 10.9.7.7 to: the remote side becomes that address and the local side the
// filter's traffic, and charon installs the child so.
TEST_F(ChildPolicyPeer, Ike2AllAddressesFromAClientWithALeaseGetItsAddress) {
    ASSERT_EQ(0, kt::run({"ip", "netns", "exec", charon.ns, "ip", "addr", "add", "10.9.7.7/32", "dev", "lo"}).status);
    pt::FakeAddressServer server;
    IkeId charonId;
    const uint8_t address[4] = {127, 0, 0, 1};
    charonId.set(IKE_ID_IPV4, address, sizeof address);
    server.leases[charonId.idref()] = 0x0A090707;
    ASSERT_TRUE(loadChild("aes128-sha256", "0.0.0.0/0", "0.0.0.0/0"));
    const kt::CommandResult started = start();
    EXPECT_EQ(0, started.status) << started.output << logged();
    const std::string sas = listed();
    EXPECT_NE(std::string::npos,
              sas.find("local  10.9.7.7/32\n    remote 10.1.0.0/16[tcp/http] 10.1.0.0/16[tcp/https]\n"))
        << sas;
    const std::vector<khost::Bundle> bundles = fresh();
    ASSERT_EQ(1u, bundles.size());
    EXPECT_EQ("10.9.7.7", text(bundles[0].selector, IKE_SIDE_PEER));
    EXPECT_EQ("10.1.0.0-10.1.255.255:tcp:80 10.1.0.0-10.1.255.255:tcp:443", text(bundles[0].selector, IKE_SIDE_OWN));
}
