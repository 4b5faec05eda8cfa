// Public keys and DSA signature values, from keys that openssl generates.
#include <gtest/gtest.h>
#include <stdio.h>

#include <sstream>
#include <utility>
#include <vector>

#include "derkit.h"
#include "test_util.h"

using dk::hex;
using dk::unhex;

namespace {

std::string oidText(const blob_t& oid) {
    std::string s;
    oid_asn_to_str_(oid.data, oid.data + oid.length, s);
    return s;
}

std::string bytes(const blob_t& b) { return std::string(reinterpret_cast<const char*>(b.data), b.length); }

}  // namespace

TEST(PubKey, RsaFromOpenssl) {
    KT_REQUIRE_PROGRAM("openssl");
    std::string dir = kt::makeTempDir("rsa");
    ASSERT_EQ(kt::shell("cd " + dir +
                        " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out k.pem "
                        "2>/dev/null && openssl pkey -in k.pem -pubout -outform DER -out pub.der")
                  .status,
              0);
    std::string der = kt::readFile(dir + "/pub.der");
    auto mod = kt::run({"openssl", "rsa", "-in", dir + "/k.pem", "-noout", "-modulus"});
    ASSERT_EQ(mod.status, 0);
    std::string modulus = mod.output.substr(mod.output.find('=') + 1);
    modulus.erase(modulus.find_last_not_of("\n") + 1);

    asn_pubkey_t key;
    ASSERT_TRUE(asn_read_pubkey(der.data(), dk::len(der), key));
    EXPECT_EQ(oidText(key.alg_oid), "1.2.840.113549.1.1.1");
    EXPECT_EQ(PKI_OID_TO_KEY_ALG(key.alg_oid.data, key.alg_oid.length), PKI_ALG_RSA);
    EXPECT_EQ(hex(bytes(key.alg_params)), "05 00");
    asn_rsa_pubkey_t rsa;
    ASSERT_TRUE(asn_read_rsa_pubkey(key, rsa));
    EXPECT_EQ(hex(bytes(rsa.modulus)), hex(unhex(modulus)));
    EXPECT_EQ(hex(bytes(rsa.exponent)), "01 00 01");

    // Every shorter prefix is refused without reading past it.
    for (uint32_t n = 0; n < der.size(); ++n) {
        std::string cut = der.substr(0, n);
        EXPECT_FALSE(asn_read_pubkey(cut.data(), n, key)) << n;
    }
}

TEST(PubKey, RsaModulusZeros) {
    struct Case {
        const char* bits;
        const char* modulus;
    } cases[] = {
        {"30 07 02 02 00 C3 02 01 03", "C3"},
        {"30 06 02 01 00 02 01 03", "00"},
        {"30 08 02 03 00 00 05 02 01 03", "05"},
    };
    for (const Case& c : cases) {
        std::string b = unhex(c.bits);
        asn_pubkey_t key{};
        key.key_bits = blob_t{dk::len(b), dk::u8(b)};
        asn_rsa_pubkey_t rsa;
        ASSERT_TRUE(asn_read_rsa_pubkey(key, rsa)) << c.bits;
        EXPECT_EQ(hex(bytes(rsa.modulus)), c.modulus);
    }
    // One INTEGER, or an INTEGER without content octets, is no key.
    for (const char* bits : {"30 03 02 01 05", "30 05 02 00 02 01 03", "30 05 02 01 05 02 00"}) {
        std::string b = unhex(bits);
        asn_pubkey_t key{};
        key.key_bits = blob_t{dk::len(b), dk::u8(b)};
        asn_rsa_pubkey_t rsa;
        EXPECT_FALSE(asn_read_rsa_pubkey(key, rsa)) << bits;
    }
}

TEST(PubKey, GostFromOpensslEngine) {
    KT_REQUIRE_PROGRAM("openssl");
    std::string dir = kt::makeTempDir("gost");
    if (kt::shell("cd " + dir +
                  " && openssl genpkey -engine gost -algorithm gost2012_256 -pkeyopt paramset:A "
                  "-out k.pem >/dev/null 2>&1 && openssl pkey -engine gost -in k.pem -pubout -outform DER "
                  "-out pub.der 2>/dev/null")
            .status != 0)
        GTEST_SKIP() << "needs the GOST engine for openssl";
    std::string der = kt::readFile(dir + "/pub.der");
    asn_pubkey_t key;
    ASSERT_TRUE(asn_read_pubkey(der.data(), dk::len(der), key));
    EXPECT_EQ(PKI_OID_TO_KEY_ALG(key.alg_oid.data, key.alg_oid.length), PKI_ALG_GOST3410_2012_256);
    asn_gost_pubkey_t gost;
    ASSERT_TRUE(asn_read_gost_pubkey(key, gost));
    EXPECT_EQ(hex(bytes(gost.public_key_param_set)), hex(unhex("06 07 2A 85 03 02 02 23 01")));
    EXPECT_EQ(hex(bytes(gost.digest_param_set)), hex(unhex("06 08 2A 85 03 07 01 01 02 02")));
    EXPECT_EQ(gost.encryption_param_set.length, 0u);
    EXPECT_EQ(gost.public_key.length, 64u);
}

TEST(PubKey, GostParameterForms) {
    struct Case {
        const char* params;
        bool ok;
        uint32_t encryption_len;
    } cases[] = {
        {"30 08 06 02 2A 03 06 02 2A 04", true, 0},
        {"30 0C 06 02 2A 03 06 02 2A 04 06 02 2A 05", true, 4},
        {"30 04 06 02 2A 03", false, 0},  // the digest parameter set is required
        {"05 00", false, 0},
    };
    std::string bits = unhex("04 02 AA BB");
    for (const Case& c : cases) {
        std::string p = unhex(c.params);
        asn_pubkey_t key{};
        key.alg_params = blob_t{dk::len(p), dk::u8(p)};
        key.key_bits = blob_t{dk::len(bits), dk::u8(bits)};
        asn_gost_pubkey_t gost;
        EXPECT_EQ(asn_read_gost_pubkey(key, gost), c.ok) << c.params;
        if (c.ok) {
            EXPECT_EQ(gost.encryption_param_set.length, c.encryption_len);
            EXPECT_EQ(hex(bytes(gost.public_key)), "AA BB");
        }
    }
    std::string p = unhex("30 08 06 02 2A 03 06 02 2A 04"), notOctets = unhex("03 02 00 BB");
    asn_pubkey_t key{};
    key.alg_params = blob_t{dk::len(p), dk::u8(p)};
    key.key_bits = blob_t{dk::len(notOctets), dk::u8(notOctets)};
    asn_gost_pubkey_t gost;
    EXPECT_FALSE(asn_read_gost_pubkey(key, gost));
}

TEST(PubKey, SpkiForms) {
    asn_pubkey_t key;
    std::string noParams = unhex("30 0A 30 04 06 02 2A 03 03 02 00 AA");
    ASSERT_TRUE(asn_read_pubkey(noParams.data(), dk::len(noParams), key));
    EXPECT_EQ(key.alg_params.length, 0u);
    EXPECT_EQ(hex(bytes(key.key_bits)), "AA");
    std::string emptyBits = unhex("30 08 30 04 06 02 2A 03 03 00");
    EXPECT_FALSE(asn_read_pubkey(emptyBits.data(), dk::len(emptyBits), key));
    std::string noOid = unhex("30 08 30 02 05 00 03 02 00 AA");
    EXPECT_FALSE(asn_read_pubkey(noOid.data(), dk::len(noOid), key));
}

// r and s are the content octets exactly as the DER holds them, wherever
// openssl's own parser places them; short values (about one signature in
// 32,000 has a 19-byte or shorter r or s) are no different.
TEST(DsaSignature, FromOpenssl) {
    KT_REQUIRE_PROGRAM("openssl");
    std::string dir = kt::makeTempDir("dsa");
    ASSERT_EQ(kt::shell("cd " + dir +
                        " && openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 "
                        "-out p.pem 2>/dev/null && openssl genpkey -paramfile p.pem -out k.pem 2>/dev/null && "
                        "printf abc > m && openssl dgst -sha1 -sign k.pem -out s m")
                  .status,
              0);
    std::string sig = kt::readFile(dir + "/s");
    // "    2:d=1  hl=2 l=  21 prim: INTEGER   :..." gives offset, header and content length.
    std::string parsed = kt::run({"openssl", "asn1parse", "-inform", "DER", "-in", dir + "/s"}).output;
    std::vector<std::pair<size_t, size_t>> integers;  // content offset, length
    std::istringstream lines(parsed);
    for (std::string line; std::getline(lines, line);) {
        unsigned offset, depth, header, length;
        if (line.find("prim: INTEGER") != std::string::npos &&
            sscanf(line.c_str(), " %u:d=%u hl=%u l= %u", &offset, &depth, &header, &length) == 4)
            integers.emplace_back(offset + header, length);
    }
    ASSERT_EQ(integers.size(), 2u) << parsed;
    asn_dsa_certsign_t rs;
    ASSERT_TRUE(asn_read_dsa_certsign(sig.data(), dk::len(sig), rs));
    const auto* base = reinterpret_cast<const uint8_t*>(sig.data());
    EXPECT_EQ(size_t(rs.r.data - base), integers[0].first);
    EXPECT_EQ(rs.r.length, integers[0].second);
    EXPECT_EQ(size_t(rs.s.data - base), integers[1].first);
    EXPECT_EQ(rs.s.length, integers[1].second);
    EXPECT_FALSE(asn_read_dsa_certsign(sig.data(), dk::len(sig) - 1, rs));
    for (const char* empty : {"30 05 02 00 02 01 01", "30 05 02 01 01 02 00"}) {
        std::string e = unhex(empty);
        EXPECT_FALSE(asn_read_dsa_certsign(e.data(), dk::len(e), rs)) << empty;
    }
}

TEST(DsaSignature, ShortValuesKeepTheirOctets) {
    struct Case {
        const char* der;
        const char* r;
        const char* s;
    } cases[] = {
        {"30 06 02 01 01 02 01 7F", "01", "7F"},
        {"30 07 02 01 05 02 02 00 80", "05", "00 80"},  // the leading zero of a positive value stays
    };
    for (const Case& c : cases) {
        const std::string der = unhex(c.der);
        asn_dsa_certsign_t rs;
        ASSERT_TRUE(asn_read_dsa_certsign(der.data(), dk::len(der), rs)) << c.der;
        EXPECT_EQ(hex(bytes(rs.r)), c.r) << c.der;
        EXPECT_EQ(hex(bytes(rs.s)), c.s) << c.der;
    }
}
