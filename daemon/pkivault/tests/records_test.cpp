// The byte forms of the certificate manager's records on the bridge.
#include <gtest/gtest.h>

#include "cmdlink/stream.h"
#include "pkivault/cert_file.h"
#include "pkivault/cert_request.h"

namespace {

// The bytes are in the host's order, so the expected strings match only while the stream writes
// integers in that order too.
std::string U32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string U64(uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
// A text is a four-byte length and then its bytes, with no terminator; an empty text is four zero
// bytes.
std::string Str(const std::string& s) { return U32(uint32_t(s.size())) + s; }

TEST(BridgeRecords, TokenAndCertificateFormsFieldByField) {
    PKCS11::TokenInfo token;
    token.tokenId = 7;
    token.label = "L";
    token.serialNumber = "S";
    token.trustCapable = true;
    token.pinSaved = true;
    std::string out;
    CommandStreamOut(out) << token;
    // The last six bytes are one-byte flags, and the two set above account for the two ones. The
    // length is explicit because the literal holds zero bytes.
    EXPECT_EQ(out,
              U32(7) + Str("L") + Str("") + Str("") + Str("S") + Str("") + Str("") + std::string("\0\1\0\0\0\1", 6));

    CertInfo info;
    info.id = std::string("\x01\x02", 2);
    info.serial = "1A";
    info.subject = "CN=s";
    info.issuer = "CN=i";
    info.valid_from = 1;
    info.valid_to = 2;
    info.key_alg = 0x10E;
    info.sign_alg = 0x9010E;
    info.is_ca = true;
    info.version = 3;
    info.key_length = 512;
    info.kind = 5;
    out.clear();
    CommandStreamOut(out) << info;
    EXPECT_EQ(out, Str(info.id) + Str("1A") + Str("CN=s") + Str("CN=i") + U64(1) + U64(2) + U32(0x10E) + U32(0x9010E) +
                       std::string(1, '\1') + U32(3) + U32(512) + U32(5));
    CertInfo back;
    CommandStreamIn in(out);
    in >> back;
    // Nothing may be left over: the reader takes exactly the bytes the writer made.
    EXPECT_EQ(in.remaining(), 0u);
    EXPECT_EQ(back.id, info.id);
    EXPECT_EQ(back.serial, info.serial);
    EXPECT_EQ(back.subject, info.subject);
    EXPECT_EQ(back.issuer, info.issuer);
    EXPECT_EQ(back.valid_from, info.valid_from);
    EXPECT_EQ(back.valid_to, info.valid_to);
    EXPECT_EQ(back.key_alg, info.key_alg);
    EXPECT_EQ(back.sign_alg, info.sign_alg);
    EXPECT_EQ(back.is_ca, info.is_ca);
    EXPECT_EQ(back.version, info.version);
    EXPECT_EQ(back.key_length, info.key_length);
    EXPECT_EQ(back.kind, info.kind);

    // A flag reads as true only from the byte 1.
    std::string two = out;
    // The flag is followed by three four-byte numbers (version, key length, kind), so it is the
    // 13th byte from the end.
    two[two.size() - 13] = '\2';
    CommandStreamIn in2(two);
    in2 >> back;
    // The first read left this field true, so false here also shows that the reader overwrote it.
    EXPECT_FALSE(back.is_ca);
}

TEST(BridgeRecords, RequestExtensionsOptionsAndOffers) {
    // The request's flag travels after its strings.
    const std::string request = U32(1) + U32(2048) + U32(0x40000) + Str("CN=r") + Str("ip") + Str("e") + Str("d") +
                                Str("u") + Str("eku") + std::string(1, '\1') + Str("seed");
    CertRequestInfo info;
    CommandStreamIn in(request);
    in >> info;
    EXPECT_EQ(in.remaining(), 0u);
    EXPECT_EQ(info.key_length, 2048u);
    EXPECT_EQ(info.subject, "CN=r");
    EXPECT_EQ(info.ext_key_usage_value, "eku");
    EXPECT_TRUE(info.exportable);
    EXPECT_EQ(info.random_seed, "seed");
    // The final text still announces 4 bytes but only "se" remains, so reading it must throw and
    // not return a short seed.
    const std::string shortened = request.substr(0, request.size() - 2);  // the stream reads in place
    CommandStreamIn cut(shortened);
    EXPECT_THROW(cut >> info, CommandStreamError);

    // Extensions: sixteen texts, the unknown list (a zero count when empty),
    // the key's end and the usage OIDs.
    CertExtentions ext;
    ext.md5_fingerprint = "M";
    ext.ext_key_usage_oids = "1.2";
    std::string out;
    CommandStreamOut(out) << ext;
    std::string expected = Str("M");
    // "M" is the first of the sixteen texts; the other fifteen are empty and take 60 zero bytes.
    for (int i = 0; i < 15; ++i) expected += Str("");
    // The test never sets the key's end, so CERT_TIME_NONE is its default value.
    expected += U32(0) + U64(CERT_TIME_NONE) + Str("1.2");
    EXPECT_EQ(out, expected);

    CertImportOption option;
    option.mode = CertImportTrusted;
    option.tokens = {0, 2};
    out.clear();
    CommandStreamOut(out) << option;
    // The nested info is written by its own operator, so this case checks only what follows it:
    // the mode, the count of tokens and the token numbers 0 and 2.
    std::string info12;
    CommandStreamOut(info12) << option.info;
    EXPECT_EQ(out, info12 + U32(1) + U32(2) + U32(0) + U32(2));

    CertRequestKeyInfo offer;
    offer.key_alg = 1;
    offer.key_sizes = {512, 1024};
    offer.hash_algs = {0x20000};
    out.clear();
    CommandStreamOut writer(out);
    writer << std::vector<CertRequestKeyInfo>{offer};
    // Each vector is preceded by its count: one offer, its algorithm, two sizes, then one digest.
    EXPECT_EQ(out, U32(1) + U32(1) + U32(2) + U32(512) + U32(1024) + U32(1) + U32(0x20000));
}

}  // namespace
