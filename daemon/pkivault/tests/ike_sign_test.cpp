// IKE signatures on SoftHSM2 with openssl holding the same keys: the IKEv1
// forms (RSA as the token gives it, DSA as r || s) and IKEv2 (hash on the
// token, a DigestInfo for RSA), both directions, with the texts of failures.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <stdio.h>

#include <memory>

#include "ike_fixture.h"
#include "pkivault/cert_sign.h"

namespace {

using pkt::Handle;

std::string Sha(const std::string& data, bool sha256) {
    unsigned char out[SHA256_DIGEST_LENGTH];
    if (sha256) {
        SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
        return std::string(reinterpret_cast<char*>(out), SHA256_DIGEST_LENGTH);
    }
    SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
    return std::string(reinterpret_cast<char*>(out), SHA_DIGEST_LENGTH);
}

class IkeSign : public pkt::IkeStoreTest {
protected:
    void SetUp() override {
        IkeStoreTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        PersonalOnToken("rsa", "/CN=rsa gw", "rsa:1024", "0a01");
        rsa.reset(Local("CN=rsa gw"));
        ASSERT_TRUE(rsa);
        ASSERT_EQ(Openssl("pkey -in rsa.key -pubout -out rsa.pub"), 0);
    }
    bool OpensslVerifies(const std::string& args, const std::string& data, const std::string& signature) {
        File("data.bin", data);
        File("sig.bin", signature);
        return Openssl(args + " -in data.bin -sigfile sig.bin") == 0;
    }
    // The signature an openssl command line writes to osig.bin over data.bin.
    std::string OpensslSigns(const std::string& args, const std::string& data) {
        File("data.bin", data);
        EXPECT_EQ(Openssl(args), 0) << args;
        return kt::readFile(pki.path("osig.bin"));
    }

    Handle rsa;
    const TLogIdent ident = pkt::ExchangeIdent();
};

TEST_F(IkeSign, Ikev1RsaSignsTheValueAsItStands) {
    const std::string hash = Sha("ike v1 message", false) + Sha("md5 part", false).substr(0, 16);
    std::string signature;
    ASSERT_TRUE(CM::IkeSign(rsa.get(), hash, signature, ident));
    EXPECT_EQ(signature.size(), 128u);
    // PKCS#1 v1.5 over the bytes themselves, no DigestInfo.
    EXPECT_TRUE(OpensslVerifies("pkeyutl -verify -pubin -inkey rsa.pub", hash, signature));
    std::string theirs = OpensslSigns("pkeyutl -sign -inkey rsa.key -in data.bin -out osig.bin", hash);
    EXPECT_TRUE(CM::IkeVerify(rsa.get(), hash, theirs, ident));
    theirs[10] ^= 0x40;
    EXPECT_FALSE(CM::IkeVerify(rsa.get(), hash, theirs, ident));
    EXPECT_EQ(log.CountAttr("Can't ike verify on token\\\n\t[token] Store\\\n\t[public key] RSA"), 1u) << log.Dump();
}

// r || s of fixed 20-octet halves into the DER openssl reads.
std::string DsaHalvesToDer(const std::string& plain) {
    auto integer = [](std::string c) {
        while (c.size() > 1 && c[0] == '\0') c.erase(0, 1);
        if (uint8_t(c[0]) & 0x80) c.insert(0, 1, '\0');
        return std::string("\x02", 1) + char(c.size()) + c;
    };
    const std::string body = integer(plain.substr(0, plain.size() / 2)) + integer(plain.substr(plain.size() / 2));
    return std::string("\x30", 1) + char(body.size()) + body;
}

// A DER INTEGER's contents as exactly 20 unsigned octets.
std::string Fixed20(const blob_t& b) {
    std::string v(reinterpret_cast<const char*>(b.data), b.length);
    while (v.size() > 20 && v[0] == '\0') v.erase(0, 1);
    return std::string(20 - v.size(), '\0') + v;
}

// openssl's DSA signature over `hash` (in process: many are needed to meet a
// short r), as fixed halves.
std::string OpensslDsaHalves(EVP_PKEY* key, const std::string& hash) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    size_t length = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(hash.data()), hash.size()) !=
            1)
        return "";
    std::string der(length, '\0');
    if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(&der[0]), &length,
                      reinterpret_cast<const unsigned char*>(hash.data()), hash.size()) != 1)
        return "";
    der.resize(length);
    asn_dsa_certsign_t rs;
    if (!asn_read_dsa_certsign(der.data(), uint32_t(der.size()), rs)) return "";
    return Fixed20(rs.r) + Fixed20(rs.s);
}

TEST_F(IkeSign, Ikev1DsaIsRAndSOfFixedHalves) {
    PersonalOnToken("dsa", "/CN=dsa gw", "dsa160", "0a02");
    Handle dsa(Local("CN=dsa gw"));
    ASSERT_TRUE(dsa);
    ASSERT_EQ(Openssl("pkey -in dsa.key -pubout -out dsa.pub"), 0);
    // Every signature is 40 octets, split at the half, whatever the values:
    // the rounds go on until an r with its high bit set and an r below 2^152
    // (a zero first octet, about one in 256) came; each passes our own
    // verification, and openssl checks a few of each kind.
    enum Kind { kHighR, kShortR, kOther, kKinds };
    int seen[kKinds] = {}, checkedByOpenssl[kKinds] = {};
    for (int round = 0; round < 4000 && !(seen[kHighR] && seen[kShortR]); ++round) {
        const std::string hash = Sha("dsa round " + std::to_string(round), false);
        std::string signature;
        ASSERT_TRUE(CM::IkeSign(dsa.get(), hash, signature, ident)) << log.Dump();
        ASSERT_EQ(signature.size(), 40u) << round;
        const Kind kind = signature[0] == '\0' ? kShortR : (uint8_t(signature[0]) & 0x80) ? kHighR : kOther;
        ++seen[kind];
        std::string received = signature;
        ASSERT_TRUE(CM::IkeVerify(dsa.get(), hash, received, ident)) << round;
        if (checkedByOpenssl[kind]++ < 2) {
            EXPECT_TRUE(OpensslVerifies("pkeyutl -verify -pubin -inkey dsa.pub", hash, DsaHalvesToDer(signature)))
                << round;
        }
    }
    EXPECT_GT(seen[kHighR], 0);
    EXPECT_GT(seen[kShortR], 0);

    // A peer's 40 bytes become SEQUENCE { INTEGER (20), INTEGER (20) } for
    // the token, whatever their first bits; a 41st byte is dropped.
    int checked = 0;
    for (int round = 0; round < 60 && checked < 6; ++round) {
        const std::string hash = Sha("peer round " + std::to_string(round), false);
        File("data.bin", hash);
        ASSERT_EQ(Openssl("pkeyutl -sign -inkey dsa.key -in data.bin -out osig.bin"), 0);
        const std::string der = kt::readFile(pki.path("osig.bin"));
        asn_dsa_certsign_t rs;
        ASSERT_TRUE(asn_read_dsa_certsign(der.data(), uint32_t(der.size()), rs));
        const std::string plain = Fixed20(rs.r) + Fixed20(rs.s);
        std::string signature = plain;
        ASSERT_TRUE(CM::IkeVerify(dsa.get(), hash, signature, ident)) << round;
        EXPECT_EQ(signature.substr(0, 6), std::string("\x30\x2c\x02\x14", 4) + plain.substr(0, 2));
        std::string longer = plain + "\x7f";
        EXPECT_TRUE(CM::IkeVerify(dsa.get(), hash, longer, ident)) << round;
        std::string wrong = plain;
        wrong[39] ^= 1;
        EXPECT_FALSE(CM::IkeVerify(dsa.get(), hash, wrong, ident));
        ++checked;
    }
    EXPECT_EQ(checked, 6);

    // openssl's signatures whose r or s has a zero first octet (left-padded
    // in the halves) verify too.
    std::unique_ptr<FILE, decltype(&fclose)> pem(fopen(pki.path("dsa.key").c_str(), "r"), fclose);
    ASSERT_TRUE(pem);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_PrivateKey(pem.get(), nullptr, nullptr, nullptr),
                                                            EVP_PKEY_free);
    ASSERT_TRUE(key);
    bool shortR = false, shortS = false;
    for (int round = 0; round < 20000 && !(shortR && shortS); ++round) {
        const std::string hash = Sha("short round " + std::to_string(round), false);
        const std::string plain = OpensslDsaHalves(key.get(), hash);
        ASSERT_EQ(plain.size(), 40u);
        const bool r = plain[0] == '\0', s = plain[20] == '\0';
        if ((!r || shortR) && (!s || shortS)) continue;
        shortR = shortR || r;
        shortS = shortS || s;
        std::string signature = plain;
        EXPECT_TRUE(CM::IkeVerify(dsa.get(), hash, signature, ident)) << round;
    }
    EXPECT_TRUE(shortR);
    EXPECT_TRUE(shortS);
}

TEST_F(IkeSign, Ikev2HashesOnTheTokenAndWrapsRsaInADigestInfo) {
    const std::string octets = "IKEv2 signed octets";
    std::string signature;
    ASSERT_TRUE(CM::Ike2Sign(rsa.get(), PKI_HASH_SHA256 | PKI_ALG_RSA, octets, signature, ident));
    File("data.bin", octets);
    File("sig.bin", signature);
    EXPECT_EQ(Openssl("dgst -sha256 -verify rsa.pub -signature sig.bin data.bin"), 0);
    EXPECT_EQ(Openssl("dgst -sha1 -verify rsa.pub -signature sig.bin data.bin"), 1);
    EXPECT_TRUE(CM::Ike2Verify(rsa.get(), PKI_HASH_SHA256 | PKI_ALG_RSA, octets, signature, ident));

    // Without a hash in the algorithm, RSA takes the one its DigestInfo names.
    pkt::ScopedParam<LPARAMS::Server::BoolParam, bool> verbose(LPARAMS::server.LOG.VERBOSE_MODE_ON, true);
    const std::string theirs = OpensslSigns("dgst -sha512 -sign rsa.key -out osig.bin data.bin", octets);
    log.Clear();
    EXPECT_TRUE(CM::Ike2Verify(rsa.get(), PKI_ALG_RSA, octets, theirs, ident));
    EXPECT_EQ(log.CountAttr("CM::Ike2Verify ok, peer cert: CN=rsa gw, key alg: RSA, sign alg: sha512RSA"), 1u);
    const std::string sha256 = OpensslSigns("dgst -sha256 -sign rsa.key -out osig.bin data.bin", octets);
    EXPECT_TRUE(CM::Ike2Verify(rsa.get(), PKI_ALG_RSA, octets, sha256, ident));
    EXPECT_EQ(log.CountAttr("sign alg: sha256RSA"), 1u);
}

TEST_F(IkeSign, Ikev2VerifyWarnsAndRefusesWithTheReason) {
    const std::string octets = "octets";
    std::string signature;
    ASSERT_TRUE(CM::Ike2Sign(rsa.get(), PKI_HASH_SHA256 | PKI_ALG_RSA, octets, signature, ident));
    log.Clear();
    // Quiet on success while verbose logging is off.
    EXPECT_TRUE(CM::Ike2Verify(rsa.get(), PKI_HASH_SHA256 | PKI_ALG_RSA, octets, signature, ident));
    EXPECT_TRUE(log.Texts().empty());
    // A PSS algorithm counts as RSA: no incompatibility warning.
    // The log is what counts here.
    (void)CM::Ike2Verify(rsa.get(), PKI_HASH_SHA256 | PKI_ALG_RSASSA_PSS, octets, signature, ident);
    EXPECT_EQ(log.CountAttr("incompatible sign alg"), 0u);
    log.Clear();
    // A GOST algorithm with an RSA key: warned, then refused by the tokens.
    EXPECT_FALSE(CM::Ike2Verify(rsa.get(), PKI_ALG_GOST3410_2001, octets, signature, ident));
    EXPECT_EQ(
        log.CountAttr("CM::Ike2Verify: incompatible sign alg:GOST R 34.10-2001, peer cert: CN=rsa gw, key alg: RSA, "
                      "auth alg: GOST R 34.11/34.10-2001"),
        1u);
    EXPECT_EQ(log.CountAttr("CM::Ike2Verify failed: No token to verify signature, peer cert: CN=rsa gw, key alg: RSA, "
                            "sign alg: GOST R 34.11/34.10-2001"),
              1u);
    log.Clear();
    // An RSA signature whose block does not parse: the certificate's own hash.
    EXPECT_FALSE(CM::Ike2Verify(rsa.get(), PKI_ALG_RSA, octets, std::string(128, '\x05'), ident));
    EXPECT_EQ(
        log.CountAttr("CM::Ike2Verify: can't parse rsa sign buffer, peer cert: CN=rsa gw, key alg: RSA, auth alg: RSA"),
        1u);
    EXPECT_EQ(log.CountAttr("CM::Ike2Verify failed: Invalid signature, peer cert: CN=rsa gw, key alg: RSA, sign alg: "
                            "sha256RSA"),
              1u);
    log.Clear();
    // A DigestInfo naming a hash nobody knows.
    File("di.der", std::string("\x30\x14\x30\x09\x06\x05\x2b\x0e\x03\x02\x63\x05\x00\x04\x07", 15) + "abcdefg");
    ASSERT_EQ(Openssl("pkeyutl -sign -inkey rsa.key -in di.der -out odd.bin"), 0);
    EXPECT_FALSE(CM::Ike2Verify(rsa.get(), PKI_ALG_RSA, octets, kt::readFile(pki.path("odd.bin")), ident));
    EXPECT_EQ(log.CountAttr("CM::Ike2Verify: undefined digest oid: 1.3.14.3.2.99, peer cert: CN=rsa gw"), 1u);
    // An algorithm that is no signature algorithm.
    log.Clear();
    EXPECT_FALSE(CM::Ike2Verify(rsa.get(), PKI_HASH_SHA256, octets, signature, ident));
    EXPECT_EQ(log.CountAttr("CM::Ike2Verify: not sign alg:SHA256, peer cert: CN=rsa gw, key alg: RSA"), 1u);
}

TEST_F(IkeSign, SigningFailuresNameTheTokenAndTheKey) {
    // The token logged out and no one to ask for its PIN: no private session.
    PKCS11::Manager::Instance().TokenLogout(token, nullptr);
    std::string signature;
    EXPECT_FALSE(CM::IkeSign(rsa.get(), "x", signature, ident));
    EXPECT_EQ(log.CountAttr("Can't open private session on token\\\n\t[token] Store\\\n\t[cert] CN=rsa gw"), 1u);
    EXPECT_FALSE(CM::Ike2Sign(rsa.get(), PKI_HASH_SHA256 | PKI_ALG_RSA, "x", signature, ident));
    EXPECT_EQ(
        log.CountAttr("Ike2Sign: Can't open private session on token\\\n\t[token] Store\\\n\t[cert] CN=rsa gw\\\n\t"
                      "[key alg] RSA"),
        1u);
    ASSERT_TRUE(PKCS11::Manager::Instance().TokenLogin(token, false, heldPin, false, nullptr));
    // A digest the token does not have, and a mechanism it does not have.
    EXPECT_FALSE(CM::Ike2Sign(rsa.get(), PKI_HASH_GOST3411_94 | PKI_ALG_RSA, "x", signature, ident));
    EXPECT_EQ(
        log.CountAttr("Ike2Sign: can't form digest\\\n\t[token] Store\\\n\t[cert] CN=rsa gw\\\n\t[sign alg] unknown"
                      "\\\n\t[digest alg] GOST 34.11-94"),
        1u);
    EXPECT_FALSE(CM::Ike2Sign(rsa.get(), PKI_HASH_SHA256 | PKI_ALG_GOST3410_2012_512, "x", signature, ident));
    EXPECT_EQ(log.CountAttr("Ike2Sign: can't form sign\\\n\t[token] Store"), 1u);
}

// The scripted module comes first and refuses sessions: its failure is
// noted, and the check runs on SoftHSM2.
TEST_F(IkeSign, Ikev1VerifyGoesOnToATokenThatOpens) {
    FakeControl* fake = pkt::FreshFake(FAKE_MODULE_A);
    ASSERT_NE(fake, nullptr);
    fake->label = "Busy";
    fake->tokenFlags = CKF_TOKEN_INITIALIZED;
    fake->mechanisms = {{CKM_RSA_PKCS, CKF_SIGN | CKF_VERIFY, 512, 4096}};
    fake->maxSessions = 1;
    PKCS11::ProviderInfo info = tokenhub_test::Prov(FAKE_MODULE_A, "A");
    ASSERT_TRUE(PKCS11::Manager::Instance().AddProvider(info, false));
    PKCS11::Manager::Instance().LevelUpProvider(info);
    std::vector<PKCS11::TokenInfo> tokens;
    PKCS11::Manager::Instance().EnumTokens(tokens, nullptr, PKI_ALG_RSA);
    ASSERT_GE(tokens.size(), 2u);
    ASSERT_EQ(tokens[0].label, "Busy");
    // The module counts a session of someone else's: it refuses another.
    fake->openSessions = 1;

    const std::string hash = Sha("two tokens", false);
    std::string theirs = OpensslSigns("pkeyutl -sign -inkey rsa.key -in data.bin -out osig.bin", hash);
    log.Clear();
    EXPECT_TRUE(CM::IkeVerify(rsa.get(), hash, theirs, ident));
    EXPECT_EQ(log.CountAttr("Can't open public session on token\\\n\t[token] Busy"), 1u) << log.Dump();
    EXPECT_EQ(log.Texts().size(), 1u);
    fake->maxSessions = 0;
    fake->openSessions = 0;
}

TEST_F(IkeSign, VerifyWithoutAnyTokenForTheKey) {
    // A key of an algorithm no loaded token offers.
    PKCS11::CertObject object;
    object.category = 333;
    object.keyAlg = PKI_ALG_GOST3410_2012_512;
    Handle other(new CM::X509Cert(token, object));
    std::string signature(128, 'x');
    EXPECT_FALSE(CM::IkeVerify(other.get(), "data", signature, ident));
    EXPECT_EQ(log.CountAttr("Can't find tokens for ike verify\\\n\t[peer cert key alg] GOST R 34.10-2012 512"), 1u);
}

}  // namespace
