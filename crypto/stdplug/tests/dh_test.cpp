// Diffie-Hellman of the standard plug-ins: the published known answers of
// RFC 5903 and RFC 5114 for the prime curves, every ECP group against
// libcrypto's own ECDH, and MODP groups against libcrypto's DH.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <string>
#include <vector>

#include "../../cp_src/src/cp_groups.h"
#include "../../cp_src/tests/cp_bytes.h"
#include "std_core.h"

namespace {

using cptest::hex;


const std_alg_t* family(std_family_t f) {
    unsigned n;
    const std_alg_t* t = std_alg_table(&n);
    for (unsigned i = 0; i < n; i++)
        if (t[i].family == f) return &t[i];
    return nullptr;
}

struct Group {
    std::vector<uint8_t> bytes;
    std::vector<CP_ATTRIBUTE> attrs;
    explicit Group(uint32_t id) { EXPECT_TRUE(cpfront::groupAttributes(id, bytes, attrs)) << id; }
};

std_dh_t* open(uint32_t id) {
    Group g(id);
    std_dh_t* d = nullptr;
    EXPECT_EQ(std_dh_new(family(cpfront::isEcpGroup(id) ? STD_ECP : STD_MODP), g.attrs.data(),
                         (uint32_t)g.attrs.size(), &d),
              CP_OK);
    return d;
}

std::vector<uint8_t> publicOf(std_dh_t* d) {
    std::vector<uint8_t> out(2048);
    uint32_t n = (uint32_t)out.size();
    EXPECT_EQ(std_dh_public(d, out.data(), &n), CP_OK);
    out.resize(n);
    return out;
}

std::vector<uint8_t> derive(std_dh_t* d, const std::vector<uint8_t>& peer) {
    std::vector<uint8_t> out(1024);
    uint32_t n = (uint32_t)out.size();
    EXPECT_EQ(std_dh_derive(d, peer.data(), (uint32_t)peer.size(), out.data(), &n), CP_OK);
    out.resize(n);
    return out;
}

struct Kat {
    uint32_t group;
    const char *i, *gi, *r, *gr, *shared;
};

// RFC 5903 section 8 and RFC 5114 appendix A (public test data).
const Kat kKats[] = {
    {114, "323FA3169D8E9C6593F59476BC142000AB5BE0E249C43426",
     "CD46489ECFD6C105E7B3D32566E2B122E249ABAADD87061268887B4877DF51DD4DC3D6FD11F0A26F8FD3844317916E9A",
     "631F95BB4A67632C9C476EEE9AB695AB240A0499307FCF62",
     "519A121680E0045466BA21DF2EEE47F5973B500577EF13D5FF613AB4D64CEE3A20875BDB10F953F6B30CA072C60AA57F",
     "AD420182633F8526BFE954ACDA376F05E5FF4F837F54FEBE"},
    {115, "B558EB6C288DA707BBB4F8FBAE2AB9E9CB62E3BC5C7573E22E26D37F",
     "49DFEF309F81488C304CFF5AB3EE5A2154367DC7833150E0A51F3EEB4F2B5EE45762C4F654C1A0C67F54CF88B016B51BCE3D7C228D57ADB4",
     "AC3B1ADD3D9770E6F6A708EE9F3B8E0AB3B480E9F27F85C88B5E6D18", nullptr,
     "52272F50F46F4EDC9151569092F46DF2D96ECC3B6DC1714A4EA949FA"},
    {116, "C88F01F510D9AC3F70A292DAA2316DE544E9AAB8AFE84049C62A9C57862D1433",
     "DAD0B65394221CF9B051E1FECA5787D098DFE637FC90B9EF945D0C37725811805271A0461CDB8252D61F1C456FA3E59AB1F45B33ACCF5F58389E0577B8990BB3",
     "C6EF9C5D78AE012A011164ACB397CE2088685D8F06BF9BE0B283AB46476BEE53",
     "D12DFB5289C8D4F81208B70270398C342296970A0BCCB74C736FC7554494BF6356FBF3CA366CC23E8157854C13C58D6AAC23F046ADA30F8353E74F33039872AB",
     "D6840F6B42F6EDAFD13116E0E12565202FEF8E9ECE7DCE03812464D04B9442DE"},
    {117,
     "099F3C7034D4A2C699884D73A375A67F7624EF7C6B3C0F160647B67414DCE655E35B538041E649EE3FAEF896783AB194",
     "667842D7D180AC2CDE6F74F37551F55755C7645C20EF73E31634FE72B4C55EE6DE3AC808ACB4BDB4C88732AEE95F41AA"
     "9482ED1FC0EEB9CAFC4984625CCFC23F65032149E0E144ADA024181535A0F38EEB9FCFF3C2C947DAE69B4C634573A81C",
     "41CB0779B4BDB85D47846725FBEC3C9430FAB46CC8DC5060855CC9BDA0AA2942E0308312916B8ED2960E4BD55A7448FC",
     "E558DBEF53EECDE3D3FCCFC1AEA08A89A987475D12FD950D83CFA41732BC509D0D1AC43A0336DEF96FDA41D0774A3571"
     "DCFBEC7AACF3196472169E838430367F66EEBE3C6E70C416DD5F0C68759DD1FFF83FA40142209DFF5EAAD96DB9E6386C",
     "11187331C279962D93D604243FD592CB9D0A926F422E47187521287E7156C5C4D603135569B9E9D09CF5D4A270F59746"},
    {118,
     "0037ADE9319A89F4DABDB3EF411AACCCA5123C61ACAB57B5393DCE47608172A095AA85A30FE1C2952C6771D937BA9777F5957B2639BAB072462F68C27A57382D4A52",
     "0015417E84DBF28C0AD3C278713349DC7DF153C897A1891BD98BAB4357C9ECBEE1E3BF42E00B8E380AEAE57C2D107564941885942AF5A7F4601723C4195D176CED3E"
     "017CAE20B6641D2EEB695786D8C946146239D099E18E1D5A514C739D7CB4A10AD8A788015AC405D7799DC75E7B7D5B6CF2261A6A7F1507438BF01BEB6CA3926F9582",
     "0145BA99A847AF43793FDD0E872E7CDFA16BE30FDC780F97BCCC3F078380201E9C677D600B343757A3BDBF2A3163E4C2F869CCA7458AA4A4EFFC311F5CB151685EB9",
     "00D0B3975AC4B799F5BEA16D5E13E9AF971D5E9B984C9F39728B5E5739735A219B97C356436ADC6E95BB0352F6BE64A6C2912D4EF2D0433CED2B6171640012D9460F"
     "015C68226383956E3BD066E797B623C27CE0EAC2F551A10C2C724D9852077B87220B6536C5C408A1D2AEBB8E86D678AE49CB57091F4732296579AB44FCD17F0FC56A",
     "01144C7D79AE6956BC8EDB8E7C787C4521CB086FA64407F97894E5E6B2D79B04D1427E73CA4BAA240A34786859810C06B3C715A3A8CC3151F2BEE417996D19F3DDEA"},
};

const char* curveName(uint32_t group) {
    switch (group) {
    case 114: return "prime192v1";
    case 115: return "secp224r1";
    case 116: return "prime256v1";
    case 117: return "secp384r1";
    default: return "secp521r1";
    }
}

}  // namespace

TEST(Dh, PrimeCurvesGiveThePublishedKnownAnswers) {
    for (const Kat& k : kKats) {
        SCOPED_TRACE(k.group);
        std_dh_t* i = open(k.group);
        std_dh_t* r = open(k.group);
        ASSERT_TRUE(i && r);
        auto iv = hex(k.i), rv = hex(k.r);
        ASSERT_EQ(std_dh_set_private(i, iv.data(), (uint32_t)iv.size()), CP_OK);
        ASSERT_EQ(std_dh_set_private(r, rv.data(), (uint32_t)rv.size()), CP_OK);
        auto gi = publicOf(i), gr = publicOf(r);
        EXPECT_EQ(gi, hex(k.gi));
        if (k.gr) {
            EXPECT_EQ(gr, hex(k.gr));
        }
        // The public value is X || Y of the curve's own field length: 66 bytes
        // each for P-521, not the 68 of its padded parameters.
        EXPECT_EQ(gi.size(), 2 * hex(k.shared).size());
        EXPECT_EQ(derive(i, gr), hex(k.shared));
        EXPECT_EQ(derive(r, gi), hex(k.shared));
        std_dh_free(i);
        std_dh_free(r);
    }
}

TEST(Dh, EveryEcpGroupAgreesWithLibcryptoEcdh) {
    for (uint32_t group = 114; group <= 118; group++) {
        SCOPED_TRACE(group);
        std_dh_t* ours = open(group);
        ASSERT_EQ(std_dh_generate(ours), CP_OK);
        auto mine = publicOf(ours);
        uint32_t flen = (uint32_t)mine.size() / 2;

        EVP_PKEY* theirs = EVP_EC_gen(curveName(group));
        ASSERT_NE(theirs, nullptr);
        std::vector<uint8_t> point(1 + 2 * flen);
        size_t plen = 0;
        ASSERT_TRUE(EVP_PKEY_get_octet_string_param(theirs, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(),
                                                    point.size(), &plen));
        ASSERT_EQ(plen, point.size());
        std::vector<uint8_t> their_public(point.begin() + 1, point.end());

        // Our public value as a peer key of libcrypto's.
        std::vector<uint8_t> encoded = {4};
        encoded.insert(encoded.end(), mine.begin(), mine.end());
        OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
        OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, curveName(group), 0);
        OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size());
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(b);
        EVP_PKEY_CTX* fctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
        EVP_PKEY* peer = nullptr;
        ASSERT_EQ(EVP_PKEY_fromdata_init(fctx), 1);
        ASSERT_EQ(EVP_PKEY_fromdata(fctx, &peer, EVP_PKEY_PUBLIC_KEY, params), 1);
        EVP_PKEY_CTX* dctx = EVP_PKEY_CTX_new(theirs, nullptr);
        ASSERT_EQ(EVP_PKEY_derive_init(dctx), 1);
        ASSERT_EQ(EVP_PKEY_derive_set_peer(dctx, peer), 1);
        std::vector<uint8_t> z(flen);
        size_t zl = z.size();
        ASSERT_EQ(EVP_PKEY_derive(dctx, z.data(), &zl), 1);
        EXPECT_EQ(derive(ours, their_public), z);

        EVP_PKEY_CTX_free(dctx);
        EVP_PKEY_free(peer);
        EVP_PKEY_CTX_free(fctx);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(b);
        EVP_PKEY_free(theirs);
        std_dh_free(ours);
    }
}

TEST(Dh, ModpGroupsAgreeWithLibcryptoDh) {
    const struct {
        uint32_t group;
        const char* name;
    } groups[] = {{98, "modp_1536"}, {99, "modp_2048"}, {100, "modp_3072"}};
    for (auto g : groups) {
        SCOPED_TRACE(g.name);
        Group params(g.group);
        // RFC 2409 and 3526 primes start and end with 64 one bits around the digits of pi.
        const auto& p = params.attrs[0];
        auto pb = static_cast<const uint8_t*>(p.value);
        EXPECT_EQ(hexcodec::encode(std::string((const char*)pb, 16)), "FFFFFFFFFFFFFFFFC90FDAA22168C234");
        for (int k = 0; k < 8; k++) EXPECT_EQ(pb[p.len - 1 - k], 0xFF);

        std_dh_t* ours = open(g.group);
        ASSERT_EQ(std_dh_generate(ours), CP_OK);
        auto mine = publicOf(ours);
        EXPECT_EQ(mine.size(), p.len);

        EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
        ASSERT_EQ(EVP_PKEY_keygen_init(kctx), 1);
        OSSL_PARAM named[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, (char*)g.name, 0),
                              OSSL_PARAM_construct_end()};
        ASSERT_EQ(EVP_PKEY_CTX_set_params(kctx, named), 1);
        EVP_PKEY* theirs = nullptr;
        ASSERT_EQ(EVP_PKEY_generate(kctx, &theirs), 1);
        BIGNUM* ty = nullptr;
        ASSERT_TRUE(EVP_PKEY_get_bn_param(theirs, OSSL_PKEY_PARAM_PUB_KEY, &ty));
        std::vector<uint8_t> their_public(p.len);
        BN_bn2binpad(ty, their_public.data(), (int)p.len);

        OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
        BIGNUM* my = BN_bin2bn(mine.data(), (int)mine.size(), nullptr);
        OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, g.name, 0);
        OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_PUB_KEY, my);
        OSSL_PARAM* pp = OSSL_PARAM_BLD_to_param(b);
        EVP_PKEY_CTX* fctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
        EVP_PKEY* peer = nullptr;
        ASSERT_EQ(EVP_PKEY_fromdata_init(fctx), 1);
        ASSERT_EQ(EVP_PKEY_fromdata(fctx, &peer, EVP_PKEY_PUBLIC_KEY, pp), 1);
        EVP_PKEY_CTX* dctx = EVP_PKEY_CTX_new(theirs, nullptr);
        ASSERT_EQ(EVP_PKEY_derive_init(dctx), 1);
        ASSERT_EQ(EVP_PKEY_derive_set_peer(dctx, peer), 1);
        unsigned one_pad = 1;
        OSSL_PARAM pad[] = {OSSL_PARAM_construct_uint(OSSL_EXCHANGE_PARAM_PAD, &one_pad),
                            OSSL_PARAM_construct_end()};
        EVP_PKEY_CTX_set_params(dctx, pad);
        std::vector<uint8_t> z(p.len);
        size_t zl = z.size();
        ASSERT_EQ(EVP_PKEY_derive(dctx, z.data(), &zl), 1);
        EXPECT_EQ(derive(ours, their_public), z);

        EVP_PKEY_CTX_free(dctx);
        EVP_PKEY_free(peer);
        EVP_PKEY_CTX_free(fctx);
        OSSL_PARAM_free(pp);
        OSSL_PARAM_BLD_free(b);
        BN_free(my);
        BN_free(ty);
        EVP_PKEY_free(theirs);
        EVP_PKEY_CTX_free(kctx);
        std_dh_free(ours);
    }
}

TEST(Dh, PeerValuesOutsideTheGroupAreRefused) {
    std_dh_t* m = open(99);
    ASSERT_EQ(std_dh_generate(m), CP_OK);
    std::vector<uint8_t> one(256, 0), pm1;
    one[255] = 1;
    Group g(99);
    pm1.assign((const uint8_t*)g.attrs[0].value, (const uint8_t*)g.attrs[0].value + 256);
    pm1[255] -= 1;  // p - 1
    uint8_t out[256];
    for (const auto& bad : {one, pm1, std::vector<uint8_t>(257, 1)}) {
        uint32_t n = sizeof out;
        EXPECT_EQ(std_dh_derive(m, bad.data(), (uint32_t)bad.size(), out, &n), CP_BAD_PARAMS);
    }
    std_dh_free(m);

    std_dh_t* e = open(116);
    ASSERT_EQ(std_dh_generate(e), CP_OK);
    auto pub = publicOf(e);
    pub[63] ^= 1;  // off the curve
    uint32_t n = sizeof out;
    EXPECT_EQ(std_dh_derive(e, pub.data(), (uint32_t)pub.size(), out, &n), CP_BAD_PARAMS);
    n = sizeof out;
    EXPECT_EQ(std_dh_derive(e, pub.data(), 63, out, &n), CP_BAD_PARAMS);
    std_dh_free(e);
}
