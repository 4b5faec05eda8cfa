// Providers: the providers file, duplicates, order, slot events and teardown.
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "kt/wait.h"
#include "pkcs11session.h"
#include "tokenhub_fixture.h"

using namespace tokenhub_test;

namespace {

struct Recorder {
    static std::vector<std::string>& Events() {
        static std::vector<std::string> events;
        return events;
    }
    static std::mutex& Mutex() {
        static std::mutex m;
        return m;
    }
    static void Add(const std::string& e) {
        std::lock_guard<std::mutex> lock(Mutex());
        Events().push_back(e);
    }
    static std::vector<std::string> Get() {
        std::lock_guard<std::mutex> lock(Mutex());
        return Events();
    }
    static void Clear() {
        std::lock_guard<std::mutex> lock(Mutex());
        Events().clear();
    }
};

class Providers : public ::testing::Test {
protected:
    void SetUp() override {
        ResetEtc();
        Recorder::Clear();
        PKCS11::Manager::SetDefaultLogger(&log);
        EtcDir();
        PKCS11::Callbacks.OnTokenInsert = [](const PKCS11::TokenInfo& t) { Recorder::Add("insert " + t.label); };
        PKCS11::Callbacks.OnTokenRemove = [](const PKCS11::TokenInfo& t) { Recorder::Add("remove " + t.label); };
        PKCS11::Callbacks.OnProviderInsert = [](const PKCS11::ProviderInfo& p, unsigned n) {
            Recorder::Add("provider " + p.name + " " + std::to_string(n));
        };
        a = Fake(FAKE_MODULE_A);
        b = Fake(FAKE_MODULE_B);
        ASSERT_TRUE(a && b);
        b->manufacturer = "Other Maker";
    }
    void TearDown() override {
        ResetManager();
        PKCS11::Provider::SetSlotEventTimings(2, 5);  // the built-in timings
    }
    std::vector<PKCS11::ProviderInfo> List() {
        std::vector<PKCS11::ProviderInfo> list;
        PKCS11::Manager::Instance().EnumProviders(list);
        return list;
    }
    std::string ProvidersFile() { return kt::readFile(EtcDir() + "pkcs11_providers.cfg"); }

    RecordingLogger log;
    FakeControl* a = nullptr;
    FakeControl* b = nullptr;
};

TEST_F(Providers, LoadsTheFileInOrderAndSkipsStrayLines) {
    kt::writeFile(EtcDir() + "pkcs11_providers.cfg", "junk\n[PROVIDER]\nname=A\npath=" + std::string(FAKE_MODULE_A) +
                                                         "\nmore junk=1\n\n[PROVIDER]\r\nname=Gone\r\n"
                                                         "path=/nonexistent/module.so\r\n[PROVIDER]\nname=B\npath=" +
                                                         std::string(FAKE_MODULE_B) + "\n");
    PKCS11::Manager::Instance().LoadProviders();
    std::vector<PKCS11::ProviderInfo> list = List();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, "A");
    EXPECT_TRUE(list[0].loaded);
    EXPECT_EQ(list[0].cryptokiVersion, "2.20");
    EXPECT_EQ(list[0].manufacturerID, "Fake Maker");
    EXPECT_EQ(list[0].libraryDescription, " ");  // all blanks keep one
    EXPECT_EQ(list[1].name, "Gone");
    EXPECT_FALSE(list[1].loaded);  // stays listed, not loaded, without tokens
    EXPECT_TRUE(log.Has("I1 Can't open pkcs11 provider library: Gone (/nonexistent/module.so)"));
    EXPECT_TRUE(a->initArgsOsLocking);

    std::vector<PKCS11::TokenInfo> tokens;
    PKCS11::ProviderInfo gone = list[1];
    PKCS11::Manager::Instance().EnumTokens(tokens, &gone, 0);
    EXPECT_TRUE(tokens.empty());
    PKCS11::ProviderInfo nobody;
    nobody.name = "nobody";
    PKCS11::Manager::Instance().EnumTokens(tokens, &nobody, 0);
    EXPECT_TRUE(tokens.empty());
    PKCS11::Manager::Instance().EnumTokens(tokens, nullptr, 0);
    EXPECT_EQ(tokens.size(), 2u);

    // OnProviderInsert for loaded providers only, with their token counts.
    EXPECT_EQ(Recorder::Get(), (std::vector<std::string>{"provider A 1", "provider B 1"}));
}

TEST_F(Providers, ParseErrorKeepsTheProvidersBeforeIt) {
    kt::writeFile(EtcDir() + "pkcs11_providers.cfg",
                  "[PROVIDER]\nname=A\npath=" + std::string(FAKE_MODULE_A) + "\n[PROVIDER]\npath=/x.so\n");
    PKCS11::Manager::Instance().LoadProviders();
    ASSERT_EQ(List().size(), 1u);
    EXPECT_TRUE(log.Has("E0 LoadProvidersInfoCfg 0x6 " + EtcDir() +
                        "pkcs11_providers.cfg parse error: ReadStringParam\n\t at line 4> path=/x.so"));
}

TEST_F(Providers, DuplicatesAreRefused) {
    PKCS11::Manager& m = PKCS11::Manager::Instance();
    PKCS11::ProviderInfo first = Prov(FAKE_MODULE_A, "A");
    ASSERT_TRUE(m.AddProvider(first, true));

    struct Case {
        const char* name;
        const char* path;
    } cases[] = {
        {"Other name", FAKE_MODULE_A},    // the same module again
        {"A", "/nonexistent/module.so"},  // the same name
    };
    for (const Case& c : cases) {
        PKCS11::ProviderInfo info = Prov(c.path, c.name);
        EXPECT_FALSE(m.AddProvider(info, true)) << c.name;
        EXPECT_TRUE(info.alreadyInitialized);
        EXPECT_TRUE(log.Has(std::string("ADD ") + c.name + " no same provider already exist"));
    }
    EXPECT_TRUE(log.Has("I2 Duplicated pkcs11 provider: Other name (" + std::string(FAKE_MODULE_A) + ")"));
    // Rejecting the second entry of the module neither finalised it nor disturbed the first.
    EXPECT_EQ(a->finalizeCalls, 0u);
    EXPECT_TRUE(a->initialized);
    EXPECT_EQ(List().size(), 1u);

    // Another module of the same maker and versions counts as the same provider once loaded.
    b->manufacturer = a->manufacturer;
    PKCS11::ProviderInfo twin = Prov(FAKE_MODULE_B, "B");
    EXPECT_FALSE(m.AddProvider(twin, true));
    EXPECT_EQ(List().size(), 1u);
}

TEST_F(Providers, OrderIsSavedAtomicallyAndPrivately) {
    PKCS11::Manager& m = PKCS11::Manager::Instance();
    PKCS11::ProviderInfo pa = Prov(FAKE_MODULE_A, "A"), pb = Prov(FAKE_MODULE_B, "B=with equals");
    ASSERT_TRUE(m.AddProvider(pa, true));
    ASSERT_TRUE(m.AddProvider(pb, true));
    const std::string expected = "[PROVIDER]\nname=A\npath=" + std::string(FAKE_MODULE_A) +
                                 "\n\n[PROVIDER]\nname=B=with equals\npath=" + std::string(FAKE_MODULE_B) + "\n\n";
    EXPECT_EQ(ProvidersFile(), expected);
    struct stat st;
    ASSERT_EQ(stat((EtcDir() + "pkcs11_providers.cfg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(kt::fileExists(EtcDir() + "pkcs11_providers.cfg.bak"));

    m.LevelUpProvider(pa);  // already first: nothing written
    EXPECT_EQ(ProvidersFile(), expected);
    m.LevelUpProvider(pb);
    EXPECT_EQ(List()[0].name, "B=with equals");
    EXPECT_EQ(ProvidersFile().find("name=B=with equals"), 11u);

    m.DelProvider(pb);
    ASSERT_EQ(List().size(), 1u);
    EXPECT_EQ(ProvidersFile(), "[PROVIDER]\nname=A\npath=" + std::string(FAKE_MODULE_A) + "\n\n");
    EXPECT_EQ(b->finalizeCalls, 1u);
}

TEST_F(Providers, FailedSaveKeepsListAndFile) {
    PKCS11::Manager& m = PKCS11::Manager::Instance();
    PKCS11::ProviderInfo pa = Prov(FAKE_MODULE_A, "A");
    ASSERT_TRUE(m.AddProvider(pa, true));
    const std::string before = ProvidersFile();
    // A directory in the way of the new file makes the save fail.
    kt::shell("mkdir '" + EtcDir() + "pkcs11_providers.cfg.bak'");
    PKCS11::ProviderInfo pb = Prov(FAKE_MODULE_B, "B");
    EXPECT_FALSE(m.AddProvider(pb, true));
    EXPECT_TRUE(log.Has("ADD B no can't save PKCS11 providers cfg to file: " + EtcDir() + "pkcs11_providers.cfg"));
    EXPECT_EQ(List().size(), 1u);
    m.DelProvider(pa);
    EXPECT_EQ(List().size(), 1u);
    EXPECT_EQ(ProvidersFile(), before);
}

TEST_F(Providers, GetInfoFailureLeavesAProviderNotLoaded) {
    a->getInfoResult = CKR_DEVICE_ERROR;
    PKCS11::ProviderInfo pa = Prov(FAKE_MODULE_A, "A");
    EXPECT_TRUE(PKCS11::Manager::Instance().AddProvider(pa, false));
    EXPECT_FALSE(pa.loaded);
    EXPECT_TRUE(log.Has("E0 C_GetInfo 0x30 provider: A (" + std::string(FAKE_MODULE_A) + ")"));
    std::vector<PKCS11::TokenInfo> tokens;
    PKCS11::Manager::Instance().EnumTokens(tokens, nullptr, 0);
    EXPECT_TRUE(tokens.empty());
    EXPECT_TRUE(Recorder::Get().empty());
}

TEST_F(Providers, ModuleWithoutSlotEventsGetsNoThread) {
    a->slotEvents = 0;
    PKCS11::Provider p;
    PKCS11::ProviderInfo info = Prov(FAKE_MODULE_A, "A");
    ASSERT_TRUE(p.Initialize(info));
    const auto start = std::chrono::steady_clock::now();
    p.StartWaitEvents();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_FALSE(p.EventThreadStarted());
}

TEST_F(Providers, SlotEventsReplaceAndRemoveTokens) {
    for (int mode : {1, 2}) {  // blocking, then polled
        SCOPED_TRACE(mode);
        PKCS11::Provider::SetSlotEventTimings(1, 1);
        a->slotEvents = mode;
        PKCS11::ProviderInfo info = Prov(FAKE_MODULE_A, "A");
        ASSERT_TRUE(PKCS11::Manager::Instance().AddProvider(info, false));
        auto waitFor = [](size_t n) {
            kt::eventually([n] { return Recorder::Get().size() >= n; });
            return Recorder::Get();
        };
        Recorder::Clear();
        a->label = "Second";
        PostEvent(FAKE_MODULE_A, 1);
        PostEvent(FAKE_MODULE_A, 1);
        EXPECT_EQ(waitFor(2), (std::vector<std::string>{"insert Second", "insert Second"}));
        std::vector<PKCS11::TokenInfo> tokens;
        PKCS11::Manager::Instance().EnumTokens(tokens, nullptr, 0);
        ASSERT_EQ(tokens.size(), 1u);
        EXPECT_EQ(tokens[0].label, "Second");

        a->tokenPresent = false;
        PostEvent(FAKE_MODULE_A, 1);
        EXPECT_EQ(waitFor(3).back(), "remove Second");
        PKCS11::Manager::Instance().FreeProviders();
        EXPECT_FALSE(a->initialized);
        a->tokenPresent = true;
        a->label = "Fake";
    }
}

TEST_F(Providers, TeardownWaitsForOpenSessions) {
    PKCS11::ProviderInfo info = Prov(FAKE_MODULE_A, "A");
    ASSERT_TRUE(PKCS11::Manager::Instance().AddProvider(info, false));
    std::vector<PKCS11::TokenInfo> tokens;
    PKCS11::Manager::Instance().EnumTokens(tokens, nullptr, 0);
    ASSERT_EQ(tokens.size(), 1u);
    auto session =
        std::make_unique<PKCS11::TokenSession>(tokens[0], PKCS11::TokenSession::OpenNoLogin, nullptr, nullptr);
    ASSERT_TRUE(session->opened);
    {
        kt::BackgroundCall stopper([] { PKCS11::Manager::Instance().FreeProviders(); });
        EXPECT_TRUE(stopper.waitsOnLock()) << "freed under an open session";
        EXPECT_TRUE(a->initialized);  // not finalised under the open session
        std::string random;
        EXPECT_TRUE(session->GenerateRandom(random, 4));
        session.reset();
    }
    EXPECT_EQ(a->finalizeCalls, 1u);
    EXPECT_EQ(Recorder::Get().back(), "remove Fake");
}

TEST_F(Providers, LeftoverFilesAreReportedAndPromoted) {
    const std::string path = EtcDir() + "pkcs11_providers.cfg";
    kt::writeFile(path + ".save", "[PROVIDER]\nname=A\npath=" + std::string(FAKE_MODULE_A) + "\n");
    kt::writeFile(path + ".bak", "half written");
    PKCS11::Manager::Instance().LoadProviders();
    ASSERT_EQ(List().size(), 1u);  // the ".save" file took the missing file's place
    EXPECT_FALSE(kt::fileExists(path + ".save"));
    EXPECT_TRUE(
        log.Has("I1 LoadProvidersInfoCfg: privious save 'pkcs11_providers.cfg' operation was probably "
                "unsuccessful, check backup file: " +
                path + ".bak"));
}

}  // namespace
