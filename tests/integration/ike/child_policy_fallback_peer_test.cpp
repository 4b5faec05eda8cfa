// Which IPsec rules a child SA may fall back to, against charon with our
// responder: charon's IKE SA is authenticated under one ISAKMP rule, and
// its later child SAs ask for traffic of filters whose IPsec rules use
// other ISAKMP rules. A rule that accepts the same identity by the same
// method (the preshared key) takes the child; one that accepts it only by
// certificate signature does not, and the child is refused.
#include "child_policy_peer_fixture.h"

using namespace ppt;

namespace {

struct ChildFallbackPeer : ChildPolicyPeer {
    const char* policyText() const override {
        static const std::string text = edited(
            kChildPolicy,
            {{"filter f_hosts",
              "filter f_mail ( local = netobj ( ip = 10.2.0.0/16 ) peer = netobj ( ip = 10.9.0.0/16 ) "
              "rules = (r_mail) )\n"
              "filter f_vault ( local = netobj ( ip = 10.3.0.0/16 ) peer = netobj ( ip = 10.9.0.0/16 ) "
              "rules = (r_vault) )\nfilter f_hosts"},
             {"rule_isakmp k",
              "rule_ipsec r_mail ( keyman = k_mail tunnel = tunnel ( remote = netip ( ip = 127.0.0.1 ) ) "
              "bundles = (esp_cbc) )\n"
              "rule_ipsec r_vault ( keyman = k_vault tunnel = tunnel ( remote = netip ( ip = 127.0.0.1 ) ) "
              "bundles = (esp_cbc) )\n"
              "rule_isakmp k_mail ( remote = netpeer ( ip = 192.0.2.2 ) keyman = proto_ike ( auth_mm = a_mail "
              "transforms = t ) )\n"
              "rule_isakmp k_vault ( remote = netpeer ( ip = 192.0.2.3 ) keyman = proto_ike ( auth_mm = a_vault "
              "transforms = t ) )\nrule_isakmp k"},
             {"auth_ike_key a ( secret = charon-psk )",
              "auth_ike_key a ( id_remote = ipsecid ( name_host = \"alice.example\" ) secret = charon-psk )\n"
              "auth_ike_key a_mail ( id_remote = ipsecid ( name_host = \"alice.example\" ) secret = charon-psk )\n"
              "auth_ike_sign a_vault ( id_remote = ipsecid ( name_host = \"alice.example\" ) )"}});
        return text.c_str();
    }
};

}  // namespace

// charon's first child (web servers, IKE_AUTH) makes the IKE SA under
// rule k; its later children ask for the mail servers, whose IPsec rule
// uses k_mail (alice by preshared key as well): granted; and for the vault,
// whose rule uses k_vault (alice by signature only): TS_UNACCEPTABLE, with
// the IKE SA and the other children kept.
TEST_F(ChildFallbackPeer, Ike2ChildFallsBackOnlyToARuleOfTheSameAuthentication) {
    ASSERT_FALSE(std::string(policyText()).empty());
    ASSERT_TRUE(loadClients(
        {{"alice", {{"web", "10.1.2.0/24[tcp/80]"}, {"mail", "10.2.1.0/24[tcp]"}, {"vault", "10.3.1.0/24[tcp]"}}}}));
    const kt::CommandResult web = start("web");
    ASSERT_EQ(0, web.status) << web.output << logged() << charonLog();
    log.take();
    const kt::CommandResult mail = start("mail");
    EXPECT_EQ(0, mail.status) << mail.output << logged() << charonLog();
    const kt::CommandResult vault = start("vault");
    EXPECT_NE(0, vault.status);
    EXPECT_NE(std::string::npos, vault.output.find("received TS_UNACCEPTABLE notify")) << vault.output;

    // The filter choice of each later child, after "result: ".
    std::vector<std::string> results;
    for (const std::string& t : pt::texts_of(log.take(), 361))
        if (t.find("Searching filter for selector: ") != std::string::npos)
            results.push_back(t.substr(t.find("result: ") + 8));
    EXPECT_EQ((std::vector<std::string>{"ok, rule: f_mail->r_mail filter found: f_mail->r_mail",
                                        "IKE remote id incompatible with filter: f_vault != k(!filter), "
                                        "k_mail(!filter), k_vault(!auth) filter found, but incompatible with ike "
                                        "id: (FQDN) \"alice.example\""}),
              results);
    const std::vector<khost::Bundle> bundles = fresh();
    ASSERT_EQ(2u, bundles.size());
    EXPECT_EQ(bundles[0].ref, bundles[1].ref);
    EXPECT_EQ(ipsecRule.value, bundles[0].rule);
    EXPECT_NE(ipsecRule.value, bundles[1].rule) << "the mail servers' rule";
    EXPECT_EQ("10.2.1.0-10.2.1.255:tcp", text(bundles[1].selector, IKE_SIDE_OWN));
    const std::string sas = listed();
    EXPECT_NE(std::string::npos, sas.find("alice: #")) << sas;
    EXPECT_EQ("INSTALLED", childState(bundles[0].sas[0].spi[0])) << sas;
    EXPECT_EQ("INSTALLED", childState(bundles[1].sas[0].spi[0])) << sas;
    EXPECT_EQ(std::string::npos, sas.find("vault: #")) << sas;
}
