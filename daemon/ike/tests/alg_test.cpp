// The algorithm table and the provider request built from an id.
#include <gtest/gtest.h>

#include <string>

#include "ike/ike_alg.h"
#include "settingstore/server.h"

// Most ids here carry a key length in bytes in their low byte, and whether that byte is acceptable
// depends on the rest of the id. 0x2002F accepts 0x10, 0x18 and 0x20 (16, 24 and 32 bytes) but
// neither 0x30 nor 0. 0x1001A takes only the zero code of the two tried, and 0x20040 takes 0x20
// but not 0x10.
TEST(AlgTable, KeyLengthsAndCodes) {
    struct Case {
        uint32_t id;
        unsigned valid;
    } valid[] = {
        {0x2002F10, 1}, {0x2002F18, 1}, {0x2002F20, 1}, {0x2002F30, 0},  {0x2002F00, 0},
        {0x1001A00, 1}, {0x1001A10, 0}, {0x2000108, 1}, {0x2000110, 0},  {0x2000318, 1},
        {0x2004020, 1}, {0x2004010, 0}, {0xB004F20, 1}, {0x6A002F20, 1}, {0x46001400, 0},
    };
    // The id is streamed in hex because the table is written in hex. EXPECT rather than ASSERT
    // lets the later rows run after a mismatch.
    for (const Case& c : valid) EXPECT_EQ(isKeyLenValid(c.id), c.valid) << std::hex << c.id;
    EXPECT_EQ(algKeyLen(0x2002F84), 128u) << "code 0x84 is 4 times 32 bytes";
    // This same id passes isKeyLenValid above, so a zero from algKeyLen does not mean the id is
    // invalid. Callers that need the real key size have to treat a fixed length separately.
    EXPECT_EQ(algKeyLen(0x2000318), 0u) << "a fixed key length";
    EXPECT_EQ(isKeyLenFixed(0x7002F10), 1u);
    EXPECT_EQ(isKeyLenFixed(0x2002F10), 0u);
    // The crypto key length is the cipher key plus the salt taken from the same key material: 0x10
    // gives 16, and 16 + 4 = 20.
    EXPECT_EQ(ikeCryptoKeyLen(0x4A002F10), 20u) << "AES-GCM96 with 16 bytes takes its 4-byte salt";
    EXPECT_EQ(ikeCryptoKeyLen(0x29002F20), 35u) << "AES-CCM64 with 32 bytes takes 3";
    // Here 0x18 is 24 bytes and 24 + 4 = 28, so a GMAC integrity id takes a salt just as the
    // combined ciphers do.
    EXPECT_EQ(ikeCryptoKeyLen(0x6C002F18), 28u) << "exact id first: AES192-GMAC";
    EXPECT_EQ(ikeCryptoKeyLen(0x6001400), 20u);
    // An id used elsewhere in this file as a plain hash needs no key, so the answer is 0, not the
    // digest size.
    EXPECT_EQ(ikeCryptoKeyLen(0x1005000), 0u);
    EXPECT_EQ(ikeCryptoOutLen(0xA6005100), 24u);
    EXPECT_EQ(ikeCryptoOutLen(0x14004000), 4u);
    EXPECT_EQ(ikeCryptoIVLen(0x2002F20), 16u);
    // A cipher with a block length of 1 stays distinct from the 0 that non-ciphers give in the
    // next check.
    EXPECT_EQ(ikeCryptoBlockLen(0xB002F10), 1u);
    EXPECT_EQ(ikeCryptoBlockLen(0x6005000), 0u) << "non-ciphers have no block";
    EXPECT_EQ(isCombined(0x6A002F10), 1u);
    EXPECT_EQ(isCombined(0x6C002F20), 1u) << "the GMAC integrity id";
    EXPECT_EQ(isCombined(0x2002F10), 0u);
}

// Each lookup searches one class and returns its second argument when the id is not in that class.
// The odd fallbacks such as "x" make an unwanted fallback visible in the failure text.
TEST(AlgTable, ClassesAndNames) {
    EXPECT_STREQ(algnameHash(0x1005000, "x"), "SHA2.256");
    EXPECT_STREQ(algnameHash(0x1005700, "default"), "default");
    EXPECT_STREQ(algnameCipher(0x2002F20, "x"), "AES-CBC") << "ciphers by id without the code";
    EXPECT_STREQ(algnamePrf(0x6001400, "x"), "SHA1-HMAC");
    EXPECT_STREQ(algnameIntegrity(0x6001400, "none"), "none") << "a PRF is not an integrity id";
    EXPECT_STREQ(algnameDh(0x1007400, "x"), "ECP-256");
    EXPECT_STREQ(algnameCompression(0x1100100, "x"), "DEFLATE");
    // The class predicates answer for one class only: 0x1006300 is a valid group and, on the next
    // line, not a valid hash. 0x6A002F20 is accepted as a cipher with its key code still in the
    // low byte.
    EXPECT_EQ(algDhValid(0x1006300), 1u);
    EXPECT_EQ(algHashValid(0x1006300), 0u);
    EXPECT_EQ(algCipherValid(0x6A002F20), 1u);
    EXPECT_EQ(algPrfValid(0xD002F10), 1u);
    EXPECT_EQ(algIntegrityValid(0x4D002F00), 1u);
    EXPECT_EQ(algCompressionValid(0x1100200), 1u);
}

// The id, its class and the last argument together decide the request. One struct is reused for
// all the calls, so a value such as BlocklenMin going from 77 to 0 shows that the field is written
// again and not left over from the call before.
TEST(AlgTable, ProviderRequest) {
    CP_ALG_INFO r;
    ALGID2CP_AlgInfo(&r, 0x6A002F20, IKE_CLASS_COMBINED, 0x80000000u);
    EXPECT_EQ(r.Id, 47u);
    EXPECT_EQ(r.Type, 66u);
    EXPECT_EQ(r.Mode, 10u);
    // Keylen comes from the low byte, 0x20 = 32, and both bounds are set to the same number, so
    // the request admits exactly this key size.
    EXPECT_EQ(r.Keylen, 32u);
    EXPECT_EQ(r.KeylenMin, 32u);
    EXPECT_EQ(r.KeylenMax, 32u);
    EXPECT_EQ(r.Blocklen, 1u);
    EXPECT_EQ(r.Outlen, 16u);
    EXPECT_EQ(r.Noncelen, 4u);
    // For ciphers and combined modes this field carries the limit on failed integrity checks, not
    // a block size; the block size is in Blocklen.
    EXPECT_EQ(r.BlocklenMin, 512u) << "IPSEC_MAX_ICV_CHECK_FAILS by default";
    EXPECT_EQ(r.BlocklenMax, 0u);
    EXPECT_EQ(r.Flags, 1u);

    // The setting belongs to a global object shared by the whole test process. It is saved here
    // and put back below, since a leftover 77 would upset the default of 512 checked above when
    // the tests are repeated. An ASSERT between the two points would return early and skip the
    // restore.
    auto& limit = LPARAMS::server.IKE.IPSEC_MAX_ICV_CHECK_FAILS;
    const unsigned saved = limit.getValue();
    limit.setValue(77);
    ALGID2CP_AlgInfo(&r, 0x2002F10, IKE_CLASS_CIPHER, 0x80000000u);
    EXPECT_EQ(r.BlocklenMin, 77u);
    // Only the last argument differs from the call before: with 0 in place of 0x80000000 the limit
    // disappears and Flags becomes 2 instead of 1.
    ALGID2CP_AlgInfo(&r, 0x2002F10, IKE_CLASS_CIPHER, 0);
    EXPECT_EQ(r.BlocklenMin, 0u) << "user level carries no limit";
    EXPECT_EQ(r.Flags, 2u);
    ALGID2CP_AlgInfo(&r, 0x6005000, IKE_CLASS_INTEGRITY, 0x80000000u);
    EXPECT_EQ(r.BlocklenMin, 0u) << "only ciphers and combined modes";
    limit.setValue(saved);

    // This id gave Type 66 when it was requested as IKE_CLASS_COMBINED, so Type follows the class
    // argument and not the id alone.
    ALGID2CP_AlgInfo(&r, 0x6A002F20, IKE_CLASS_PRF, 0);
    EXPECT_EQ(r.Type, 64u) << "a PRF is requested as a MAC";
}

// Every code the table sends, against the registries: IKEv1 phase 1 from
// RFC 2409 appendix A (AES 7 from RFC 3602, Camellia 8 from RFC 4312,
// SHA-2 4-6 from RFC 4868), IPsec DOI ESP and AH transform ids and
// Authentication Algorithm values from RFC 2407 section 4.4 and the IANA
// "ISAKMP" registry, IKEv2 transform ids from RFC 7296 section 3.3.2 and
// the IANA "IKEv2 Parameters" registry. The private values (IKEv1 ESP/AH
// 249-255 and attribute values above 32767, IKEv2 ids above 1023) are the
// peers' own. A row missing here, or a code the table gains, fails.
TEST(AlgTable, WireCodesAreTheRegistries) {
    // One expected row, matched to the table by name. A zero code means the algorithm has no code
    // in that place. v1AhMrv is separate from v1Ah because the two can differ: GOST3411.94-HMAC96
    // has 0 in one and 255 in the other.
    struct Codes {
        const char* name;
        uint16_t v1Ike, v1Ipsec, v1Ah, v1AhMrv;
        uint8_t v1Peers;
        uint16_t v2Id;
        uint8_t v2Flags;
    };
    // Short names keep the rows on one line. The IKEv2 flags are bits and can be joined, as in PV
    // | NI.
    const uint8_t MRV = IKE_V1_MRV_PEER, OWN = IKE_V1_OWN_PEER, PV = IKE_V2_PRIVATE, NI = IKE_V2_NOT_IKE;
    const Codes kCodes[] = {
        // Ciphers: phase-1 Encryption Algorithm, ESP transform id, ENCR id.
        {"NULL", 0, 11, 0, 0, 0, 11, NI},
        {"DES-CBC", 1, 2, 0, 0, 0, 2, 0},
        {"3DES-CBC", 5, 3, 0, 0, 0, 3, 0},
        {"AES-CBC", 7, 12, 0, 0, 0, 12, 0},
        {"AES-CTR", 0, 13, 0, 0, 0, 13, 0},
        {"AES-CCM64", 0, 14, 0, 0, 0, 14, 0},
        {"AES-CCM96", 0, 15, 0, 0, 0, 15, 0},
        {"AES-CCM128", 0, 16, 0, 0, 0, 16, 0},
        {"AES-GCM64", 0, 18, 0, 0, 0, 18, 0},
        {"AES-GCM96", 0, 19, 0, 0, 0, 19, 0},
        {"AES-GCM128", 0, 20, 0, 0, 0, 20, 0},
        {"NULL/AES-GMAC", 0, 23, 0, 0, 0, 21, NI},
        {"Camellia-CBC", 8, 22, 0, 0, 0, 23, 0},
        {"Camellia-CTR", 0, 0, 0, 0, 0, 24, 0},
        {"Camellia-CCM64", 0, 0, 0, 0, 0, 25, 0},
        {"Camellia-CCM96", 0, 0, 0, 0, 0, 26, 0},
        {"Camellia-CCM128", 0, 0, 0, 0, 0, 27, 0},
        {"GOST28147.89-CBC", 65535, 255, 0, 0, MRV, 65535, PV},
        {"GOST28147.89DIVER-CBC", 0, 250, 0, 0, MRV, 65530, PV | NI},
        {"GOST28147.89-CTR", 0, 251, 0, 0, OWN, 65531, PV},
        {"GOST28147.89DIVER-CTR", 0, 252, 0, 0, OWN, 65532, PV | NI},
        {"GOST28147.89-DUMMY-CTR", 0, 0, 0, 0, 0, 65500, PV | NI},
        // Integrity: Authentication Algorithm, AH transform id, INTEG id.
        {"MD5-HMAC96", 0, 1, 0, 0, 0, 1, 0},
        {"SHA1-HMAC96", 0, 2, 0, 0, 0, 2, 0},
        {"MD5-HMAC128", 0, 0, 0, 0, 0, 6, 0},
        {"SHA1-HMAC160", 0, 0, 0, 0, 0, 7, 0},
        {"SHA2.256-HMAC128", 0, 5, 0, 0, 0, 12, 0},
        {"SHA2.384-HMAC192", 0, 6, 0, 0, 0, 13, 0},
        {"SHA2.512-HMAC256", 0, 7, 0, 0, 0, 14, 0},
        {"AES128-GMAC", 0, 11, 11, 0, 0, 0, 0},
        {"AES192-GMAC", 0, 12, 12, 0, 0, 0, 0},
        {"AES256-GMAC", 0, 13, 13, 0, 0, 0, 0},
        {"GOST28147.89-IMIT", 0, 65530, 250, 250, MRV, 65530, PV},
        {"GOST3411.94-HMAC96", 0, 65535, 0, 255, MRV, 65535, PV},
        {"GOST3411.12.256-HMAC128", 0, 65342, 0, 0, OWN, 65342, PV},
        {"GOST3411.12.512-HMAC256", 0, 65345, 0, 0, OWN, 65345, PV},
        {"EP-FAST-MAC", 0, 0, 0, 0, 0, 65400, PV},
        {"GOST28147.89-DUMMY-IMIT", 0, 0, 0, 0, 0, 65500, PV},
        // Hashes: phase-1 Hash Algorithm, AH transform id.
        {"MD5", 1, 0, 2, 0, 0, 0, 0},
        {"SHA1", 2, 0, 3, 0, 0, 0, 0},
        {"SHA2.256", 4, 0, 5, 0, 0, 0, 0},
        {"SHA2.384", 5, 0, 6, 0, 0, 0, 0},
        {"SHA2.512", 6, 0, 7, 0, 0, 0, 0},
        {"GOST3411.94", 65535, 0, 255, 0, MRV, 0, 0},
        {"GOST3411.2012.256", 65342, 0, 0, 0, OWN, 0, 0},
        {"GOST3411.2012.512", 65345, 0, 0, 0, OWN, 0, 0},
        // PRFs: PRF id.
        {"MD5-HMAC", 0, 0, 0, 0, 0, 1, 0},
        {"SHA1-HMAC", 0, 0, 0, 0, 0, 2, 0},
        {"SHA2.256-HMAC", 0, 0, 0, 0, 0, 5, 0},
        {"SHA2.384-HMAC", 0, 0, 0, 0, 0, 6, 0},
        {"SHA2.512-HMAC", 0, 0, 0, 0, 0, 7, 0},
        {"GOST3411.94-HMAC", 0, 0, 0, 0, 0, 65535, PV},
        {"GOST3411.2012.256-HMAC", 0, 0, 0, 0, 0, 65342, PV},
        {"GOST3411.2012.512-HMAC", 0, 0, 0, 0, 0, 65345, PV},
        // IPCOMP transform ids.
        {"DEFLATE", 0, 2, 0, 0, 0, 0, 0},
        {"LZS", 0, 3, 0, 0, 0, 0, 0},
        // Groups: Group Description (both versions share the numbers).
        {"MODP-768", 1, 0, 0, 0, 0, 1, 0},
        {"MODP-1024", 2, 0, 0, 0, 0, 2, 0},
        {"MODP-1536", 5, 0, 0, 0, 0, 5, 0},
        {"MODP-2048", 14, 0, 0, 0, 0, 14, 0},
        {"MODP-3072", 15, 0, 0, 0, 0, 15, 0},
        {"MODP-4096", 16, 0, 0, 0, 0, 16, 0},
        {"MODP-6144", 17, 0, 0, 0, 0, 17, 0},
        {"MODP-8192", 18, 0, 0, 0, 0, 18, 0},
        {"ECP-256", 19, 0, 0, 0, 0, 19, 0},
        {"ECP-384", 20, 0, 0, 0, 0, 20, 0},
        {"ECP-521", 21, 0, 0, 0, 0, 21, 0},
        {"ECP-192", 25, 0, 0, 0, 0, 25, 0},
        {"ECP-224", 26, 0, 0, 0, 0, 26, 0},
        {"GOST3410.2001VKO", 65295, 0, 0, 0, MRV, 65295, PV},
        {"GOST3410.2012.256VKO", 65342, 0, 0, 0, OWN, 65342, PV},
        {"GOST3410.2012.512VKO", 65345, 0, 0, 0, OWN, 65345, PV},
    };
    // If the call left n at 0 the loop would not run at all, and the count at the end would still
    // fail the test, so an empty table cannot pass unnoticed.
    unsigned n = 0;
    const IkeAlgRow* table = ikeAlgTable(&n);
    unsigned coded = 0;
    for (unsigned i = 0; i < n; ++i) {
        const IkeAlgRow& r = table[i];
        // The peer and flag columns are left out on purpose: they qualify a code and are not codes
        // themselves.
        const bool hasCode = r.v1Ike || r.v1Ipsec || r.v1Ah || r.v1AhMrv || r.v2Id;
        const Codes* c = nullptr;
        // The std::string makes this a comparison of text and not of pointers. The scan does not
        // stop at a match, so names in kCodes have to be unique; with a duplicate the later row
        // would be used.
        for (const Codes& k : kCodes)
            if (r.name == std::string(k.name)) c = &k;
        // A table row without an expectation is allowed as long as it sends nothing. It is skipped
        // before the counter, so it does not affect the total at the end.
        if (c == nullptr) {
            EXPECT_FALSE(hasCode) << r.name << " sends a code no registry gives it";
            continue;
        }
        ++coded;
        // The comparisons below print bare numbers, so the trace is what tells which algorithm
        // differs.
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.v1Ike, c->v1Ike);
        EXPECT_EQ(r.v1Ipsec, c->v1Ipsec);
        EXPECT_EQ(r.v1Ah, c->v1Ah);
        EXPECT_EQ(r.v1AhMrv, c->v1AhMrv);
        EXPECT_EQ(r.v1Peers, c->v1Peers);
        EXPECT_EQ(r.v2Id, c->v2Id);
        EXPECT_EQ(r.v2Flags, c->v2Flags);
    }
    // This covers the opposite direction: the loop finds table rows that lack an expectation,
    // while the count finds expectations that lack a table row. Adding an algorithm with a code
    // therefore means adding its row to kCodes too.
    EXPECT_EQ(coded, sizeof kCodes / sizeof kCodes[0]) << "a listed algorithm left the table";
}

// What a received code stands for: the key a cipher's code implies, and
// how its key length travels.
TEST(AlgTable, WireKeysAndKeyAttributes) {
    // wireId is the id a received code stands for before any Key Length attribute is applied.
    // AES-CBC ends in 00 because the length must come separately, Camellia-CBC ends in 0x10 and so
    // stands for 16 bytes unless told otherwise, and DES-CBC has its one length built in.
    struct Case {
        const char* name;
        uint32_t wireId;
        uint8_t keyAttr;
    } kCases[] = {
        {"NULL", IKE_ALG_NULL_CIPHER, IKE_KEYATTR_NONE},
        {"DES-CBC", 0x2000108, IKE_KEYATTR_NONE},
        {"3DES-CBC", 0x2000318, IKE_KEYATTR_NONE},
        {"AES-CBC", 0x2002F00, IKE_KEYATTR_REQUIRED},
        {"AES-GCM128", 0x6A002F00, IKE_KEYATTR_REQUIRED},
        {"Camellia-CBC", 0x2004F10, IKE_KEYATTR_OPTIONAL},
        {"Camellia-CCM96", 0x49004F10, IKE_KEYATTR_OPTIONAL},
        {"GOST28147.89-CBC", 0x2004020, IKE_KEYATTR_NONE},
        {"GOST28147.89-DUMMY-CTR", 0xB040020, IKE_KEYATTR_NONE},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const IkeAlgRow* r = ikeAlgRow(c.wireId, IKE_CLASS_CIPHER);
        // The row is dereferenced on the next lines, so a null has to end the test here; EXPECT
        // would carry on into the null pointer.
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r->name, c.name);
        // This closes the circle: the row found by an id must give the same id back, key code
        // included.
        EXPECT_EQ(ikeAlgWireId(*r), c.wireId);
        EXPECT_EQ(r->keyAttr, c.keyAttr);
        // A key the code implies is a valid one; a required Key Length
        // leaves the code empty until the attribute fills it.
        EXPECT_EQ(isKeyLenValid(c.wireId), c.keyAttr == IKE_KEYATTR_REQUIRED ? 0u : 1u);
    }
    // The lookup is bound to the class as well as the id: the same number gives no row as a hash
    // and a named row as an integrity algorithm.
    EXPECT_EQ(ikeAlgRow(0x46001400, IKE_CLASS_HASH), nullptr) << "an integrity id is no hash";
    EXPECT_STREQ(ikeAlgRow(0x46001400, IKE_CLASS_INTEGRITY)->name, "SHA1-HMAC96");
}
