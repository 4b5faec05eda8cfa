// PKCS#8 GOST private keys and the GOST PBES2 parameters.
#include <gtest/gtest.h>

#include "gost_engine.h"
#include "pkcs8_helper.h"
#include "test_util.h"

using dk::bytesOf;
using dk::hex;
using dk::oidTlv;
using dk::tlv;
using dk::unhex;
using dk::view;

namespace {

// The content of a PBES2 AlgorithmIdentifier from its pieces.
std::string pbes2(const std::string& kdfParams, const char* cipherOid = "1.2.643.2.2.21",
                  const char* kdfOid = "1.2.840.113549.1.5.12") {
    std::string kdf = tlv(0x30, oidTlv(kdfOid) + tlv(0x30, kdfParams));
    std::string cipher = tlv(0x30, oidTlv(cipherOid) + tlv(0x30, tlv(0x04, "IVIVIVIV") + oidTlv("1.2.643.2.2.31.1")));
    return oidTlv("1.2.840.113549.1.5.13") + tlv(0x30, kdf + cipher);
}

const std::string kPrfGost94 = tlv(0x30, oidTlv("1.2.643.2.2.10") + unhex("05 00"));

bool readPbe(const std::string& content, pkcs5_pbe_gost_t& pbe) {
    return asn_read_pkcs5_pbe_gost(content.data(), dk::len(content), pbe);
}

}  // namespace

TEST(Pbes2, WriteReadBack) {
    std::string salt(32, 'S'), iv = "12345678";
    pkcs5_pbe_gost_t pbe;
    pbe.salt = view(salt);
    pbe.iv = view(iv);
    pbe.iterations = 2000;
    std::string der;
    asn_write_pkcs5_pbe_gost(pbe, der);
    EXPECT_NE(hex(der).find(hex(tlv(0x04, salt)) + " 02 02 07 D0"), std::string::npos);

    uint32_t clen = 0;
    const uint8_t* content = asn1_read_tag(0x30, der.data(), dk::len(der), &clen);
    ASSERT_NE(content, nullptr);
    ASSERT_EQ(content + clen, dk::u8(der) + der.size());
    pkcs5_pbe_gost_t back;
    ASSERT_TRUE(asn_read_pkcs5_pbe_gost(content, clen, back));
    EXPECT_EQ(bytesOf(back.salt), salt);
    EXPECT_EQ(bytesOf(back.iv), iv);
    EXPECT_EQ(back.iterations, 2000u);

    pbe.iterations = 128;
    asn_write_pkcs5_pbe_gost(pbe, der);
    EXPECT_NE(hex(der).find(hex(tlv(0x04, salt)) + " 02 02 00 80"), std::string::npos);
}

TEST(Pbes2, NamedByOpenssl) {
    KT_REQUIRE_PROGRAM("openssl");
    std::string salt(8, 's'), iv(8, 'v');
    pkcs5_pbe_gost_t pbe;
    pbe.salt = view(salt);
    pbe.iv = view(iv);
    pbe.iterations = 2000;
    std::string der;
    asn_write_pkcs5_pbe_gost(pbe, der);
    auto r = kt::run({"openssl", "asn1parse", "-inform", "DER", "-in", dk::tempFile("pbe.der", der)});
    ASSERT_EQ(r.status, 0);
    for (const char* name : {":PBES2", ":PBKDF2", ":HMAC GOST 34.11-94", ":GOST 28147-89",
                             ":id-Gost28147-89-CryptoPro-A-ParamSet", "INTEGER           :07D0"})
        EXPECT_NE(r.output.find(name), std::string::npos) << name << "\n" << r.output;
}

TEST(Pbes2, RefusedAndAcceptedForms) {
    const std::string salt = tlv(0x04, "saltsalt"), count = unhex("02 02 07 D0");
    struct Case {
        const char* what;
        std::string content;
        bool ok;
    } cases[] = {
        {"standard", pbes2(salt + count + kPrfGost94), true},
        {"key length accepted", pbes2(salt + count + unhex("02 01 20") + kPrfGost94), true},
        {"bad key length", pbes2(salt + count + unhex("02 01 80") + kPrfGost94), false},
        {"prf HMAC-SHA1", pbes2(salt + count + tlv(0x30, oidTlv("1.2.840.113549.2.7") + unhex("05 00"))), false},
        {"prf HMAC GOST 2012-512", pbes2(salt + count + tlv(0x30, oidTlv("1.2.643.7.1.1.4.2") + unhex("05 00"))),
         false},
        {"prf absent", pbes2(salt + count), false},
        {"prf without parameters", pbes2(salt + count + tlv(0x30, oidTlv("1.2.643.2.2.10"))), false},
        {"cipher AES", pbes2(salt + count + kPrfGost94, "2.16.840.1.101.3.4.1.2"), false},
        {"kdf not PBKDF2", pbes2(salt + count + kPrfGost94, "1.2.643.2.2.21", "1.2.840.113549.1.5.3"), false},
        {"salt not OCTET STRING", pbes2(tlv(0x30, "") + count + kPrfGost94), false},
        {"empty count", pbes2(salt + unhex("02 00") + kPrfGost94), false},
        {"negative count", pbes2(salt + unhex("02 01 FF") + kPrfGost94), false},
        {"count over 32 bits", pbes2(salt + unhex("02 05 01 00 00 00 00") + kPrfGost94), false},
    };
    for (const Case& c : cases) {
        pkcs5_pbe_gost_t pbe;
        EXPECT_EQ(readPbe(c.content, pbe), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(pbe.iterations, 2000u);
            EXPECT_EQ(bytesOf(pbe.salt), "saltsalt");
            EXPECT_EQ(bytesOf(pbe.iv), "IVIVIVIV");
        }
    }
    // Every prefix of a good structure is refused.
    std::string good = cases[0].content;
    for (size_t n = 0; n < good.size(); ++n) {
        pkcs5_pbe_gost_t pbe;
        EXPECT_FALSE(readPbe(good.substr(0, n), pbe)) << n;
    }
}

TEST(Pkcs8, GostKeyWriteRead) {
    std::string key(64, '\x5A');
    pkcs8_pki_gost_t in;
    in.key_alg = PKCS8_GOST_2012_512;
    in.private_key = view(key);
    std::string der;
    ASSERT_TRUE(asn_write_pkcs8_pki_gost(in, der));
    EXPECT_EQ(hex(der),
              hex(tlv(0x30, unhex("02 01 00") +
                                tlv(0x30, oidTlv("1.2.643.7.1.1.1.2") +
                                              tlv(0x30, oidTlv("1.2.643.7.1.2.1.2.1") + oidTlv("1.2.643.2.2.30.1"))) +
                                tlv(0x04, tlv(0x04, key)))));
    pkcs8_pki_gost_t out;
    ASSERT_TRUE(asn_read_pkcs8_pki_gost(der.data(), dk::len(der), out));
    EXPECT_EQ(out.key_alg, 2u);
    EXPECT_EQ(bytesOf(out.private_key), key);

    in.key_alg = 3;
    std::string untouched = "x";
    EXPECT_FALSE(asn_write_pkcs8_pki_gost(in, untouched));
    EXPECT_EQ(untouched, "x");

    for (size_t n = 0; n < der.size(); ++n) EXPECT_FALSE(asn_read_pkcs8_pki_gost(der.data(), uint32_t(n), out)) << n;
}

TEST(Pkcs8, EncryptedInfoWriteRead) {
    std::string salt(32, 's'), iv(8, 'i'), data(48, 'e');
    pkcs8_encrypted_pki_gost_t in;
    in.pbe.salt = view(salt);
    in.pbe.iv = view(iv);
    in.pbe.iterations = 2000;
    in.encrypted = view(data);
    std::string der;
    asn_write_pkcs8_encrypted_pki_gost(in, der);
    pkcs8_encrypted_pki_gost_t out;
    ASSERT_TRUE(asn_read_pkcs8_encrypted_pki_gost(der.data(), dk::len(der), out));
    EXPECT_EQ(bytesOf(out.encrypted), data);
    EXPECT_EQ(bytesOf(out.pbe.salt), salt);
    EXPECT_EQ(out.pbe.iterations, 2000u);
}

TEST(Pkcs8, OtherKeysFromOpenssl) {
    KT_REQUIRE_PROGRAM("openssl");
    std::string dir = kt::makeTempDir("keys");
    ASSERT_EQ(kt::shell("cd " + dir +
                        " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -outform DER "
                        "-out trad.der 2>/dev/null && openssl pkcs8 -topk8 -nocrypt -inform DER -in trad.der -outform "
                        "DER -out rsa.der && openssl genpkey -algorithm ED25519 -outform DER -out ed.der")
                  .status,
              0);
    std::string rsa = kt::readFile(dir + "/rsa.der"), ed = kt::readFile(dir + "/ed.der");
    asn_pkcs8_priv_key_info_t info;
    ASSERT_TRUE(asn_read_pkcs8_priv_key_info(rsa.data(), dk::len(rsa), info));
    EXPECT_EQ(hex(bytesOf(info.alg_oid)), hex(unhex("2A 86 48 86 F7 0D 01 01 01")));
    EXPECT_EQ(uint8_t(info.private_key.data[0]), 0x30);  // RSAPrivateKey, still encoded
    pkcs8_pki_gost_t gost;
    EXPECT_FALSE(asn_read_pkcs8_pki_gost(rsa.data(), dk::len(rsa), gost));
    // An Ed25519 AlgorithmIdentifier carries no parameters.
    EXPECT_FALSE(asn_read_pkcs8_priv_key_info(ed.data(), dk::len(ed), info));
}

namespace {

bool sh(const std::string& cmd) { return kt::shell(cmd + " >/dev/null 2>&1").status == 0; }

}  // namespace

TEST(Pkcs8Oracle, EngineKeysInOurPrivateKeyInfo) {
    KT_REQUIRE_PROGRAM("openssl");
    DK_REQUIRE_GOST_ENGINE();
    // The engine keeps the raw key in privateKey; ours wraps it in one more OCTET STRING,
    // which the engine reads too: both must give the same public key.
    struct Case {
        const char* alg;
        const char* paramset;
        uint32_t ours;
        size_t key_len;
    } cases[] = {
        {"gost2001", "A", PKCS8_GOST_2001, 32},
        {"gost2012_256", "TCA", PKCS8_GOST_2012_256, 32},
        {"gost2012_512", "A", PKCS8_GOST_2012_512, 64},
    };
    for (const Case& c : cases) {
        std::string dir = kt::makeTempDir("gk");
        ASSERT_TRUE(sh("cd " + dir + " && openssl genpkey -engine gost -algorithm " + c.alg +
                       " -pkeyopt paramset:" + c.paramset +
                       " -outform DER -out k.der && openssl pkey -engine gost -inform DER -in k.der "
                       "-pubout -outform DER -out pub.der"))
            << c.alg;
        std::string theirs = kt::readFile(dir + "/k.der");
        asn_pkcs8_priv_key_info_t info;
        ASSERT_TRUE(asn_read_pkcs8_priv_key_info(theirs.data(), dk::len(theirs), info));
        pkcs8_pki_gost_t raw;
        EXPECT_FALSE(asn_read_pkcs8_pki_gost(theirs.data(), dk::len(theirs), raw));  // no inner OCTET STRING
        ASSERT_EQ(info.private_key.length, c.key_len);

        pkcs8_pki_gost_t key;
        key.key_alg = c.ours;
        key.private_key = info.private_key;
        std::string ours;
        ASSERT_TRUE(asn_write_pkcs8_pki_gost(key, ours));
        kt::writeFile(dir + "/ours.der", ours);
        ASSERT_TRUE(sh("cd " + dir +
                       " && openssl pkey -engine gost -inform DER -in ours.der -pubout -outform DER "
                       "-out ourpub.der"))
            << c.alg;
        EXPECT_EQ(hex(kt::readFile(dir + "/ourpub.der")), hex(kt::readFile(dir + "/pub.der"))) << c.alg;
    }
}

TEST(Pkcs8Oracle, EncryptedKeysBothWays) {
    KT_REQUIRE_PROGRAM("openssl");
    DK_REQUIRE_GOST_ENGINE();
    std::string dir = kt::makeTempDir("ek");
    ASSERT_TRUE(sh("cd " + dir +
                   " && openssl genpkey -engine gost -algorithm gost2012_256 -pkeyopt paramset:TCA "
                   "-out k.pem && openssl pkey -engine gost -in k.pem -pubout -outform DER -out pub.der && "
                   "openssl pkcs8 -engine gost -topk8 -in k.pem -v2 gost89 -v2prf id-HMACGostR3411-94 -iter 2000 "
                   "-passout pass:secret -outform DER -out enc94.der && openssl pkcs8 -engine gost -topk8 -in k.pem "
                   "-v2 gost89 -passout pass:secret -outform DER -out enc12.der"));

    // Theirs, read and decrypted by us; the engine encrypts with the TC26 Z parameter set.
    std::string enc = kt::readFile(dir + "/enc94.der");
    pkcs8_encrypted_pki_gost_t key;
    ASSERT_TRUE(asn_read_pkcs8_encrypted_pki_gost(enc.data(), dk::len(enc), key));
    EXPECT_EQ(key.pbe.iterations, 2000u);
    EXPECT_EQ(key.pbe.iv.length, 8u);
    dk::GostPbeCrypto theirCrypto("secret", "id-tc26-gost-28147-param-Z");
    std::string plain;
    ASSERT_TRUE(theirCrypto.decrypt(key.pbe, key.encrypted.data, key.encrypted.length, plain));
    blob_t pki;
    ASSERT_TRUE(dk::octetContent(dk::u8(plain), dk::len(plain), pki));
    asn_pkcs8_priv_key_info_t info;
    ASSERT_TRUE(asn_read_pkcs8_priv_key_info(pki.data, pki.length, info));
    EXPECT_EQ(hex(bytesOf(info.alg_oid)), hex(unhex("2A 85 03 07 01 01 01 01")));

    // The engine's default prf, HMAC GOST R 34.11-2012 512, is not the scheme's.
    std::string enc12 = kt::readFile(dir + "/enc12.der");
    EXPECT_FALSE(asn_read_pkcs8_encrypted_pki_gost(enc12.data(), dk::len(enc12), key));

    // Ours, with the same key, decrypted by openssl.
    pkcs8_pki_gost_t gost;
    gost.key_alg = PKCS8_GOST_2012_256;
    gost.private_key = info.private_key;
    std::string ourPki;
    ASSERT_TRUE(asn_write_pkcs8_pki_gost(gost, ourPki));
    dk::GostPbeCrypto ourCrypto("secret");
    pkcs8_encrypted_pki_gost_t out;
    std::string wrapped = tlv(0x04, ourPki), cipher;
    ASSERT_TRUE(ourCrypto.encrypt(dk::u8(wrapped), dk::len(wrapped), out.pbe, cipher));
    out.encrypted = view(cipher);
    std::string ourEnc;
    asn_write_pkcs8_encrypted_pki_gost(out, ourEnc);
    kt::writeFile(dir + "/ours.der", ourEnc);
    ASSERT_TRUE(sh("cd " + dir +
                   " && openssl pkcs8 -engine gost -inform DER -in ours.der -passin pass:secret "
                   "-out dec.pem && openssl pkey -engine gost -in dec.pem -pubout -outform DER -out ourpub.der"));
    EXPECT_EQ(hex(kt::readFile(dir + "/ourpub.der")), hex(kt::readFile(dir + "/pub.der")));
}
