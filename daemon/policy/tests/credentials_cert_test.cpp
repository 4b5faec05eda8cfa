// The certificate side of the credential queries against the real
// certificate manager: a chain made by openssl (root trusted on a SoftHSM2
// token, intermediate in the store, the local certificate with its RSA key
// on the token), the local credential and its IKEv2 algorithm, the
// certificates sent for the peer's requests, the requests sent, and
// signatures made and checked.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ike_fixture.h"
#include "kt/support.h"
#include "pkivault/cert_engine.h"
#include "policy/lp_cfg.h"
#include "policy/lp_cfg_credentials.h"
#include "policy_fakes.h"
#include "policy_parse_support.h"
#include "recording_query.h"

using namespace LPCFG;
using pt::RecordingQuery;

namespace {

// Puts the first octet in the top byte, so ip(198, 51, 100, 7) is 0xC6336407. The octets are not
// checked; one above 255 would spill into its neighbour.
constexpr uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

// Three separate paths from filter to IPsec rule to ISAKMP rule, each with its own remote address
// and its own authentication. r_auto and r_chain can use the same RSA certificate and differ in
// what they send and request.
const char* const kPolicy = R"(header h ( )
filter f1 ( rules = (i_auto) )
filter f2 ( rules = (i_chain) )
filter f3 ( rules = (i_dsa) )
rule_ipsec i_auto ( keyman = r_auto )
rule_ipsec i_chain ( keyman = r_chain )
rule_ipsec i_dsa ( keyman = r_dsa )
rule_isakmp r_auto ( remote = netpeer ( ip = 198.51.100.7 ) keyman = proto_ike ( auth_mm = a_auto transforms = t ) )
rule_isakmp r_chain ( remote = netpeer ( ip = 198.51.100.8 ) keyman = proto_ike ( auth_mm = a_chain transforms = t ) )
rule_isakmp r_dsa ( remote = netpeer ( ip = 198.51.100.9 ) keyman = proto_ike ( auth_mm = a_dsa transforms = t ) )
params_ike t ( cipher = AES-CBC-K128 hash = SHA1 group = MODP_1024 )
auth_ike_sign_rsa a_auto ( send_cert = AUTO )
auth_ike_sign_rsa a_chain ( send_cert = CHAIN send_request = ALWAYS )
auth_ike_sign_dsa a_dsa ( )
)";

// The certificate gw is issued by the intermediate, dsa by the root itself, so gw is the one whose
// chain has three members.
class CertCredentials : public pkt::IkeStoreTest {
protected:
    void SetUp() override {
        IkeStoreTest::SetUp();
        // A skip or a fatal failure in the base SetUp ends only that function, so it has to be
        // looked for here before anything is built on it.
        if (IsSkipped() || HasFatalFailure()) return;
        // The root comes first, since the certificates below are issued from it, and the
        // intermediate comes before gw, which it issues.
        Root();
        const std::string sub = pki.Cert("sub", "/CN=Sub CA", pkt::Pki::Issued("root", pkt::Pki::SubCaExt()));
        PersonalOnToken("gw", "/CN=gw", "rsa:1024", "0c01", pkt::Pki::Issued("sub", pkt::Pki::EndEntityExt()));
        PersonalOnToken("dsa", "/CN=dsa gw", "dsa160", "0c02", pkt::Pki::Issued("root", pkt::Pki::EndEntityExt()));
        {
            // The intermediate is known to the store without being trusted.
            void* h = CertEngine_CreateCertHandle(sub.data(), uint32_t(sub.size()));
            ASSERT_NE(h, nullptr);
            // Made with new and handed to the store's list as a bare pointer; nothing in this
            // fixture deletes it.
            auto* cert = new CM::X509Cert(h, nullptr);
            cert->info.kind = CertKindUntrusted;
            // The lock lasts to the end of this block, so it is released before the policy is
            // parsed and activated.
            CM::CertStorage::WriteLock lock(store);
            store.untrusted_certs.push_back(cert);
        }
        std::string diagnostics;
        lsp_t* policy = lp_cfg_parse_at(kPolicy, strlen(kPolicy), &diagnostics, pt::kParseNoon);
        ASSERT_NE(policy, nullptr) << diagnostics;
        // The queries name a rule by its id, so the ids are noted by rule name while this function
        // still has the policy in hand, before it is passed to swap().
        for (const rule_isakmp_t* r : policy->isakmp_rules()) rules[r->name] = r->id;
        LPCFG::swap(policy, nullptr, nullptr);
    }
    void TearDown() override {
        // The policy goes before the base class takes down the store and the tokens.
        LPCFG::clearall(0);
        IkeStoreTest::TearDown();
    }
    // A query of the rule's exchange, IKEv1 Main Mode unless told.
    RecordingQuery query(const char* rule, uint8_t version = IKE_VERSION_1) {
        RecordingQuery q;
        q.version = version;
        // The exchange has to suit the version: IKE_XCHG_AUTH belongs to IKEv2, Main Mode to
        // IKEv1.
        q.type = version == IKE_VERSION_2 ? IKE_XCHG_AUTH : IKE_XCHG_MAIN;
        // A name that is not in the policy would not fail here: the map would add an entry with a
        // default id. The names passed have to be spelled as in kPolicy.
        q.rule = rules[rule];
        const std::string name = rule;
        // Repeats the remote address written in the rule. Any name but r_auto and r_chain gets
        // r_dsa's address.
        q.remote.address = name == "r_auto"    ? ip(198, 51, 100, 7)
                           : name == "r_chain" ? ip(198, 51, 100, 8)
                                               : ip(198, 51, 100, 9);
        // Method 3 is a signature. The credential type beside it is 2 for RSA and 3 for DSA, and
        // both numbers come back in the authentication word that the tests compare.
        q.peerMethod = 3;
        q.peerCredential = name == "r_dsa" ? 3 : 2;
        if (version == IKE_VERSION_2)
            q.held[LP_QP_CERT_REQUEST_FORM] = {{0, ""}, {0, ""}};
        else
            q.held[LP_QP_CERT_REQUEST_FORM] = {{0, ""}};
        return q;
    }
    // The local credential of the rule, opened through the query.
    CRD_HANDLE own(RecordingQuery& q) {
        // The query has to be a fresh one: the answers pile up in it, and the check wants exactly
        // one, code 2 with result 0. The caller owns the handle returned and closes it with
        // closeCredential().
        LPCFG::queryOpenMyCredential(q);
        EXPECT_EQ(q.answers, (std::vector<std::pair<uint16_t, int>>{{2, 0}}));
        return q.handle(LP_QP_OWN_CREDENTIAL);
    }
    // SHA-1 of the DER SubjectPublicKeyInfo, by openssl.
    std::string key_hash(const std::string& name) {
        // Takes the public key out of the certificate, turns it into DER and hashes that, so the
        // expected value does not come from the code under test.
        const kt::CommandResult r = kt::shell("openssl x509 -in '" + pki.path(name + ".pem") +
                                              "' -pubkey -noout | openssl pkey -pubin -outform DER | sha1sum");
        EXPECT_EQ(r.status, 0);
        std::string bytes;
        // sha1sum prints 40 hex digits and then a file name. The first bound stops after the 20th
        // pair; the second keeps a shorter output from being read past its end.
        for (size_t i = 0; i + 1 < 40 && i + 1 < r.output.size(); i += 2)
            bytes += (char)std::stoi(r.output.substr(i, 2), nullptr, 16);
        return bytes;
    }
    std::map<std::string, IKE_RULE_ID> rules;
    pt::FakeInterfacesManager interfaces{{{ip(192, 0, 2, 77), "eth0"}}};
};

}  // namespace

TEST_F(CertCredentials, LocalCredentialAndItsIkev2Algorithm) {
    RecordingQuery q = query("r_auto");
    CRD_HANDLE h = own(q);
    ASSERT_EQ(h.kind, (uint32_t)IKE_CRD_CERT);
    // With IKEv1 no signature algorithm is chosen, so the field stays zero; the IKEv2 query below
    // fills it.
    EXPECT_EQ(h.alg, 0u);
    // The key's end is the certificate's (the token reports no key period), as openssl reads it.
    ASSERT_EQ(q.set[LP_QP_EXPIRY].size(), 4u);
    int32_t expiry = 0;
    // The size was asserted to be 4 above, so the copy stays inside the string.
    memcpy(&expiry, q.set[LP_QP_EXPIRY].data(), 4);
    // openssl prints the end as a name, an equals sign and the time; cut keeps what follows the
    // sign and date turns it into seconds since 1970.
    const kt::CommandResult end =
        kt::shell("date -u +%s -d \"$(openssl x509 -in '" + pki.path("gw.pem") + "' -enddate -noout | cut -d= -f2)\"");
    ASSERT_EQ(end.status, 0);
    EXPECT_EQ(expiry, std::stol(end.output));
    // The bytes are those of 192.0.2.77. The length is given because the second byte is zero and
    // would end a plain C string.
    EXPECT_EQ(q.added_of(LP_QP_OWN_ID), std::vector<std::string>{"3:" + std::string("\xC0\x00\x02\x4D", 4)});
    LPCFG::closeCredential(h);
    // closeCredential() also empties the caller's handle, so no pointer to the released object is
    // left in it.
    EXPECT_EQ(h.object, nullptr);

    // sha256RSA: the certificate's own algorithm with its AlgorithmIdentifier.
    RecordingQuery q2 = query("r_auto", IKE_VERSION_2);
    CRD_HANDLE h2 = own(q2);
    EXPECT_EQ(h2.alg, 0x40001u);
    EXPECT_EQ(q2.added_of(LP_QP_ALGORITHM_ID).size(), 1u);
    // 3 << 24 | 2 << 8 is 0x03000200: the method and the credential type that query() put in. It
    // is compared as four raw bytes in the host's own order.
    const uint32_t word = 3u << 24 | 2u << 8;
    EXPECT_EQ(q2.set.at(LP_QP_AUTH_WORD), std::string(reinterpret_cast<const char*>(&word), 4));
    LPCFG::closeCredential(h2);
}

TEST_F(CertCredentials, CertificatesSentForThePeersRequests) {
    RecordingQuery q = query("r_auto", IKE_VERSION_2);
    CRD_HANDLE h = own(q);
    ASSERT_EQ(h.kind, (uint32_t)IKE_CRD_CERT);
    // Expected entries are written as tag, colon, contents; tag 2 stands before a single DER
    // certificate.
    const std::string gw = "2:" + pki.Der("gw"), sub = "2:" + pki.Der("sub");
    // A certificate named in a request is left out together with those above it: naming the
    // intermediate leaves gw alone, naming gw leaves nothing. With tag 1 the certificates come as
    // one PKCS#7 bundle.
    struct {
        const char* what;
        std::vector<std::pair<uint16_t, std::string>> requests;
        std::vector<std::string> sent;  // "1:" a bundle (checked apart)
    } cases[] = {
        {"no requests: local and intermediate", {}, {gw, sub}},
        {"tag 2 naming the intermediate", {{2, key_hash("sub")}}, {gw}},
        {"a request naming the local certificate", {{2, key_hash("gw")}}, {}},
        {"tag 1 naming the root: one bundle", {{1, key_hash("root")}}, {"bundle"}},
    };
    for (const auto& c : cases) {
        RecordingQuery l = query("r_auto", IKE_VERSION_2);
        // The handle's bytes are copied into the query, pointers included, so h has to stay open
        // as long as the cases use it.
        l.set[LP_QP_OWN_CREDENTIAL].assign(reinterpret_cast<const char*>(&h), sizeof h);
        l.held[LP_QP_CERT_REQUESTS] = c.requests;
        LPCFG::queryFormCertList(l);
        EXPECT_EQ(l.answers, (std::vector<std::pair<uint16_t, int>>{{6, 0}})) << c.what;
        std::vector<std::string> sent = l.added_of(LP_QP_CERTS);
        // The word "bundle" is only a marker in the table. A bundle's bytes are not compared; it
        // is unpacked by openssl and judged by the subjects inside.
        if (c.sent == std::vector<std::string>{"bundle"}) {
            ASSERT_EQ(sent.size(), 1u) << c.what;
            ASSERT_EQ(sent[0].substr(0, 2), "1:");
            // The first two characters are the tag and its colon, not part of the DER.
            kt::writeFile(pki.path("bundle.p7b"), sent[0].substr(2));
            const kt::CommandResult r =
                kt::shell("openssl pkcs7 -inform DER -in '" + pki.path("bundle.p7b") + "' -print_certs -noout");
            EXPECT_EQ(r.status, 0);
            EXPECT_NE(r.output.find("subject=CN = gw"), std::string::npos) << r.output;
            EXPECT_NE(r.output.find("subject=CN = Sub CA"), std::string::npos) << r.output;
            // The root is left out: the request named it.
            EXPECT_EQ(r.output.find("subject=CN = Root CA"), std::string::npos) << r.output;
        } else {
            EXPECT_EQ(sent, c.sent) << c.what;
        }
    }
    // One handle served all the cases, so it is closed only after the last.
    LPCFG::closeCredential(h);

    // CHAIN: the whole chain, root included.
    RecordingQuery c = query("r_chain");
    CRD_HANDLE ch = own(c);
    RecordingQuery l = query("r_chain");
    l.set[LP_QP_OWN_CREDENTIAL].assign(reinterpret_cast<const char*>(&ch), sizeof ch);
    LPCFG::queryFormCertList(l);
    // The order runs from the local certificate up to the root. With AUTO and no requests, in the
    // first case above, the root was not sent.
    EXPECT_EQ(l.added_of(LP_QP_CERTS), (std::vector<std::string>{gw, sub, "2:" + pki.Der("root")}));
    LPCFG::closeCredential(ch);
}

TEST_F(CertCredentials, RequestsSent) {
    // AUTO: the trusted root named by its key hash (IKEv2, tag 2 only) or
    // by its subject (IKEv1, tags 1 and 2).
    RecordingQuery q2 = query("r_auto", IKE_VERSION_2);
    LPCFG::queryFormCertRequestList(q2);
    EXPECT_EQ(q2.answers, (std::vector<std::pair<uint16_t, int>>{{7, 0}}));
    // One entry only: the intermediate in the store, which is not trusted, is not requested.
    EXPECT_EQ(q2.added_of(LP_QP_CERT_REQUESTS), std::vector<std::string>{"2:" + key_hash("root")});
    RecordingQuery q1 = query("r_auto");
    LPCFG::queryFormCertRequestList(q1);
    const std::vector<std::string> sent = q1.added_of(LP_QP_CERT_REQUESTS);
    // Fatal, because the lines below index both entries.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].substr(0, 2), "1:");
    EXPECT_EQ(sent[1].substr(0, 2), "2:");
    // The same name is sent twice, once under each tag.
    EXPECT_EQ(sent[0].substr(2), sent[1].substr(2));
    EXPECT_NE(sent[0].find("Root CA"), std::string::npos);  // the DER Name holds the common name
    // IKEv1 ALWAYS: two requests without authority.
    RecordingQuery a = query("r_chain");
    LPCFG::queryFormCertRequestList(a);
    // Nothing follows the colon: the requests carry a tag but name no authority, although a
    // trusted root is there.
    EXPECT_EQ(a.added_of(LP_QP_CERT_REQUESTS), (std::vector<std::string>{"1:", "2:"}));
}

TEST_F(CertCredentials, SignaturesMadeAndChecked) {
    for (uint8_t version : {IKE_VERSION_1, IKE_VERSION_2}) {
        RecordingQuery q = query("r_auto", version);
        CRD_HANDLE h = own(q);
        ASSERT_EQ(h.kind, (uint32_t)IKE_CRD_CERT);
        // A second query, so that the answer of opening the credential is not mixed with that of
        // signing.
        RecordingQuery m = query("r_auto", version);
        m.set[LP_QP_OWN_CREDENTIAL].assign(reinterpret_cast<const char*>(&h), sizeof h);
        // IKEv2 hands over the data in three pieces, which are signed as one run of bytes, "first
        // second third".
        if (version == IKE_VERSION_2)
            m.held[LP_QP_DATA] = {{0, "first "}, {0, "second "}, {0, "third"}};
        else
            m.held[LP_QP_DATA] = {{0, "the hash to sign"}};
        LPCFG::queryMakeAuth(m);
        ASSERT_EQ(m.answers, (std::vector<std::pair<uint16_t, int>>{{4, 0}}));
        const std::vector<std::string> signature = m.added_of(LP_QP_SIGNATURE);
        ASSERT_EQ(signature.size(), 1u);
        // openssl checks it with the certificate's key: IKEv1 signs the data
        // as it is (PKCS#1 without a digest), IKEv2 with SHA-256.
        std::string data;
        // Joins the pieces in their order, as openssl needs the signed bytes in one file.
        for (const auto& d : m.held[LP_QP_DATA]) data += d.second;
        kt::writeFile(pki.path("data.bin"), data);
        kt::writeFile(pki.path("sig.bin"), signature[0].substr(2));
        // The public key is written out first, because the check that follows reads it from
        // gw.pub.
        EXPECT_EQ(Openssl("x509 -in gw.pem -pubkey -noout -out gw.pub"), 0);
        EXPECT_EQ(
            Openssl(version == IKE_VERSION_2 ? "dgst -sha256 -verify gw.pub -signature sig.bin data.bin"
                                             : "pkeyutl -verify -pubin -inkey gw.pub -in data.bin -sigfile sig.bin"),
            0)
            << (int)version;

        RecordingQuery v = query("r_auto", version);
        // The handle opened as the local credential now plays the peer's: checking needs only the
        // public key of the same certificate.
        v.set[LP_QP_PEER_CREDENTIAL].assign(reinterpret_cast<const char*>(&h), sizeof h);
        v.held[LP_QP_DATA] = m.held[LP_QP_DATA];
        v.held[LP_QP_SIGNATURE] = {{0, signature[0].substr(2)}};
        LPCFG::queryVerifyAuth(v);
        EXPECT_EQ(v.set.at(LP_QP_VERIFIED), std::string(1, '\1')) << (int)version;
        // Only the first piece changes; with IKEv2 the other two stay, and that has to be enough
        // to refuse the signature.
        v.held[LP_QP_DATA][0].second = "other";
        LPCFG::queryVerifyAuth(v);
        EXPECT_EQ(v.set.at(LP_QP_VERIFIED), std::string(1, '\0')) << (int)version;
        // A wrong signature is answered with result 0 like a right one. The verdict lies in
        // LP_QP_VERIFIED alone, so a caller has to read that byte.
        EXPECT_EQ(v.answers, (std::vector<std::pair<uint16_t, int>>{{5, 0}, {5, 0}}));
        LPCFG::closeCredential(h);
    }
}

TEST_F(CertCredentials, DsaKeyOnTheToken) {
    // IKEv2: a DSA key signs with SHA-1, whatever signed its certificate.
    RecordingQuery q = query("r_dsa", IKE_VERSION_2);
    CRD_HANDLE h = own(q);
    ASSERT_EQ(h.kind, (uint32_t)IKE_CRD_CERT);
    EXPECT_EQ(h.alg, 0x20003u);
    // 0x03000300: again a signature, now with credential type 3 for DSA.
    const uint32_t word = 3u << 24 | 3u << 8;
    EXPECT_EQ(q.set.at(LP_QP_AUTH_WORD), std::string(reinterpret_cast<const char*>(&word), 4));
    for (uint8_t version : {IKE_VERSION_1, IKE_VERSION_2}) {
        RecordingQuery m = query("r_dsa", version);
        m.set[LP_QP_OWN_CREDENTIAL].assign(reinterpret_cast<const char*>(&h), sizeof h);
        // The first piece has 20 bytes, the length of a SHA-1 digest.
        m.held[LP_QP_DATA] = {{0, std::string(20, 'h')}, {0, "x"}, {0, "y"}};
        LPCFG::queryMakeAuth(m);
        ASSERT_EQ(m.answers, (std::vector<std::pair<uint16_t, int>>{{4, 0}})) << (int)version;
        // IKEv1 DSA signatures are r || s as their integers stand, which the
        // certificate manager's own check cannot always split; only IKEv2's
        // are checked here.
        if (version == IKE_VERSION_1) {
            // Two characters of tag, then r and s with up to 20 bytes each for a 160-bit key; 38
            // allows each of them to lack one leading zero byte.
            EXPECT_GE(m.added_of(LP_QP_SIGNATURE).at(0).size(), 2u + 38u);
            continue;
        }
        RecordingQuery v = query("r_dsa", version);
        v.set[LP_QP_PEER_CREDENTIAL].assign(reinterpret_cast<const char*>(&h), sizeof h);
        v.held[LP_QP_DATA] = m.held[LP_QP_DATA];
        v.held[LP_QP_SIGNATURE] = {{0, m.added_of(LP_QP_SIGNATURE).at(0).substr(2)}};
        LPCFG::queryVerifyAuth(v);
        EXPECT_EQ(v.set.at(LP_QP_VERIFIED), std::string(1, '\1')) << (int)version;
    }
    LPCFG::closeCredential(h);
    // An RSA peer type does not fit the DSA authentication.
    RecordingQuery r = query("r_dsa");
    // Replaces the DSA type 3 that query() chose for this rule.
    r.peerCredential = 2;
    LPCFG::queryOpenMyCredential(r);
    // The refusal shows as no answer at all, not as an answer with an error code.
    EXPECT_TRUE(r.answers.empty());
}
