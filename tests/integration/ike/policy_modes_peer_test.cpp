// The parsed policy with its preshared key against charon, further modes:
// IKEv1 Aggressive Mode in both roles, our IKEv2 initiator, and a peer
// offering only a cipher the policy lacks, refused with the reason logged.
#include "ike/ike_ops.h"
#include "policy_peer_fixture.h"

using namespace ppt;

namespace {

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

// Aggressive Mode with the preshared key (charon with aggressive = yes).
TEST_F(PolicyPeer, AggressiveModePresharedKeyBothRoles) { phase1BothRoles(IKE_XCHG_AGGRESSIVE, " aggressive = yes\n"); }

// Our IKEv2 initiator, started the way the SA database asks for an SA
// (the rule chosen by the policy for the IPsec rule and its tunnel):
// charon lists the IKE SA established with the policy's transforms, and our
// IKE_SA_INIT request offers exactly them.
TEST_F(PolicyPeerToResponder, Ike2PresharedKeyOurInitiator) {
    useTunnelPolicy();
    Capture wire;
    ASSERT_TRUE(wire.start(charon.ns, capture));
    ASSERT_TRUE(load("aes128-sha1-modp1024", false, 2));
    const int bundles = bundlesTaken;
    createIke2Sa();
    std::string listed;
    EXPECT_TRUE(established(listed)) << listed << logged() << charonLog();
    EXPECT_NE(std::string::npos, listed.find("AES_CBC-128/HMAC_SHA1_96/PRF_HMAC_SHA1/MODP_1024")) << listed;
    // The child SA as our policy proposed it, our bundle handed over.
    EXPECT_TRUE(kt::eventually([&] {
        listed = kt::run({"timeout", "60", "swanctl", "--list-sas", "--uri", charon.uri}).output;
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
        const std::vector<std::string> refusals = awaitRefusals();
        ASSERT_FALSE(refusals.empty());
        EXPECT_NE(std::string::npos, refusals[0].find("not found, reason: ")) << refusals[0];
        EXPECT_NE(std::string::npos, refusals[0].find("AES-CBC")) << refusals[0];
        EXPECT_NE(std::string::npos, refusals[0].find("not found in LSP")) << refusals[0];
        const std::string listed = kt::run({"timeout", "60", "swanctl", "--list-sas", "--uri", charon.uri}).output;
        EXPECT_EQ(std::string::npos, listed.find("ESTABLISHED")) << listed;
        endBoth();
    }
}
