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
// KE goes with the request), whether the rekey succeeds, and our answers
// as charon parses them. MODP-3072 first and MODP-2048 after it gets
// INVALID_KE_PAYLOAD naming MODP-2048, and charon's retry with it succeeds.
TEST_F(ChildPfsPeer, Ike2RekeyByCharonNeedsAGroupOfTheRule) {
    // SA, nonce, KE, the selectors and the two notifies our child SAs carry.
    static const char* const kRekeyed = "[ SA No KE TSi TSr N(ESP_TFC_PAD_N) N(NON_FIRST_FRAG) ]";
    struct Case {
        const char* esp;
        bool rekeyed;
        std::vector<std::string> answers;  // charon's "parsed CREATE_CHILD_SA response" lines
        const char* refusal;               // charon's log of the refusal; empty: none
    } cases[] = {
        {"aes128-sha256-modp2048", true, {kRekeyed}, ""},
        {"aes128-sha256-modp3072-modp2048",
         true,
         {"[ N(INVAL_KE) ]", kRekeyed},
         "peer didn't accept DH group MODP_3072, it requested MODP_2048"},
        {"aes128-sha256-modp3072", false, {"[ N(NO_PROP) ]"}, "received NO_PROPOSAL_CHOSEN notify"},
        // No KE at all: the rule's group is required all the same.
        {"aes128-sha256", false, {"[ N(NO_PROP) ]"}, "received NO_PROPOSAL_CHOSEN notify"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.esp);
        const size_t logFrom = kt::readFile(logDir + "/charon.log").size();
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
            })) << logged()
                << charonLog();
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
        // Each rekey request of the row (message 2, and 3 for the retry).
        std::string log;
        EXPECT_TRUE(kt::eventually([&] {
            log = kt::readFile(logDir + "/charon.log").substr(logFrom);
            return log.find("parsed CREATE_CHILD_SA response " + std::to_string(1 + c.answers.size())) !=
                   std::string::npos;
        })) << charonLog();
        for (size_t i = 0; i < c.answers.size(); ++i)
            EXPECT_NE(std::string::npos,
                      log.find("parsed CREATE_CHILD_SA response " + std::to_string(2 + i) + " " + c.answers[i]))
                << log;
        charon.swanctl("--terminate --ike t --force");
        dropOurs();
    }
}
