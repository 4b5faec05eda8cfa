// Main Mode with RSA signatures against charon: openssl-made certificates
// and our credential service over them, shared by the phase-1 tests and the
// fragmentation tests (certificates make messages 5 and 6 large).
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <regex>
#include <sstream>
#include <string>

#include "main_mode1_fixture.h"

namespace {

// Certificates made with openssl: a CA, charon's and our certificate from
// it (a DNS name each, also the subject's CN), and a second CA that issued
// nothing either end uses.
struct Pki {
    std::string dir;
    bool make() {
        dir = kt::makeTempDir("kmm37pki");
        const std::string script =
            "set -e; cd " + dir +
            "; for ca in ca other; do openssl req -x509 -newkey rsa:2048 -nodes -keyout $ca.key -out $ca.pem "
            "-days 2 -subj \"/O=Kormine Test/CN=$ca\" -addext basicConstraints=critical,CA:TRUE "
            "-addext keyUsage=critical,keyCertSign,cRLSign; done; "
            "for n in charon.test kormine.test; do openssl req -newkey rsa:2048 -nodes -keyout $n.key -out $n.csr "
            "-subj \"/O=Kormine Test/CN=$n\"; printf 'subjectAltName = DNS:%s\\n' $n > $n.ext; "
            "openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $n.pem -days 2 "
            "-extfile $n.ext; openssl x509 -in $n.pem -outform DER -out $n.der; "
            "openssl rsa -in $n.key -traditional -out $n.rsa; done";
        return kt::run({"sh", "-c", "{ " + script + "; } >" + dir + "/openssl.log 2>&1"}).status == 0;
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }
};

X509* readCert(const std::string& pem) {
    BIO* b = BIO_new_file(pem.c_str(), "r");
    X509* c = b != nullptr ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(b);
    return c;
}

// RSA over the bare hash (PKCS#1 v1.5 block type 1, no DigestInfo), as
// IKEv1's RSA signatures are made and checked.
bool rawRsa(EVP_PKEY* key, bool sign, const uint8_t* hash, size_t n, Bytes& signature) {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key, nullptr);
    bool ok = c != nullptr && (sign ? EVP_PKEY_sign_init(c) : EVP_PKEY_verify_init(c)) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) == 1;
    if (ok && sign) {
        size_t length = 0;
        ok = EVP_PKEY_sign(c, nullptr, &length, hash, n) == 1;
        signature.resize(length);
        ok = ok && EVP_PKEY_sign(c, signature.data(), &length, hash, n) == 1;
        signature.resize(length);
    } else if (ok) {
        ok = EVP_PKEY_verify(c, signature.data(), signature.size(), hash, n) == 1;
    }
    EVP_PKEY_CTX_free(c);
    return ok;
}

// Main Mode with RSA signatures: our credential service is the test's, an
// RSA key in a file and the CA it trusts; the peer's credential is the
// public key of a received certificate that CA signed.
struct MainMode1Sig : MainMode1 {
    void SetUp() override {
        MainMode1::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        KT_REQUIRE_PROGRAM("openssl");
        ASSERT_TRUE(pki.make()) << kt::readFile(pki.path("openssl.log"));
        signatures = true;
        policy.method = 0x3000200;  // RSA signatures
        ike1Host().pskName[0] = ike1Host().pskName[1] = "";
        const std::string name = "kormine.test";
        ike1Host().ownIdentity.assign(name.begin(), name.end());
        BIO* b = BIO_new_file(pki.path("kormine.test.key").c_str(), "r");
        ownKey = b != nullptr ? PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(b);
        ASSERT_NE(nullptr, ownKey);
        trust(pki.path("ca.pem"));
        const std::string der = kt::readFile(pki.path("kormine.test.der"));
        host().certs = {{2, Bytes(der.begin(), der.end())}};  // X.509 signature certificate
        // The CA's name in our CR payloads.
        X509* ca = readCert(pki.path("ca.pem"));
        ASSERT_NE(nullptr, ca);
        uint8_t* name_ = nullptr;
        const int n = i2d_X509_NAME(X509_get_subject_name(ca), &name_);
        host().certRequests = {{2, Bytes(name_, name_ + n)}};
        OPENSSL_free(name_);
        X509_free(ca);
        host().signer = [this](IkeQueryMakeAuth& q, Bytes& signature) {
            const auto* h = static_cast<IkeData<32u>*>(q.getParam(IKE1_QP_AUTH_VALUE, 0));
            ++signed_;
            return h != nullptr && rawRsa(ownKey, true, h->data(), h->size(), signature);
        };
        ike1Host().openPeer = [this](IkeQueryOpenPeerCredential& q) {
            // The peer's ID payload as the policy's lookup reads it: an identity record.
            const IkeId* peer = q.getPeerId();
            EXPECT_TRUE(peer != nullptr && peer->type() == IKE_ID_FQDN &&
                        std::string((const char*)peer->data(), peer->length()) == "charon.test");
            for (unsigned i = 0; i < q.numParams(15); ++i) {
                const auto* e = static_cast<IkeDptrList<4>::Entry*>(q.getParam(15, i));
                const uint8_t* p = e->data;
                X509* c = d2i_X509(nullptr, &p, e->length);
                if (c != nullptr && X509_verify(c, X509_get0_pubkey(trusted)) == 1) {
                    EVP_PKEY_free(peerKey);
                    peerKey = X509_get_pubkey(c);
                    CRD_HANDLE record;
                    record.kind = IKE_CRD_CERT;
                    record.object = peerKey;
                    EXPECT_TRUE(q.setParam(IKE1_QP_PEER_CREDENTIAL, reinterpret_cast<const uint8_t*>(&record)));
                }
                X509_free(c);
            }
            q.done(0, 0);
        };
        ike1Host().verify = [](IkeQueryVerifyAuth& q) {
            EXPECT_EQ(1u, q.numParams(IKE1_QP_PEER_AUTH)) << "the peer's signature, counted";
            const auto* h = static_cast<IkeData<32u>*>(q.getParam(IKE1_QP_AUTH_VALUE, 0));
            const auto* a = static_cast<Ike1ExchangePh1::PeerAuth*>(q.getParam(IKE1_QP_PEER_AUTH, 0));
            const auto* c = static_cast<CRD_HANDLE*>(q.getParam(IKE1_QP_PEER_CREDENTIAL));
            Bytes signature(a->data, a->data + a->length);
            const uint8_t ok = c != nullptr && c->object != nullptr &&
                               rawRsa(static_cast<EVP_PKEY*>(c->object), false, h->data(), h->size(), signature);
            EXPECT_TRUE(q.setParam(IKE1_QP_VERIFIED, &ok));
            q.done(0, 0);
        };
    }
    void TearDown() override {
        host().signer = nullptr;
        MainMode1::TearDown();
        EVP_PKEY_free(ownKey);
        EVP_PKEY_free(peerKey);
        X509_free(trusted);
    }
    // What charon logged, its key dumps left out (for failure messages).
    std::string charonSays() {
        std::istringstream in(kt::readFile(charon.log));
        std::string out;
        for (std::string line; std::getline(in, line);)
            if (!std::regex_search(line, std::regex(R"(\] +[0-9]+: [0-9A-F]{2} )"))) out += line + "\n";
        return out;
    }
    // The CA whose certificates our end takes.
    void trust(const std::string& pem) {
        X509_free(trusted);
        trusted = readCert(pem);
        ASSERT_NE(nullptr, trusted);
    }
    Pki pki;
    EVP_PKEY* ownKey = nullptr;
    EVP_PKEY* peerKey = nullptr;
    X509* trusted = nullptr;
    unsigned signed_ = 0;
};

}  // namespace
