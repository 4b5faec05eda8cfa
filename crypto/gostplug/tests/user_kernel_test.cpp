// Kernel instances from user space: the user plug-in's kernel-level entries
// open their algorithm inside the kernel plug-in with the session key
// wrapped under the exchange key, and the packet module finds the instance
// by the handle they keep.
#include "user_fixture.h"

using namespace gptest;

namespace {

// The base SetUp has to run first: Start calls the entry points that it resolves from the library.
// Each test then begins with a started plug-in and with algs filled.
struct UserKernel : UserPlugin {
    void SetUp() override {
        UserPlugin::SetUp();
        Start();
    }
    // Finds the instance by the handle that user space kept. A result that isn't null is a counted
    // reference, and the caller gives it back with cpm_instance_put, or the instance stays live in
    // the module.
    CP_KALG* Kernel(const Inst& i) { return cpm_instance_get(i.p->khandle); }
};

}  // namespace

TEST_F(UserKernel, KernelEntriesOpenTheirAlgorithmInTheModule) {
    // The seven kernel-level entries. The last field says whether the key is handed over with the
    // multicore flag.
    struct {
        uint32_t id, type, mode;
        bool multicore;
    } entries[] = {{64, 2, 2, false}, {64, 2, 11, false}, {65, 2, 2, true},  {65, 2, 11, true},
                   {50, 64, 6, true}, {306, 64, 6, true}, {64, 64, 20, true}};
    for (const auto& e : entries) {
        SCOPED_TRACE(std::to_string(e.id) + "/" + std::to_string(e.mode));
        // The level is part of the search because the numbers alone are ambiguous: 64/2/2 and
        // 64/2/11 exist at user level too, and those come first in the table.
        unsigned entry = Entry(e.id, e.type, e.mode, CP_FLAG_KERNEL);
        Inst k(algs[entry]);
        // The multicore request travels in the key attribute's flags, and the check of info.Flags
        // below shows that the open carried it over to the instance.
        ASSERT_EQ(k.Open(RandomBytes(32), e.multicore ? CP_ATTR_FLAG_MULTICORE : 0), CP_OK);
        EXPECT_NE(k.p->khandle, 0u);
        // The field is wider than the handle, whose upper 32 bits must stay zero.
        EXPECT_EQ(k.p->khandle >> 32, 0u);
        EXPECT_EQ(bool(k.p->info.Flags & CP_FLAG_MULTICORE), e.multicore);
        CP_KALG* alg = Kernel(k);
        ASSERT_NE(alg, nullptr);
        EXPECT_EQ(alg->info.Id, e.id);
        EXPECT_EQ(alg->info.Mode, e.mode) << "a counter-mode entry opens the kernel's counter mode";
        cpm_instance_put(alg);
        EXPECT_EQ(k.Transform("x", 1, nullptr, nullptr, nullptr), CP_NOT_SUPPORTED) << "it runs in the kernel";
        EXPECT_EQ(k.p->slots.fn.reopen(k.p, nullptr, 0), CP_OK);
        EXPECT_EQ(k.Close(), CP_OK);
        // A cleared handle is what makes a repeated close harmless, and it also keeps the
        // destructor of Inst from closing again.
        EXPECT_EQ(k.p->khandle, 0u);
        EXPECT_EQ(k.Close(), CP_OK) << "no handle, nothing to close";
    }
    // The count is back at zero only if every round both closed its instance and gave back the
    // reference it took.
    EXPECT_EQ(cpm_live_instances(), 0u);
}

TEST_F(UserKernel, KernelEncryptionDecryptsWithTheUserLevelCipher) {
    for (uint32_t mode : {uint32_t(CP_MODE_CBC), uint32_t(CP_MODE_CTR)}) {
        // The 1400 bytes are 175 blocks of 8, so CBC needs no padding. Encryption and decryption
        // both work in place on data, while plain keeps the original for the comparison.
        Bytes key = RandomBytes(32), plain = RandomBytes(1400), data = plain, iv(8, '\0');
        Inst k(algs[Entry(64, CP_TYPE_CIPHER, mode, CP_FLAG_KERNEL)]);
        ASSERT_EQ(k.Open(key), CP_OK);
        CP_KALG* alg = Kernel(k);
        ASSERT_NE(alg, nullptr);
        ASSERT_EQ(alg->fn.transform(alg, B(data), 1400, B(data), nullptr, B(iv)), CP_OK);
        cpm_instance_put(alg);
        Inst u(algs[Entry(64, CP_TYPE_CIPHER, mode, CP_FLAG_USER)]);
        ASSERT_EQ(u.Open(key), CP_OK);
        uint32_t n = 0;
        // The same iv buffer serves both directions, so the round trip relies on the kernel
        // transform leaving it unchanged.
        ASSERT_EQ(u.Inverse(data.data(), 1400, B(data), &n, B(iv)), CP_OK);
        EXPECT_EQ(data, plain) << mode;
    }
}

TEST_F(UserKernel, KeysTheCspMadeOpenKernelInstances) {
    // A PRF output (a CSP key handle) keys a kernel HMAC and a user HMAC alike.
    Inst prf(algs[Entry(306, CP_TYPE_MAC, CP_MODE_HMAC, CP_FLAG_USER)]);
    ASSERT_EQ(prf.Open(RandomBytes(32)), CP_OK);
    // The key is released through the inverse slot of the PRF entry. As it is declared after prf,
    // it is destroyed first, while prf is still open.
    Key key(prf.p->slots.fn.inverse);
    ASSERT_EQ(prf.Transform(nullptr, 0, &key.k.attr, nullptr, nullptr), CP_OK);
    Bytes data = RandomBytes(64);
    Inst user(algs[Entry(50, CP_TYPE_MAC, CP_MODE_HMAC, CP_FLAG_USER)]);
    ASSERT_EQ(user.Open(&key.k.attr, 1), CP_OK);
    // The user-level HMAC works in two steps: this call feeds the 64 bytes without asking for
    // output, and the call with no input then writes the 32-byte result.
    ASSERT_EQ(user.Transform(data.data(), 64, nullptr, nullptr, nullptr), CP_OK);
    Bytes want(32, '\0');
    uint32_t n = 32;
    ASSERT_EQ(user.Transform(nullptr, 0, B(want), &n, nullptr), CP_OK);
    Inst kernel(algs[Entry(50, CP_TYPE_MAC, CP_MODE_HMAC, CP_FLAG_KERNEL)]);
    ASSERT_EQ(kernel.Open(&key.k.attr, 1), CP_OK);
    CP_KALG* alg = Kernel(kernel);
    ASSERT_NE(alg, nullptr);
    Bytes icv(12, '\0');
    uint32_t len = 12;
    // The kernel HMAC takes data and output in a single call. With a length of 12 it gives a
    // truncated value, which must equal the first 12 of the user level's 32 bytes.
    ASSERT_EQ(alg->fn.transform(alg, B(data), 64, B(icv), &len, nullptr), CP_OK);
    EXPECT_EQ(icv, want.substr(0, 12));
    cpm_instance_put(alg);
}

TEST_F(UserKernel, WhatKernelEntriesRefuse) {
    Inst h307(algs[Entry(50, CP_TYPE_MAC, CP_MODE_HMAC, CP_FLAG_KERNEL)]);
    // Inst holds its own copy of the entry's info, so this changes the one instance and leaves
    // algs as it was.
    h307.p->info.Id = 307;
    EXPECT_EQ(h307.Open(RandomBytes(32)), CP_INTERNAL_ERROR);
    EXPECT_EQ(cpm_live_instances(), 0u) << "the kernel was not asked";
    Inst c(algs[Entry(64, CP_TYPE_CIPHER, CP_MODE_CBC, CP_FLAG_KERNEL)]);
    CP_ATTRIBUTE wrapped = KeyAttr(RandomBytes(75));
    wrapped.type = CP_ATTR_WRAPPED_KEY;
    EXPECT_EQ(c.Open(&wrapped, 1), CP_NOT_SUPPORTED);
    EXPECT_EQ(c.Open(RandomBytes(16)), CP_BAD_TEMPLATE);
    // A refused open leaves no handle behind, so the close that follows has nothing to do and
    // succeeds.
    EXPECT_EQ(c.p->khandle, 0u);
    EXPECT_EQ(c.Close(), CP_OK);
    Inst plain(algs[Entry(64, CP_TYPE_CIPHER, CP_MODE_CBC, CP_FLAG_KERNEL)]);
    EXPECT_EQ(plain.Open(RandomBytes(32), CP_ATTR_FLAG_MULTICORE), CP_IOCTL_ERROR) << "no multicore plain cipher";
}

TEST_F(UserKernel, The65536thOpenRenewsTheExchangeKeyFirst) {
    Inst prf(algs[Entry(50, CP_TYPE_MAC, CP_MODE_HMAC, CP_FLAG_USER)]);
    ASSERT_EQ(prf.Open(RandomBytes(32)), CP_OK);
    Key key(prf.p->slots.fn.inverse);
    ASSERT_EQ(prf.Transform(nullptr, 0, &key.k.attr, nullptr, nullptr), CP_OK);
    Inst k(algs[Entry(64, CP_TYPE_MAC, CP_MODE_IMIT, CP_FLAG_KERNEL)]);
    const std::string renewed = "ZIVE Create Exchange Key: Key Used: 65535 Max Key Usage: 65535";
    // Opens 1 to 65535 all fit under the first exchange key. The log must still lack the renewal
    // line after the loop, and open 65536 must add it exactly once.
    for (uint32_t i = 1; i <= 65535; i++) {
        ASSERT_EQ(k.Open(&key.k.attr, 1), CP_OK) << i;
        ASSERT_EQ(k.Close(), CP_OK);
    }
    EXPECT_FALSE(PluginLog::Has(renewed));
    ASSERT_EQ(k.Open(&key.k.attr, 1), CP_OK);
    EXPECT_EQ(PluginLog::Count(renewed), 1);
    CP_KALG* alg = Kernel(k);
    ASSERT_NE(alg, nullptr);
    Bytes mac(4, '\0');
    uint32_t n = 4;
    // A working MAC after the renewal shows that both sides hold the new exchange key, as the
    // session key of this instance was wrapped under it.
    EXPECT_EQ(alg->fn.transform(alg, reinterpret_cast<const uint8_t*>("data"), 4, B(mac), &n, nullptr), CP_OK);
    cpm_instance_put(alg);
}
