// The charon case with RSA certificates (see ike2_charon_fixture.h).
#pragma once

#include "host_signing.h"
#include "ike2_charon_fixture.h"

namespace {

// RSA-2048 certificates made by openssl under one CA: ours with its key on
// the SoftHSM2 token, charon's in files. Our credential answers: the own
// certificate and method, signatures made on the token, the peer's checked
// against the CA.
struct Ike2CharonCerts : Ike2Charon {
    std::string charonCert, charonKey;
    void SetUp() override {
        charonPlugins = " pem pkcs1 pkcs8 x509 pubkey constraints";
        Ike2Charon::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::string why;
        ASSERT_TRUE(khost::credentials().open(kt::makeTempDir("ike2x-token"), "ours.kormine.test", why)) << why;
        ASSERT_TRUE(khost::credentials().issue("charon.kormine.test", charonCert, charonKey));
        // charon's files where swanctl looks for them, beside its configuration.
        for (const char* sub : {"x509", "x509ca", "private"}) mkdir((charon.dir + "/" + sub).c_str(), 0700);
        ASSERT_EQ(0, kt::run({"cp", charonCert, charon.dir + "/x509/charon.pem"}).status);
        ASSERT_EQ(0, kt::run({"cp", khost::credentials().authorityPem(), charon.dir + "/x509ca/ca.pem"}).status);
        ASSERT_EQ(0, kt::run({"cp", charonKey, charon.dir + "/private/charon.key"}).status);
        host().certs = {{IKE_CERT_X509,
                         Bytes(khost::credentials().certificate().begin(), khost::credentials().certificate().end())}};
        host().openMine = [this](IkeSyncQuery& q) {
            const CRD_HANDLE handle{IKE_CRD_CERT, nullptr, nullptr, 0};
            EXPECT_TRUE(q.setParam(11, reinterpret_cast<const uint8_t*>(&handle)));
            const uint32_t rsa = 0x3000200;
            EXPECT_TRUE(q.setParam(34, reinterpret_cast<const uint8_t*>(&rsa)));
            const std::string name = "ours.kormine.test";
            q.addParam(13, IKE_ID_FQDN, reinterpret_cast<const uint8_t*>(name.data()), (uint32_t)name.size());
            q.addParam(36, 0, khost::kSha256WithRsa, sizeof khost::kSha256WithRsa);
            q.done(0, 0);
        };
        host().openPeer = [](IkeSyncQuery& q) {
            // The peer's method and credential type from its AUTH word, as
            // the policy's lookup chooses the peer's algorithm by them.
            EXPECT_EQ(3u, q.getPeerAuthMethod());
            EXPECT_EQ(2u, q.getPeerCredentialType());
            const CRD_HANDLE handle{IKE_CRD_CERT, nullptr, nullptr, 0};
            EXPECT_TRUE(q.setParam(12, reinterpret_cast<const uint8_t*>(&handle)));
            q.done(0, 0);
        };
        host().signer = [this](IkeQueryMakeAuth& q, Bytes& signature) {
            // Method 14 goes with the AlgorithmIdentifier offered (SHA-256), method 1 with SHA-1.
            std::string sig;
            const bool ok = khost::credentials().sign(signedWithSha256 ? PKI_HASH_SHA256 : PKI_HASH_SHA1,
                                                      khost::signedOctets(q), sig);
            signature.assign(sig.begin(), sig.end());
            return ok;
        };
        host().verifier = [this](IkeSyncQuery& q) {
            const auto* cert = static_cast<const IkeDptrList<4>::Entry*>(q.getParam(15, 0));
            // As the credential lookup reads them: items by count and index.
            const auto* sig = q.numParams(9) != 0 ? static_cast<const IkeDataPtr*>(q.getParam(9, 0)) : nullptr;
            const auto* alg = q.numParams(36) != 0 ? static_cast<const IkeDataPtr*>(q.getParam(36, 0)) : nullptr;
            if (cert == nullptr || sig == nullptr) return false;
            peerAlgorithm = alg != nullptr ? std::string((const char*)alg->data, alg->length) : std::string();
            return khost::credentials().verify(std::string((const char*)cert->data, cert->length),
                                               khost::rsaHashOf(peerAlgorithm), khost::signedOctets(q),
                                               std::string((const char*)sig->data, sig->length));
        };
    }
    void TearDown() override {
        khost::credentials().close();
        Ike2Charon::TearDown();
    }
    // charon's side: its certificate sent always, ours checked against the CA.
    std::string certSides() const {
        return " send_cert = always\n fragmentation = " + charonFragmentation +
               "\n local { auth = pubkey\n certs = charon.pem\n id = charon.kormine.test }\n"
               " remote { auth = pubkey\n cacerts = ca.pem\n id = ours.kormine.test }\n";
    }
    // A self-signed certificate our CA did not issue, stranger.pem with its
    // key among charon's files (identity stranger.kormine.test).
    bool makeStranger() {
        return kt::run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-keyout",
                        charon.dir + "/private/stranger.key", "-out", charon.dir + "/x509/stranger.pem", "-subj",
                        "/O=Elsewhere/CN=stranger.kormine.test", "-addext", "subjectAltName=DNS:stranger.kormine.test"})
                   .status == 0;
    }
    // charon initiating toward our responder with that certificate and identity.
    void charonInitiates(const std::string& cert, const std::string& id) {
        ASSERT_TRUE(
            charon.loadConf("connections { u { version = 2\n local_addrs = 127.0.0.1\n remote_addrs = 127.0.0.1\n"
                            " remote_port = " +
                            std::to_string(charon.port()) + "\n mobike = no\n fragmentation = " + charonFragmentation +
                            "\n send_cert = always\n"
                            " proposals = aes128-sha256-modp2048\n"
                            " local { auth = pubkey\n certs = " +
                            cert + "\n id = " + id +
                            " }\n"
                            " remote { auth = pubkey\n cacerts = ca.pem\n id = ours.kormine.test }\n"
                            " children { cu { esp_proposals = aes128-sha256\n local_ts = 10.91.0.1/32\n"
                            " remote_ts = 10.92.0.0/24 } } } }\n"));
        ASSERT_EQ(0, charon.swanctl("--initiate --child cu --timeout -1"));
    }
    // charon's fragmentation setting: by default none, so that its own
    // messages come whole.
    std::string charonFragmentation = "no";
    bool signedWithSha256 = true;
    std::string peerAlgorithm;  // the AlgorithmIdentifier of charon's AUTH (empty: method 1)
};

}  // namespace
