// The kernel plug-in's ciphers: plain CBC and counter mode against the
// user-level CSP and the GOST engine, and the diversifying cipher's working
// keys, states and limits.
#include <sched.h>

#include <thread>

#include "kernel_fixture.h"

using namespace gptest;

namespace {

struct Mode {
    unsigned index;
    uint32_t mode;
    const char* engine;
};
const Mode kModes[] = {{GOSTPLUG_K_CBC, CP_MODE_CBC, "gost89-cbc"}, {GOSTPLUG_K_CTR, CP_MODE_CTR, "gost89-cnt"}};
const char* const kParamsetA = "id-Gost28147-89-CryptoPro-A-ParamSet";

// The CPUs this thread may run on.
std::vector<int> AllowedCpus() {
    cpu_set_t set;
    std::vector<int> out;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
    for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &set)) out.push_back(c);
    return out;
}

// Runs f on a thread bound to cpu, as the packet module's workers run.
template <class F>
void OnCpu(int cpu, F f) {
    std::thread t([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
        f();
    });
    t.join();
}

uint32_t StateOf(const Bytes& iv) {
    return uint32_t(uint8_t(iv[0])) << 24 | uint8_t(iv[1]) << 16 | uint8_t(iv[2]) << 8 | uint8_t(iv[3]);
}

}  // namespace

TEST_F(KernelPlugin, KernelEncryptionDecryptsWithTheUserCipher) {
    Start();
    for (const Mode& m : kModes) {
        for (size_t len : {8u, 64u, 1024u, 1496u}) {
            SCOPED_TRACE(std::string(m.engine) + " " + std::to_string(len));
            Bytes key = RandomBytes(32), plain = RandomBytes(len), data = plain, iv(8, '\0');
            KInst k = Open(m.index, key);
            ASSERT_EQ(k.alg->fn.transform(k.alg, B(data), uint32_t(len), B(data), nullptr, B(iv)), CP_OK);
            EXPECT_NE(data, plain);
            HCRYPTKEY u = user.CipherKey(key, m.mode);
            ASSERT_TRUE(CryptSetKeyParam(u, KP_IV, B(iv), 0));
            DWORD n = DWORD(len);
            ASSERT_TRUE(CryptDecrypt(u, 0, 1, 0, B(data), &n));
            EXPECT_EQ(data, plain);
            // And back: the user side encrypts, the kernel decrypts with the IV it used.
            DWORD ivn = 8;
            ASSERT_TRUE(CryptGetKeyParam(u, KP_IV, B(iv), &ivn, 0));
            n = DWORD(len);
            ASSERT_TRUE(CryptEncrypt(u, 0, 1, 0, B(data), &n, DWORD(len)));
            ASSERT_EQ(k.alg->fn.inverse(k.alg, B(data), uint32_t(len), B(data), nullptr, B(iv)), CP_OK);
            EXPECT_EQ(data, plain);
            CryptDestroyKey(u);
            Close(k);
        }
    }
}

TEST_F(KernelPlugin, CiphersEqualTheGostEngine) {
    CSP_REQUIRE_GOST_ENGINE();
    Start();
    auto& engine = csptest::GostOracle::Instance();
    // Without key meshing (ESP keys run without it), up to the engine's first meshing at 1 KiB.
    for (const Mode& m : kModes) {
        for (size_t len : {8u, 200u, 1024u}) {
            Bytes key = RandomBytes(32), plain = RandomBytes(len), data = plain, iv(8, '\0');
            KInst k = Open(m.index, key);
            ASSERT_EQ(k.alg->fn.transform(k.alg, B(data), uint32_t(len), B(data), nullptr, B(iv)), CP_OK);
            EXPECT_EQ(ToHex(data), ToHex(engine.Cipher(m.engine, kParamsetA, key, iv, plain, true)))
                << m.engine << " " << len;
            Close(k);
        }
    }
}

TEST_F(KernelPlugin, EachPacketGetsAFreshIV) {
    Start();
    KInst k = Open(GOSTPLUG_K_CBC, RandomBytes(32));
    Bytes a = RandomBytes(16), b = a, iva(8, '\0'), ivb(8, '\0');
    ASSERT_EQ(k.alg->fn.transform(k.alg, B(a), 16, B(a), nullptr, B(iva)), CP_OK);
    ASSERT_EQ(k.alg->fn.transform(k.alg, B(b), 16, B(b), nullptr, B(ivb)), CP_OK);
    EXPECT_NE(iva, ivb);
    EXPECT_NE(a, b);
    EXPECT_EQ(k.alg->fn.transform(k.alg, B(a), 12, B(a), nullptr, B(iva)), CP_INTERNAL_ERROR)
        << "CBC takes whole blocks";
    EXPECT_EQ(k.alg->fn.reopen(k.alg, nullptr, 0), CP_NOT_SUPPORTED);
    Close(k);
}

TEST_F(KernelPlugin, DiversifiedPacketsDecryptOnTheOtherSide) {
    Start();
    for (unsigned index : {GOSTPLUG_K_DIVER_CBC, GOSTPLUG_K_DIVER_CTR}) {
        for (uint16_t flags : {uint16_t(0), uint16_t(CP_ATTR_FLAG_MULTICORE)}) {
            SCOPED_TRACE(std::to_string(index) + (flags ? " multicore" : ""));
            Bytes key = RandomBytes(32);
            KInst tx = Open(index, key, flags), rx = Open(index, key, flags);
            KInst plain = Open(index == GOSTPLUG_K_DIVER_CBC ? GOSTPLUG_K_CBC : GOSTPLUG_K_CTR, key);
            for (int i = 0; i < 3; i++) {
                Bytes msg = RandomBytes(64), data = msg, iv(GOSTPLUG_DIVER_IV_SIZE, '\x55');
                ASSERT_EQ(tx.alg->fn.transform(tx.alg, B(data), 64, B(data), nullptr, B(iv)), CP_OK);
                EXPECT_EQ(iv.substr(12), Bytes(4, '\0'));
                // Not the session key itself: a key derived for the state.
                Bytes other = data, plain_iv = iv.substr(4, 8);
                ASSERT_EQ(plain.alg->fn.inverse(plain.alg, B(other), 64, B(other), nullptr, B(plain_iv)), CP_OK);
                EXPECT_NE(other, msg);
                ASSERT_EQ(rx.alg->fn.inverse(rx.alg, B(data), 64, B(data), nullptr, B(iv)), CP_OK);
                EXPECT_EQ(data, msg);
            }
            Close(tx);
            Close(rx);
            Close(plain);
        }
    }
}

TEST_F(KernelPlugin, TheWorkingKeyIsRenewedAfter4096PacketsOrPast0x3FFFFFBytes) {
    Start();
    Bytes key = RandomBytes(32);
    KInst tx = Open(GOSTPLUG_K_DIVER_CTR, key), rx = Open(GOSTPLUG_K_DIVER_CTR, key);
    auto send = [&](size_t len) {
        Bytes msg = RandomBytes(len), data = msg, iv(GOSTPLUG_DIVER_IV_SIZE, '\0');
        EXPECT_EQ(tx.alg->fn.transform(tx.alg, B(data), uint32_t(len), B(data), nullptr, B(iv)), CP_OK);
        EXPECT_EQ(rx.alg->fn.inverse(rx.alg, B(data), uint32_t(len), B(data), nullptr, B(iv)), CP_OK);
        EXPECT_EQ(data, msg);
        return StateOf(iv);
    };
    EXPECT_EQ(send(8), 0u) << "the first state";
    for (int i = 2; i <= 4096; i++) ASSERT_EQ(send(8), 0u) << "packet " << i;
    EXPECT_EQ(send(8), 1u) << "the 4097th packet";
    EXPECT_EQ(send(0x3FFFFF - 16), 1u) << "up to 0x3FFFFF bytes under one key";
    EXPECT_EQ(send(8), 1u);
    EXPECT_EQ(send(1), 2u) << "past 0x3FFFFF bytes";
    uint32_t dstate, len, ttl;
    ASSERT_EQ(gp_diver_slot(rx.alg, 0, &dstate, &len, &ttl), 0);
    EXPECT_EQ(dstate, 2u);
    EXPECT_EQ(ttl, 1u);

    // A state that cannot advance any more is refused rather than reused.
    ASSERT_EQ(gp_diver_set_slot(tx.alg, 0, 0xFFFFFFFFu, 0, GOSTPLUG_DIVER_PACKETS), 0);
    Bytes data = RandomBytes(8), iv(GOSTPLUG_DIVER_IV_SIZE, '\0');
    EXPECT_EQ(tx.alg->fn.transform(tx.alg, B(data), 8, B(data), nullptr, B(iv)), CP_WEAK_KEY);
    EXPECT_TRUE(KernelLog::Instance().Has("gost_diver_encrypt: DSTATE overflow, DSTATE ffffffff"));

    Bytes before = data;
    EXPECT_EQ(rx.alg->fn.inverse(rx.alg, B(data), 0, B(data), nullptr, B(iv)), CP_OK) << "nothing to decrypt";
    ASSERT_EQ(gp_diver_slot(rx.alg, 0, &dstate, &len, &ttl), 0);
    EXPECT_EQ(dstate, 2u) << "and nothing changed";
    Close(tx);
    Close(rx);
}

TEST_F(KernelPlugin, MulticoreStatesCarryTheSendingCpuAndReceiversKeepAKeyPerSender) {
    std::vector<int> cpus = AllowedCpus();
    if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs to run on";
    unsigned lanes = unsigned(ki_online_cpus());
    int a = cpus[0], b = cpus[1];
    if (unsigned(a) % lanes == unsigned(b) % lanes) GTEST_SKIP() << "the two CPUs share a lane";
    Start();
    Bytes key = RandomBytes(32);
    KInst tx = Open(GOSTPLUG_K_DIVER_CBC, key, CP_ATTR_FLAG_MULTICORE);
    KInst multi_rx = Open(GOSTPLUG_K_DIVER_CBC, key, CP_ATTR_FLAG_MULTICORE);
    KInst single_rx = Open(GOSTPLUG_K_DIVER_CBC, key);
    struct Packet {
        Bytes msg, data, iv;
    };
    auto sendOn = [&](int cpu) {
        Packet p{RandomBytes(32), {}, Bytes(GOSTPLUG_DIVER_IV_SIZE, '\0')};
        p.data = p.msg;
        OnCpu(cpu, [&] { ASSERT_EQ(tx.alg->fn.transform(tx.alg, B(p.data), 32, B(p.data), nullptr, B(p.iv)), CP_OK); });
        return p;
    };
    Packet pa = sendOn(a), pb = sendOn(b);
    EXPECT_EQ(StateOf(pa.iv), (unsigned(a) % lanes) << 26);
    EXPECT_EQ(StateOf(pb.iv), (unsigned(b) % lanes) << 26);

    // The receiver runs on one CPU and gets the two senders' packets in turn.
    std::vector<Packet> stream;
    for (int i = 0; i < 3; i++) {
        stream.push_back(sendOn(a));
        stream.push_back(sendOn(b));
    }
    OnCpu(a, [&] {
        for (Packet& p : stream) {
            for (KInst* rx : {&multi_rx, &single_rx}) {
                Bytes data = p.data;
                ASSERT_EQ(rx->alg->fn.inverse(rx->alg, B(data), 32, B(data), nullptr, B(p.iv)), CP_OK);
                EXPECT_EQ(data, p.msg);
            }
        }
    });
    unsigned base = (unsigned(a) % lanes) * 64;
    uint32_t dstate, len, ttl;
    for (int sender : {a, b}) {
        ASSERT_EQ(gp_diver_slot(multi_rx.alg, base + unsigned(sender) % lanes, &dstate, &len, &ttl), 0);
        EXPECT_EQ(ttl, 3u) << "one key per sending CPU, derived once";
    }
    ASSERT_EQ(gp_diver_slot(single_rx.alg, 0, &dstate, &len, &ttl), 0);
    EXPECT_EQ(ttl, 1u) << "a single slot derives a key at every change";
    Close(tx);
    Close(multi_rx);
    Close(single_rx);
}
