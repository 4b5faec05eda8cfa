// Diffie-Hellman of the standard plug-ins: the published known answers of
// RFC 5903 and RFC 5114 for the prime curves, every ECP group against
// libcrypto's own ECDH, MODP groups against libcrypto's DH, and MODP
// public values and secrets against libcrypto's plain exponentiation.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../cp_src/src/cp_groups.h"
#include "../../cp_src/tests/cp_bytes.h"
#include "std_core.h"

namespace {

using cptest::hex;

// The first row of a family is enough for these tests, because the group itself comes from the
// template's attributes and not from the row.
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

// Opens a group by its number. The template goes away on return while the handle is used further,
// so std_dh_new must have taken what it needs from it. The caller frees the handle.
std_dh_t* open(uint32_t id) {
    Group g(id);
    std_dh_t* d = nullptr;
    EXPECT_EQ(
        std_dh_new(family(cpfront::isEcpGroup(id) ? STD_ECP : STD_MODP), g.attrs.data(), (uint32_t)g.attrs.size(), &d),
        CP_OK);
    return d;
}

// n goes in as the buffer's capacity and comes back as the length written, so the returned vector
// also shows the length of the public value.
std::vector<uint8_t> publicOf(std_dh_t* d) {
    std::vector<uint8_t> out(2048);
    uint32_t n = (uint32_t)out.size();
    EXPECT_EQ(std_dh_public(d, out.data(), &n), CP_OK);
    out.resize(n);
    return out;
}

// As in publicOf, the result is cut to the length reported, so comparing two secrets compares
// their lengths too.
std::vector<uint8_t> derive(std_dh_t* d, const std::vector<uint8_t>& peer) {
    std::vector<uint8_t> out(1024);
    uint32_t n = (uint32_t)out.size();
    EXPECT_EQ(std_dh_derive(d, peer.data(), (uint32_t)peer.size(), out.data(), &n), CP_OK);
    out.resize(n);
    return out;
}

// One exchange in hex: i and r are the two private keys, gi and gr their public values as X || Y,
// and shared is the X coordinate of the common point. gr may be null, in which case only the
// computed value is used.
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
     "DAD0B65394221CF9B051E1FECA5787D098DFE637FC90B9EF945D0C37725811805271A0461CDB8252D61F1C456FA3E59AB1F45B33ACCF5F583"
     "89E0577B8990BB3",
     "C6EF9C5D78AE012A011164ACB397CE2088685D8F06BF9BE0B283AB46476BEE53",
     "D12DFB5289C8D4F81208B70270398C342296970A0BCCB74C736FC7554494BF6356FBF3CA366CC23E8157854C13C58D6AAC23F046ADA30F835"
     "3E74F33039872AB",
     "D6840F6B42F6EDAFD13116E0E12565202FEF8E9ECE7DCE03812464D04B9442DE"},
    {117, "099F3C7034D4A2C699884D73A375A67F7624EF7C6B3C0F160647B67414DCE655E35B538041E649EE3FAEF896783AB194",
     "667842D7D180AC2CDE6F74F37551F55755C7645C20EF73E31634FE72B4C55EE6DE3AC808ACB4BDB4C88732AEE95F41AA"
     "9482ED1FC0EEB9CAFC4984625CCFC23F65032149E0E144ADA024181535A0F38EEB9FCFF3C2C947DAE69B4C634573A81C",
     "41CB0779B4BDB85D47846725FBEC3C9430FAB46CC8DC5060855CC9BDA0AA2942E0308312916B8ED2960E4BD55A7448FC",
     "E558DBEF53EECDE3D3FCCFC1AEA08A89A987475D12FD950D83CFA41732BC509D0D1AC43A0336DEF96FDA41D0774A3571"
     "DCFBEC7AACF3196472169E838430367F66EEBE3C6E70C416DD5F0C68759DD1FFF83FA40142209DFF5EAAD96DB9E6386C",
     "11187331C279962D93D604243FD592CB9D0A926F422E47187521287E7156C5C4D603135569B9E9D09CF5D4A270F59746"},
    {118,
     "0037ADE9319A89F4DABDB3EF411AACCCA5123C61ACAB57B5393DCE47608172A095AA85A30FE1C2952C6771D937BA9777F5957B2639BAB0724"
     "62F68C27A57382D4A52",
     "0015417E84DBF28C0AD3C278713349DC7DF153C897A1891BD98BAB4357C9ECBEE1E3BF42E00B8E380AEAE57C2D107564941885942AF5A7F46"
     "01723C4195D176CED3E"
     "017CAE20B6641D2EEB695786D8C946146239D099E18E1D5A514C739D7CB4A10AD8A788015AC405D7799DC75E7B7D5B6CF2261A6A7F1507438"
     "BF01BEB6CA3926F9582",
     "0145BA99A847AF43793FDD0E872E7CDFA16BE30FDC780F97BCCC3F078380201E9C677D600B343757A3BDBF2A3163E4C2F869CCA7458AA4A4E"
     "FFC311F5CB151685EB9",
     "00D0B3975AC4B799F5BEA16D5E13E9AF971D5E9B984C9F39728B5E5739735A219B97C356436ADC6E95BB0352F6BE64A6C2912D4EF2D0433CE"
     "D2B6171640012D9460F"
     "015C68226383956E3BD066E797B623C27CE0EAC2F551A10C2C724D9852077B87220B6536C5C408A1D2AEBB8E86D678AE49CB57091F4732296"
     "579AB44FCD17F0FC56A",
     "01144C7D79AE6956BC8EDB8E7C787C4521CB086FA64407F97894E5E6B2D79B04D1427E73CA4BAA240A34786859810C06B3C715A3A8CC3151F"
     "2BEE417996D19F3DDEA"},
};

// The callers pass 114 to 118 only, so the default case stands for 118.
const char* curveName(uint32_t group) {
    switch (group) {
        case 114: return "prime192v1";
        case 115: return "secp224r1";
        case 116: return "prime256v1";
        case 117: return "secp384r1";
        default: return "secp521r1";
    }
}

// Big-endian with zeros in front up to len: the value 1 with len 4 gives 00 00 00 01. A value too
// long for len fails the expectation.
std::vector<uint8_t> bytesOf(const BIGNUM* v, int len) {
    std::vector<uint8_t> out((size_t)len);
    EXPECT_EQ(BN_bn2binpad(v, out.data(), len), len);
    return out;
}

// A MODP group of our own: any odd modulus and base serve the arithmetic.
struct Modp {
    // attrs holds pointers into p and g, so the object must stay in place and alive while its
    // attributes are used; a copy would still point into the original.
    std::vector<uint8_t> p, g;
    std::vector<CP_ATTRIBUTE> attrs;
    // The base is stored as a single byte, so gw must be below 256; the tests use 2 and 5.
    Modp(const BIGNUM* pn, unsigned long gw) : p(bytesOf(pn, BN_num_bytes(pn))), g{(uint8_t)gw} {
        attrs.resize(2);
        attrs[0].type = CP_ATTR_MODP_PRIME;
        attrs[0].value = p.data();
        attrs[0].len = (uint16_t)p.size();
        attrs[1].type = CP_ATTR_MODP_GENERATOR;
        attrs[1].value = g.data();
        attrs[1].len = 1;
    }
    std_dh_t* open() const {
        std_dh_t* d = nullptr;
        EXPECT_EQ(std_dh_new(family(STD_MODP), attrs.data(), (uint32_t)attrs.size(), &d), CP_OK);
        return d;
    }
};

// P-256 with the generator k * G: a curve of the same order that libcrypto
// knows by no name (k > 1), or P-256 itself (k = 1). With a wrong b its
// generator lies on no curve of the parameters.
struct Curve {
    // The six parameters one after another, 32 bytes each, with attrs pointing into them. Copying
    // a Curve would leave those pointers on the original and free reference twice.
    std::vector<uint8_t> bytes;
    std::vector<CP_ATTRIBUTE> attrs;
    EC_GROUP* reference = nullptr;  // the same curve, built by libcrypto alone
    Curve(unsigned long k, bool wrongB) {
        BN_CTX* ctx = BN_CTX_new();
        EC_GROUP* named = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
        BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *x = BN_new(), *y = BN_new(), *m = BN_new();
        EC_POINT* g = EC_POINT_new(named);
        // Point g becomes k times the named curve's generator. The order of P-256 is prime, so any
        // k from 1 to below it gives a point that generates the whole group again.
        EXPECT_TRUE(EC_GROUP_get_curve(named, p, a, b, ctx) && BN_set_word(m, k) &&
                    EC_POINT_mul(named, g, m, nullptr, nullptr, ctx) &&
                    EC_POINT_get_affine_coordinates(named, g, x, y, ctx));
        // For given x and y only one b satisfies the curve equation, so adding 1 is enough to put
        // the generator off the curve.
        if (wrongB) BN_add_word(b, 1);
        // The order here must be that of the attribute types from CP_ATTR_EC_P to CP_ATTR_EC_N,
        // since the loop below finds each part by its type.
        const BIGNUM* const params[] = {p, a, b, x, y, EC_GROUP_get0_order(named)};
        for (const BIGNUM* v : params) {
            auto part = bytesOf(v, 32);
            bytes.insert(bytes.end(), part.begin(), part.end());
        }
        // Runs only after all parts are in bytes, because an insertion may move the buffer and
        // leave earlier pointers dangling. The fourth type, the generator's X, gets offset 32 * 3
        // = 96.
        for (uint16_t t = CP_ATTR_EC_P; t <= CP_ATTR_EC_N; t++) {
            CP_ATTRIBUTE at{};
            at.type = t;
            at.value = bytes.data() + 32 * (t - CP_ATTR_EC_P);
            at.len = 32;
            attrs.push_back(at);
        }
        reference = EC_GROUP_new_curve_GFp(p, a, b, ctx);
        EC_POINT* rg = EC_POINT_new(reference);
        // libcrypto refuses to set a point that isn't on the curve, which is what must happen with
        // the wrong b. The next line then skips the generator, so expected() can't be used on such
        // a curve.
        EXPECT_TRUE(EC_POINT_set_affine_coordinates(reference, rg, x, y, ctx) || wrongB);
        EXPECT_TRUE(wrongB || EC_GROUP_set_generator(reference, rg, EC_GROUP_get0_order(named), BN_value_one()));
        EC_POINT_free(rg);
        EC_POINT_free(g);
        for (BIGNUM* v : {p, a, b, x, y, m}) BN_free(v);
        EC_GROUP_free(named);
        BN_CTX_free(ctx);
    }
    ~Curve() { EC_GROUP_free(reference); }
    // Returns the result code instead of checking it, because the curve with the wrong b is meant
    // to be refused.
    int open(std_dh_t** d) const { return std_dh_new(family(STD_ECP), attrs.data(), (uint32_t)attrs.size(), d); }
    // X || Y of priv times the generator, by libcrypto alone.
    std::vector<uint8_t> expected(const BIGNUM* priv) const {
        BN_CTX* ctx = BN_CTX_new();
        EC_POINT* q = EC_POINT_new(reference);
        BIGNUM *x = BN_new(), *y = BN_new();
        // The scalar in this position multiplies the group's own generator, which for reference is
        // k * G and not the standard base point.
        EXPECT_TRUE(EC_POINT_mul(reference, q, priv, nullptr, nullptr, ctx) &&
                    EC_POINT_get_affine_coordinates(reference, q, x, y, ctx));
        auto out = bytesOf(x, 32), yb = bytesOf(y, 32);
        out.insert(out.end(), yb.begin(), yb.end());
        BN_free(x);
        BN_free(y);
        EC_POINT_free(q);
        BN_CTX_free(ctx);
        return out;
    }
};

// p - delta for one of the RFC 3526 primes: another modulus of the same length.
BIGNUM* rfcPrimeLess(BIGNUM* (*prime)(BIGNUM*), unsigned long delta) {
    // Passing null makes libcrypto allocate the number, which the caller must free. The primes are
    // odd, so an even delta keeps the modulus odd. The result need not be prime, since both sides
    // do the same arithmetic.
    BIGNUM* p = prime(nullptr);
    EXPECT_TRUE(p && BN_sub_word(p, delta));
    return p;
}

// g^x mod p by libcrypto's plain exponentiation, as bytes of p's length.
std::vector<uint8_t> expected(const Modp& m, const BIGNUM* x) {
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* p = BN_bin2bn(m.p.data(), (int)m.p.size(), nullptr);
    BIGNUM* g = BN_bin2bn(m.g.data(), 1, nullptr);
    BIGNUM* y = BN_new();
    EXPECT_EQ(BN_mod_exp(y, g, x, p, ctx), 1);
    auto out = bytesOf(y, (int)m.p.size());
    BN_free(y);
    BN_free(g);
    BN_free(p);
    BN_CTX_free(ctx);
    return out;
}

// The exponents worth trying for a group whose generated exponents have
// `bits` bits: single digits, every digit 15, only the top bit, alternating
// digits, random ones, and values just past and far past that length.
std::vector<BIGNUM*> exponents(int bits, const BIGNUM* p) {
    std::vector<BIGNUM*> xs;
    // In 4-bit digits, 15 is the largest single digit, 16 is the digits 1 0, 17 is 1 1, and
    // 0x10000 is a 1 followed by four zero digits.
    for (unsigned long w : {1ul, 2ul, 15ul, 16ul, 17ul, 0x10000ul}) {
        xs.push_back(BN_new());
        BN_set_word(xs.back(), w);
    }
    BIGNUM* ones = BN_new();
    // 2^bits - 1: with 256 bits, 64 digits that are all 15.
    BN_set_bit(ones, bits);
    BN_sub_word(ones, 1);
    xs.push_back(ones);
    BIGNUM* top = BN_new();
    BN_set_bit(top, bits - 1);
    xs.push_back(top);
    // Sets the low four bits of every byte, giving 0x0F0F...0F, so the digits switch between 0 and
    // 15.
    BIGNUM* alternating = BN_new();
    for (int b = 0; b < bits; b += 8)
        for (int k = 0; k < 4; k++) BN_set_bit(alternating, b + k);
    xs.push_back(alternating);
    for (int k = 0; k < 3; k++) {
        xs.push_back(BN_new());
        // The top bit is forced to one, so the number has exactly the given length and not now and
        // then a shorter one.
        BN_rand(xs.back(), bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
    }
    BIGNUM* past = BN_new();
    // One bit more than the generated exponents have, 257 for 256, so code laid out for the usual
    // length has to cope with a further digit.
    BN_rand(past, bits + 1, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
    xs.push_back(past);
    BIGNUM* far = BN_dup(p);
    BN_sub_word(far, 2);
    xs.push_back(far);
    return xs;
}

}  // namespace

// Both sides get the published private keys, so everything after that is fixed. Their public
// values are compared with the published ones, and each side then derives the secret from the
// other's computed value.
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
        // Group 115 comes without this value. A wrong gr would still show up in the secrets below.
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

// With fresh random keys on both sides there is no fixed answer, so libcrypto computes the same
// secret from its own private key and our public value.
TEST(Dh, EveryEcpGroupAgreesWithLibcryptoEcdh) {
    for (uint32_t group = 114; group <= 118; group++) {
        SCOPED_TRACE(group);
        std_dh_t* ours = open(group);
        ASSERT_EQ(std_dh_generate(ours), CP_OK);
        auto mine = publicOf(ours);
        // The public value is X || Y, so half of it is the field length.
        uint32_t flen = (uint32_t)mine.size() / 2;

        EVP_PKEY* theirs = EVP_EC_gen(curveName(group));
        ASSERT_NE(theirs, nullptr);
        // libcrypto encodes an uncompressed point as the byte 4 followed by X and Y. The length
        // check below catches a compressed encoding, and the first byte is dropped because
        // std_dh_derive takes the bare coordinates.
        std::vector<uint8_t> point(1 + 2 * flen);
        size_t plen = 0;
        ASSERT_TRUE(EVP_PKEY_get_octet_string_param(theirs, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(),
                                                    point.size(), &plen));
        ASSERT_EQ(plen, point.size());
        std::vector<uint8_t> their_public(point.begin() + 1, point.end());

        // Our public value as a peer key of libcrypto's.
        std::vector<uint8_t> encoded = {4};
        // The leading 4 is put back, since libcrypto needs the encoding marker that our public
        // value leaves out.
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
        // The vectors are compared whole, so the secret must have the full field length, with any
        // leading zeros kept.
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
        // Checks the template's prime itself first. If its bytes were wrong, the comparison with
        // libcrypto below would fail without showing why.
        EXPECT_EQ(hexcodec::encode(std::string((const char*)pb, 16)), "FFFFFFFFFFFFFFFFC90FDAA22168C234");
        for (int k = 0; k < 8; k++) EXPECT_EQ(pb[p.len - 1 - k], 0xFF);

        std_dh_t* ours = open(g.group);
        ASSERT_EQ(std_dh_generate(ours), CP_OK);
        auto mine = publicOf(ours);
        // The public value always has the length of the modulus, even when its first bytes are
        // zero.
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
        // Padded to the modulus length, as a number with a zero first byte would otherwise come
        // out shorter.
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
        // By default libcrypto strips leading zero bytes from a DH secret. Without padding,
        // roughly one run in 256 would give a shorter value and fail the comparison.
        unsigned one_pad = 1;
        OSSL_PARAM pad[] = {OSSL_PARAM_construct_uint(OSSL_EXCHANGE_PARAM_PAD, &one_pad), OSSL_PARAM_construct_end()};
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

// The values 1 and p - 1 are refused because their powers are only 1 and p - 1, whatever the
// private key is, so the secret would be known in advance. The third value is one byte longer than
// the 256-byte modulus.
TEST(Dh, PeerValuesOutsideTheGroupAreRefused) {
    std_dh_t* m = open(99);
    ASSERT_EQ(std_dh_generate(m), CP_OK);
    std::vector<uint8_t> one(256, 0), pm1;
    one[255] = 1;
    Group g(99);
    pm1.assign((const uint8_t*)g.attrs[0].value, (const uint8_t*)g.attrs[0].value + 256);
    // The prime ends in FF, so the subtraction changes only the last byte, to FE, with no borrow.
    pm1[255] -= 1;  // p - 1
    uint8_t out[256];
    for (const auto& bad : {one, pm1, std::vector<uint8_t>(257, 1)}) {
        // Set again for each call, because std_dh_derive takes the capacity in n and may change
        // it.
        uint32_t n = sizeof out;
        EXPECT_EQ(std_dh_derive(m, bad.data(), (uint32_t)bad.size(), out, &n), CP_BAD_PARAMS);
    }
    std_dh_free(m);

    std_dh_t* e = open(116);
    ASSERT_EQ(std_dh_generate(e), CP_OK);
    auto pub = publicOf(e);
    // Byte 63 is the last byte of Y, so X stays as it was and Y no longer fits it.
    pub[63] ^= 1;  // off the curve
    uint32_t n = sizeof out;
    EXPECT_EQ(std_dh_derive(e, pub.data(), (uint32_t)pub.size(), out, &n), CP_BAD_PARAMS);
    n = sizeof out;
    EXPECT_EQ(std_dh_derive(e, pub.data(), 63, out, &n), CP_BAD_PARAMS);
    std_dh_free(e);
}

// Every group of the table, two of our own of the same length (another
// modulus, another base), each with the exponents that single out digits and
// rows: the public value and both sides' secret equal libcrypto's plain powers.
TEST(Dh, ModpPublicValuesAndSecretsArePowersOfTheGroupsOwnBase) {
    // Each case owns its modulus p, which is freed at the end of the loop over the cases.
    struct Case {
        std::string name;
        BIGNUM* p;
        unsigned long g;
        int bits;  // the length of the exponents generated for the group
    };
    std::vector<Case> cases = {
        {"768", BN_get_rfc2409_prime_768(nullptr), 2, 256},
        {"1536", BN_get_rfc3526_prime_1536(nullptr), 2, 256},
        {"2048", BN_get_rfc3526_prime_2048(nullptr), 2, 256},
        {"2048, base 5", BN_get_rfc3526_prime_2048(nullptr), 5, 256},
        {"2048 less 2", rfcPrimeLess(BN_get_rfc3526_prime_2048, 2), 2, 256},
        {"3072", BN_get_rfc3526_prime_3072(nullptr), 2, 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Modp m(c.p, c.g);
        auto xs = exponents(c.bits, c.p);
        // The other side: a random exponent of the generated length.
        BIGNUM* xb = BN_new();
        // One partner exponent serves all exponents of the case. It has exactly c.bits bits, so it
        // fills the 32 or 64 bytes taken below.
        ASSERT_EQ(BN_rand(xb, c.bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY), 1);
        const auto xbBytes = bytesOf(xb, c.bits / 8);
        for (size_t k = 0; k < xs.size(); k++) {
            SCOPED_TRACE(k);
            // New handles for every exponent, so that nothing kept in a handle from the previous
            // one can affect the result.
            std_dh_t* a = m.open();
            std_dh_t* b = m.open();
            ASSERT_TRUE(a && b);
            // Passed without leading zeros, so std_dh_set_private also meets very short keys: the
            // exponent 1 is a single byte.
            auto xa = bytesOf(xs[k], BN_num_bytes(xs[k]));
            ASSERT_EQ(std_dh_set_private(a, xa.data(), (uint32_t)xa.size()), CP_OK);
            ASSERT_EQ(std_dh_set_private(b, xbBytes.data(), (uint32_t)xbBytes.size()), CP_OK);
            auto ya = publicOf(a);
            EXPECT_EQ(ya, expected(m, xs[k]));
            BN_CTX* ctx = BN_CTX_new();
            BIGNUM* product = BN_new();
            // (g^xa)^xb equals g^(xa * xb), so the secret can be computed from the exponents
            // without trusting a public value. The product is not reduced, because modulo p - 1
            // would be right only for a prime p, and one case has a modulus that isn't a known
            // prime.
            ASSERT_EQ(BN_mul(product, xs[k], xb, ctx), 1);
            auto shared = expected(m, product);
            // Covers both kinds of peer value: here a power with the special exponent is raised to
            // a random one, and on the next line the roles are swapped.
            EXPECT_EQ(derive(b, ya), shared);
            EXPECT_EQ(derive(a, publicOf(b)), shared);
            BN_free(product);
            BN_CTX_free(ctx);
            std_dh_free(a);
            std_dh_free(b);
        }
        BN_free(xb);
        for (BIGNUM* x : xs) BN_free(x);
        BN_free(c.p);
    }
}

// More groups than the process keeps tables for, each opened by several
// threads at once (the first use makes the table): every generated pair
// agrees with a partner of the same group, and a public value computed from a
// known exponent stays right whether its group has a table or not.
TEST(Dh, ModpGroupsOpenedTogetherByThreadsAllAgree) {
    constexpr int kGroups = 11, kThreads = 4;
    std::vector<BIGNUM*> moduli;
    // The moduli are p, p - 2, and so on to p - 20, all odd and of the same length, so they differ
    // only in their last bytes and a lookup must compare the whole modulus.
    for (int n = 0; n < kGroups; n++) moduli.push_back(rfcPrimeLess(BN_get_rfc3526_prime_1536, 2ul * (unsigned long)n));
    BIGNUM* x = BN_new();
    BN_rand(x, 256, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
    auto xb = bytesOf(x, 32);
    // Each thread writes only its own row, so no lock is needed. The rows are read after the join.
    std::vector<std::vector<int>> failures(kThreads, std::vector<int>(kGroups, 0));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // t is copied because the loop changes it while threads run. The rest is captured by
        // reference and must outlive the threads, which the join below ensures.
        threads.emplace_back([&, t] {
            for (int n = 0; n < kGroups; n++) {
                // Thread 0 starts with group 0 and thread 3 with group 3, and each wraps around
                // after group 10, so every thread visits every group once but in a shifted order.
                const int g = (n + t) % kGroups;  // the threads meet on each group's first use
                Modp m(moduli[g], 2);
                std_dh_t* a = m.open();
                std_dh_t* b = m.open();
                std_dh_t* known = m.open();
                // The chain stops at the first failure, so no call is made on a handle that was
                // not opened.
                bool ok = a && b && known && std_dh_generate(a) == CP_OK && std_dh_generate(b) == CP_OK &&
                          std_dh_set_private(known, xb.data(), 32) == CP_OK;
                // Two independent checks: that both sides agree, and that a known exponent gives
                // the right power. Agreement alone would also hold if both sides used the same
                // wrong base.
                ok = ok && derive(a, publicOf(b)) == derive(b, publicOf(a)) && publicOf(known) == expected(m, x);
                failures[t][g] = ok ? 0 : 1;
                std_dh_free(a);
                std_dh_free(b);
                std_dh_free(known);
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; t++)
        for (int g = 0; g < kGroups; g++) EXPECT_EQ(failures[t][g], 0) << "thread " << t << ", group " << g;
    BN_free(x);
    for (BIGNUM* p : moduli) BN_free(p);
}

// Curves are remembered per process from their first use: more curves than
// it keeps, each opened by several threads at once, all agree with a partner
// and give libcrypto's public value for a known private key, whether the
// curve is P-256 (its own arithmetic) or one libcrypto knows by no name; and
// parameters that make no curve are refused at every open.
TEST(Dh, EcpCurvesOpenedTogetherByThreadsAllAgree) {
    constexpr int kCurves = 11, kThreads = 4;
    // Held by pointer, so that the growing vector never copies a Curve, which would free its
    // reference group twice.
    std::vector<std::unique_ptr<Curve>> curves;
    for (int n = 0; n < kCurves; n++) curves.push_back(std::make_unique<Curve>(1ul + (unsigned long)n, false));
    // Shared by all the threads, which only open it.
    const Curve broken(2, true);
    BIGNUM* priv = BN_new();
    // 250 bits is safely below the 256-bit order, so the key is valid on every curve here. It is
    // padded to 32 bytes below.
    BN_rand(priv, 250, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
    auto privBytes = bytesOf(priv, 32);
    std::vector<std::vector<int>> failures(kThreads, std::vector<int>(kCurves, 0));
    std::vector<int> brokenOpened(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int n = 0; n < kCurves; n++) {
                const int c = (n + t) % kCurves;  // the threads meet on each curve's first use
                std_dh_t *a = nullptr, *b = nullptr, *known = nullptr;
                bool ok = curves[c]->open(&a) == CP_OK && curves[c]->open(&b) == CP_OK &&
                          curves[c]->open(&known) == CP_OK && std_dh_generate(a) == CP_OK &&
                          std_dh_generate(b) == CP_OK && std_dh_set_private(known, privBytes.data(), 32) == CP_OK;
                // The known key is compared with this curve's own reference, so a handle that was
                // given a neighbouring curve's parameters shows up as a wrong public value.
                ok = ok && derive(a, publicOf(b)) == derive(b, publicOf(a)) &&
                     publicOf(known) == curves[c]->expected(priv);
                failures[t][c] = ok ? 0 : 1;
                std_dh_free(a);
                std_dh_free(b);
                std_dh_free(known);
                std_dh_t* bad = nullptr;
                // Counts every open that did not end in CP_BAD_TEMPLATE with the handle left null.
                // Each thread tries once per curve, 11 times, so a refusal must hold after the
                // first attempt and while other curves are being opened.
                if (broken.open(&bad) != CP_BAD_TEMPLATE || bad != nullptr) brokenOpened[t]++;
                std_dh_free(bad);
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; t++) {
        EXPECT_EQ(brokenOpened[t], 0) << "thread " << t;
        // Curve c was made with k = c + 1, so a failure under k = 1 concerns P-256 itself and the
        // others the curves without a name.
        for (int c = 0; c < kCurves; c++) EXPECT_EQ(failures[t][c], 0) << "thread " << t << ", curve k = " << c + 1;
    }
    BN_free(priv);
}
