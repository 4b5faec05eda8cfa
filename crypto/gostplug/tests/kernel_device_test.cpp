// The kernel plug-in's device: its descriptor and records, the CSP set-up
// and exchange key, instances opened and closed by user space, and the
// requests it refuses.
#include <errno.h>

#include "kernel_fixture.h"

using namespace gptest;

namespace {

CP_PLUGIN_DESC DescOf(const Reply& r) {
    CP_PLUGIN_DESC d;
    cp_plugin_desc_decode(&d, B(r.data) + 4);
    return d;
}

std::vector<ALGCFG> RecordsOf(const Reply& r) {
    std::vector<ALGCFG> out(GOSTPLUG_KERNEL_ALGS);
    for (unsigned i = 0; i < GOSTPLUG_KERNEL_ALGS; i++)
        cp_kalg_record_decode(&out[i], B(r.data) + 4 + CP_PLUGIN_DESC_SIZE + CP_KALG_RECORD_SIZE * i);
    return out;
}

Bytes Word(uint32_t v) {
    Bytes b(4, '\0');
    Put32(b, 0, v);
    return b;
}

}  // namespace

TEST_F(KernelPlugin, DescribesItselfAndItsEntries) {
    Reply head = Ask(IOCTL_CP_GETPLUGINCONF, Word(0), 536);
    ASSERT_TRUE(head.ok);
    EXPECT_EQ(head.data.size(), 540u);
    EXPECT_EQ(Get32(head.data, 0), uint32_t(CP_OK));
    CP_PLUGIN_DESC d = DescOf(head);
    EXPECT_STREQ(d.Name, "gostplug_kernel");
    EXPECT_EQ(d.VersionMajor, 2u);
    EXPECT_EQ(d.VersionMinor, 1u);
    EXPECT_EQ(std::string(d.Date, 8), "20101001");
    EXPECT_STREQ(d.CompanyName, "DUNRO+");
    EXPECT_EQ(d.Flags, 9u);
    EXPECT_EQ(d.Algs, 7u);

    EXPECT_FALSE(Ask(IOCTL_CP_GETPLUGINCONF, Word(1), 536).ok) << "records need 1740 bytes";
    Reply all = Ask(IOCTL_CP_GETPLUGINCONF, Word(1), 1740);
    ASSERT_TRUE(all.ok);
    EXPECT_EQ(all.data.size(), 1744u);
    struct Row {
        uint32_t id, type, mode, flags;
        const char* name;
    };
    const Row rows[] = {
        {64, 2, 2, 0x1, "CryptoPro-CSP GOST 28147-89 cipher CBC"},
        {64, 2, 11, 0x1, "CryptoPro-CSP GOST 28147-89 cipher CTR"},
        {65, 2, 2, 0x11, "CryptoPro-CSP GOST 28147-89 cipher key diversification CBC"},
        {65, 2, 11, 0x11, "CryptoPro-CSP GOST 28147-89 cipher key diversification CTR"},
        {64, 64, 20, 0x11, "CryptoPro-CSP GOST 28147-89 IMIT"},
        {50, 64, 6, 0x11, "CryptoPro-CSP GOST R 34.11-94 HMAC"},
        {306, 64, 6, 0x11, "CryptoPro-CSP GOST R 34.11-2012 (256) HMAC128"},
    };
    std::vector<ALGCFG> recs = RecordsOf(all);
    for (unsigned i = 0; i < GOSTPLUG_KERNEL_ALGS; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(recs[i].info.Id, rows[i].id);
        EXPECT_EQ(recs[i].info.Type, rows[i].type);
        EXPECT_EQ(recs[i].info.Mode, rows[i].mode);
        EXPECT_EQ(recs[i].info.Flags, rows[i].flags) << "nothing is available before the CSP is set up";
        EXPECT_STREQ(recs[i].info.Name, rows[i].name);
        for (int s = 0; s < 6; s++) EXPECT_LE(recs[i].slots.id[s], 0xFFFFFFFFull) << "ids, never addresses";
        EXPECT_EQ(recs[i].slots.id[5], recs[0].slots.id[5]) << "one owner";
    }

    Start();
    recs = RecordsOf(Ask(IOCTL_CP_GETPLUGINCONF, Word(1), 1740));
    for (unsigned i = 0; i < GOSTPLUG_KERNEL_ALGS; i++)
        EXPECT_EQ(recs[i].info.Flags, rows[i].flags | CP_FLAG_AVAILABLE) << recs[i].info.Name;
    EXPECT_TRUE(KernelLog::Instance().Has("InitPlugin: AlgName: CryptoPro-CSP GOST 28147-89 cipher CBC(26142:"));
}

TEST_F(KernelPlugin, BadRequestsFailAndChangeNothing) {
    Start();
    KInst k = Open(GOSTPLUG_K_CBC, RandomBytes(32));
    Bytes close12(12, '\0');
    Put32(close12, 0, uint32_t(k.handle));
    Bytes never(8, '\0');
    Put32(never, 0, uint32_t(k.handle) + 1);
    Bytes index7 = Bytes("\x07\0\0\0", 4) + Word(0);
    struct Case {
        const char* what;
        unsigned long cmd;
        Bytes input;
        uint32_t outlen;
    } cases[] = {
        {"a command outside the set (nr 0xCB)", 0xC00C6FCBu, {}, 16},
        {"input larger than the output room", IOCTL_CP_TEST, Bytes(64, 'x'), 16},
        {"GETPLUGINCONF without its word", IOCTL_CP_GETPLUGINCONF, {}, 536},
        {"ALG_OPEN of entry 7", IOCTL_CP_ALG_OPEN, index7, 64},
        {"ALG_OPEN of 7 bytes", IOCTL_CP_ALG_OPEN, Bytes(7, '\0'), 64},
        {"ALG_OPEN with a blob longer than the input", IOCTL_CP_ALG_OPEN, Bytes("\0\0\0\0\xff\0\0\0", 8), 64},
        {"ALG_CLOSE of 12 bytes", IOCTL_CP_ALG_CLOSE, close12, 12},
        {"ALG_CLOSE of a handle ALG_OPEN never gave", IOCTL_CP_ALG_CLOSE, never, 8},
    };
    for (const Case& c : cases) EXPECT_FALSE(Ask(c.cmd, c.input, c.outlen).ok) << c.what;
    EXPECT_TRUE(KernelLog::Instance().Has("gostplug_kernel, unknown command: 203"));
    EXPECT_EQ(cpm_plugin_use_count(gp_plugin), 1u) << "the instance stayed open";
    EXPECT_TRUE(Close(k));
    KInst again = k;
    EXPECT_FALSE(Close(again)) << "an instance closed already";
}

TEST_F(KernelPlugin, TestAndPutKeyAnswerTheBlockWithNoStrayBytes) {
    for (unsigned long cmd : {IOCTL_CP_TEST, IOCTL_CP_ALG_PUTKEY}) {
        Reply r = Ask(cmd, "abc", 16);
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(r.data.size(), 20u) << "outlen + 4";
        EXPECT_EQ(Get32(r.data, 0), 16u);
        EXPECT_EQ(r.data.substr(4), Bytes("abc") + Bytes(13, '\0'));
    }
}

TEST_F(KernelPlugin, LoadPluginSetsUpTheProviderThenTheExchangeKey) {
    Bytes v5 = user.LoadRequest(5);
    EXPECT_FALSE(Load(v5).ok);
    EXPECT_TRUE(KernelLog::Instance().Has("InitPlugin: unsupported csp version 5"));
    EXPECT_EQ(gp_hcsp, nullptr) << "nothing was created";

    // Eight bytes make the provider and fail; the provider stays.
    EXPECT_FALSE(Load(user.LoadRequest(3).substr(0, 8)).ok);
    EXPECT_NE(gp_hcsp, nullptr);
    EXPECT_TRUE(KernelLog::Instance().Has("CSPConfig->cbSize = 532"));
    EXPECT_TRUE(KernelLog::Instance().Has("InitPlugin: CryptoPro CSP provider: 75 successfully loaded."));
    std::vector<ALGCFG> recs = RecordsOf(Ask(IOCTL_CP_GETPLUGINCONF, Word(1), 1740));
    for (const ALGCFG& r : recs) EXPECT_TRUE(r.info.Flags & CP_FLAG_AVAILABLE) << r.info.Name;
    Bytes blob = Bytes("\0\0\0\0", 4) + Word(75) + Bytes(75, '\x11');
    EXPECT_FALSE(Ask(IOCTL_CP_ALG_OPEN, blob, uint32_t(blob.size())).ok) << "no exchange key yet";

    // A full request agrees the exchange key; session keys wrapped under it open.
    Reply r = Load(user.LoadRequest());
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(uint8_t(r.data[0]), PUBLICKEYBLOB);
    user.Agree(r.data);
    KInst k = Open(GOSTPLUG_K_CTR, RandomBytes(32));
    EXPECT_NE(k.alg, nullptr);
    Close(k);
}

TEST_F(KernelPlugin, MaxHandlesAboveTheLimitIsReplaced) {
    unsigned long saved = max_handles;
    max_handles = 20000000;
    Start();
    max_handles = saved;
    EXPECT_TRUE(KernelLog::Instance().Has("MaxHandles - erroneous value, max value will be used: 16777216"));
    EXPECT_TRUE(KernelLog::Instance().Has("MaxHandles=16777216"));
}

TEST_F(KernelPlugin, RemovePluginKeepsTheProviderWhileInstancesAreOpen) {
    Start();
    KInst a = Open(GOSTPLUG_K_CBC, RandomBytes(32));
    KInst b = Open(GOSTPLUG_K_HMAC_94, RandomBytes(32));
    EXPECT_EQ(Remove(), 2u);
    EXPECT_NE(gp_hcsp, nullptr);
    Bytes data = RandomBytes(64), iv(8, '\0');
    EXPECT_EQ(a.alg->fn.transform(a.alg, B(data), 64, B(data), nullptr, B(iv)), CP_OK) << "still at work";
    Close(a);
    EXPECT_EQ(Remove(), 1u);
    // The packet module's reference keeps an instance after user space closed it.
    CP_KALG* held = cpm_instance_get(b.handle);
    Close(b);
    EXPECT_EQ(Remove(), 1u);
    cpm_instance_put(held);
    EXPECT_EQ(Remove(), 0u);
    EXPECT_EQ(gp_hcsp, nullptr) << "released with the last instance gone";
    Start();
    KInst c = Open(GOSTPLUG_K_IMIT, RandomBytes(32));
    EXPECT_NE(c.alg, nullptr) << "a new start sets it up again";
    Close(c);
}

TEST_F(KernelPlugin, ARenewedExchangeKeyKeepsOpenInstancesWorking) {
    Start();
    Bytes key = RandomBytes(32);
    KInst a = Open(GOSTPLUG_K_CBC, key);
    Bytes old_blob = user.Wrap(RandomBytes(32));
    Reply r = Load(user.LoadRequest(0, 0));
    ASSERT_TRUE(r.ok) << "the provider is there: only the exchange key is renewed";
    user.Agree(r.data);
    Bytes data = RandomBytes(64), copy = data, iv(8, '\0');
    ASSERT_EQ(a.alg->fn.transform(a.alg, B(data), 64, B(data), nullptr, B(iv)), CP_OK);
    ASSERT_EQ(a.alg->fn.inverse(a.alg, B(data), 64, B(data), nullptr, B(iv)), CP_OK);
    EXPECT_EQ(data, copy);
    KInst b = Open(GOSTPLUG_K_CTR, RandomBytes(32));
    EXPECT_NE(b.alg, nullptr);
    Bytes in(8, '\0');
    Put32(in, 4, uint32_t(old_blob.size()));
    EXPECT_FALSE(Ask(IOCTL_CP_ALG_OPEN, in + old_blob, uint32_t(8 + old_blob.size())).ok)
        << "wrapped under the old exchange key";
    Close(a);
    Close(b);
}

TEST_F(KernelPlugin, AFailedRenewalKeepsWhatOpenInstancesNeed) {
    Start();
    KInst a = Open(GOSTPLUG_K_CBC, RandomBytes(32));
    Bytes bad = user.LoadRequest(0, 0);
    bad.back() ^= 0x5A;  // the public key no longer lies on the curve
    EXPECT_FALSE(Load(bad).ok);
    EXPECT_NE(gp_hcsp, nullptr);
    Bytes data = RandomBytes(16), iv(8, '\0');
    EXPECT_EQ(a.alg->fn.transform(a.alg, B(data), 16, B(data), nullptr, B(iv)), CP_OK);
    KInst b = Open(GOSTPLUG_K_CBC, RandomBytes(32));
    EXPECT_NE(b.alg, nullptr) << "the old exchange key still stands";
    Close(a);
    Close(b);

    // With nothing open, a failed exchange releases everything.
    EXPECT_FALSE(Load(bad).ok);
    EXPECT_EQ(gp_hcsp, nullptr);
}

TEST_F(KernelPlugin, MulticoreOnlyWhereTheEntryAllowsIt) {
    Start();
    bool ok = true;
    Open(GOSTPLUG_K_CBC, RandomBytes(32), CP_ATTR_FLAG_MULTICORE, &ok);
    EXPECT_FALSE(ok) << "the plain cipher runs one state";
    for (unsigned index : {GOSTPLUG_K_DIVER_CBC, GOSTPLUG_K_IMIT, GOSTPLUG_K_HMAC_2012}) {
        KInst multi = Open(index, RandomBytes(32), CP_ATTR_FLAG_MULTICORE);
        EXPECT_EQ(multi.flags & CP_FLAG_MULTICORE, CP_FLAG_MULTICORE) << index;
        KInst single = Open(index, RandomBytes(32));
        EXPECT_EQ(single.flags & CP_FLAG_MULTICORE, 0) << index;
        Close(multi);
        Close(single);
    }
}

TEST_F(KernelPlugin, TheModuleStaysWhileItIsUsed) {
    Start();
    EXPECT_EQ(kmod_exit(), -EBUSY) << "the device is open";
    KInst k = Open(GOSTPLUG_K_IMIT, RandomBytes(32));
    kdev_close(fd);
    fd = -1;
    EXPECT_EQ(kmod_exit(), -EBUSY) << "an instance is open";
    Close(k);
}

TEST_F(KernelPlugin, NoKeyHandleIsTakenFromAChannel) {
    Start();
    // A template naming a CSP key handle (here the exchange key) through the
    // packet module's open command: refused by every entry.
    uint32_t handle = gp_exch_key;
    for (unsigned index = 0; index < GOSTPLUG_KERNEL_ALGS; index++) {
        Bytes buf(8 + CP_K2U_OPEN_FIXED + 4 + 12 + 8, '\0');
        uint32_t n = uint32_t(buf.size() - 8);
        Serialize2(B(buf), n, n);
        cp_alg_info_encode(B(buf) + 8, &gp_kalgs[index].info);
        for (int i = 0; i < 6; i++)
            Serialize2(B(buf) + 8 + CP_ALG_INFO_SIZE + 8 * i, uint32_t(gp_kalgs[index].slots[i]), 0);
        uint8_t* t = B(buf) + 8 + CP_K2U_OPEN_FIXED;
        Serialize1(t, 1);
        t[4] = uint8_t(GOSTPLUG_ATTR_CSP_KEY);
        t[5] = uint8_t(GOSTPLUG_ATTR_CSP_KEY >> 8);
        Serialize1(t + 8, 8);
        t[12] = 4;
        std::memcpy(t + 16, &handle, 4);
        EXPECT_EQ(cpm_drv_process_command(CP_K2U_OPEN, B(buf)), 0) << gp_kalgs[index].info.Name;
    }
    EXPECT_EQ(cpm_plugin_use_count(gp_plugin), 0u);
}

TEST(KernelCallbacks, MemoryAndSections) {
    const CPC_MEMORY_FUNCS* m = nullptr;
    ASSERT_EQ(stdInitMemory(&m), 0u);
    ASSERT_NE(m, nullptr);
    void* block = nullptr;
    ASSERT_EQ(m->Alloc(nullptr, 100, 0, 0, &block), 0u);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(Bytes(static_cast<char*>(block), 100), Bytes(100, '\0')) << "zeroed";
    EXPECT_EQ(m->Free(nullptr, block), 0u);
    EXPECT_EQ(m->Free(nullptr, nullptr), 0x80090020u);
    EXPECT_EQ(m->Reserved[0], nullptr);

    alignas(8) uint8_t section[CPC_SECTION_SIZE] = {0};
    EXPECT_EQ(gp_init_section(section, 8), 0x80090005u);
    EXPECT_EQ(gp_init_section(section, 11), 0x80090005u);
    // A provider made with these callbacks guards its contexts with them.
    CPC_CONFIG_RECORD rec{};
    rec.config.cbSize = CPC_CONFIG_SIZE_V4;
    ASSERT_EQ(CPCGetDefaultConfig(&rec.config, nullptr), 0u);
    EXPECT_EQ(rec.config.cbSize, CPC_CONFIG_SIZE_V4);
    EXPECT_EQ(rec.config.MaxHandles, 262140u);
    EXPECT_EQ(CPCCreateProvider(&gp_hcsp, &rec.config), uint32_t(NTE_BAD_DATA)) << "no callbacks given";
    rec.config.cbSize = 600;
    EXPECT_EQ(CPCGetDefaultConfig(&rec.config, nullptr), uint32_t(NTE_BAD_LEN));
}
