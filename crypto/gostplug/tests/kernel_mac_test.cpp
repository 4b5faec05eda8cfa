// The kernel plug-in's MACs: HMAC over GOST R 34.11-94 and R 34.11-2012
// against the GOST engine and RFC 7836, ICVs cut to their length, and the
// imitation with its count of failed checks.
#include <thread>

#include "kernel_fixture.h"

using namespace gptest;

namespace {

Bytes Mac(CP_KALG* alg, const Bytes& data, uint32_t len) {
    Bytes out(len, '\0');
    uint32_t n = len;
    EXPECT_EQ(alg->fn.transform(alg, B(data), uint32_t(data.size()), B(out), &n, nullptr), CP_OK);
    EXPECT_EQ(n, len);
    return out;
}

// The kernel HMACs and the engine's digests under them.
const struct {
    unsigned index;
    const char* digest;
} kHmacs[] = {{GOSTPLUG_K_HMAC_94, "md_gost94"}, {GOSTPLUG_K_HMAC_2012, "md_gost12_256"}};

int Check(CP_KALG* alg, const Bytes& data, Bytes expected) {
    uint32_t n = uint32_t(expected.size());
    return alg->fn.transform(alg, B(data), uint32_t(data.size()), nullptr, &n, B(expected));
}

}  // namespace

TEST_F(KernelPlugin, HmacEqualsTheEngineForKeysShorterThanLongerThanAndAsLongAsTheBlock) {
    CSP_REQUIRE_GOST_ENGINE();
    Start();
    for (const auto& h : kHmacs) {
        for (size_t keylen : {20u, 32u, 40u, 64u, 80u}) {
            SCOPED_TRACE(std::string(h.digest) + " key " + std::to_string(keylen));
            Bytes key = RandomBytes(keylen), data = RandomBytes(100);
            CP_KALG* alg = OpenInModule(h.index, key);
            ASSERT_NE(alg, nullptr);
            EXPECT_EQ(ToHex(Mac(alg, data, 32)), ToHex(csptest::GostOracle::Instance().Hmac(h.digest, key, data)));
            cpm_instance_put(alg);
        }
    }
}

// One instance per key serves every packet from the key's pad blocks hashed
// at open: packets of every length, the empty one among them, one after
// another on one key, keys as long as and longer than the block.
TEST_F(KernelPlugin, HmacOfManyPacketsOnOneKeyEqualsTheEngine) {
    CSP_REQUIRE_GOST_ENGINE();
    Start();
    const size_t lengths[] = {0, 1, 31, 32, 33, 63, 64, 65, 0, 128, 1400, 1500, 16, 0, 4000};
    for (const auto& h : kHmacs) {
        for (size_t keylen : {32u, 64u, 100u}) {
            Bytes key = RandomBytes(keylen);
            CP_KALG* alg = OpenInModule(h.index, key);
            ASSERT_NE(alg, nullptr);
            for (int round = 0; round < 3; round++) {
                for (size_t length : lengths) {
                    SCOPED_TRACE(std::string(h.digest) + " key " + std::to_string(keylen) + " packet " +
                                 std::to_string(length) + " round " + std::to_string(round));
                    Bytes data = RandomBytes(length);
                    const Bytes want = csptest::GostOracle::Instance().Hmac(h.digest, key, data);
                    ASSERT_EQ(want.size(), 32u);
                    EXPECT_EQ(ToHex(Mac(alg, data, 32)), ToHex(want));
                    EXPECT_EQ(Check(alg, data, want.substr(0, 16)), CP_OK);
                }
            }
            cpm_instance_put(alg);
        }
    }
}

TEST_F(KernelPlugin, HmacStreebogMeetsRfc7836) {
    Start();
    CP_KALG* alg =
        OpenInModule(GOSTPLUG_K_HMAC_2012, Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
    ASSERT_NE(alg, nullptr);
    EXPECT_EQ(ToHex(Mac(alg, Hex("0126bdb87800af214341456563780100"), 32)),
              "a1aa5f7de402d7b3d323f2991c8d4534013137010a83754fd0af6d7cd4922ed9");
    cpm_instance_put(alg);
}

TEST_F(KernelPlugin, IcvsAreCutAndCheckedToTheirLengthAndEveryPacketStartsAfresh) {
    Start();
    Bytes key = RandomBytes(32);
    KInst k = Open(GOSTPLUG_K_HMAC_94, key);
    Bytes a = RandomBytes(60), b = RandomBytes(70);
    Bytes full_a = Mac(k.alg, a, 32);
    Bytes full_b = Mac(k.alg, b, 32);
    EXPECT_EQ(Mac(k.alg, a, 32), full_a) << "the hash restarted after each value";
    EXPECT_EQ(Mac(k.alg, a, 12), full_a.substr(0, 12));
    EXPECT_EQ(Check(k.alg, a, full_a.substr(0, 12)), CP_OK);
    Bytes wrong = full_a.substr(0, 12);
    wrong[11] ^= 1;
    EXPECT_EQ(Check(k.alg, a, wrong), CP_NOT_EQUAL);
    EXPECT_EQ(Check(k.alg, b, full_b.substr(0, 12)), CP_OK) << "a failed check restarts too";
    // Data in pieces, then the value.
    ASSERT_EQ(k.alg->fn.transform(k.alg, B(a), 30, nullptr, nullptr, nullptr), CP_OK);
    Bytes rest = a.substr(30);
    EXPECT_EQ(Mac(k.alg, rest, 32), full_a);
    EXPECT_EQ(k.alg->fn.inverse(k.alg, B(a), 1, nullptr, nullptr, nullptr), CP_NOT_SUPPORTED);
    Close(k);
}

TEST_F(KernelPlugin, AMulticoreMacServesSeveralThreadsAtOnce) {
    Start();
    Bytes key = RandomBytes(32);
    for (unsigned index : {GOSTPLUG_K_HMAC_2012, GOSTPLUG_K_IMIT}) {
        KInst k = Open(index, key, CP_ATTR_FLAG_MULTICORE);
        uint32_t len = index == GOSTPLUG_K_IMIT ? 4 : 16;
        Bytes data = RandomBytes(200);
        Bytes want = Mac(k.alg, data, len);
        std::vector<std::thread> threads;
        std::atomic<int> wrong{0};
        for (int t = 0; t < 4; t++)
            threads.emplace_back([&] {
                for (int i = 0; i < 200; i++)
                    if (Check(k.alg, data, want) != CP_OK) wrong++;
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(wrong.load(), 0) << index;
        Close(k);
    }
}

TEST_F(KernelPlugin, ImitationEqualsTheEngine) {
    CSP_REQUIRE_GOST_ENGINE();
    Start();
    for (size_t len : {8u, 100u, 1500u}) {
        Bytes key = RandomBytes(32), data = RandomBytes(len);
        KInst k = Open(GOSTPLUG_K_IMIT, key);
        EXPECT_EQ(ToHex(Mac(k.alg, data, 4)), ToHex(csptest::GostOracle::Instance().Mac("gost-mac", key, data))) << len;
        Close(k);
    }
}

TEST_F(KernelPlugin, ImitationCountsFailedChecksUntilTheKeyIsWeak) {
    Start();
    Bytes key = RandomBytes(32), data = RandomBytes(40);
    KInst k = Open(GOSTPLUG_K_IMIT, key);
    Bytes good = Mac(k.alg, data, 4), bad = good;
    bad[0] ^= 0x80;
    Bytes out(8, '\0');
    uint32_t eight = 8;
    EXPECT_EQ(k.alg->fn.transform(k.alg, B(data), 40, B(out), &eight, nullptr), CP_INTERNAL_ERROR) << "4 bytes only";
    EXPECT_EQ(Check(k.alg, data, bad), CP_NOT_EQUAL);
    EXPECT_EQ(Check(k.alg, data, bad), CP_NOT_EQUAL);
    EXPECT_EQ(gp_imit_failures(k.alg), 2u);
    EXPECT_EQ(Check(k.alg, data, good), CP_OK);
    gp_imit_set_failures(k.alg, GOSTPLUG_IMIT_FAILURE_LIMIT - 1);
    EXPECT_EQ(Check(k.alg, data, bad), CP_NOT_EQUAL) << "the 40,000,000th failure";
    EXPECT_EQ(Check(k.alg, data, bad), CP_WEAK_KEY) << "the 40,000,001st";
    EXPECT_TRUE(KernelLog::Instance().Has("imit_transform: CP_ERR_WEAK_KEY"));
    EXPECT_EQ(Check(k.alg, data, good), CP_OK) << "good packets still pass";
    Close(k);
}

TEST_F(KernelPlugin, MacKeysFromTheChannelAndFromKeyBytesAgree) {
    Start();
    Bytes key = RandomBytes(32), data = RandomBytes(90);
    for (unsigned index : {GOSTPLUG_K_IMIT, GOSTPLUG_K_HMAC_94, GOSTPLUG_K_HMAC_2012}) {
        uint32_t len = index == GOSTPLUG_K_IMIT ? 4 : 32;
        KInst wrapped = Open(index, key);
        CP_KALG* bytes = OpenInModule(index, key);
        ASSERT_NE(bytes, nullptr);
        EXPECT_EQ(Mac(wrapped.alg, data, len), Mac(bytes, data, len)) << index;
        cpm_instance_put(bytes);
        Close(wrapped);
    }
}
