// The user plug-in's life cycle: its start over the CSP (provider type,
// identity, the kernel plug-in chosen by the CSP's build), its table with
// the kernel's merged in, its stop and what keeps it started, the random
// generator's seed and the core-dump limit.
#include "prodinfo.h"
#include "user_fixture.h"

using namespace gptest;

TEST_F(UserPlugin, StartsOverTheCspAndLoadsTheKernelPlugin) {
    EXPECT_EQ(conf(nullptr, nullptr, nullptr), CP_INTERNAL_ERROR) << "not started";
    Start();
    EXPECT_TRUE(PluginLog::Has("InitPlugin: Found system provider type: 75 ["));
    EXPECT_TRUE(PluginLog::Has("successfully loaded."));
    EXPECT_TRUE(
        PluginLog::Has("CryptoPro info: Ver: 4.0, PKZI: 9944, SKZI: 9944, Type: RELEASE(0), Arch: AMD64(4), "
                       "OS: LINUX(3), RNG: Hardware"));
    EXPECT_TRUE(kt::fileExists(DevicePath())) << "the kernel plug-in is loaded";
    // A second start is refused while the first one lasts, and so is an install.
    EXPECT_EQ(init(3, &PluginLog::Hook, 4), CP_ALREADY_EXISTS);
    EXPECT_EQ(install(nullptr), CP_ALREADY_EXISTS);

    CP_PLUGIN_DESC d{};
    // One less than the 15 entries, to reach the refusal for a short array. The count is passed by
    // pointer and written by the call, so it is set again before the next try.
    uint32_t n = 14;
    std::vector<CP_ALG_INSTANCE> room(15);
    EXPECT_EQ(conf(&d, room.data(), &n), CP_BUFFER_TOO_SMALL);
    n = 15;
    ASSERT_EQ(conf(&d, room.data(), &n), CP_OK);
    EXPECT_EQ(n, 15u);
    EXPECT_STREQ(d.Name, "gostplug_user");
    EXPECT_STREQ(d.CompanyName, "DUNRO+");
    EXPECT_EQ(d.Flags, 10u);
    EXPECT_EQ(d.Algs, 15u);
    // The rows are compared by position, so the order of the table is checked as well: eight
    // user-level entries come first, then the seven kernel-level ones.
    struct Row {
        uint32_t id, type, mode, flags, modesize, word13;
    } rows[] = {
        {64, 2, 2, 0x102, 4096, 4096},  {64, 2, 11, 0x102, 4096, 4096}, {50, 8, 1, 0x102, 0, 0},
        {306, 8, 1, 0x102, 0, 0},       {50, 64, 6, 0x102, 0, 0},       {306, 64, 6, 0x102, 0, 0},
        {66, 10, 1, 0x102, 0, 0},       {322, 10, 1, 0x102, 0, 0},      {64, 2, 2, 0x101, 4096, 4096},
        {64, 2, 11, 0x101, 4096, 4096}, {65, 2, 2, 0x111, 0, 0},        {65, 2, 11, 0x111, 0, 0},
        {50, 64, 6, 0x111, 0, 0},       {306, 64, 6, 0x111, 0, 0},      {64, 64, 20, 0x111, 0, 0},
    };
    for (unsigned i = 0; i < 15; i++) {
        SCOPED_TRACE(room[i].info.Name);
        EXPECT_EQ(room[i].info.Id, rows[i].id);
        EXPECT_EQ(room[i].info.Type, rows[i].type);
        EXPECT_EQ(room[i].info.Mode, rows[i].mode);
        EXPECT_EQ(room[i].info.Flags, rows[i].flags) << "available, and multicore where the kernel allows it";
        EXPECT_EQ(room[i].info.ModeSize, rows[i].modesize);
        EXPECT_EQ(room[i].info.PacketLimit, rows[i].word13);
        EXPECT_NE(room[i].slots.fn.open, nullptr);
        // All 15 entries share one owner, so a use counted through any one of them counts for the
        // whole plug-in.
        EXPECT_EQ(room[i].slots.fn.owner, room[0].slots.fn.owner);
    }

    ASSERT_EQ(Stop(), CP_OK);
    EXPECT_EQ(finit(&n), CP_INTERNAL_ERROR) << "stopped already";
    EXPECT_TRUE(kt::fileExists(DevicePath())) << "the kernel plug-in outlives a stop";
    // The second start meets a kernel plug-in that is still loaded from the first, and has to
    // accept it.
    Start();
    ASSERT_EQ(Stop(), CP_OK);
    EXPECT_EQ(uninstall(), CP_OK);
    EXPECT_FALSE(kt::fileExists(DevicePath())) << "uninstalling unloads it";
}

TEST_F(UserPlugin, TheFirstTypeWithAProviderIsThePluginsType) {
    // Both configured types have a provider, and the log must name 80, the first of them. The
    // default settings gave 75 in the test above.
    csptestbed::WriteSettings(
        "[provider]\nname = Crypto-Pro GOST R 34.10-2012 KC1 CSP\ntype = 80\n"
        "[provider]\nname = Crypto-Pro GOST R 34.10-2012 KC1 Strong CSP\ntype = 81\n");
    Start();
    EXPECT_TRUE(PluginLog::Has("InitPlugin: Found system provider type: 80 [Crypto-Pro GOST R 34.10-2012 KC1 CSP]"));
}

TEST_F(UserPlugin, TheKernelModuleFollowsTheCspBuild) {
    // The builds probe the edges of the choice: 9999 still takes gostplug-40 while 10000 takes
    // plain gostplug, and 7000, which lies between two known builds, takes the plain name too.
    struct {
        int build;
        const char* module;
    } cases[] = {{6497, "gostplug-36r2"}, {7491, "gostplug-36r3"}, {7777, "gostplug-36r3"}, {8500, "gostplug-40"},
                 {9999, "gostplug-40"},   {7000, "gostplug"},      {10000, "gostplug"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.build);
        // The build has to be set before the start, because the module is chosen during init.
        csptestbed::WriteSettings("[csp]\nbuild = " + std::to_string(c.build) + "\n");
        ProvideModule(c.module);
        ASSERT_EQ(TryStart(), CP_OK);
        ASSERT_EQ(Stop(), CP_OK);
        // Unloads the module that fitted. A stop alone would leave it loaded, and the next start
        // would not have to look for its file.
        uninstall();
        // The directory now offers a module under a name that is wrong for this build: gostplug-40
        // where the plain name is expected, and the plain name otherwise.
        ProvideModule(std::string(c.module) == "gostplug" ? "gostplug-40" : "gostplug");
        // Without this, the failure line logged by an earlier case would satisfy the check below.
        PluginLog::Clear();
        EXPECT_EQ(TryStart(), CP_START_DRIVER_ERROR) << "only " << c.module << " will do";
        EXPECT_TRUE(PluginLog::Has("LoadUnixDriver: can't start driver gostplug. Status=43"));
    }
}

TEST_F(UserPlugin, AFailedStartKeepsNothing) {
    csptestbed::WriteSettings("[fault]\nfunction = CryptGetDefaultProvider\nerror = 0x80090017\ncount = -1\n");
    EXPECT_EQ(TryStart(), CP_INTERNAL_ERROR);
    EXPECT_TRUE(PluginLog::Has("InitPlugin: LCPGetDefaultProvider failed, error 80090017"));
    EXPECT_EQ(conf(nullptr, nullptr, nullptr), CP_INTERNAL_ERROR);
    csptestbed::WriteSettings("");
    // The start must now succeed on the same loaded library. Had the failed attempt left the
    // plug-in marked as started, init would answer CP_ALREADY_EXISTS.
    Start();
}

TEST_F(UserPlugin, InstancesInUseKeepThePluginStarted) {
    Start();
    unsigned hash = Entry(50, CP_TYPE_HASH, CP_MODE_PLAIN, CP_FLAG_USER);
    {
        Inst h(algs[hash]);
        ASSERT_EQ(h.Open(), CP_OK);
        // The test opens through the slot directly, so it adds the use that the registry would
        // have counted. The expected count of 1 shows that the open itself adds none.
        CountUse(algs[hash], 1);
        uint32_t left = 0;
        EXPECT_EQ(Stop(&left), CP_IN_USE);
        EXPECT_EQ(left, 1u);
        EXPECT_TRUE(PluginLog::Has("FinitPlugin: 1 user level algorithms used in plugin"));
        // Taken back before the kernel half of the test, which expects its own instance to be the
        // only thing in the way of a stop.
        CountUse(algs[hash], -1);
    }
    // The packet module holds a kernel instance after user space closed it.
    unsigned cbc = Entry(64, CP_TYPE_CIPHER, CP_MODE_CBC, CP_FLAG_KERNEL);
    CP_KALG* held = nullptr;
    {
        Inst k(algs[cbc]);
        ASSERT_EQ(k.Open(RandomBytes(32)), CP_OK);
        // The reference is taken inside the block because the destructor of k closes the instance
        // and clears its handle. Afterwards only held keeps the kernel instance alive.
        held = cpm_instance_get(k.p->khandle);
        ASSERT_NE(held, nullptr);
    }
    uint32_t left = 0;
    EXPECT_EQ(Stop(&left), CP_IN_USE);
    EXPECT_EQ(left, 1u);
    EXPECT_TRUE(PluginLog::Has("FinitPlugin: 1 kernel level algorithms used in plugin"));
    // A refused stop must leave the table readable, so that callers can go on and try again later.
    EXPECT_EQ(conf(nullptr, nullptr, &left), CP_OK) << "still started";
    // Gives back the last reference, after which the same stop goes through.
    cpm_instance_put(held);
    EXPECT_EQ(Stop(), CP_OK);
}

TEST_F(UserPlugin, TheRandomGeneratorTakesASeed) {
    Start();
    EXPECT_EQ(check_rng(), CP_OK);
    // The CSP's generator forgets its state (its settings say unseeded, no hardware).
    csptestbed::WriteSettings("[csp]\nrng_seeded = 0\nhardware_rng = 0\n");
    EXPECT_EQ(check_rng(), CP_NOT_INITIALIZED);
    EXPECT_EQ(init_rng(RandomBytes(31).data(), 31), CP_BAD_PARAMS);
    // A seed of 31 bytes is refused as too short, and the refusal must not leave the generator
    // marked as seeded. Seeds of 32 and 64 bytes are accepted further down.
    EXPECT_EQ(check_rng(), CP_NOT_INITIALIZED);
    EXPECT_EQ(init_rng(RandomBytes(64).data(), 64), CP_OK);
    EXPECT_EQ(check_rng(), CP_OK);

    // A CSP whose random-state blob is keyed otherwise takes the plug-in's
    // seed only when the plug-in is set to the same key.
    const std::string other(64, 'a');
    csptestbed::WriteSettings("[csp]\nrng_seeded = 0\nhardware_rng = 0\nseed_wrap_key = " + other + "\n");
    EXPECT_EQ(check_rng(), CP_NOT_INITIALIZED);
    EXPECT_EQ(init_rng(RandomBytes(32).data(), 32), 24);
    EXPECT_TRUE(PluginLog::Has("InitPluginRNG: failed to set prov param PP_RANDOM (CPSetProvParam returns"));
    kt::shell("mkdir -p '" + std::string(systemEtcDir()) + "'");
    // The plug-in isn't restarted between writing this file and the next seed, so the key has to
    // be picked up after the start.
    kt::writeFile(std::string(systemEtcDir()) + "gostplug.cfg",
                  "# the CSP's seed key\nseed_wrap_key = " + other + "\n");
    EXPECT_EQ(init_rng(RandomBytes(32).data(), 32), CP_OK);
    EXPECT_EQ(check_rng(), CP_OK);
    // The file lies outside what TearDown resets, and if it stayed, later tests would run with
    // this key.
    unlink((std::string(systemEtcDir()) + "gostplug.cfg").c_str());
}

TEST_F(UserPlugin, TheCoreLimitIsNeverRaised) {
    struct rlimit lim = core;
    // The values used below go up to 8192, and a soft limit can't be set above the hard one.
    // Infinity is tested separately because it means no limit, not a size.
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < 8192) GTEST_SKIP() << "hard core limit too low";
    // The CSP lowers the limit to 0: that stays.
    lim.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &lim), 0);
    Start();
    getrlimit(RLIMIT_CORE, &lim);
    EXPECT_EQ(lim.rlim_cur, 0u);
    // Stopped first because init refuses to run twice, and the limit is only touched again by a
    // new start.
    ASSERT_EQ(Stop(), CP_OK);
    // A CSP that would raise it leaves the caller's lower value.
    csptestbed::WriteSettings("[csp]\ncore_limit = 8192\n");
    // The CSP asks for 8192 and the caller has 1024, so the lower value, 1024, must remain.
    // TearDown puts back the limit that SetUp saved.
    lim.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &lim), 0);
    Start();
    getrlimit(RLIMIT_CORE, &lim);
    EXPECT_EQ(lim.rlim_cur, 1024u);
}
