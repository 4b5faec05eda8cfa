// The parsed policy with its preshared key against charon, further modes:
// IKEv1 Aggressive Mode in both roles, our IKEv2 initiator, and a peer
// offering only a cipher the policy lacks, refused with the reason logged.
#include "ike/ike_ops.h"
#include "policy_peer_fixture.h"

using namespace ppt;

namespace {

// The policy's transform in an IKEv1 SA payload, as tshark decodes it:
// count, cipher, key length, hash, group, method, lifetime type and value.
const std::vector<std::string> kIke1Transform = {
    "isakmp.prop.transforms",         "isakmp.ike.attr.encryption_algorithm", "isakmp.ike.attr.key_length",
    "isakmp.ike.attr.hash_algorithm", "isakmp.ike.attr.group_description",    "isakmp.ike.attr.authentication_method",
    "isakmp.ike.attr.life_type",      "isakmp.ike.attr.life_duration"};

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

// Aggressive Mode with the preshared key: charon (aggressive = yes) and our
// side each initiate once; charon lists the IKE SA established and our
// first Aggressive Mode message carries exactly the policy's transform.
TEST_F(PolicyPeer, AggressiveModePresharedKeyBothRoles) {
    for (bool initiator : {true, false}) {
        SCOPED_TRACE(initiator ? "our initiator" : "our responder");
        Capture wire;
        ASSERT_TRUE(wire.start(charon.ns, capture));
        ASSERT_TRUE(load("aes128-sha1-modp1024", !initiator, 1, " aggressive = yes\n"));
        if (initiator) initiate(IKE_XCHG_AGGRESSIVE);
        std::string listed;
        EXPECT_TRUE(established(listed)) << listed << logged();
        if (initiator) {
            char cookie[17];
            snprintf(cookie, sizeof cookie, "%016llx", (unsigned long long)be64toh(ours->mySpi));
            EXPECT_NE(std::string::npos, listed.find(cookie)) << listed;
        }
        const std::string r =
            captured("isakmp.exchangetype == 4 && udp.srcport == " + std::to_string(ourIke), kIke1Transform);
        wire.stop();
        EXPECT_EQ("1,7,128,2,2,1,1,3000", firstLine(r)) << decoded();
        endBoth();
    }
}

// charon as responder on the standard ports, ours the others.
struct PolicyPeerToResponder : PolicyPeer {
    PolicyPeerToResponder() { ourIke = 1500, charonIke = 500; }
};

// Our IKEv2 initiator, started the way the SA database asks for an SA
// (the rule chosen by the policy for the IPsec rule and its tunnel):
// charon lists the IKE SA established with the policy's transforms, and our
// IKE_SA_INIT request offers exactly them.
TEST_F(PolicyPeerToResponder, Ike2PresharedKeyOurInitiator) {
    std::string text = kPskPolicy;
    const std::string keyman = "rule_ipsec r ( keyman = k";
    text.replace(text.find(keyman), keyman.size(),
                 keyman + " tunnel = tunnel ( remote = netip ( ip = 127.0.0.1 ) local = netip ( ip = 127.0.0.1 ) )");
    usePolicy(text);
    Capture wire;
    ASSERT_TRUE(wire.start(charon.ns, capture));
    // Inner addresses apart from the IKE ones: charon installs no policy
    // over its own IKE traffic.
    // charon's user-space IPsec routes its child's traffic from an address
    // of its local selector.
    childLines = " local_ts = 10.91.0.1/32\n remote_ts = 10.92.0.0/24\n";
    ASSERT_EQ(0, kt::run({"ip", "netns", "exec", charon.ns, "ip", "addr", "add", "10.91.0.1/32", "dev", "lo"}).status);
    ASSERT_TRUE(load("aes128-sha1-modp1024", false, 2));
    auto& ike = LPARAMS::server.IKE;
    const int64_t v1 = ike.IKE1_STATUS.getValue();
    ike.IKE1_STATUS.setValue(1);  // IKEv1 answers only: the creation takes IKEv2
    IkeSimpleTrSel selector;
    selector.side[0].kind = IkeSingleTrSel::SUBNET;
    selector.side[0].first = 0x0A5C0000;
    selector.side[0].second = 0xFFFFFF00;
    selector.side[1].kind = IkeSingleTrSel::SINGLE;
    selector.side[1].first = selector.side[1].second = 0x0A5B0001;
    const int bundles = bundlesTaken;
    EXPECT_TRUE(IkeCreateSa(selector, filter, ipsecRule));
    std::string listed;
    EXPECT_TRUE(established(listed)) << listed << logged() << charonLog();
    ike.IKE1_STATUS.setValue(v1);
    EXPECT_NE(std::string::npos, listed.find("AES_CBC-128/HMAC_SHA1_96/PRF_HMAC_SHA1/MODP_1024")) << listed;
    // The child SA as our policy proposed it, our bundle handed over.
    EXPECT_TRUE(kt::eventually([&] {
        listed = kt::run({"swanctl", "--list-sas", "--uri", charon.uri}).output;
        return listed.find("INSTALLED") != std::string::npos && bundlesTaken == bundles + 1;
    })) << listed;
    EXPECT_NE(std::string::npos, listed.find("AES_CBC-128/HMAC_SHA1_96")) << listed;
    EXPECT_NE(std::string::npos, listed.find("10.91.0.1/32")) << listed;
    EXPECT_NE(std::string::npos, listed.find("10.92.0.0/24")) << listed;
    const std::string r =
        captured("isakmp.exchangetype == 34 && udp.srcport == " + std::to_string(ourIke),
                 {"isakmp.tf.type", "isakmp.tf.id.encr", "isakmp.tf.id.prf", "isakmp.tf.id.integ", "isakmp.tf.id.dh"});
    wire.stop();
    EXPECT_EQ("1 2 3 4,12,2,2,2", firstLine(r)) << decoded();
}

// charon offering only AES-256, which the policy does not name: our
// responder refuses in both versions, message 447 gives the reason, and
// charon holds no established IKE SA.
TEST_F(PolicyPeer, PeerOfferingOnlyAnotherCipherIsRefused) {
    for (int version : {1, 2}) {
        SCOPED_TRACE("IKEv" + std::to_string(version));
        ASSERT_TRUE(load("aes256-sha1-modp1024", true, version));
        std::vector<std::string> refusals;
        EXPECT_TRUE(kt::eventually([&] {
            for (const std::string& t : pt::texts_of(log.take(), 447)) refusals.push_back(t);
            return !refusals.empty();
        }));
        ASSERT_FALSE(refusals.empty());
        EXPECT_NE(std::string::npos, refusals[0].find("not found, reason: ")) << refusals[0];
        EXPECT_NE(std::string::npos, refusals[0].find("AES-CBC")) << refusals[0];
        EXPECT_NE(std::string::npos, refusals[0].find("not found in LSP")) << refusals[0];
        const std::string listed = kt::run({"swanctl", "--list-sas", "--uri", charon.uri}).output;
        EXPECT_EQ(std::string::npos, listed.find("ESTABLISHED")) << listed;
        endBoth();
    }
}
