// PKCS#12 files around a caller's crypto: round trips, hand-made edge cases,
// and files exchanged with OpenSSL and its GOST engine.
#include <gtest/gtest.h>

#include "gost_engine.h"
#include "pkcs12_helper.h"
#include "test_util.h"

using dk::bytesOf;
using dk::hex;
using dk::oidTlv;
using dk::tlv;
using dk::unhex;
using dk::view;

namespace {

// A transparent stand-in: the MAC is the text "MAC", encryption XORs with 0x5A.
class XorCrypto : public pbe_crypto_t {
public:
    bool macOk = true;
    bool verify_mac(const pkcs12_mac_t& mac, const uint8_t* data, uint32_t len) override {
        seenMacData.assign(reinterpret_cast<const char*>(data), len);
        return macOk && bytesOf(mac.digest) == "MAC";
    }
    bool make_mac(const uint8_t*, uint32_t, pkcs12_mac_t& mac) override {
        mac.digest = view(kMac);
        mac.salt = view(kSalt);
        mac.iterations = 1;
        return true;
    }
    bool decrypt(const pkcs5_pbe_gost_t&, const uint8_t* data, uint32_t len, std::string& plain) override {
        plain = tlv(0x04, xored(std::string(reinterpret_cast<const char*>(data), len)));
        return true;
    }
    bool encrypt(const uint8_t* data, uint32_t len, pkcs5_pbe_gost_t& pbe, std::string& cipher) override {
        blob_t content;
        if (!dk::octetContent(data, len, content)) return false;
        pbe.salt = view(kSalt);
        pbe.iv = view(kIv);
        pbe.iterations = 2000;
        cipher = xored(bytesOf(content));
        return true;
    }
    static std::string xored(std::string s) {
        for (char& c : s) c ^= 0x5A;
        return s;
    }
    std::string seenMacData;

private:
    const std::string kMac = "MAC", kSalt = "SALTSALT", kIv = "IVIVIVIV";
};

const char* kDataOid = "1.2.840.113549.1.7.1";

std::string contentInfo(const char* oid, const std::string& element) {
    return tlv(0x30, oidTlv(oid) + tlv(0xA0, element));
}
std::string safeBag(const char* oid, const std::string& value, const std::string& attrs = "") {
    return tlv(0x30, oidTlv(oid) + tlv(0xA0, value) + attrs);
}
std::string pfx(const std::string& items, const std::string& macData) {
    return tlv(0x30, unhex("02 01 03") + contentInfo(kDataOid, tlv(0x04, tlv(0x30, items))) + macData);
}
const std::string kMacNoIter =
    tlv(0x30, tlv(0x30, tlv(0x30, oidTlv("1.2.643.2.2.9") + unhex("05 00")) + tlv(0x04, "MAC")) + tlv(0x04, "salt"));
const std::string kPki = tlv(0x30, unhex("02 01 00") + tlv(0x30, oidTlv("1.2.643.2.2.19") + unhex("05 00")) +
                                       tlv(0x04, tlv(0x04, std::string(32, 'k'))));

std::string pbes2Algid() {
    std::string salt = "SALTSALT", iv = "IVIVIVIV";
    pkcs5_pbe_gost_t pbe;
    pbe.salt = view(salt);
    pbe.iv = view(iv);
    pbe.iterations = 2000;
    std::string der;
    asn_write_pkcs5_pbe_gost(pbe, der);
    return der;
}

bool readP12(const std::string& der, pbe_crypto_t& crypto, pkcs12_easy_t& p12) {
    return asn_read_pkcs12_easy(der.data(), dk::len(der), crypto, p12);
}

}  // namespace

TEST(Pkcs12, RoundTripWithAttributes) {
    std::string cert = "CERTIFICATE-DER", name = unhex("04 3A 04 3B"), keyId = "id1";
    pkcs12_easy_t in;
    pkcs12_bag_t certBag;
    certBag.type = PKCS12_BAG_CERT;
    certBag.data = view(cert);
    certBag.friendly_name = view(name);
    certBag.local_key_id = view(keyId);
    in.open_bags.push_back(certBag);
    pkcs12_bag_t keyBag;
    keyBag.data = view(kPki);
    keyBag.local_key_id = view(keyId);
    in.protected_bags.push_back(keyBag);

    XorCrypto crypto;
    std::string der;
    ASSERT_TRUE(asn_write_pkcs12_easy(in, crypto, der));
    pkcs12_easy_t out;
    ASSERT_TRUE(readP12(der, crypto, out));
    ASSERT_EQ(out.open_bags.size(), 1u);
    ASSERT_EQ(out.protected_bags.size(), 1u);
    EXPECT_EQ(out.open_bags[0].type, PKCS12_BAG_CERT);
    EXPECT_EQ(bytesOf(out.open_bags[0].data), cert);
    EXPECT_EQ(bytesOf(out.open_bags[0].friendly_name), name);
    EXPECT_EQ(bytesOf(out.open_bags[0].local_key_id), keyId);
    EXPECT_EQ(out.protected_bags[0].type, PKCS12_BAG_KEY);
    EXPECT_EQ(hex(bytesOf(out.protected_bags[0].data)), hex(kPki));
    EXPECT_EQ(out.protected_bags[0].friendly_name.length, 0u);
    EXPECT_EQ(out.decrypted.size(), 1u);
    EXPECT_EQ(out.mac.iterations, 1u);
    EXPECT_EQ(uint8_t(crypto.seenMacData[0]), 0x04);  // the MAC covers the whole OCTET STRING
    // The MAC's iteration count is written even when it is 1.
    EXPECT_EQ(hex(der.substr(der.size() - 3)), "02 01 01");

    // Every prefix fails without reading past it.
    for (size_t n = 0; n < der.size(); ++n) {
        pkcs12_easy_t cut;
        EXPECT_FALSE(readP12(der.substr(0, n), crypto, cut)) << n;
    }
}

TEST(Pkcs12, WriterShapes) {
    XorCrypto crypto;
    pkcs12_easy_t empty;
    std::string der;
    ASSERT_TRUE(asn_write_pkcs12_easy(empty, crypto, der));
    // PFX { 3, data { OCTET STRING { SEQUENCE {} } }, MacData }
    EXPECT_EQ(hex(der.substr(0, 24)), hex(unhex("30") + char(der.size() - 2) + unhex("02 01 03") +
                                          contentInfo(kDataOid, tlv(0x04, unhex("30 00")))));

    std::string data = "K";
    pkcs12_easy_t plain;
    pkcs12_bag_t bag;
    bag.data = view(data);
    plain.open_bags.push_back(bag);
    ASSERT_TRUE(asn_write_pkcs12_easy(plain, crypto, der));
    std::string bagDer = safeBag("1.2.840.113549.1.12.10.1.1", "K");  // no attributes SET
    EXPECT_NE(hex(der).find(hex(tlv(0x30, bagDer))), std::string::npos);
}

TEST(Pkcs12, WriterFailsInsteadOfWritingUnprotected) {
    dk::GostPbeCrypto crypto("pw");
    pkcs12_easy_t in;
    pkcs12_bag_t bag;
    bag.data = view(kPki);
    in.protected_bags.push_back(bag);
    std::string out = "untouched";
    crypto.failEncrypt = true;
    EXPECT_FALSE(asn_write_pkcs12_easy(in, crypto, out));
    EXPECT_EQ(out, "untouched");
    crypto.failEncrypt = false;
    crypto.failMac = true;
    EXPECT_FALSE(asn_write_pkcs12_easy(in, crypto, out));
    EXPECT_EQ(out, "untouched");
}

TEST(Pkcs12, ReaderEdgeCases) {
    const std::string certBag = safeBag("1.2.840.113549.1.12.10.1.3",
                                        tlv(0x30, oidTlv("1.2.840.113549.1.9.22.2") + tlv(0xA0, tlv(0x04, "SDSI"))));
    std::string epki;
    {
        std::string salt = "s", iv = "i", enc = XorCrypto::xored(kPki);
        pkcs8_encrypted_pki_gost_t k;
        k.pbe.salt = view(salt);
        k.pbe.iv = view(iv);
        k.pbe.iterations = 5;
        k.encrypted = view(enc);
        asn_write_pkcs8_encrypted_pki_gost(k, epki);
    }
    const std::string shrouded = safeBag("1.2.840.113549.1.12.10.1.2", epki);
    const std::string attrs =
        tlv(0x31, tlv(0x30, oidTlv("1.2.840.113549.1.9.20") + tlv(0x31, tlv(0x1E, unhex("00 41")))) +
                      tlv(0x30, oidTlv("1.2.3.4") + tlv(0x31, "")));
    const std::string aesAlgid = tlv(0x30, oidTlv("2.16.840.1.101.3.4.1.2") + tlv(0x04, "iv"));
    auto encItem = [](const std::string& algid, const std::string& cipher, const char* ct = "1.2.840.113549.1.7.1",
                      const std::string& version = "02 01 00") {
        return contentInfo("1.2.840.113549.1.7.6",
                           tlv(0x30, unhex(version) + tlv(0x30, oidTlv(ct) + algid + tlv(0x80, cipher))));
    };
    const std::string protectedContents = XorCrypto::xored(tlv(0x30, safeBag("1.2.840.113549.1.12.10.1.1", kPki)));

    struct Case {
        const char* what;
        std::string der;
        bool ok;
        size_t open, prot;
    } cases[] = {
        {"data item only", pfx(contentInfo(kDataOid, tlv(0x04, tlv(0x30, certBag))), kMacNoIter), true, 1, 0},
        {"shrouded key in a plain item", pfx(contentInfo(kDataOid, tlv(0x04, tlv(0x30, shrouded))), kMacNoIter), true,
         0, 1},
        {"attributes read, unknown ones skipped",
         pfx(contentInfo(kDataOid, tlv(0x04, tlv(0x30, safeBag("1.2.840.113549.1.12.10.1.1", kPki, attrs)))),
             kMacNoIter),
         true, 1, 0},
        {"encrypted item", pfx(encItem(pbes2Algid(), protectedContents), kMacNoIter), true, 0, 1},
        {"encrypted item with AES skipped", pfx(encItem(aesAlgid, "x"), kMacNoIter), true, 0, 0},
        {"encrypted item of another content type skipped", pfx(encItem(pbes2Algid(), "x", "1.2.3"), kMacNoIter), true,
         0, 0},
        {"unknown item skipped", pfx(contentInfo("1.2.840.113549.1.7.3", tlv(0x30, "")), kMacNoIter), true, 0, 0},
        {"unknown bag skipped",
         pfx(contentInfo(kDataOid, tlv(0x04, tlv(0x30, safeBag("1.2.840.113549.1.12.10.1.5", tlv(0x30, ""))))),
             kMacNoIter),
         true, 0, 0},
        {"encrypted data version 1", pfx(encItem(pbes2Algid(), protectedContents, kDataOid, "02 01 01"), kMacNoIter),
         false, 0, 0},
        {"decrypted content no OCTET STRING of SafeContents",
         pfx(encItem(pbes2Algid(), XorCrypto::xored("\x05")), kMacNoIter), false, 0, 0},
        {"no MacData", tlv(0x30, unhex("02 01 03") + contentInfo(kDataOid, tlv(0x04, unhex("30 00")))), false, 0, 0},
        {"version 2", tlv(0x30, unhex("02 01 02") + contentInfo(kDataOid, tlv(0x04, unhex("30 00"))) + kMacNoIter),
         false, 0, 0},
        {"authSafe not data",
         tlv(0x30, unhex("02 01 03") + contentInfo("1.2.3", tlv(0x04, unhex("30 00"))) + kMacNoIter), false, 0, 0},
        {"friendlyName not BMPString",
         pfx(contentInfo(kDataOid, tlv(0x04, tlv(0x30, safeBag("1.2.840.113549.1.12.10.1.1", kPki,
                                                               tlv(0x31, tlv(0x30, oidTlv("1.2.840.113549.1.9.20") +
                                                                                       tlv(0x31, tlv(0x0C, "A")))))))),
             kMacNoIter),
         false, 0, 0},
        {"certBag without OCTET STRING",
         pfx(contentInfo(kDataOid, tlv(0x04, tlv(0x30, safeBag("1.2.840.113549.1.12.10.1.3",
                                                               tlv(0x30, oidTlv("1.2.840.113549.1.9.22.1") +
                                                                             tlv(0xA0, tlv(0x0C, "c"))))))),
             kMacNoIter),
         false, 0, 0},
    };
    for (const Case& c : cases) {
        XorCrypto crypto;
        pkcs12_easy_t p12;
        EXPECT_EQ(readP12(c.der, crypto, p12), c.ok) << c.what;
        if (!c.ok) continue;
        EXPECT_EQ(p12.open_bags.size(), c.open) << c.what;
        EXPECT_EQ(p12.protected_bags.size(), c.prot) << c.what;
        EXPECT_EQ(p12.mac.iterations, 1u) << c.what;
    }

    XorCrypto crypto;
    pkcs12_easy_t p12;
    ASSERT_TRUE(readP12(cases[0].der, crypto, p12));
    EXPECT_EQ(bytesOf(p12.open_bags[0].data), "SDSI");  // any certificate type is read
    pkcs12_easy_t shroudedRead;
    ASSERT_TRUE(readP12(cases[1].der, crypto, shroudedRead));
    EXPECT_EQ(hex(bytesOf(shroudedRead.protected_bags[0].data)), hex(kPki));
    pkcs12_easy_t attrRead;
    ASSERT_TRUE(readP12(cases[2].der, crypto, attrRead));
    EXPECT_EQ(hex(bytesOf(attrRead.open_bags[0].friendly_name)), "00 41");

    crypto.macOk = false;
    pkcs12_easy_t refused;
    EXPECT_FALSE(readP12(cases[0].der, crypto, refused));

    // A MacData without iterations reads as 1 and is written back with INTEGER 1.
    uint32_t clen = 0;
    const uint8_t* c = asn1_read_tag(0x30, kMacNoIter.data(), dk::len(kMacNoIter), &clen);
    pkcs12_mac_t mac;
    ASSERT_TRUE(asn_read_pkcs12_MacData(c, clen, mac));
    EXPECT_EQ(mac.iterations, 1u);
    EXPECT_EQ(hex(bytesOf(mac.digest_alg)), hex(oidTlv("1.2.643.2.2.9") + unhex("05 00")));
    std::string withCount = tlv(0x30, kMacNoIter.substr(2) + unhex("02 02 08 00"));
    c = asn1_read_tag(0x30, withCount.data(), dk::len(withCount), &clen);
    ASSERT_TRUE(asn_read_pkcs12_MacData(c, clen, mac));
    EXPECT_EQ(mac.iterations, 2048u);
    // An iteration count without content octets is refused, not read as the default.
    std::string emptyCount = tlv(0x30, kMacNoIter.substr(2) + unhex("02 00"));
    c = asn1_read_tag(0x30, emptyCount.data(), dk::len(emptyCount), &clen);
    EXPECT_FALSE(asn_read_pkcs12_MacData(c, clen, mac));
}

namespace {

bool sh(const std::string& cmd) { return kt::shell(cmd + " >/dev/null 2>&1").status == 0; }

// A GOST key and a self-signed certificate made by openssl with the engine.
bool makeGostCert(const std::string& dir) {
    return sh("cd " + dir +
              " && openssl genpkey -engine gost -algorithm gost2012_256 -pkeyopt paramset:TCA -out k.pem"
              " && openssl req -engine gost -new -x509 -key k.pem -subj /CN=gost -days 1 -out c.pem"
              " && openssl x509 -in c.pem -outform DER -out c.der"
              " && openssl pkey -engine gost -in k.pem -pubout -outform DER -out pub.der");
}

}  // namespace

TEST(Pkcs12Oracle, OpensslReadsOurFile) {
    KT_REQUIRE_PROGRAM("openssl");
    DK_REQUIRE_GOST_ENGINE();
    std::string dir = kt::makeTempDir("p12");
    ASSERT_TRUE(makeGostCert(dir));
    // Our PrivateKeyInfo of the engine's key.
    std::string theirKey;
    ASSERT_TRUE(sh("cd " + dir + " && openssl pkey -engine gost -in k.pem -outform DER -out k.der"));
    theirKey = kt::readFile(dir + "/k.der");
    asn_pkcs8_priv_key_info_t info;
    ASSERT_TRUE(asn_read_pkcs8_priv_key_info(theirKey.data(), dk::len(theirKey), info));
    pkcs8_pki_gost_t gost;
    gost.key_alg = PKCS8_GOST_2012_256;
    gost.private_key = info.private_key;
    std::string pki, cert = kt::readFile(dir + "/c.der"), keyId = "key-1";
    ASSERT_TRUE(asn_write_pkcs8_pki_gost(gost, pki));

    pkcs12_easy_t p12;
    pkcs12_bag_t certBag, keyBag;
    certBag.type = PKCS12_BAG_CERT;
    certBag.data = view(cert);
    certBag.local_key_id = view(keyId);
    keyBag.data = view(pki);
    keyBag.local_key_id = view(keyId);
    p12.open_bags.push_back(certBag);
    p12.protected_bags.push_back(keyBag);
    dk::GostPbeCrypto crypto("secret");
    std::string der;
    ASSERT_TRUE(asn_write_pkcs12_easy(p12, crypto, der));
    kt::writeFile(dir + "/ours.p12", der);

    ASSERT_TRUE(sh("cd " + dir +
                   " && openssl pkcs12 -engine gost -in ours.p12 -passin pass:secret -nokeys "
                   "-out outcert.pem && openssl x509 -in outcert.pem -outform DER -out outcert.der && "
                   "openssl pkcs12 -engine gost -in ours.p12 -passin pass:secret -nocerts -nodes -out outkey.pem && "
                   "openssl pkey -engine gost -in outkey.pem -pubout -outform DER -out outpub.der"));
    EXPECT_EQ(hex(kt::readFile(dir + "/outcert.der")), hex(cert));
    EXPECT_EQ(hex(kt::readFile(dir + "/outpub.der")), hex(kt::readFile(dir + "/pub.der")));
    EXPECT_FALSE(
        sh("cd " + dir + " && openssl pkcs12 -engine gost -in ours.p12 -passin pass:wrong -nokeys -out x.pem"));
}

TEST(Pkcs12Oracle, WeReadOpensslFiles) {
    KT_REQUIRE_PROGRAM("openssl");
    DK_REQUIRE_GOST_ENGINE();
    std::string dir = kt::makeTempDir("p12");
    ASSERT_TRUE(makeGostCert(dir));
    // Unencrypted bags under a GOST MAC, with a friendly name.
    ASSERT_TRUE(sh("cd " + dir +
                   " && openssl pkcs12 -engine gost -export -inkey k.pem -in c.pem -keypbe NONE "
                   "-certpbe NONE -macalg md_gost94 -name Ivan -passout pass:secret -out plain.p12"));
    std::string plain = kt::readFile(dir + "/plain.p12"), cert = kt::readFile(dir + "/c.der");
    dk::GostPbeCrypto crypto("secret");
    pkcs12_easy_t p12;
    ASSERT_TRUE(readP12(plain, crypto, p12));
    ASSERT_EQ(p12.open_bags.size(), 2u);
    EXPECT_TRUE(p12.protected_bags.empty());
    const pkcs12_bag_t* certBag = nullptr;
    const pkcs12_bag_t* keyBag = nullptr;
    for (const pkcs12_bag_t& b : p12.open_bags) (b.type == PKCS12_BAG_CERT ? certBag : keyBag) = &b;
    ASSERT_TRUE(certBag && keyBag);
    EXPECT_EQ(hex(bytesOf(certBag->data)), hex(cert));
    EXPECT_EQ(hex(bytesOf(certBag->friendly_name)), hex(unhex("00 49 00 76 00 61 00 6E")));
    EXPECT_EQ(certBag->local_key_id.length, 20u);
    EXPECT_EQ(hex(bytesOf(keyBag->local_key_id)), hex(bytesOf(certBag->local_key_id)));
    asn_pkcs8_priv_key_info_t info;
    EXPECT_TRUE(asn_read_pkcs8_priv_key_info(keyBag->data.data, keyBag->data.length, info));

    dk::GostPbeCrypto wrong("other");
    pkcs12_easy_t refused;
    EXPECT_FALSE(readP12(plain, wrong, refused));

    // The engine protects bags with PBES2 whose prf is HMAC GOST R 34.11-2012 512:
    // the MAC verifies, and both protected items are skipped without a decryption.
    ASSERT_TRUE(sh("cd " + dir +
                   " && openssl pkcs12 -engine gost -export -inkey k.pem -in c.pem -keypbe gost89 "
                   "-certpbe gost89 -macalg md_gost94 -passout pass:secret -out enc.p12"));
    std::string enc = kt::readFile(dir + "/enc.p12");
    pkcs12_easy_t skipped;
    ASSERT_TRUE(readP12(enc, crypto, skipped));
    EXPECT_TRUE(skipped.open_bags.empty());
    EXPECT_TRUE(skipped.protected_bags.empty());
    EXPECT_EQ(crypto.decrypts, 0);
}
