// The parsed policy with RSA-2048 certificates against charon: openssl
// makes a CA, our certificate (its key on a SoftHSM2 token, the CA trusted
// in the certificate manager's store) and charon's. IKEv1 Main Mode and
// IKEv2 (RFC 7427 signatures) in both roles; the CERT and CERTREQ payloads
// we send follow the authentication's send_cert and send_request, as
// charon parses our messages and, where they go in the clear, as tshark
// decodes them.
#include <sys/stat.h>

#include <regex>

#include "host_credentials.h"
#include "policy_peer_fixture.h"

using namespace ppt;

namespace {

constexpr const char* kOurs = "ours.kormine.test";
constexpr const char* kTheirs = "charon.kormine.test";

// One run: the version, who initiates, the authentication's modes and what
// charon then receives from us.
struct CertRow {
    int version;
    bool weInitiate;
    const char* sendCert;
    const char* sendRequest;
    unsigned certs;          // CERT payloads
    unsigned requests;       // CERTREQ payloads
    const char* clearTypes;  // the CERTREQ types tshark reads in our clear messages ("" none)
};

struct PolicyCertPeer : PolicyPeer {
    void prepareCredentials() override {
        std::string why;
        const std::string dir = kt::makeTempDir("kpp43-pki");
        ASSERT_TRUE(khost::credentials().open(dir, kOurs, why)) << why;
        std::string cert, key;
        ASSERT_TRUE(khost::credentials().issue(kTheirs, cert, key));
        // charon's files where swanctl looks for them, beside its configuration.
        for (const char* sub : {"x509", "x509ca", "private"}) mkdir((charon.dir + "/" + sub).c_str(), 0700);
        ASSERT_EQ(0, kt::run({"cp", cert, charon.dir + "/x509/charon.pem"}).status);
        ASSERT_EQ(0, kt::run({"cp", dir + "/" + kOurs + ".pem", charon.dir + "/x509/ours.pem"}).status);
        ASSERT_EQ(0, kt::run({"cp", khost::credentials().authorityPem(), charon.dir + "/x509ca/ca.pem"}).status);
        ASSERT_EQ(0, kt::run({"cp", key, charon.dir + "/private/charon.key"}).status);
    }
    void releaseCredentials() override { khost::credentials().close(); }
    const char* policyText() const override { return text.c_str(); }

    // The policy with the authentication's modes; the IPsec rule's tunnel
    // gives our initiator its peer.
    static std::string policy(const std::string& sendCert, const std::string& sendRequest) {
        return std::string(R"(header h ( )
filter f ( rules = (r) )
rule_ipsec r ( keyman = k tunnel = tunnel ( remote = netip ( ip = 127.0.0.1 ) local = netip ( ip = 127.0.0.1 ) )
  bundles = (proto_esp ( transforms = params_esp ( cipher = AES-CBC-K128 integrity = SHA1-HMAC-H96 ) )) )
rule_isakmp k ( remote = netpeer ( ip = 127.0.0.1 ) keyman = proto_ike ( auth_mm = s transforms = t ) )
params_ike t ( cipher = AES-CBC-K128 hash = SHA1 group = MODP_1024 expiry_time = 3000 )
auth_ike_sign_rsa s ( id_local = ipsecid ( name_host = ")") +
               kOurs + R"(" ) id_remote = ipsecid ( name_host = ")" + kTheirs + R"(" )
  send_cert = )" +
               sendCert + " send_request = " + sendRequest + " )\n";
    }

    // charon's connection with its certificate; ours is given to it when
    // we send none.
    bool loadCharon(const CertRow& row) {
        const bool pinned = std::string(row.sendCert) == "NEVER";
        return loadSides("aes128-sha1-modp1024", false, row.version,
                         std::string(" send_cert = always\n fragmentation = no\n mobike = no\n") +
                             " local { auth = pubkey\n certs = charon.pem\n id = " + kTheirs + " }\n" +
                             " remote { auth = pubkey\n cacerts = ca.pem\n id = " + kOurs + "\n" +
                             (pinned ? " certs = ours.pem\n" : "") + " }\n");
    }
    // Our side starts the IKE SA: IKEv1 Main Mode on the rule, IKEv2 the way
    // the SA database asks for one.
    void weStart(int version) {
        if (version == 1) {
            initiate();
            return;
        }
        createIke2Sa();
    }
    // The payload names of every message charon parsed (all of them ours).
    std::string parsed() {
        std::string out;
        static const std::regex line("parsed [A-Z_]+ (request|response) [0-9]+ \\[([^\\]]*)\\]");
        const std::string log = charonLog();
        for (std::sregex_iterator i(log.begin(), log.end(), line), end; i != end; ++i) out += (*i)[2].str() + "|";
        return out;
    }
    static unsigned count(const std::string& names, const std::string& word) {
        unsigned n = 0;
        for (size_t at = names.find(" " + word + " "); at != std::string::npos;
             at = names.find(" " + word + " ", at + 1))
            ++n;
        return n;
    }

    std::string text = policy("AUTO", "AUTO");

    void run(const CertRow& row) {
        SCOPED_TRACE("IKEv" + std::to_string(row.version) + (row.weInitiate ? " our initiator" : " our responder") +
                     ", send_cert " + row.sendCert + ", send_request " + row.sendRequest);
        usePolicy(policy(row.sendCert, row.sendRequest));
        kt::writeFile(logDir + "/charon.log", "");
        Capture wire;
        ASSERT_TRUE(wire.start(charon.ns, capture));
        ASSERT_TRUE(loadCharon(row)) << charonLog();
        if (row.weInitiate) {
            weStart(row.version);
        } else {
            ASSERT_EQ(0, charon.swanctl("--initiate --child c --timeout -1"));
        }
        std::string listed;
        EXPECT_TRUE(established(listed)) << listed << logged() << charonLog();
        EXPECT_NE(std::string::npos, listed.find(std::string(kOurs))) << listed;
        const std::string log = charonLog();
        // charon checked our signature: PKCS#1 over the hash in IKEv1,
        // RFC 7427 with SHA-256 in IKEv2.
        EXPECT_NE(std::string::npos,
                  log.find(std::string("authentication of '") + kOurs + "' with " +
                           (row.version == 2 ? "RSA_EMSA_PKCS1_SHA2_256" : "RSA_EMSA_PKCS1_NULL") + " successful"))
            << log;
        const std::string names = parsed();
        EXPECT_EQ(row.certs, count(names, "CERT")) << names;
        EXPECT_EQ(row.requests, count(names, "CERTREQ")) << names;
        // Our clear messages, once captured: Main Mode messages 1 and 3 or
        // 2 and 4, or the IKE_SA_INIT message, before the NAT-T port.
        const std::string clear = "udp.srcport == " + std::to_string(ourIke) +
                                  " && isakmp.exchangetype == " + (row.version == 1 ? "2" : "34");
        const std::string transform = captured(
            clear,
            {"isakmp.prop.transforms", "isakmp.ike.attr.encryption_algorithm", "isakmp.ike.attr.key_length",
             "isakmp.ike.attr.hash_algorithm", "isakmp.ike.attr.group_description",
             "isakmp.ike.attr.authentication_method", "isakmp.ike.attr.life_type", "isakmp.ike.attr.life_duration"},
            row.version == 1 ? 2 : 1);
        // The policy's transform with the signature method (3).
        if (row.version == 1) {
            EXPECT_EQ("1,7,128,2,2,3,1,3000", transform.substr(0, transform.find('\n'))) << decoded();
        }
        // The requests there: their types, 1 PKCS #7 and 4 X.509 signature.
        std::string types = captured(clear + " && isakmp.certreq.type", {"isakmp.certreq.type"}, 0);
        types = types.substr(0, types.find('\n'));
        EXPECT_EQ(row.clearTypes, types) << decoded();
        wire.stop();
        endBoth();
    }
};

// charon as responder only.
struct PolicyCertPeerToResponder : PolicyCertPeer {
    PolicyCertPeerToResponder() { charonResponds = true; }
};

}  // namespace

TEST_F(PolicyCertPeer, MainModeAndIke2ResponderWithRsaCertificates) {
    const CertRow rows[] = {
        // Main Mode: ALWAYS requests twice without authority.
        {1, true, "ALWAYS", "ALWAYS", 1, 2, "1 4"}, {1, false, "AUTO", "AUTO", 1, 2, "1 4"},
        {1, false, "NEVER", "NEVER", 0, 0, ""},     {2, false, "AUTO", "AUTO", 1, 1, "4"},
        {2, false, "CHAIN", "NEVER", 2, 0, ""},
    };
    for (const CertRow& row : rows) run(row);
}

TEST_F(PolicyCertPeerToResponder, Ike2InitiatorWithRsaCertificates) {
    const CertRow rows[] = {
        {2, true, "AUTO", "AUTO", 1, 1, ""},
        {2, true, "NEVER", "NEVER", 0, 0, ""},
    };
    for (const CertRow& row : rows) run(row);
}
