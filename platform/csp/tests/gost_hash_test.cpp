// The streaming GOST digests: any way of cutting a message gives the digest
// of the whole, as the GOST engine computes it.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include "csp/gost_hash.h"
#include "gost_oracle.h"

using csptest::Bytes;
using csptest::ToHex;

namespace {

// Piecewise feeds a message to one context in consecutive slices. The tests compare its result, or
// that of contexts copied by plain assignment, with the engine's digest, a fixed value or the
// one-shot call. Tests that need the engine skip themselves before touching it; the others run
// without it.
Bytes Piecewise(int alg, const Bytes& data, size_t piece) {
    gost_hash_t h;
    EXPECT_EQ(gost_hash_init(&h, alg), 0);
    // piece must not be 0, or the loop would never advance. The last slice is cut short: 33 bytes
    // at piece 32 go in as 32 and 1. An empty message makes no update call at all.
    for (size_t at = 0; at < data.size(); at += piece)
        gost_hash_update(&h, data.data() + at, std::min(piece, data.size() - at));
    Bytes out(gost_hash_size(alg), '\0');
    gost_hash_final(&h, reinterpret_cast<uint8_t*>(&out[0]));
    return out;
}

}  // namespace

TEST(GostHash, PiecesOfAnySizeEqualTheEngine) {
    CSP_REQUIRE_GOST_ENGINE();
    const struct {
        int alg;
        const char* engineName;
    } algs[] = {
        {GOST_HASH_94, "md_gost94"}, {GOST_HASH_2012_256, "md_gost12_256"}, {GOST_HASH_2012_512, "md_gost12_512"}};
    for (const auto& a : algs) {
        // The lengths sit on and beside 32 and 64, the block sizes of these digests.
        for (size_t length : {0, 1, 31, 32, 33, 63, 64, 65, 128, 1000}) {
            // The engine's R 34.11-94 of the empty message is not the published one.
            if (length == 0 && a.alg == GOST_HASH_94) continue;
            Bytes data(length, '\0');
            if (length > 0) RAND_bytes(reinterpret_cast<unsigned char*>(&data[0]), int(length));
            const std::string expected = ToHex(csptest::GostOracle::Instance().Digest(a.engineName, data));
            // A piece of 5 leaves partly filled blocks between calls: 33 bytes arrive as six fives
            // and a three. A piece of 1000 passes every listed length in one call.
            for (size_t piece : {1, 5, 32, 64, 1000}) {
                SCOPED_TRACE(std::string(a.engineName) + " length " + std::to_string(length) + " piece " +
                             std::to_string(piece));
                EXPECT_EQ(ToHex(Piecewise(a.alg, data, piece)), expected);
            }
        }
    }
}

TEST(GostHash, EmptyMessageUnderTheCryptoProParameters) {
    EXPECT_EQ(ToHex(Piecewise(GOST_HASH_94, Bytes(), 1)),
              "981e5f3ca30c841487830f84fb433e13ac1101569b9c13584ac483234cd656c0");
}

TEST(GostHash, CopiedContextsGoOnIndependently) {
    gost_hash_t a, b;
    gost_hash_init(&a, GOST_HASH_94);
    gost_hash_update(&a, "first half, ", 12);
    // The 12 bytes so far are less than a 32-byte block, so the assignment has to carry pending
    // input as well as the chaining state.
    b = a;
    gost_hash_update(&a, "end", 3);
    gost_hash_update(&b, "other", 5);
    uint8_t da[32], db[32], whole[32];
    gost_hash_final(&a, da);
    gost_hash_final(&b, db);
    gost_hash_digest(GOST_HASH_94, "first half, end", 15, whole);
    EXPECT_EQ(memcmp(da, whole, 32), 0);
    // Equal digests here would mean that the two contexts still share state, since their tails
    // differ.
    EXPECT_NE(memcmp(da, db, 32), 0);
}

// A context copied after whole blocks (as an HMAC key block leaves it) goes
// on to the digest of the whole message, whatever follows: nothing, less
// than a block, a block, more.
TEST(GostHash, ContextsCopiedAfterWholeBlocksEqualTheEngine) {
    CSP_REQUIRE_GOST_ENGINE();
    const struct {
        int alg;
        unsigned block;
        const char* engineName;
    } algs[] = {{GOST_HASH_94, 32, "md_gost94"},
                {GOST_HASH_2012_256, 64, "md_gost12_256"},
                {GOST_HASH_2012_512, 64, "md_gost12_512"}};
    for (const auto& a : algs) {
        for (unsigned blocks : {1u, 2u}) {
            Bytes head(blocks * a.block, '\0');
            RAND_bytes(reinterpret_cast<unsigned char*>(&head[0]), int(head.size()));
            gost_hash_t start;
            ASSERT_EQ(gost_hash_init(&start, a.alg), 0);
            gost_hash_update(&start, head.data(), head.size());
            // The closing 0 repeats the first case after start has been copied and the copies
            // finished, so it would show a start that they had altered.
            for (size_t length : {0, 1, 32, 63, 64, 65, 1400, 0}) {
                SCOPED_TRACE(std::string(a.engineName) + " blocks " + std::to_string(blocks) + " then " +
                             std::to_string(length));
                Bytes tail(length, '\0');
                if (length > 0) RAND_bytes(reinterpret_cast<unsigned char*>(&tail[0]), int(length));
                gost_hash_t h = start;
                gost_hash_update(&h, tail.data(), tail.size());
                Bytes out(gost_hash_size(a.alg), '\0');
                gost_hash_final(&h, reinterpret_cast<uint8_t*>(&out[0]));
                EXPECT_EQ(ToHex(out), ToHex(csptest::GostOracle::Instance().Digest(a.engineName, head + tail)));
            }
        }
    }
}

TEST(GostHash, UnknownAlgorithms) {
    gost_hash_t h;
    // An unknown algorithm is reported as -1 by init and by the one-shot call, but as size 0 by
    // gost_hash_size.
    EXPECT_EQ(gost_hash_init(&h, 0), -1);
    EXPECT_EQ(gost_hash_size(7), 0u);
    uint8_t out[64];
    EXPECT_EQ(gost_hash_digest(4, "x", 1, out), -1);
}
