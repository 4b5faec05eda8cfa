// The algorithm table and the provider request built from an id.
#include <gtest/gtest.h>

#include <string>

#include "ike/ike_alg.h"
#include "settingstore/server.h"

TEST(AlgTable, KeyLengthsAndCodes) {
    struct Case {
        uint32_t id;
        unsigned valid;
    } valid[] = {
        {0x2002F10, 1}, {0x2002F18, 1}, {0x2002F20, 1}, {0x2002F30, 0}, {0x2002F00, 0},
        {0x1001A00, 1}, {0x1001A10, 0}, {0x2000108, 1}, {0x2000110, 0}, {0x2000318, 1},
        {0x2004020, 1}, {0x2004010, 0}, {0xB004F20, 1}, {0x6A002F20, 1}, {0x46001400, 0},
    };
    for (const Case& c : valid) EXPECT_EQ(isKeyLenValid(c.id), c.valid) << std::hex << c.id;
    EXPECT_EQ(algKeyLen(0x2002F84), 128u) << "code 0x84 is 4 times 32 bytes";
    EXPECT_EQ(algKeyLen(0x2000318), 0u) << "a fixed key length";
    EXPECT_EQ(isKeyLenFixed(0x7002F10), 1u);
    EXPECT_EQ(isKeyLenFixed(0x2002F10), 0u);
    EXPECT_EQ(ikeCryptoKeyLen(0x4A002F10), 20u) << "AES-GCM96 with 16 bytes takes its 4-byte salt";
    EXPECT_EQ(ikeCryptoKeyLen(0x29002F20), 35u) << "AES-CCM64 with 32 bytes takes 3";
    EXPECT_EQ(ikeCryptoKeyLen(0x6C002F18), 28u) << "exact id first: AES192-GMAC";
    EXPECT_EQ(ikeCryptoKeyLen(0x6001400), 20u);
    EXPECT_EQ(ikeCryptoKeyLen(0x1005000), 0u);
    EXPECT_EQ(ikeCryptoOutLen(0xA6005100), 24u);
    EXPECT_EQ(ikeCryptoOutLen(0x14004000), 4u);
    EXPECT_EQ(ikeCryptoIVLen(0x2002F20), 16u);
    EXPECT_EQ(ikeCryptoBlockLen(0xB002F10), 1u);
    EXPECT_EQ(ikeCryptoBlockLen(0x6005000), 0u) << "non-ciphers have no block";
    EXPECT_EQ(isCombined(0x6A002F10), 1u);
    EXPECT_EQ(isCombined(0x6C002F20), 1u) << "the GMAC integrity id";
    EXPECT_EQ(isCombined(0x2002F10), 0u);
}

TEST(AlgTable, ClassesAndNames) {
    EXPECT_STREQ(algnameHash(0x1005000, "x"), "SHA2.256");
    EXPECT_STREQ(algnameHash(0x1005700, "default"), "default");
    EXPECT_STREQ(algnameCipher(0x2002F20, "x"), "AES-CBC") << "ciphers by id without the code";
    EXPECT_STREQ(algnamePrf(0x6001400, "x"), "SHA1-HMAC");
    EXPECT_STREQ(algnameIntegrity(0x6001400, "none"), "none") << "a PRF is not an integrity id";
    EXPECT_STREQ(algnameDh(0x1007400, "x"), "ECP-256");
    EXPECT_STREQ(algnameCompression(0x1100100, "x"), "DEFLATE");
    EXPECT_EQ(algDhValid(0x1006300), 1u);
    EXPECT_EQ(algHashValid(0x1006300), 0u);
    EXPECT_EQ(algCipherValid(0x6A002F20), 1u);
    EXPECT_EQ(algPrfValid(0xD002F10), 1u);
    EXPECT_EQ(algIntegrityValid(0x4D002F00), 1u);
    EXPECT_EQ(algCompressionValid(0x1100200), 1u);
}

TEST(AlgTable, ProviderRequest) {
    CP_ALG_INFO r;
    ALGID2CP_AlgInfo(&r, 0x6A002F20, IKE_CLASS_COMBINED, 0x80000000u);
    EXPECT_EQ(r.Id, 47u);
    EXPECT_EQ(r.Type, 66u);
    EXPECT_EQ(r.Mode, 10u);
    EXPECT_EQ(r.Keylen, 32u);
    EXPECT_EQ(r.KeylenMin, 32u);
    EXPECT_EQ(r.KeylenMax, 32u);
    EXPECT_EQ(r.Blocklen, 1u);
    EXPECT_EQ(r.Outlen, 16u);
    EXPECT_EQ(r.Noncelen, 4u);
    EXPECT_EQ(r.BlocklenMin, 512u) << "IPSEC_MAX_ICV_CHECK_FAILS by default";
    EXPECT_EQ(r.BlocklenMax, 0u);
    EXPECT_EQ(r.Flags, 1u);

    auto& limit = LPARAMS::server.IKE.IPSEC_MAX_ICV_CHECK_FAILS;
    const unsigned saved = limit.getValue();
    limit.setValue(77);
    ALGID2CP_AlgInfo(&r, 0x2002F10, IKE_CLASS_CIPHER, 0x80000000u);
    EXPECT_EQ(r.BlocklenMin, 77u);
    ALGID2CP_AlgInfo(&r, 0x2002F10, IKE_CLASS_CIPHER, 0);
    EXPECT_EQ(r.BlocklenMin, 0u) << "user level carries no limit";
    EXPECT_EQ(r.Flags, 2u);
    ALGID2CP_AlgInfo(&r, 0x6005000, IKE_CLASS_INTEGRITY, 0x80000000u);
    EXPECT_EQ(r.BlocklenMin, 0u) << "only ciphers and combined modes";
    limit.setValue(saved);

    ALGID2CP_AlgInfo(&r, 0x6A002F20, IKE_CLASS_PRF, 0);
    EXPECT_EQ(r.Type, 64u) << "a PRF is requested as a MAC";
}
