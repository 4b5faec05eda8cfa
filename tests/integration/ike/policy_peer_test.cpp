// Our IKE side as the daemon runs it, against charon in a network namespace
// of its own: a parsed policy text, the daemon's host bindings and the
// policy's IKE bindings (put in place by the IKE stage's start), the real
// socket manager on the event manager; the preshared key's value comes from
// a stand-in of its token. Main Mode with the preshared key in both roles:
// charon lists the IKE SA established (with our cookie when we initiate) and
// tshark finds in our SA payload exactly the policy's transform and lifetime.
// IKEv2 with the preshared key toward our responder likewise.
#include "policy_peer_fixture.h"

using namespace ppt;

TEST_F(PolicyPeer, MainModePresharedKeyBothRolesCarriesThePolicysTransform) { phase1BothRoles(IKE_XCHG_MAIN, ""); }

// IKEv2 with the preshared key, charon initiating toward our responder: the
// IKE SA comes up, and our IKE_SA_INIT answer carries the policy's
// transforms (cipher, PRF, integrity, group from its hash and group).
TEST_F(PolicyPeer, Ike2PresharedKeyOurResponderCarriesThePolicysTransforms) {
    Capture wire;
    ASSERT_TRUE(wire.start(charon.ns, capture));
    ASSERT_TRUE(load("aes128-sha1-modp1024", true, 2));
    std::string listed;
    EXPECT_TRUE(established(listed)) << listed << logged();
    const std::string r =
        captured("isakmp.exchangetype == 34 && udp.srcport == " + std::to_string(ourIke),
                 {"isakmp.tf.type", "isakmp.tf.id.encr", "isakmp.tf.id.prf", "isakmp.tf.id.integ", "isakmp.tf.id.dh"});
    wire.stop();
    // Cipher AES-CBC (12), PRF HMAC-SHA1 (2), integrity HMAC-SHA1-96 (2),
    // group MODP-1024 (2); tshark leaves the IKEv2 key length attribute
    // undecoded, charon's listing of the agreed set names it.
    EXPECT_NE(std::string::npos, listed.find("AES_CBC-128/HMAC_SHA1_96/PRF_HMAC_SHA1/MODP_1024")) << listed;
    EXPECT_EQ("1 2 3 4,12,2,2,2", r.substr(0, r.find('\n'))) << decoded();
}
