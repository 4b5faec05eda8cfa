// GOST R 34.10 and VKO: the published examples, and interoperation with the
// GOST engine for OpenSSL (each side verifies the other, VKO agrees).
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include "csp/gost_ec.h"
#include "csp/gost_hash.h"
#include "gost_oracle.h"

using csptest::Bytes;
using csptest::GostOracle;
using csptest::Hex;
using csptest::Reversed;
using csptest::ToHex;

namespace {

// Also accepts temporaries, as in P(Hex(x.k)); such a pointer is good only until the end of the
// full statement, so it must not be stored.
const uint8_t* P(const Bytes& b) { return reinterpret_cast<const uint8_t*>(b.data()); }
// Chosen for non-const buffers, which serve as outputs. The callee gets no length with the
// pointer, so the buffer must have its full size beforehand.
uint8_t* P(Bytes& b) { return reinterpret_cast<uint8_t*>(&b[0]); }

// Values change from run to run, so tests using them check agreement, acceptance or refusal and
// not fixed output.
Bytes Random(size_t n) {
    Bytes b(n, '\0');
    RAND_bytes(P(b), int(n));
    return b;
}

}  // namespace

// Signing normally depends on a one-time number k. Supplying the published k makes the signature
// repeatable, so its bytes can be compared and not just verified.
TEST(GostEc, StandardSignatureExamples) {
    // GOST R 34.10-2012 appendix A (RFC 7091): d, e and k given as numbers.
    const struct {
        const char* oid;
        const char* d;
        // Only the x coordinate is listed, so only the first half of the computed public key is
        // compared.
        const char* qx;
        const char* e;
        const char* k;
        const char* r;
        const char* s;
    } examples[] = {
        {"1.2.643.2.2.35.0", "7A929ADE789BB9BE10ED359DD39A72C11B60961F49397EEE1D19CE9891EC3B28",
         "7F2B49E270DB6D90D8595BEC458B50C58585BA1D4E9B788F6689DBD8E56FD80B",
         "2DFBC1B372D89A1188C09C52E0EEC61FCE52032AB1022E8E67ECE6672B043EE5",
         "77105C9B20BCD3122823C8CF6FCC7B956DE33814E95B7FE64FED924594DCEAB3",
         "41AA28D2F1AB148280CD9ED56FEDA41974053554A42767B83AD043FD39DC0493",
         "01456C64BA4642A1653C235A98A60249BCD6D3F746B631DF928014F6C5BF9C40"},
        {"1.2.643.7.1.2.1.2.0",
         "0BA6048AADAE241BA40936D47756D7C93091A0E8514669700EE7508E508B102072E8123B2200A0563322DAD2827E2714A2636B7BFD18A"
         "ADFC62967821FA18DD4",
         "115DC5BC96760C7B48598D8AB9E740D4C4A85A65BE33C1815B5C320C854621DD5A515856D13314AF69BC5B924C8B4DDFF75C45415C1D9"
         "DD9DD33612CD530EFE1",
         "3754F3CFACC9E0615C4F4A7C4D8DAB531B09B6F9C170C533A71D147035B0C5917184EE536593F4414339976C647C5D5A407ADEDB1D560"
         "C4FC6777D2972075B8C",
         "0359E7F4B1410FEACC570456C6801496946312120B39D019D455986E364F365886748ED7A44B3E794434006011842286212273A6D14CF"
         "70EA3AF71BB1AE679F1",
         "2F86FA60A081091A23DD795E1E3C689EE512A3C82EE0DCC2643C78EEA8FCACD35492558486B20F1C9EC197C90699850260C93BCBCD9C5"
         "C3317E19344E173AE36",
         "1081B394696FFE8E6585E7A9362D26B6325F56778AADBC081C0BFBE933D52FF5823CE288E8C4F362526080DF7F70CE406A6EEB1F56919"
         "CB92A9853BDE73E5B4A"},
    };
    for (const auto& x : examples) {
        SCOPED_TRACE(x.oid);
        const gost_curve_t* c = gost_curve_by_oid(x.oid);
        ASSERT_NE(c, nullptr);
        const unsigned size = gost_curve_size(c);
        // The numbers are big-endian; the byte forms are little-endian.
        const Bytes d = Reversed(Hex(x.d)), e = Reversed(Hex(x.e));
        // A public key is x then y and a signature is two numbers, each of the curve's size: 64
        // bytes in all for the first example, 128 for the second.
        Bytes q(2 * size, '\0'), sig(2 * size, '\0');
        ASSERT_EQ(gost_ec_public_key(c, P(d), P(q)), 0);
        // Passing the constant through Hex and ToHex evens out letter case, since the table is in
        // capitals.
        EXPECT_EQ(ToHex(Reversed(q.substr(0, size))), ToHex(Hex(x.qx)));
        // Here k goes in big-endian, as printed, while d and e are reversed to little-endian.
        ASSERT_EQ(gost_ec_sign(c, P(d), P(e), e.size(), P(Hex(x.k)), P(sig)), 0);
        // The signature is s followed by r, both big-endian, so neither half is reversed.
        EXPECT_EQ(ToHex(sig), ToHex(Hex(x.s) + Hex(x.r)));
        EXPECT_EQ(gost_ec_verify(c, P(q), P(e), e.size(), P(sig)), 0);
        // The last byte is the lowest of r: in the first example r ends in 93 and becomes 92. So
        // small a change must already fail.
        sig[2 * size - 1] ^= 1;
        EXPECT_EQ(gost_ec_verify(c, P(q), P(e), e.size(), P(sig)), -1);
    }
}

TEST(GostEc, VkoExamples) {
    const gost_curve_t* test = gost_curve_by_oid("1.2.643.2.2.35.0");
    const gost_curve_t* a512 = gost_curve_by_oid("1.2.643.7.1.2.1.2.1");
    ASSERT_NE(test, nullptr);
    ASSERT_NE(a512, nullptr);
    // The output buffer fits the longest result, 64 bytes; where the hash gives 32, only the first
    // half is compared.
    Bytes q1(64, '\0'), q2(64, '\0'), out(64, '\0');
    // VKO GOST R 34.10-2001 on the test curve.
    const Bytes d1 = Hex("1df129e43dab345b68f6a852f4162dc69f36b2f84717d08755cc5c44150bf928");
    // Unlike the signature examples, these keys are already in the byte order the functions take,
    // so nothing is reversed.
    const Bytes d2 = Hex("5b9356c6474f913f1e83885ea0edd5df1a43fd9d799d219093241157ac9ed473");
    ASSERT_EQ(gost_ec_public_key(test, P(d1), P(q1)), 0);
    ASSERT_EQ(gost_ec_public_key(test, P(d2), P(q2)), 0);
    const Bytes ukm2001 = Hex("5172be25f852a233");
    ASSERT_EQ(gost_ec_vko(test, P(d1), P(q2), P(ukm2001), GOST_HASH_94, P(out)), 0);
    EXPECT_EQ(ToHex(out.substr(0, 32)), "ee4618a0dbb10cb31777b4b86a53d9e7ef6cb3e400101410f0c0f2af46c494a6");
    // The other party's view: d2 with q1 must give the same key as d1 with q2.
    ASSERT_EQ(gost_ec_vko(test, P(d2), P(q1), P(ukm2001), GOST_HASH_94, P(out)), 0);
    EXPECT_EQ(ToHex(out.substr(0, 32)), "ee4618a0dbb10cb31777b4b86a53d9e7ef6cb3e400101410f0c0f2af46c494a6");
    // RFC 7836 examples on TC26 512-A, with 256- and 512-bit output.
    const Bytes dA =
        Hex("c990ecd972fce84ec4db022778f50fcac726f46708384b8d458304962d7147f8"
            "c2db41cef22c90b102f2968404f9b9be6d47c79692d81826b32b8daca43cb667");
    // The peer's public key, 64 bytes of x and then 64 of y. Its private key is not given, so this
    // example is computed from one side only.
    const Bytes qB =
        Hex("192fe183b9713a077253c72c8735de2ea42a3dbc66ea317838b65fa32523cd5e"
            "fca974eda7c863f4954d1147f1f2b25c395fce1c129175e876d132e94ed5a651"
            "04883b414c9b592ec4dc84826f07d0b6d9006dda176ce48c391e3f97d102e03b"
            "b598bf132a228a45f7201aba08fc524a2d77e43a362ab022ad4028f75bde3b79");
    const Bytes ukm = Hex("1d80603c8544c727");
    ASSERT_EQ(gost_ec_vko(a512, P(dA), P(qB), P(ukm), GOST_HASH_2012_256, P(out)), 0);
    EXPECT_EQ(ToHex(out.substr(0, 32)), "c9a9a77320e2cc559ed72dce6f47e2192ccea95fa648670582c054c0ef36c221");
    // Same keys and UKM as before; only the hash differs, which doubles the output to 64 bytes.
    ASSERT_EQ(gost_ec_vko(a512, P(dA), P(qB), P(ukm), GOST_HASH_2012_512, P(out)), 0);
    EXPECT_EQ(ToHex(out),
              "79f002a96940ce7bde3259a52e015297adaad84597a0d205b50e3e1719f97bfa"
              "7ee1d2661fa9979a5aa235b558a7e6d9f88f982dd63fc35a8ec0dd5e242d3bdf");
}

TEST(GostEc, InteroperatesWithTheEngine) {
    CSP_REQUIRE_GOST_ENGINE();
    const struct {
        const char* alg;
        // The engine's set name means something only together with alg: "A" is 1.2.643.2.2.35.1
        // for gost2001 but 1.2.643.7.1.2.1.2.1 for gost2012_512. The oid must name the same curve
        // on our side.
        const char* engineSet;
        const char* oid;
        // Used for VKO only, as the signed digest is random bytes. The 512-bit keys also take the
        // 256-bit hash, so the result fits the 32-byte kek.
        int hash;
    } sets[] = {
        {"gost2001", "A", "1.2.643.2.2.35.1", GOST_HASH_94},
        {"gost2001", "B", "1.2.643.2.2.35.2", GOST_HASH_94},
        {"gost2001", "C", "1.2.643.2.2.35.3", GOST_HASH_94},
        {"gost2001", "XA", "1.2.643.2.2.36.0", GOST_HASH_94},
        {"gost2001", "XB", "1.2.643.2.2.36.1", GOST_HASH_94},
        {"gost2012_256", "TCA", "1.2.643.7.1.2.1.1.1", GOST_HASH_2012_256},
        {"gost2012_256", "A", "1.2.643.2.2.35.1", GOST_HASH_2012_256},
        {"gost2012_512", "A", "1.2.643.7.1.2.1.2.1", GOST_HASH_2012_256},
        {"gost2012_512", "B", "1.2.643.7.1.2.1.2.2", GOST_HASH_2012_256},
        {"gost2012_512", "C", "1.2.643.7.1.2.1.2.3", GOST_HASH_2012_256},
    };
    GostOracle& o = GostOracle::Instance();
    for (const auto& s : sets) {
        SCOPED_TRACE(std::string(s.alg) + " " + s.engineSet);
        const gost_curve_t* c = gost_curve_by_oid(s.oid);
        ASSERT_NE(c, nullptr);
        const unsigned size = gost_curve_size(c);
        EVP_PKEY* theirs = o.Generate(s.alg, s.engineSet);
        ASSERT_NE(theirs, nullptr);
        Bytes d(size, '\0'), q(2 * size, '\0'), sig(2 * size, '\0');
        ASSERT_EQ(gost_ec_generate(c, P(d), P(q)), 0);
        EXPECT_EQ(gost_ec_check_public(c, P(q)), 0);
        // The engine is handed only our public point q, with the other key as the model; d stays
        // on this side.
        EVP_PKEY* ours = GostOracle::PublicLike(theirs, q);
        ASSERT_NE(ours, nullptr);
        const Bytes digest = Random(size);
        // Ours verified by the engine, the engine's by us.
        ASSERT_EQ(gost_ec_sign(c, P(d), P(digest), digest.size(), nullptr, P(sig)), 0);
        // No k was passed to the signing call, so the signature cannot be predicted and is judged
        // by the engine's verification instead.
        EXPECT_TRUE(o.Verify(ours, digest, sig));
        const Bytes their = o.Sign(theirs, digest);
        // Verification takes the signature as a bare pointer, so a shorter one would be read past
        // its end.
        ASSERT_EQ(their.size(), 2 * size);
        const Bytes theirQ = GostOracle::PublicOf(theirs);
        EXPECT_EQ(gost_ec_verify(c, P(theirQ), P(digest), digest.size(), P(their)), 0);
        // VKO both ways with one UKM.
        const Bytes ukm = Random(8);
        Bytes kek(32, '\0');
        ASSERT_EQ(gost_ec_vko(c, P(d), P(theirQ), P(ukm), s.hash, P(kek)), 0);
        // The engine swaps the roles, its private key with our public one, and must reach the same
        // kek.
        EXPECT_EQ(ToHex(kek), ToHex(o.Derive(theirs, ours, ukm)));
        EXPECT_EQ(ToHex(kek), ToHex(o.Derive(theirs, ours, ukm)));
        // Both keys belong to this loop and are freed in each round.
        EVP_PKEY_free(ours);
        EVP_PKEY_free(theirs);
    }
}

TEST(GostEc, RefusesBadKeysAndPoints) {
    const gost_curve_t* c = gost_curve_by_oid("1.2.643.2.2.35.1");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(gost_curve_by_oid("1.2.643.2.2.35.9"), nullptr);
    EXPECT_EQ(gost_curve_by_oid(nullptr), nullptr);
    Bytes zero(32, '\0'), q(64, '\0'), out(32, '\0'), sig(64, '\0');
    EXPECT_EQ(gost_ec_public_key(c, P(zero), P(q)), -1);               // d = 0
    // 32 bytes of 0xff are the largest 256-bit number, above the group order in either byte order.
    EXPECT_EQ(gost_ec_public_key(c, P(Bytes(32, '\xff')), P(q)), -1);  // d >= q
    Bytes d(32, '\0');
    ASSERT_EQ(gost_ec_generate(c, P(d), P(q)), 0);
    Bytes offCurve = q;
    // The first byte is the lowest of x, so x moves by one while y stays.
    offCurve[0] ^= 1;
    EXPECT_EQ(gost_ec_check_public(c, P(offCurve)), -1);
    const Bytes ukm = Random(8);
    // VKO must refuse the point by itself, without the caller running gost_ec_check_public first.
    EXPECT_EQ(gost_ec_vko(c, P(d), P(offCurve), P(ukm), GOST_HASH_94, P(out)), -1);
    // The key and the point are valid here, so the unknown hash number 9 is the only reason to
    // refuse.
    EXPECT_EQ(gost_ec_vko(c, P(d), P(q), P(ukm), 9, P(out)), -1);
    // A zero r or s, or one not below q, is no signature.
    const Bytes digest = Random(32);
    // sig is still all zeros from its declaration, so both r and s are zero.
    EXPECT_EQ(gost_ec_verify(c, P(q), P(digest), 32, P(sig)), -1);
    sig.assign(64, '\xff');
    EXPECT_EQ(gost_ec_verify(c, P(q), P(digest), 32, P(sig)), -1);
}

// With cofactor 4 the curve has four times q points, so satisfying the curve equation does not
// prove that a point lies in the group of order q. The public key check and VKO must both test for
// that.
TEST(GostEc, SmallSubgroupPeerPointsYieldNoKey) {
    // A point of the cofactor-4 TC26 256-A curve outside the order-q group
    // (the engine's own negative case for VKO).
    const gost_curve_t* c = gost_curve_by_oid("1.2.643.7.1.2.1.1.1");
    ASSERT_NE(c, nullptr);
    const Bytes malice =
        Hex("77592f8c11c5e7acc09d6af3d1805dbc5393c3955d5ab43875003505c6807f7f"
            "cd0e8ea4344fb70642d93fda75821835fbb94ac1180f1daa5f019f0f52827e7e");
    Bytes d(32, '\0'), q(64, '\0'), out(32, '\0');
    ASSERT_EQ(gost_ec_generate(c, P(d), P(q)), 0);
    EXPECT_EQ(gost_ec_check_public(c, P(malice)), -1);
    EXPECT_EQ(gost_ec_vko(c, P(d), P(malice), P(Random(8)), GOST_HASH_2012_256, P(out)), -1);
    // The control case: the same curve, private key and hash succeed with a proper point, so the
    // refusal above is due to the peer's point.
    EXPECT_EQ(gost_ec_vko(c, P(d), P(q), P(Random(8)), GOST_HASH_2012_256, P(out)), 0);
}
