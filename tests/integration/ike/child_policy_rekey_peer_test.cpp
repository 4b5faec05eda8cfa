// charon rekeys a child SA it made with our responder on a parsed policy
// whose IPsec rule requires a new Diffie-Hellman exchange with MODP-2048:
// a rekey with that group gets the new pair, one with only another group or
// without a KE payload is refused and the old pair stays on both sides.
#include "child_policy_peer_fixture.h"

using namespace ppt;

namespace {

struct ChildPfsPeer : FollowedChildPolicyPeer {
    const char* policyText() const override {
        static const std::string text = [] {
            std::string t = kChildPolicy;
            const std::string at = "transport = ALLOWED";
            return t.replace(t.find(at), at.size(), at + " group = MODP_2048");
        }();
        return text.c_str();
    }
};

}  // namespace

// Each row: charon's ESP proposal (its groups in its order; the first one's
// KE goes with the request), what our answer to the rekey holds, and
// whether the rekey succeeds. MODP-3072 first and MODP-2048 after it gets
// INVALID_KE_PAYLOAD naming MODP-2048, and charon's retry with it succeeds.
TEST_F(ChildPfsPeer, Ike2RekeyByCharonNeedsAGroupOfTheRule) {
    // SA (one proposal of ESP's four transforms), nonce, KE, the
    // selectors and the two notifies our child SAs carry.
    static const char* const kRekeyed = "46,33,2,3,3,3,3,40,34,44,45,41,41\t16394,16395\t14\t14\t\n";
    struct Case {
        const char* esp;
        const char* refusal;  // charon's log of the refusal; empty: none
        bool rekeyed;
        // Our answers, one a line: payload types inside the Encrypted one
        // (46), notify types, the SA's and the KE's group, the group that
        // INVALID_KE_PAYLOAD asks for.
        std::string answers;
    } cases[] = {
        {"aes128-sha256-modp2048", "", true, kRekeyed},
        {"aes128-sha256-modp3072-modp2048", "peer didn't accept DH group MODP_3072, it requested MODP_2048", true,
         "46,41\t17\t\t\t14\n" + std::string(kRekeyed)},
        {"aes128-sha256-modp3072", "received NO_PROPOSAL_CHOSEN notify", false, "46,41\t14\t\t\t\n"},
        // No KE at all: the rule's group is required all the same.
        {"aes128-sha256", "received NO_PROPOSAL_CHOSEN notify", false, "46,41\t14\t\t\t\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.esp);
        Capture wire;
        ASSERT_TRUE(wire.start(charon.ns, capture));
        ASSERT_TRUE(loadChild(c.esp, "10.9.1.0/24[tcp]", "10.1.2.0/24[tcp/80]"));
        const kt::CommandResult started = start();
        ASSERT_EQ(0, started.status) << started.output << logged() << charonLog();
        std::vector<khost::Bundle> bundles = fresh();
        ASSERT_EQ(1u, bundles.size());
        ASSERT_EQ(1u, bundles[0].sas.size());
        const khost::InstalledSa old = bundles[0].sas[0];
        const size_t deletions = khost::sadb().deletions().size();

        ASSERT_EQ(0, charon.swanctl("--rekey --child c"));
        if (c.rekeyed) {
            // charon deletes the old pair once the new one is in: ours goes too.
            ASSERT_TRUE(kt::eventually([&] {
                bundles = fresh();
                return bundles.size() == 2 && bundles[0].sas.empty();
            })) << logged() << charonLog();
            ASSERT_EQ(1u, bundles[1].sas.size());
            const khost::InstalledSa& heir = bundles[1].sas[0];
            EXPECT_NE(old.spi[1], heir.spi[1]);
            EXPECT_EQ("10.1.2.0-10.1.2.255:tcp:80", text(bundles[1].selector, IKE_SIDE_OWN));
            EXPECT_EQ("10.9.1.0-10.9.1.255:tcp", text(bundles[1].selector, IKE_SIDE_PEER));
            // charon keeps the old pair a while after the rekey, deleted.
            EXPECT_TRUE(kt::eventually([&] { return childState(heir.spi[0]) == "INSTALLED"; })) << listed();
            EXPECT_NE("INSTALLED", childState(old.spi[0])) << listed();
            const std::string sas = listed();
            EXPECT_NE(std::string::npos, sas.find("out " + spiText(heir.spi[1]))) << sas;
            EXPECT_NE(std::string::npos, sas.find("AES_CBC-128/HMAC_SHA2_256_128/MODP_2048")) << sas;
        } else {
            EXPECT_TRUE(kt::eventually([&] { return charonLogged(c.refusal); })) << charonLog();
            // Nothing new on our side, nothing of the old pair deleted.
            EXPECT_EQ(1u, fresh().size());
            EXPECT_EQ(1u, fresh()[0].sas.size());
            EXPECT_EQ(deletions, khost::sadb().deletions().size());
            EXPECT_EQ("INSTALLED", childState(old.spi[0])) << listed();
        }
        if (*c.refusal != 0) {
            EXPECT_TRUE(charonLogged(c.refusal)) << charonLog();
        }
        // Our answers to the rekey requests: the error notify alone, or the
        // SA, nonce, KE (MODP-2048) and selectors.
        const std::string answers = ours(wire, "isakmp.exchangetype == 36 && isakmp.flag_r == 1",
                                         {"isakmp.typepayload", "isakmp.notify.msgtype", "isakmp.tf.id.dh",
                                          "isakmp.key_exchange.dh_group", "isakmp.notify.data.accepted_dh_group"});
        EXPECT_EQ(c.answers, answers) << decoded();
        charon.swanctl("--terminate --ike t --force");
        dropOurs();
    }
}
