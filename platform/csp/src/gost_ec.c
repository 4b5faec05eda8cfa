/* GOST R 34.10 over OpenSSL's EC arithmetic. */
#include "csp/gost_ec.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <string.h>

#include "csp/gost_hash.h"

/* Implements GOST R 34.10 key generation, signing, verification and key agreement on top of
   OpenSSL's elliptic-curve and big-number calls. Curve parameters sit in a static table as hex
   text, and the first lookup of a known OID turns them into OpenSSL groups, once per process. A
   caller therefore starts with gost_curve_by_oid and passes the non-null pointer it returns to the
   other operations, which read the group and order without checking them again. Keys, digests and
   points cross the interface as little-endian bytes, while signatures and a fixed nonce are
   big-endian. The key and signature operations return 0 on success and -1 on failure. */
struct gost_curve {
    /* Bytes in one coordinate or scalar, 32 or 64 here. Points and signatures take twice as many. */
    unsigned size;
    /* The parameters are hex text for BN_hex2bn, so short values such as "07" need no padding. */
    const char* p;
    const char* a;
    const char* b;
    const char* q;
    /* Number of curve points divided by q. Where it is 4, a point can lie on the curve and still
       be outside the order-q group, which is why on-curve checks alone do not settle membership. */
    unsigned cofactor;
    const char* x;
    const char* y;
    EC_GROUP* group; /* built once */
    /* A separate copy of q, owned by this entry and released in free_all. */
    BIGNUM* order;
};

/* The distinct curves of the parameter sets (RFC 4357, RFC 7091, RFC 7836). */
enum { kTest256, kCproA, kCproB, kCproC, kTc26A256, kTest512, kTc26A512, kTc26B512, kTc26C512, kCurveCount };

/* Designated initialisers tie each row to its enum value, so rows may move but a new enum value
   needs a row of its own. The two trailing NULLs are the group and order that build_curve fills
   in. */
static struct gost_curve g_curves[kCurveCount] = {
    [kTest256] = {32, "8000000000000000000000000000000000000000000000000000000000000431", "07",
                  "5FBFF498AA938CE739B8E022FBAFEF40563F6E6A3472FC2A514C0CE9DAE23B7E",
                  "8000000000000000000000000000000150FE8A1892976154C59CFC193ACCF5B3", 1, "02",
                  "08E2A8A0E65147D4BD6316030E16D19C85C97F0A9CA267122B96ABBCEA7E8FC8", NULL, NULL},
    [kCproA] = {32, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD97",
                "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD94", "A6",
                "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF6C611070995AD10045841B09B761B893", 1, "01",
                "8D91E471E0989CDA27DF505A453F2B7635294F2DDF23E3B122ACC99C9E9F1E14", NULL, NULL},
    [kCproB] = {32, "8000000000000000000000000000000000000000000000000000000000000C99",
                "8000000000000000000000000000000000000000000000000000000000000C96",
                "3E1AF419A269A5F866A7D3C25C3DF80AE979259373FF2B182F49D4CE7E1BBC8B",
                "800000000000000000000000000000015F700CFFF1A624E5E497161BCC8A198F", 1, "01",
                "3FA8124359F96680B83D1C3EB2C070E5C545C9858D03ECFB744BF8D717717EFC", NULL, NULL},
    [kCproC] = {32, "9B9F605F5A858107AB1EC85E6B41C8AACF846E86789051D37998F7B9022D759B",
                "9B9F605F5A858107AB1EC85E6B41C8AACF846E86789051D37998F7B9022D7598", "805A",
                "9B9F605F5A858107AB1EC85E6B41C8AA582CA3511EDDFB74F02F3A6598980BB9", 1, "00",
                "41ECE55743711A8C3CBF3783CD08C0EE4D4DC440D4641A8F366E550DFDB3BB67", NULL, NULL},
    [kTc26A256] = {32, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD97",
                   "C2173F1513981673AF4892C23035A27CE25E2013BF95AA33B22C656F277E7335",
                   "295F9BAE7428ED9CCC20E7C359A9D41A22FCCD9108E17BF7BA9337A6F8AE9513",
                   "400000000000000000000000000000000FD8CDDFC87B6635C115AF556C360C67", 4,
                   "91E38443A5E82C0D880923425712B2BB658B9196932E02C78B2582FE742DAA28",
                   "32879423AB1A0375895786C4BB46E9565FDE0B5344766740AF268ADB32322E5C", NULL, NULL},
    [kTest512] = {64,
                  "4531ACD1FE0023C7550D267B6B2FEE80922B14B2FFB90F04D4EB7C09B5D2D15DF1D852741AF4704A0458047E80E4546D"
                  "35B8336FAC224DD81664BBF528BE6373",
                  "07",
                  "1CFF0806A31116DA29D8CFA54E57EB748BC5F377E49400FDD788B649ECA1AC4361834013B2AD7322480A89CA58E0CF74"
                  "BC9E540C2ADD6897FAD0A3084F302ADC",
                  "4531ACD1FE0023C7550D267B6B2FEE80922B14B2FFB90F04D4EB7C09B5D2D15DA82F2D7ECB1DBAC719905C5EECC423F1"
                  "D86E25EDBE23C595D644AAF187E6E6DF",
                  1,
                  "24D19CC64572EE30F396BF6EBBFD7A6C5213B3B3D7057CC825F91093A68CD762FD60611262CD838DC6B60AA7EEE804E2"
                  "8BC849977FAC33B4B530F1B120248A9A",
                  "2BB312A43BD2CE6E0D020613C857ACDDCFBF061E91E5F2C3F32447C259F39B2C83AB156D77F1496BF7EB3351E1EE4E43"
                  "DC1A18B91B24640B6DBB92CB1ADD371E",
                  NULL, NULL},
    [kTc26A512] = {64,
                   "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
                   "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFDC7",
                   "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
                   "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFDC4",
                   "E8C2505DEDFC86DDC1BD0B2B6667F1DA34B82574761CB0E879BD081CFD0B6265EE3CB090F30D27614CB4574010DA90DD"
                   "862EF9D4EBEE4761503190785A71C760",
                   "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF27E69532F48D89116FF22B8D4E056060"
                   "9B4B38ABFAD2B85DCACDB1411F10B275",
                   1, "03",
                   "7503CFE87A836AE3A61B8816E25450E6CE5E1C93ACF1ABC1778064FDCBEFA921DF1626BE4FD036E93D75E6A50E3A41E9"
                   "8028FE5FC235F5B889A589CB5215F2A4",
                   NULL, NULL},
    [kTc26B512] = {64,
                   "800000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                   "0000000000000000000000000000006F",
                   "800000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                   "0000000000000000000000000000006C",
                   "687D1B459DC841457E3E06CF6F5E2517B97C7D614AF138BCBF85DC806C4B289F3E965D2DB1416D217F8B276FAD1AB69C"
                   "50F78BEE1FA3106EFB8CCBC7C5140116",
                   "800000000000000000000000000000000000000000000000000000000000000149A1EC142565A545ACFDB77BD9D40CFA"
                   "8B996712101BEA0EC6346C54374F25BD",
                   1, "02",
                   "1A8F7EDA389B094C2C071E3647A8940F3C123B697578C213BE6DD9E6C8EC7335DCB228FD1EDF4A39152CBCAAF8C03988"
                   "28041055F94CEEEC7E21340780FE41BD",
                   NULL, NULL},
    [kTc26C512] = {64,
                   "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
                   "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFDC7",
                   "DC9203E514A721875485A529D2C722FB187BC8980EB866644DE41C68E143064546E861C0E2C9EDD92ADE71F46FCF50FF"
                   "2AD97F951FDA9F2A2EB6546F39689BD3",
                   "B4C4EE28CEBC6C2C8AC12952CF37F16AC7EFB6A9F69F4B57FFDA2E4F0DE5ADE038CBC2FFF719D2C18DE0284B8BFEF3B5"
                   "2B8CC7A5F5BF0A3C8D2319A5312557E1",
                   "3FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFC98CDBA46506AB004C33A9FF5147502C"
                   "C8EDA9E7A769A12694623CEF47F023ED",
                   4,
                   "E2E31EDFC23DE7BDEBE241CE593EF5DE2295B7A9CBAEF021D385F7074CEA043AA27272A7AE602BF2A7B9033DB9ED3610"
                   "C6FB85487EAE97AAC5BC7928C1950148",
                   "F5CE40D95B5EB899ABBCCFF5911CB8577939804D6527378B8C108C3D2090FF9BE18E2D33E3021ED2EF32D85822423B63"
                   "04F726AA854BAE07D0396E9A9ADDC40F",
                   NULL, NULL},
};

/* Several OIDs can name one curve: 1.2.643.2.2.35.1, 1.2.643.2.2.36.0 and 1.2.643.7.1.2.1.1.2 all
   lead to kCproA. The curve pointer therefore cannot tell a caller which OID was asked for. */
static const struct {
    const char* oid;
    int curve;
} kAliases[] = {
    {"1.2.643.2.2.35.0", kTest256},     {"1.2.643.2.2.35.1", kCproA},       {"1.2.643.2.2.35.2", kCproB},
    {"1.2.643.2.2.35.3", kCproC},       {"1.2.643.2.2.36.0", kCproA},       {"1.2.643.2.2.36.1", kCproC},
    {"1.2.643.7.1.2.1.1.1", kTc26A256}, {"1.2.643.7.1.2.1.1.2", kCproA},    {"1.2.643.7.1.2.1.1.3", kCproB},
    {"1.2.643.7.1.2.1.1.4", kCproC},    {"1.2.643.7.1.2.1.2.0", kTest512},  {"1.2.643.7.1.2.1.2.1", kTc26A512},
    {"1.2.643.7.1.2.1.2.2", kTc26B512}, {"1.2.643.7.1.2.1.2.3", kTc26C512},
};

static pthread_once_t g_once = PTHREAD_ONCE_INIT;

/* Fills in group and order only when the group was built completely. On an earlier failure both
   stay NULL, which gost_curve_by_oid reports as an unavailable curve. */
static void build_curve(struct gost_curve* c) {
    BIGNUM *p = NULL, *a = NULL, *b = NULL, *x = NULL, *y = NULL, *q = NULL, *h = NULL;
    EC_GROUP* group = NULL;
    EC_POINT* g = NULL;
    BN_CTX* ctx = BN_CTX_new();
    /* BN_hex2bn allocates the number when given a NULL pointer and returns the count of digits
       read, not the value. The x coordinate "00" of kCproC thus gives 2 and passes the test
       although the number is zero. */
    if (ctx == NULL || !BN_hex2bn(&p, c->p) || !BN_hex2bn(&a, c->a) || !BN_hex2bn(&b, c->b) || !BN_hex2bn(&x, c->x) ||
        !BN_hex2bn(&y, c->y) || !BN_hex2bn(&q, c->q) || (h = BN_new()) == NULL || !BN_set_word(h, c->cofactor))
        goto done;
    group = EC_GROUP_new_curve_GFp(p, a, b, ctx);
    if (group == NULL || (g = EC_POINT_new(group)) == NULL || !EC_POINT_set_affine_coordinates(group, g, x, y, ctx) ||
        !EC_GROUP_set_generator(group, g, q, h)) {
        /* The group is not yet in the table, so it has to be released here; free_all would never
           see it. */
        EC_GROUP_free(group);
        group = NULL;
        goto done;
    }
    c->group = group;
    /* EC_GROUP_set_generator copies what it is given, and q is freed below, so the table needs its
       own duplicate. If this allocation fails, the lookup refuses the curve even though its group
       exists. */
    c->order = BN_dup(q);
done:
    /* Success and failure both come through here. Pointers not yet assigned are still NULL, which
       the OpenSSL free functions accept. */
    EC_POINT_free(g);
    BN_free(p);
    BN_free(a);
    BN_free(b);
    BN_free(x);
    BN_free(y);
    BN_free(q);
    BN_free(h);
    BN_CTX_free(ctx);
}

/* Runs under g_once, so a curve that fails to build stays unavailable and is not retried. The
   other curves are unaffected. */
static void build_all(void) {
    for (int i = 0; i < kCurveCount; ++i) build_curve(&g_curves[i]);
}

/* The tables go with the library that holds them: a host that unloads the
 * CSP library (the PKCS#11 module does at finalisation) keeps nothing of it. */
__attribute__((destructor)) static void free_all(void) {
    for (int i = 0; i < kCurveCount; ++i) {
        EC_GROUP_free(g_curves[i].group);
        BN_free(g_curves[i].order);
        /* Clearing the pointers matters because g_once does not fire twice: after a completed
           build, a later lookup finds NULL and fails instead of handing out a freed group. */
        g_curves[i].group = NULL;
        g_curves[i].order = NULL;
    }
}

/* Returns a pointer into the static table, which the caller must not free, or NULL for a null or
   unknown OID or a curve that could not be built. */
const gost_curve_t* gost_curve_by_oid(const char* oid) {
    if (oid == NULL) return NULL;
    for (size_t i = 0; i < sizeof kAliases / sizeof kAliases[0]; ++i) {
        if (strcmp(kAliases[i].oid, oid) == 0) {
            /* Concurrent first callers wait here until every curve has been processed, so the
               fields read below are settled. An unknown OID never triggers the build. */
            pthread_once(&g_once, build_all);
            const struct gost_curve* c = &g_curves[kAliases[i].curve];
            return c->group != NULL && c->order != NULL ? c : NULL;
        }
    }
    return NULL;
}

unsigned gost_curve_size(const gost_curve_t* curve) { return curve != NULL ? curve->size : 0; }

/* ---- Byte forms ---- */

static BIGNUM* from_le(const uint8_t* bytes, size_t length) { return BN_lebin2bn(bytes, (int)length, NULL); }

/* Succeeds only if the value fits in length bytes, filling the unused high bytes with zeros. The
   value 1 in 32 bytes becomes 01 followed by 31 zero bytes. */
static int to_le(const BIGNUM* v, uint8_t* out, size_t length) {
    return BN_bn2lebinpad(v, out, (int)length) == (int)length;
}

/* Big-endian counterpart, used for signatures: 1 in 32 bytes becomes 31 zero bytes followed by 01. */
static int to_be(const BIGNUM* v, uint8_t* out, size_t length) {
    return BN_bn2binpad(v, out, (int)length) == (int)length;
}

/* The point x || y (little-endian), or null when it is not on the curve. */
static EC_POINT* point_from_le(const gost_curve_t* c, const uint8_t* bytes, BN_CTX* ctx) {
    /* Reads 2 * size bytes. Only curve membership is tested here; gost_ec_check_public and
       gost_ec_vko add the order-q test themselves. The caller frees the returned point. */
    BIGNUM* x = from_le(bytes, c->size);
    BIGNUM* y = from_le(bytes + c->size, c->size);
    EC_POINT* p = EC_POINT_new(c->group);
    if (x == NULL || y == NULL || p == NULL || !EC_POINT_set_affine_coordinates(c->group, p, x, y, ctx) ||
        EC_POINT_is_on_curve(c->group, p, ctx) != 1 || EC_POINT_is_at_infinity(c->group, p)) {
        EC_POINT_free(p);
        p = NULL;
    }
    BN_free(x);
    BN_free(y);
    return p;
}

static int point_to_le(const gost_curve_t* c, const EC_POINT* p, uint8_t* out, BN_CTX* ctx) {
    BIGNUM* x = BN_new();
    BIGNUM* y = BN_new();
    int ok = x != NULL && y != NULL && EC_POINT_get_affine_coordinates(c->group, p, x, y, ctx) &&
             to_le(x, out, c->size) && to_le(y, out + c->size, c->size);
    /* The coordinates are wiped because in gost_ec_vko they are the shared secret. */
    BN_clear_free(x);
    BN_clear_free(y);
    return ok;
}

/* d in [1, q-1]. */
static BIGNUM* private_from_le(const gost_curve_t* c, const uint8_t* d) {
    /* Out-of-range keys are refused, not reduced: with q = 7, an input of 8 fails instead of
       becoming 1. The caller owns the result and should release it with BN_clear_free. */
    BIGNUM* v = BN_secure_new();
    if (v == NULL || BN_lebin2bn(d, (int)c->size, v) == NULL || BN_is_zero(v) || BN_cmp(v, c->order) >= 0) {
        BN_clear_free(v);
        return NULL;
    }
    /* Asks OpenSSL to prefer constant-time paths for this number where it has them. */
    BN_set_flags(v, BN_FLG_CONSTTIME);
    return v;
}

/* e = digest (little-endian) mod q, and 1 for 0. */
static BIGNUM* digest_to_e(const gost_curve_t* c, const uint8_t* digest, size_t length, BN_CTX* ctx) {
    BIGNUM* e = from_le(digest, length);
    if (e == NULL || !BN_nnmod(e, e, c->order, ctx)) {
        BN_free(e);
        return NULL;
    }
    /* A digest equal to q reduces to 0 and becomes 1. Zero has no inverse for gost_ec_verify to
       use, and in gost_ec_sign it would drop the nonce from s, leaving s = r d, from which d
       follows. Both sides share this function, so they agree on the substitution. */
    if (BN_is_zero(e)) BN_one(e);
    return e;
}

/* ---- Keys ---- */

int gost_ec_public_key(const gost_curve_t* c, const uint8_t* d, uint8_t* q) {
    /* Computes d times the generator and writes x then y, 2 * size bytes, to q. A d outside [1,
       q-1] makes k NULL and ends in -1. */
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* k = private_from_le(c, d);
    EC_POINT* p = EC_POINT_new(c->group);
    int ok = ctx != NULL && k != NULL && p != NULL && EC_POINT_mul(c->group, p, k, NULL, NULL, ctx) &&
             point_to_le(c, p, q, ctx);
    EC_POINT_clear_free(p);
    BN_clear_free(k);
    BN_CTX_free(ctx);
    return ok ? 0 : -1;
}

/* A uniform value in [1, q-1], as little-endian curve-size bytes. */
static int random_scalar(const gost_curve_t* c, BIGNUM* out) {
    /* Drawing below q-1 gives 0 to q-2, and adding 1 shifts that to 1 to q-1. With q = 7 the draw
       is 0 to 5 and the result 1 to 6. The result stays a BIGNUM; gost_ec_generate does the byte
       encoding. */
    BIGNUM* range = BN_dup(c->order);
    int ok = range != NULL && BN_sub_word(range, 1) && BN_priv_rand_range(out, range) && BN_add_word(out, 1);
    BN_free(range);
    return ok;
}

int gost_ec_generate(const gost_curve_t* c, uint8_t* d, uint8_t* q) {
    BIGNUM* k = BN_secure_new();
    int ok = k != NULL && random_scalar(c, k) && to_le(k, d, c->size);
    BN_clear_free(k);
    /* The public key is derived from the bytes just written, so they pass the same range check as
       an imported key. On -1 the contents of d and q must not be used. */
    return ok ? gost_ec_public_key(c, d, q) : -1;
}

int gost_ec_check_public(const gost_curve_t* c, const uint8_t* q) {
    BN_CTX* ctx = BN_CTX_new();
    EC_POINT* p = ctx != NULL ? point_from_le(c, q, ctx) : NULL;
    EC_POINT* t = p != NULL ? EC_POINT_new(c->group) : NULL;
    /* Multiplies the point by q, with no generator term, and expects infinity. With cofactor 1
       this holds for every point on the curve; with cofactor 4 it rejects those outside the
       order-q group. */
    int ok = t != NULL && EC_POINT_mul(c->group, t, NULL, p, c->order, ctx) && EC_POINT_is_at_infinity(c->group, t);
    EC_POINT_free(t);
    EC_POINT_free(p);
    BN_CTX_free(ctx);
    return ok ? 0 : -1;
}

/* ---- Signatures ---- */

int gost_ec_sign(const gost_curve_t* c, const uint8_t* d, const uint8_t* digest, size_t digest_length,
                 const uint8_t* k_fixed, uint8_t* signature) {
    BN_CTX* ctx = BN_CTX_new();
    /* From here on allocations are gathered first and tested together, so that a single exit can
       release whatever exists. */
    BIGNUM* dk = private_from_le(c, d);
    BIGNUM* e = ctx != NULL ? digest_to_e(c, digest, digest_length, ctx) : NULL;
    BIGNUM* k = BN_secure_new();
    BIGNUM* r = BN_new();
    BIGNUM* s = BN_new();
    BIGNUM* t = BN_new();
    EC_POINT* C = EC_POINT_new(c->group);
    int ok = 0;
    if (dk == NULL || e == NULL || k == NULL || r == NULL || s == NULL || t == NULL || C == NULL) goto done;
    BN_set_flags(k, BN_FLG_CONSTTIME);
    /* A zero r or s calls for a new nonce, which is wildly improbable for a random one; the bound
       keeps the loop finite. */
    for (int attempt = 0; attempt < 64 && !ok; ++attempt) {
        if (k_fixed != NULL) {
            /* A caller-supplied nonce is big-endian, unlike d, and gets one attempt, since
               repeating it would give the same zero again. Reusing a nonce for different digests
               under one key reveals the key. */
            if (attempt > 0 || BN_bin2bn(k_fixed, (int)c->size, k) == NULL) goto done;
        } else if (!random_scalar(c, k)) {
            goto done;
        }
        /* r = x(kP) mod q, s = (r d + k e) mod q; both must be non-zero. */
        if (!EC_POINT_mul(c->group, C, k, NULL, NULL, ctx) ||
            !EC_POINT_get_affine_coordinates(c->group, C, r, NULL, ctx) || !BN_nnmod(r, r, c->order, ctx))
            goto done;
        if (BN_is_zero(r)) continue;
        /* With toy values q = 7, r = 3, d = 2, k = 4 and e = 5, s is (6 + 20) mod 7 = 5. */
        if (!BN_mod_mul(s, r, dk, c->order, ctx) || !BN_mod_mul(t, k, e, c->order, ctx) ||
            !BN_mod_add(s, s, t, c->order, ctx))
            goto done;
        if (BN_is_zero(s)) continue;
        /* The layout is s first, then r: for a 32-byte curve, s fills bytes 0 to 31 and r bytes 32
           to 63. gost_ec_verify reads the halves in the same order. */
        ok = to_be(s, signature, c->size) && to_be(r, signature + c->size, c->size);
        if (!ok) goto done;
    }
done:
    EC_POINT_clear_free(C);
    BN_clear_free(t);
    BN_clear_free(s);
    BN_clear_free(r);
    BN_clear_free(k);
    BN_clear_free(e);
    BN_clear_free(dk);
    BN_CTX_free(ctx);
    return ok ? 0 : -1;
}

/* Recovers the signer's point kP from the public key. Continuing the toy values q = 7, d = 2, e =
   5, r = 3, s = 5: v = 3, z1 = 15 mod 7 = 1, and z2 = 7 - (9 mod 7) = 5. Then z1 + z2 d = 11 mod 7
   = 4, which is the nonce k. Malformed input and a mismatch both return -1. */
int gost_ec_verify(const gost_curve_t* c, const uint8_t* q, const uint8_t* digest, size_t digest_length,
                   const uint8_t* signature) {
    BN_CTX* ctx = BN_CTX_new();
    EC_POINT* Q = ctx != NULL ? point_from_le(c, q, ctx) : NULL;
    BIGNUM* e = ctx != NULL ? digest_to_e(c, digest, digest_length, ctx) : NULL;
    BIGNUM* s = BN_bin2bn(signature, (int)c->size, NULL);
    BIGNUM* r = BN_bin2bn(signature + c->size, (int)c->size, NULL);
    BIGNUM* v = BN_new();
    BIGNUM* z1 = BN_new();
    BIGNUM* z2 = BN_new();
    BIGNUM* R = BN_new();
    EC_POINT* C = EC_POINT_new(c->group);
    int ok = 0;
    if (Q == NULL || e == NULL || s == NULL || r == NULL || v == NULL || z1 == NULL || z2 == NULL || R == NULL ||
        C == NULL)
        goto done;
    /* Checked before any arithmetic, because the products are reduced mod q: without the bound, s
       and s + q would both be accepted for the same message. Non-zero r also keeps z2 within [1,
       q-1] after the subtraction from q. */
    if (BN_is_zero(r) || BN_is_zero(s) || BN_cmp(r, c->order) >= 0 || BN_cmp(s, c->order) >= 0) goto done;
    /* v = e^-1, z1 = s v, z2 = -r v, C = z1 P + z2 Q, valid when x(C) mod q = r. */
    if (BN_mod_inverse(v, e, c->order, ctx) == NULL || !BN_mod_mul(z1, s, v, c->order, ctx) ||
        !BN_mod_mul(z2, r, v, c->order, ctx) || !BN_sub(z2, c->order, z2) ||
        !EC_POINT_mul(c->group, C, z1, Q, z2, ctx) || EC_POINT_is_at_infinity(c->group, C) ||
        !EC_POINT_get_affine_coordinates(c->group, C, R, NULL, ctx) || !BN_nnmod(R, R, c->order, ctx))
        goto done;
    /* R was reduced mod q just as r was when signing, since an x coordinate can exceed q. */
    ok = BN_cmp(R, r) == 0;
done:
    EC_POINT_free(C);
    BN_free(R);
    BN_free(z2);
    BN_free(z1);
    BN_free(v);
    BN_free(r);
    BN_free(s);
    BN_free(e);
    EC_POINT_free(Q);
    BN_CTX_free(ctx);
    return ok ? 0 : -1;
}

/* ---- Key agreement ---- */

int gost_ec_vko(const gost_curve_t* c, const uint8_t* d, const uint8_t* peer, const uint8_t ukm[8], int hash_alg,
                uint8_t* out) {
    /* A hash_alg with no known size is refused before anything is allocated. */
    const unsigned hash_size = gost_hash_size(hash_alg);
    if (hash_size == 0) return -1;
    BN_CTX* ctx = BN_CTX_new();
    EC_POINT* Q = ctx != NULL ? point_from_le(c, peer, ctx) : NULL;
    BIGNUM* dk = private_from_le(c, d);
    BIGNUM* u = from_le(ukm, 8);
    BIGNUM* m = BN_secure_new();
    EC_POINT* K = EC_POINT_new(c->group);
    /* Holds x and y of the largest curves, 2 * 64 bytes; a curve with a larger size would need a
       bigger buffer. */
    uint8_t xy[128];
    int ok = 0;
    if (Q == NULL || dk == NULL || u == NULL || m == NULL || K == NULL) goto done;
    /* A zero UKM counts as 1; otherwise m would be 0 and the agreement would be refused below. */
    if (BN_is_zero(u)) BN_one(u);
    /* m = h UKM d mod q; a peer point outside the order-q group, or one whose
     * product is the point at infinity, yields no key. */
    if (!BN_mul_word(u, c->cofactor) || !BN_mod_mul(m, u, dk, c->order, ctx) || BN_is_zero(m)) goto done;
    BN_set_flags(m, BN_FLG_CONSTTIME);
    /* K serves as scratch here and is overwritten next. The test must come first because m was
       reduced mod q, and m Q equals the unreduced product only when q Q is infinity. */
    if (!EC_POINT_mul(c->group, K, NULL, Q, c->order, ctx) || !EC_POINT_is_at_infinity(c->group, K)) goto done;
    /* Both parties reach the same point. With q = 7, cofactor 1, UKM 5 and private keys 2 and 3,
       one side has m = 10 mod 7 = 3 and gets 3 * 3P = 2P; the other has m = 15 mod 7 = 1 and gets
       1 * 2P. */
    if (!EC_POINT_mul(c->group, K, NULL, Q, m, ctx) || EC_POINT_is_at_infinity(c->group, K) ||
        !point_to_le(c, K, xy, ctx))
        goto done;
    /* The key is the hash of both coordinates, 64 or 128 little-endian bytes, not the raw point.
       Earlier failures leave out untouched. */
    ok = gost_hash_digest(hash_alg, xy, 2 * c->size, out) == 0;
done:
    memset(xy, 0, sizeof xy);
    EC_POINT_clear_free(K);
    BN_clear_free(m);
    BN_clear_free(u);
    BN_clear_free(dk);
    EC_POINT_free(Q);
    BN_CTX_free(ctx);
    return ok ? 0 : -1;
}
