// Our initiator's child SAs on a parsed policy against charon as responder:
// a packet of a web server of the filter to one of its clients starts the
// negotiation the way the SA database asks for it. Our proposals carry the
// IPsec rule's bundles, our selectors the packet's hosts first and the
// filter's networks after them; charon installs what it chose of them, and
// our bundle holds the same.
#include "child_policy_peer_fixture.h"
#include "ike/ike_ops.h"

using namespace ppt;

namespace {

struct ChildPolicyToResponder : FollowedChildPolicyPeer {
    ChildPolicyToResponder() { charonResponds = true; }
    // The packet from the web server 10.1.2.5 (TCP port 80) to the client
    // 10.9.1.1 (port 40000): our side asks for its SA in that version only.
    void createChild(int version) { EXPECT_TRUE(requestWebChild(filter, ipsecRule, version)); }
    // charon's child once it is installed (the last listing when it is not).
    std::string installed() {
        std::string sas;
        kt::eventually([&] {
            sas = listed();
            return sas.find("INSTALLED") != std::string::npos;
        });
        return sas;
    }
};

// Our IKE_AUTH request's TSi (ours) and TSr, as tshark decodes them: the
// packet's hosts first, each with its protocol and port, then the web
// filter's networks with its two ports, and its clients' network.
const char* const kRequestedSelectors =
    "10.1.2.5,10.1.0.0,10.1.0.0,10.9.1.1,10.9.0.0\t10.1.2.5,10.1.255.255,10.1.255.255,10.9.1.1,10.9.255.255\t"
    "6,6,6,6,0\t80,80,443,40000,0\t80,80,443,40000,65535\n";

// The decoded lines with each run of equal ones taken once: a resend of a
// request decodes as the request did (the retransmission timer counts
// whole seconds, so under load a resend can come milliseconds after it).
std::string withoutResends(const std::string& lines) {
    std::string out, previous;
    for (size_t at = 0; at < lines.size();) {
        const size_t end = lines.find('\n', at);
        const std::string line = lines.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
        if (line != previous) out += line;
        previous = line;
        at = end == std::string::npos ? lines.size() : end + 1;
    }
    return out;
}

}  // namespace

// IKEv2: whichever bundle charon takes, our request offers both, in the
// rule's order, with our selectors (decoded in the first row: the request
// does not depend on charon); charon grants the networks (the packet's
// hosts lie inside them, so it leaves them out), and our bundle has what
// charon granted and the lifetimes of the bundle it took.
TEST_F(ChildPolicyToResponder, Ike2OurProposalsAndSelectorsAsThePolicyBuildsThem) {
    struct Case {
        const char* esp;  // charon's
        const char* listing;
        uint32_t seconds;
    } cases[] = {
        {"aes128-sha256", "ESP:AES_CBC-128/HMAC_SHA2_256_128", 1800},
        {"aes128gcm16", "ESP:AES_GCM_16-128", 900},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.esp);
        const bool decode = &c == &cases[0];
        Capture wire;
        if (decode) {
            ASSERT_TRUE(wire.start(charon.ns, capture));
        }
        ASSERT_TRUE(loadChild(c.esp, "10.9.0.0/16", "10.1.0.0/16[tcp]"));
        createChild(2);
        const std::string sas = installed();
        EXPECT_NE(std::string::npos, sas.find(std::string("INSTALLED, TUNNEL-in-UDP, ") + c.listing))
            << sas << logged();
        EXPECT_NE(std::string::npos,
                  sas.find("local  10.9.0.0/16\n    remote 10.1.0.0/16[tcp/http] 10.1.0.0/16[tcp/https]\n"))
            << sas;
        if (decode) {
            // Proposal numbers, transform types, ciphers, key lengths,
            // integrity, ESN; then the selectors.
            const std::string request =
                ours(wire, "isakmp.exchangetype == 35 && isakmp.flag_r == 0",
                     {"isakmp.prop.number", "isakmp.tf.type", "isakmp.tf.id.encr", "isakmp.ike2.attr.key_length",
                      "isakmp.tf.id.integ", "isakmp.tf.id.esn", "isakmp.ts.start_ipv4", "isakmp.ts.end_ipv4",
                      "isakmp.ts.protoid", "isakmp.ts.start_port", "isakmp.ts.end_port"});
            // A resend of the request decodes the same: the retransmission
            // timer counts whole seconds, so under load a resend can come
            // milliseconds after the first.
            const std::string first = request.substr(0, request.find('\n') + 1);
            EXPECT_EQ(std::string("1,2\t1,3,5,1,5\t12,20\t128,128\t12\t0,0\t") + kRequestedSelectors, first)
                << decoded();
            for (size_t at = 0; at < request.size(); at += first.size())
                EXPECT_EQ(first, request.substr(at, first.size())) << "only resends of the one request";
        }
        const std::vector<khost::Bundle> bundles = awaitBundles();
        ASSERT_EQ(1u, bundles.size()) << logged();
        EXPECT_EQ("10.1.0.0-10.1.255.255:tcp:80 10.1.0.0-10.1.255.255:tcp:443",
                  text(bundles[0].selector, IKE_SIDE_OWN));
        EXPECT_EQ("10.9.0.0-10.9.255.255", text(bundles[0].selector, IKE_SIDE_PEER));
        ASSERT_EQ(1u, bundles[0].sas.size());
        EXPECT_EQ(c.seconds, bundles[0].sas[0].hard.seconds);
        charon.swanctl("--terminate --ike t --force");
        dropOurs();
    }
}

// IKEv2, a further child SA over the IKE SA (CREATE_CHILD_SA): our request
// offers the selectors IKE_AUTH's does, the packet's hosts first and the
// filter's networks after them (with the packet's alone, the replies from
// the networks would have no SA), and the new bundle holds the networks.
TEST_F(ChildPolicyToResponder, Ike2FurtherChildSaOffersTheFiltersNetworksToo) {
    Capture wire;
    ASSERT_TRUE(wire.start(charon.ns, capture));
    ASSERT_TRUE(loadChild("aes128-sha256", "10.9.0.0/16", "10.1.0.0/16[tcp]"));
    createChild(2);
    ASSERT_EQ(1u, awaitBundles().size()) << logged();
    createChild(2);
    const std::vector<khost::Bundle> bundles = awaitBundles(2);
    ASSERT_EQ(2u, bundles.size()) << logged();
    EXPECT_EQ(bundles[0].ref, bundles[1].ref) << "one IKE SA";
    const std::string request = withoutResends(ours(wire, "isakmp.exchangetype == 36 && isakmp.flag_r == 0",
                                                    {"isakmp.ts.start_ipv4", "isakmp.ts.end_ipv4", "isakmp.ts.protoid",
                                                     "isakmp.ts.start_port", "isakmp.ts.end_port"}));
    EXPECT_EQ(kRequestedSelectors, request) << decoded();
    EXPECT_EQ("10.1.0.0-10.1.255.255:tcp:80 10.1.0.0-10.1.255.255:tcp:443", text(bundles[1].selector, IKE_SIDE_OWN));
    EXPECT_EQ("10.9.0.0-10.9.255.255", text(bundles[1].selector, IKE_SIDE_PEER));
    charon.swanctl("--terminate --ike t --force");
    dropOurs();
}

// IKEv1: our Quick Mode's first message (decrypted with the phase-1 key,
// decoded by tshark) offers both bundles with their lifetimes, and its
// identities are the filter's networks that hold the packet: ours
// 10.1.0.0/16 with TCP port 80 (of its two ports, the packet's), charon's
// 10.9.0.0/16 with the packet's protocol and any port. charon installs the
// child with them, and our bundle holds them.
TEST_F(ChildPolicyToResponder, Ike1QuickModeOurProposalsAndIdentities) {
    Capture wire;
    ASSERT_TRUE(wire.start(charon.ns, capture));
    ASSERT_TRUE(
        loadChild("aes128-sha256", "10.9.0.0/16[tcp]", "10.1.0.0/16[tcp/80]", "tunnel", 1, "aes128-sha1-modp2048"));
    createChild(1);
    const std::string sas = installed();
    EXPECT_NE(std::string::npos, sas.find("INSTALLED, TUNNEL-in-UDP, ESP:AES_CBC-128/HMAC_SHA2_256_128"))
        << sas << logged();
    EXPECT_NE(std::string::npos, sas.find("local  10.9.0.0/16[tcp]\n    remote 10.1.0.0/16[tcp/http]\n")) << sas;
    const std::string messages = ours(
        wire, "udp.srcport == " + std::to_string(ourIke) + " || udp.srcport == " + std::to_string(ourIke + 4000),
        {"isakmp.prop.number", "isakmp.trans.id", "isakmp.ipsec.attr.encap_mode", "isakmp.ipsec.attr.auth_algorithm",
         "isakmp.ipsec.attr.key_length", "isakmp.ipsec.attr.life_duration", "isakmp.id.type", "isakmp.id.protoid",
         "isakmp.id.port", "isakmp.id.data.ipv4_subnet", "isakmp.id.data.ipv4_addr"});
    // Proposals 1 and 2 (AES-CBC with HMAC-SHA2-256, AES-GCM), tunnel in UDP
    // (charon's user-space IPsec fakes a NAT), each with its lifetimes;
    // identities IPv4 subnets, IDci ours.
    EXPECT_EQ(
        "1,2\t12,20\t3,3\t5\t128,128\t1800,500000,900\t4,4\t6,6\t80,0\t255.255.0.0,255.255.0.0\t"
        "10.1.0.0,10.9.0.0",
        messages.substr(0, messages.find('\n')))
        << decoded();
    const std::vector<khost::Bundle> bundles = awaitBundles();
    ASSERT_EQ(1u, bundles.size()) << logged();
    EXPECT_EQ("10.1.0.0/255.255.0.0:tcp:80", text(bundles[0].selector, IKE_SIDE_OWN));
    EXPECT_EQ("10.9.0.0/255.255.0.0:tcp", text(bundles[0].selector, IKE_SIDE_PEER));
    ASSERT_FALSE(bundles[0].sas.empty());
    EXPECT_EQ(1800u, bundles[0].sas[0].hard.seconds);
}

namespace {

// The IPsec rule requires PFS with MODP-2048.
struct ChildPfsToResponder : ChildPolicyToResponder {
    const char* policyText() const override {
        static const std::string text =
            edited(kChildPolicy, {{"transport = ALLOWED", "transport = ALLOWED group = MODP_2048"}});
        return text.c_str();
    }
};

}  // namespace

// Under a rule that requires PFS our IKE_AUTH request offers the child's
// proposals without a DH group (its keys come from the IKE SA's exchange);
// our rekey of the child offers the rule's group with a KE of it, charon
// takes it, and our side deletes the old pair once the new one is in.
TEST_F(ChildPfsToResponder, Ike2OurRekeyOffersTheRulesGroup) {
    Capture wire;
    ASSERT_TRUE(wire.start(charon.ns, capture));
    ASSERT_TRUE(loadChild("aes128-sha256-modp2048", "10.9.0.0/16", "10.1.0.0/16[tcp]"));
    createChild(2);
    std::string sas = installed();
    EXPECT_NE(std::string::npos, sas.find("INSTALLED, TUNNEL-in-UDP, ESP:AES_CBC-128/HMAC_SHA2_256_128\n")) << sas;
    std::vector<khost::Bundle> bundles = awaitBundles();
    ASSERT_EQ(1u, bundles.size()) << logged();
    const khost::Bundle old = bundles[0];
    ASSERT_TRUE(IkeRekeySa(old.ref, old.selector, FILTER_ID(old.filter), IPSEC_RULE_ID(old.rule), 0, old.sas[0].spi[1],
                           0, IKE_DELSA_EXPIRED));
    // charon lists the heir with the group, and our Delete took the old pair.
    bundles = awaitBundles(2);
    ASSERT_EQ(2u, bundles.size()) << logged();
    ASSERT_EQ(1u, bundles[1].sas.size());
    EXPECT_TRUE(kt::eventually([&] { return childState(bundles[1].sas[0].spi[0]) == "INSTALLED"; })) << listed();
    // (charon keeps the old pair's inbound SA a while, deleted.)
    EXPECT_TRUE(kt::eventually([&] { return childState(old.sas[0].spi[0]) != "INSTALLED"; })) << listed();
    sas = listed();
    EXPECT_NE(std::string::npos, sas.find("ESP:AES_CBC-128/HMAC_SHA2_256_128/MODP_2048")) << sas;
    EXPECT_TRUE(kt::eventually([&] { return fresh()[0].sas.empty(); })) << logged();
    // Our IKE_AUTH request, then our CREATE_CHILD_SA request: proposal
    // numbers, transform types (4 the DH group), DH groups, the KE's group.
    const std::string requests = withoutResends(
        ours(wire, "(isakmp.exchangetype == 35 || isakmp.exchangetype == 36) && isakmp.flag_r == 0",
             {"isakmp.prop.number", "isakmp.tf.type", "isakmp.tf.id.dh", "isakmp.key_exchange.dh_group"}));
    EXPECT_EQ("1,2\t1,3,5,1,5\t\t\n1,2\t1,3,4,5,1,4,5\t14,14\t14\n", requests) << decoded();
}
