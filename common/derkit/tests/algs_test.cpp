// The algorithm enumeration, its OIDs and names, the IKEv2 signature
// AlgorithmIdentifiers, public keys and DigestInfo.
#include <gtest/gtest.h>

#include "derkit.h"
#include "test_util.h"

using dk::hex;
using dk::unhex;

namespace {

std::string oidBytes(const char* dotted) {
    uint8_t buf[512];
    uint32_t n = oid_str_to_asn_(dotted, dotted + strlen(dotted), buf);
    return std::string(reinterpret_cast<const char*>(buf), n);
}

std::string str(asn_const_bytes_t b) { return std::string(reinterpret_cast<const char*>(b.data), b.size); }

struct Row {
    pki_alg_t value;
    const char* oid;
};

const Row kHash[] = {
    {0x70000, "1.2.840.113549.2.2"},     {0x80000, "1.2.840.113549.2.5"},     {0x10000, "1.3.14.3.2.18"},
    {0x20000, "1.3.14.3.2.26"},          {0x30000, "2.16.840.1.101.3.4.2.4"}, {0x40000, "2.16.840.1.101.3.4.2.1"},
    {0x50000, "2.16.840.1.101.3.4.2.2"}, {0x60000, "2.16.840.1.101.3.4.2.3"}, {0x90000, "1.2.643.2.2.9"},
    {0x2090000, "1.2.643.2.2.9"},        {0x1090000, "1.3.6.1.4.1.3670.1.5"}, {0xA0000, "1.2.643.7.1.1.2.2"},
    {0xB0000, "1.2.643.7.1.1.2.3"},
};
const Row kKey[] = {
    {0x1, "1.2.840.113549.1.1.1"}, {0x3, "1.2.840.10040.4.1"},           {0xE, "1.2.643.2.2.20"},
    {0x200000E, "1.2.643.2.2.20"}, {0x100000E, "1.3.6.1.4.1.3670.1.10"}, {0x400000E, "1.3.6.1.4.1.5849.1.1.5"},
    {0x10E, "1.2.643.2.2.19"},     {0x200010E, "1.2.643.2.2.19"},        {0x400010E, "1.3.6.1.4.1.5849.1.6.2"},
    {0x10F, "1.2.643.7.1.1.1.1"},  {0x110, "1.2.643.7.1.1.1.2"},
};
const Row kSign[] = {
    {0x20001, "1.2.840.113549.1.1.5"},     {0x20001, "1.3.14.3.2.29"},
    {0x30001, "1.2.840.113549.1.1.14"},    {0x40001, "1.2.840.113549.1.1.11"},
    {0x50001, "1.2.840.113549.1.1.12"},    {0x60001, "1.2.840.113549.1.1.13"},
    {0x70001, "1.2.840.113549.1.1.2"},     {0x80001, "1.2.840.113549.1.1.4"},
    {0x20003, "1.2.840.10040.4.3"},        {0x2, "1.2.840.113549.1.1.10"},
    {0x20002, "1.2.840.113549.1.1.10"},    {0x30002, "1.2.840.113549.1.1.10"},
    {0x40002, "1.2.840.113549.1.1.10"},    {0x50002, "1.2.840.113549.1.1.10"},
    {0x60002, "1.2.840.113549.1.1.10"},    {0x9000E, "1.2.643.2.2.4"},
    {0x209000E, "1.2.643.2.2.4"},          {0x109000E, "1.3.6.1.4.1.3670.1.6"},
    {0x409000E, "1.3.6.1.4.1.5849.1.3.1"}, {0x9010E, "1.2.643.2.2.3"},
    {0x209010E, "1.2.643.2.2.3"},          {0x409010E, "1.3.6.1.4.1.5849.1.3.2"},
    {0xA010F, "1.2.643.7.1.1.3.2"},        {0xB0110, "1.2.643.7.1.1.3.3"},
};

// Both directions for every row: a value gives its first row's OID, an OID its first row's value.
template <size_t N>
void checkTable(const Row (&rows)[N], asn_const_bytes_t (*toOid)(pki_alg_t),
                pki_alg_t (*fromOid)(const uint8_t*, uint32_t)) {
    for (const Row& r : rows) {
        const Row* firstByValue = nullptr;
        const Row* firstByOid = nullptr;
        for (const Row& o : rows) {
            if (!firstByValue && o.value == r.value) firstByValue = &o;
            if (!firstByOid && strcmp(o.oid, r.oid) == 0) firstByOid = &o;
        }
        EXPECT_EQ(hex(str(toOid(r.value))), hex(oidBytes(firstByValue->oid))) << std::hex << r.value;
        std::string oid = oidBytes(r.oid);
        EXPECT_EQ(fromOid(dk::u8(oid), dk::len(oid)), firstByOid->value) << r.oid;
    }
}

}  // namespace

TEST(PkiAlg, EveryTableRowBothWays) {
    checkTable(kHash, PKI_HASH_ALG_TO_OID, PKI_OID_TO_HASH_ALG);
    checkTable(kKey, PKI_KEY_ALG_TO_OID, PKI_OID_TO_KEY_ALG);
    checkTable(kSign, PKI_CERT_SIGN_ALG_TO_OID, PKI_OID_TO_CERT_SIGN_ALG);

    EXPECT_EQ(PKI_CERT_SIGN_ALG_TO_OID(0x200010E).size, 0u);  // a key, not a signature
    EXPECT_EQ(PKI_CERT_SIGN_ALG_TO_OID(0x200010E).data, nullptr);
    EXPECT_EQ(PKI_HASH_ALG_TO_OID(0).size, 0u);
    EXPECT_EQ(PKI_OID_TO_KEY_ALG(nullptr, 0), 0u);

    struct Case {
        const char* oid;
        pki_alg_t alg;
    } cases[] = {
        {"1.2.643.7.1.1.2.2", 0xA0000}, {"1.2.643.7.1.1.3.2", 0xA010F}, {"1.2.643.2.2.19", 0x10E},
        {"1.2.840.113549.1.1.10", 0x2}, {"1.2.643.2.2.9", 0x90000},     {"2.5.4.3", 0},
    };
    for (const Case& c : cases) {
        std::string oid = oidBytes(c.oid);
        EXPECT_EQ(PKI_OID_TO_ALG(dk::u8(oid), dk::len(oid)), c.alg) << c.oid;
    }
}

TEST(PkiAlg, DisplayNames) {
    size_t rows = 0;
    for (const derkit::IntToString* p = derkit::I2S_PKI_ALG_T; p->name; ++p) ++rows;
    EXPECT_EQ(rows, 62u);
    EXPECT_STREQ(derkit::I2S_PKI_ALG_T->getString(0x90000, "unknown"), "GOST 34.11-94");
    EXPECT_STREQ(derkit::I2S_PKI_ALG_T->getString(0x20001, "unknown"), "sha1RSA");
    EXPECT_STREQ(derkit::I2S_PKI_ALG_T->getString(0x10E, "unknown"), "GOST R 34.10-2001");
    EXPECT_STREQ(derkit::I2S_PKI_ALG_T->getString(0x209010E, "unknown"), "GOST R 34.11/34.10-2001 (CryptoPro)");
    EXPECT_STREQ(derkit::I2S_PKI_ALG_T->getString(0xD, "unknown"), "unknown");  // HMAC alone has no name
    EXPECT_EQ(derkit::I2S_PKI_ALG_T->getInt("SHA256rsa", 0), 0x40001u);
    EXPECT_EQ(derkit::I2S_PKI_ALG_T->getInt("no such", 77), 77u);
    EXPECT_EQ(derkit::I2S_PKI_ALG_T->getInt(nullptr, 5), 5u);
}

namespace {

struct IkeRow {
    pki_alg_t value;
    const char* der;
    pki_alg_t reads_back;
    const char* genconf;  // the same AlgorithmIdentifier described for openssl asn1parse -genconf
};

#define RSA_CONF(name) "asn1=SEQUENCE:a\n[a]\noid=OID:" name "\np=NULL\n"
#define PSS_CONF(hash)                                                                                             \
    "asn1=SEQUENCE:a\n[a]\noid=OID:RSASSA-PSS\np=SEQUENCE:pss\n[pss]\nh=EXPLICIT:0,SEQUENCE:h\n[h]\noid=OID:" hash \
    "\nn=NULL\n"
#define BARE_CONF(oid) "asn1=SEQUENCE:a\n[a]\noid=OID:" oid "\n"

const IkeRow kIke[] = {
    {0x20001, "30 0D 06 09 2A 86 48 86 F7 0D 01 01 05 05 00", 0x20001, RSA_CONF("sha1WithRSAEncryption")},
    {0x30001, "30 0D 06 09 2A 86 48 86 F7 0D 01 01 0E 05 00", 0x30001, RSA_CONF("sha224WithRSAEncryption")},
    {0x40001, "30 0D 06 09 2A 86 48 86 F7 0D 01 01 0B 05 00", 0x40001, RSA_CONF("sha256WithRSAEncryption")},
    {0x50001, "30 0D 06 09 2A 86 48 86 F7 0D 01 01 0C 05 00", 0x50001, RSA_CONF("sha384WithRSAEncryption")},
    {0x60001, "30 0D 06 09 2A 86 48 86 F7 0D 01 01 0D 05 00", 0x60001, RSA_CONF("sha512WithRSAEncryption")},
    {0x70001, "30 0D 06 09 2A 86 48 86 F7 0D 01 01 02 05 00", 0x70001, RSA_CONF("md2WithRSAEncryption")},
    {0x80001, "30 0D 06 09 2A 86 48 86 F7 0D 01 01 04 05 00", 0x80001, RSA_CONF("md5WithRSAEncryption")},
    {0x20003, "30 09 06 07 2A 86 48 CE 38 04 03", 0x20003, BARE_CONF("dsaWithSHA1")},
    {0x2, "30 0B 06 09 2A 86 48 86 F7 0D 01 01 0A", 0x20002, BARE_CONF("RSASSA-PSS")},
    {0x20002, "30 0D 06 09 2A 86 48 86 F7 0D 01 01 0A 30 00", 0x20002,
     "asn1=SEQUENCE:a\n[a]\noid=OID:RSASSA-PSS\np=SEQUENCE:e\n[e]\n"},
    {0x30002, "30 1E 06 09 2A 86 48 86 F7 0D 01 01 0A 30 11 A0 0F 30 0D 06 09 60 86 48 01 65 03 04 02 04 05 00",
     0x30002, PSS_CONF("sha224")},
    {0x40002, "30 1E 06 09 2A 86 48 86 F7 0D 01 01 0A 30 11 A0 0F 30 0D 06 09 60 86 48 01 65 03 04 02 01 05 00",
     0x40002, PSS_CONF("sha256")},
    {0x50002, "30 1E 06 09 2A 86 48 86 F7 0D 01 01 0A 30 11 A0 0F 30 0D 06 09 60 86 48 01 65 03 04 02 02 05 00",
     0x50002, PSS_CONF("sha384")},
    {0x60002, "30 1E 06 09 2A 86 48 86 F7 0D 01 01 0A 30 11 A0 0F 30 0D 06 09 60 86 48 01 65 03 04 02 03 05 00",
     0x60002, PSS_CONF("sha512")},
    {0x9000E, "30 08 06 06 2A 85 03 02 02 04", 0x9000E, BARE_CONF("1.2.643.2.2.4")},
    {0x209000E, "30 08 06 06 2A 85 03 02 02 04", 0x9000E, BARE_CONF("1.2.643.2.2.4")},
    {0x109000E, "30 0B 06 09 2B 06 01 04 01 9C 56 01 06", 0x109000E, BARE_CONF("1.3.6.1.4.1.3670.1.6")},
    {0x409000E, "30 0C 06 0A 2B 06 01 04 01 AD 59 01 03 01", 0x409000E, BARE_CONF("1.3.6.1.4.1.5849.1.3.1")},
    {0x9010E, "30 08 06 06 2A 85 03 02 02 03", 0x9010E, BARE_CONF("1.2.643.2.2.3")},
    {0x209010E, "30 08 06 06 2A 85 03 02 02 03", 0x9010E, BARE_CONF("1.2.643.2.2.3")},
    {0x409010E, "30 0C 06 0A 2B 06 01 04 01 AD 59 01 03 02", 0x409010E, BARE_CONF("1.3.6.1.4.1.5849.1.3.2")},
    {0xA010F, "30 0A 06 08 2A 85 03 07 01 01 03 02", 0xA010F, BARE_CONF("1.2.643.7.1.1.3.2")},
    {0xB0110, "30 0A 06 08 2A 85 03 07 01 01 03 03", 0xB0110, BARE_CONF("1.2.643.7.1.1.3.3")},
};

pki_alg_t readBack(const std::string& der) {
    asn_ike_signalg_t alg;
    if (!asn_read_ike_signalg(der.data(), dk::len(der), alg)) return 0xFFFFFFFF;
    return alg.to_pki_alg();
}

}  // namespace

TEST(IkeSignAlg, FormedAndReadBackForEveryRow) {
    for (const IkeRow& r : kIke) {
        std::string der = str(asn_form_ike_signalg(r.value));
        EXPECT_EQ(hex(der), r.der) << std::hex << r.value;
        EXPECT_EQ(readBack(der), r.reads_back) << std::hex << r.value;
    }
    EXPECT_EQ(asn_form_ike_signalg(0x10E).size, 0u);
    EXPECT_EQ(asn_form_ike_signalg(0x10001).size, 0u);
}

TEST(IkeSignAlg, BytesMatchOpensslEncoder) {
    KT_REQUIRE_PROGRAM("openssl");
    for (const IkeRow& r : kIke) {
        std::string dir = kt::makeTempDir("alg");
        kt::writeFile(dir + "/conf", r.genconf);
        auto res = kt::run({"openssl", "asn1parse", "-genconf", dir + "/conf", "-out", dir + "/der", "-noout"});
        ASSERT_EQ(res.status, 0) << r.genconf;
        EXPECT_EQ(hex(kt::readFile(dir + "/der")), r.der) << r.genconf;
    }
}

TEST(IkeSignAlg, SameAsRfc7427AppendixA) {
    // The identifiers that RFC 7427 Appendix A lists with the same parameters.
    struct Case {
        pki_alg_t value;
        const char* rfc;
    } cases[] = {
        {0x20001, "30 0d 06 09 2a 86 48 86 f7 0d 01 01 05 05 00"},
        {0x40001, "30 0d 06 09 2a 86 48 86 f7 0d 01 01 0b 05 00"},
        {0x50001, "30 0d 06 09 2a 86 48 86 f7 0d 01 01 0c 05 00"},
        {0x60001, "30 0d 06 09 2a 86 48 86 f7 0d 01 01 0d 05 00"},
        {0x20003, "30 09 06 07 2a 86 48 ce 38 04 03"},
        {0x2, "30 0b 06 09 2a 86 48 86 f7 0d 01 01 0a"},
        {0x20002, "30 0d 06 09 2a 86 48 86 f7 0d 01 01 0a 30 00"},
    };
    for (const Case& c : cases) EXPECT_EQ(hex(str(asn_form_ike_signalg(c.value))), hex(unhex(c.rfc)));
}

TEST(IkeSignAlg, ReceivedPssParameters) {
    const std::string pss = "06 09 2A 86 48 86 F7 0D 01 01 0A";
    struct Case {
        const char* params;  // after the OID, inside and beyond the SEQUENCE
        pki_alg_t alg;
    } cases[] = {
        {"", 0x20002},
        {"30 00", 0x20002},
        {"05 00", 0},  // parameters that are no SEQUENCE
        {"30 11 A0 0F 30 0D 06 09 60 86 48 01 65 03 04 02 01 05 00", 0x40002},
        {"30 0F A0 0D 30 0B 06 09 60 86 48 01 65 03 04 02 01", 0x40002},  // hash without NULL
        {"30 11 A0 0F 30 0D 06 09 60 86 48 01 65 03 04 02 09 05 00", 0},  // unknown hash
        {"30 0C A0 0A 30 08 06 06 2A 85 03 02 02 09", 0x90002},
        // mask generation, salt length and trailer are read for form only
        {"30 34 A0 0F 30 0D 06 09 60 86 48 01 65 03 04 02 02 05 00 A1 1C 30 1A 06 09 2A 86 48 86 F7 0D 01 01 08 30 0D"
         " 06 09 60 86 48 01 65 03 04 02 02 05 00 A2 03 02 01 30",
         0x50002},
        {"30 05 A2 03 02 01 20", 0x20002},
        {"30 05 A2 03 04 01 20", 0},  // salt length that is no INTEGER
        {"30 04 A0 02 05 00", 0},     // [0] without an AlgorithmIdentifier
        {"30 05 A0 05 30 03", 0},     // [0] longer than the parameters
    };
    for (const Case& c : cases) {
        std::string body = unhex(pss + " " + c.params);
        std::string der = unhex("30") + char(body.size()) + body;
        EXPECT_EQ(readBack(der), c.alg) << c.params;
    }
    std::string sha256rsa = unhex("30 0D 06 09 2A 86 48 86 F7 0D 01 01 0B 01 01 FF");  // parameters ignored
    EXPECT_EQ(readBack(sha256rsa), 0x40001u);
    EXPECT_EQ(readBack(unhex("30 05 06 03 55 04 03")), 0u);
    EXPECT_EQ(readBack(unhex("30 05 06 03 55 04")), 0xFFFFFFFFu);
    EXPECT_EQ(readBack(unhex("04 00")), 0xFFFFFFFFu);
}

TEST(DigestInfo, WrapAndRead) {
    std::string digest(20, '\x11');
    std::string info = digest;
    ASSERT_TRUE(asn_add_alg_to_digest(info, 0x20000));
    EXPECT_EQ(hex(info), hex(unhex("30 21 30 09 06 05 2B 0E 03 02 1A 05 00 04 14") + digest));
    asn_algorid_t alg;
    ASSERT_TRUE(asn_read_alg_from_digest(alg, info));
    EXPECT_EQ(PKI_OID_TO_HASH_ALG(alg.oid.data, alg.oid.length), 0x20000u);

    // A hash without an OID is refused, never wrapped with an empty one.
    for (pki_alg_t notAHash : {pki_alg_t(0x12345), pki_alg_t(0), pki_alg_t(0x40001), pki_alg_t(0x1090001)}) {
        std::string unknown = "ab";
        EXPECT_FALSE(asn_add_alg_to_digest(unknown, notAHash)) << std::hex << notAHash;
        EXPECT_EQ(unknown, "ab");
    }

    alg.oid = blob_t{3, dk::u8(info)};
    EXPECT_FALSE(asn_read_alg_from_digest(alg, unhex("30 1F 30 07 06 05 2B 0E 03 02 1A 04 14") + digest));
    EXPECT_EQ(alg.oid.data, nullptr);  // cleared first
    EXPECT_FALSE(asn_read_alg_from_digest(alg, info.substr(0, info.size() - 1)));
}

TEST(DigestInfo, MatchesOpensslSignatureEncoding) {
    KT_REQUIRE_PROGRAM("openssl");
    // openssl pkeyutl -sign with a digest name pads the DigestInfo; recover it with -verifyrecover.
    std::string dir = kt::makeTempDir("rsa");
    ASSERT_EQ(kt::shell("cd " + dir +
                        " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out k.pem "
                        "2>/dev/null && printf '%032d' 0 > d && openssl pkeyutl -sign -inkey k.pem -in d "
                        "-pkeyopt digest:sha256 -out s && openssl pkeyutl -verifyrecover -inkey k.pem -in s "
                        "-pkeyopt rsa_padding_mode:pkcs1 -out r")
                  .status,
              0);
    std::string digest(32, '0');
    ASSERT_TRUE(asn_add_alg_to_digest(digest, 0x40000));
    EXPECT_EQ(hex(kt::readFile(dir + "/r")), hex(digest));
}
