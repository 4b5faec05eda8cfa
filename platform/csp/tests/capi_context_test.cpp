// The stand-in's providers, contexts, containers, readers and media, and the
// provider parameters its callers read.
#include <sys/resource.h>

#include "capi_fixture.h"

using namespace csptest;

namespace {

std::vector<std::pair<DWORD, std::string>> Providers() {
    std::vector<std::pair<DWORD, std::string>> out;
    for (DWORD i = 0;; ++i) {
        DWORD type = 0, n = 0;
        if (!CryptEnumProvidersA(i, nullptr, 0, &type, nullptr, &n)) {
            EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_ITEMS));
            break;
        }
        std::string name(n, '\0');
        EXPECT_TRUE(CryptEnumProvidersA(i, nullptr, 0, &type, &name[0], &n));
        out.emplace_back(type, name.c_str());
    }
    return out;
}

std::vector<std::string> Items(HCRYPTPROV h, DWORD param, DWORD first, DWORD next) {
    std::vector<std::string> out;
    DWORD flags = first;
    for (;;) {
        Bytes b(1024, '\0');
        DWORD n = DWORD(b.size());
        if (!CryptGetProvParam(h, param, B(b), &n, flags)) {
            EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_ITEMS));
            break;
        }
        out.push_back(b.substr(0, n));
        flags = next;
    }
    return out;
}

}  // namespace

class CapiContextTest : public CapiTest {};

TEST_F(CapiContextTest, DefaultProvidersOfTheThreeTypes) {
    const auto list = Providers();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].first, DWORD(PROV_GOST_2001_DH));
    EXPECT_EQ(list[1].first, DWORD(PROV_GOST_2012_256));
    EXPECT_EQ(list[2].first, DWORD(PROV_GOST_2012_512));
    char name[256];
    DWORD n = sizeof name;
    ASSERT_TRUE(CryptGetDefaultProvider(PROV_GOST_2012_256, nullptr, CRYPT_MACHINE_DEFAULT, name, &n));
    EXPECT_EQ(std::string(name), list[1].second);
    n = 3;
    EXPECT_FALSE(CryptGetDefaultProvider(PROV_GOST_2012_256, nullptr, CRYPT_MACHINE_DEFAULT, name, &n));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MORE_DATA));
    EXPECT_EQ(n, list[1].second.size() + 1);
    EXPECT_FALSE(CryptGetDefaultProvider(99, nullptr, CRYPT_MACHINE_DEFAULT, name, &n));
    EXPECT_EQ(GetLastError(), DWORD(NTE_PROV_TYPE_NOT_DEF));
    // The providers one works with answer the probe with failure.
    Prov v(Verify());
    DWORD probe = sizeof(DWORD);
    BYTE buf[4];
    EXPECT_FALSE(CryptGetProvParam(v.h, PP_SELFTEST_PROBE, buf, &probe, 0));
    EXPECT_FALSE(CryptGetProvParam(v.h, PP_SELFTEST_PROBE, nullptr, &probe, 0));
}

TEST_F(CapiContextTest, ConfiguredProvidersVersionAndProbe) {
    csptestbed::WriteSettings(
        "[csp]\nversion = 0x0305\nbuild = 7777\n"
        "[provider]\nname = First 75\ntype = 75\nprobe = 1\n"
        "[provider]\nname = Second 75\ntype = 75\n");
    const auto list = Providers();
    ASSERT_EQ(list.size(), 2u);
    HCRYPTPROV h = 0;
    ASSERT_TRUE(CryptAcquireContextA(&h, nullptr, "First 75", 75, CRYPT_VERIFYCONTEXT));
    Prov first(h);
    EXPECT_EQ(ProvParam(first.h, PP_SELFTEST_PROBE).size(), 4u);
    ASSERT_TRUE(CryptAcquireContextA(&h, nullptr, "Second 75", 75, CRYPT_VERIFYCONTEXT));
    Prov second(h);
    EXPECT_TRUE(ProvParam(second.h, PP_SELFTEST_PROBE).empty());
    EXPECT_EQ(ProvText(second.h, PP_NAME), "Second 75");
    const Bytes version = ProvParam(second.h, PP_VERSION), ex = ProvParam(second.h, PP_VERSION_EX);
    ASSERT_EQ(version.size(), 4u);
    EXPECT_EQ(uint8_t(version[1]), 3u);
    EXPECT_EQ(uint8_t(version[0]), 5u);
    ASSERT_EQ(ex.size(), 20u);
    EXPECT_EQ(uint8_t(ex[0]) | uint8_t(ex[1]) << 8, 7777);
    EXPECT_FALSE(CryptAcquireContextA(&h, nullptr, "No such", 75, CRYPT_VERIFYCONTEXT));
    EXPECT_EQ(GetLastError(), DWORD(NTE_KEYSET_NOT_DEF));
    EXPECT_FALSE(CryptAcquireContextA(&h, nullptr, nullptr, 80, CRYPT_VERIFYCONTEXT));
    EXPECT_EQ(GetLastError(), DWORD(NTE_PROV_TYPE_NOT_DEF));
}

TEST_F(CapiContextTest, AlgorithmListsGrowWithTheProviderType) {
    for (DWORD type : {PROV_GOST_2001_DH, PROV_GOST_2012_256, PROV_GOST_2012_512}) {
        Prov v(Verify(type));
        std::vector<ALG_ID> algs;
        for (const std::string& rec : Items(v.h, PP_ENUMALGS, CRYPT_FIRST, CRYPT_NEXT)) {
            ASSERT_EQ(rec.size(), 32u);
            ALG_ID a;
            memcpy(&a, rec.data(), 4);
            algs.push_back(a);
        }
        auto has = [&](ALG_ID a) { return std::find(algs.begin(), algs.end(), a) != algs.end(); };
        EXPECT_TRUE(has(CALG_G28147) && has(CALG_GR3411) && has(CALG_DH_EL_EPHEM)) << type;
        EXPECT_EQ(has(CALG_GR3411_2012_256), type >= PROV_GOST_2012_256) << type;
        EXPECT_EQ(has(CALG_DH_GR3410_12_512_EPHEM), type == PROV_GOST_2012_512) << type;
    }
}

TEST_F(CapiContextTest, ContainersOnHdimageByEveryNameForm) {
    Prov c(Open("alpha", CRYPT_NEWKEYSET | CRYPT_MACHINE_KEYSET));
    ASSERT_NE(c.h, 0u);
    EXPECT_EQ(ProvText(c.h, PP_CONTAINER), "alpha");
    EXPECT_EQ(ProvText(c.h, PP_UNIQUE_CONTAINER), "HDIMAGE\\alpha");
    EXPECT_EQ(ProvText(c.h, PP_FQCN), "\\\\.\\HDIMAGE\\alpha");
    DWORD error = 0;
    EXPECT_EQ(Open("alpha", CRYPT_NEWKEYSET | CRYPT_MACHINE_KEYSET, 75, &error), 0u);
    EXPECT_EQ(error, DWORD(NTE_EXISTS));
    for (const char* name : {"alpha", "HDIMAGE\\alpha", "\\\\.\\HDIMAGE\\alpha"}) {
        Prov again(Open(name, CRYPT_MACHINE_KEYSET));
        EXPECT_NE(again.h, 0u) << name;
    }
    // Machine and user key sets are apart.
    EXPECT_EQ(Open("alpha", 0, 75, &error), 0u);
    EXPECT_EQ(error, DWORD(NTE_BAD_KEYSET));
    Prov user(Open("beta", CRYPT_NEWKEYSET));
    ASSERT_NE(user.h, 0u);
    Prov v(Verify());
    const auto machine = Items(c.h, PP_ENUMCONTAINERS, CRYPT_FIRST | CRYPT_UNIQUE, CRYPT_UNIQUE);
    ASSERT_EQ(machine.size(), 1u);
    EXPECT_STREQ(machine[0].c_str(), "HDIMAGE\\alpha");
    const auto users = Items(user.h, PP_ENUMCONTAINERS, CRYPT_FIRST, 0);
    ASSERT_EQ(users.size(), 1u);
    EXPECT_STREQ(users[0].c_str(), "beta");
    // Names that would leave the container directory are refused.
    for (const char* bad : {"", "a/b", "..", ".hidden", "\\\\.\\HDIMAGE\\x/y"}) {
        EXPECT_EQ(Open(bad, CRYPT_NEWKEYSET, 75, &error), 0u) << bad;
        EXPECT_EQ(error, DWORD(NTE_BAD_KEYSET_PARAM)) << bad;
    }
}

TEST_F(CapiContextTest, DeletingContainers) {
    Prov c(Open("gone", CRYPT_NEWKEYSET));
    ASSERT_NE(c.h, 0u);
    ASSERT_TRUE(CryptSetProvParam(c.h, PP_DELETE_CONTAINER, nullptr, 0));
    EXPECT_TRUE(ProvText(c.h, PP_CONTAINER).empty());
    EXPECT_EQ(GetLastError(), DWORD(SCARD_W_REMOVED_CARD));
    DWORD error = 0;
    EXPECT_EQ(Open("gone", 0, 75, &error), 0u);
    EXPECT_EQ(error, DWORD(NTE_BAD_KEYSET));
    Prov other(Open("other", CRYPT_NEWKEYSET));
    HCRYPTPROV h = 1;
    ASSERT_TRUE(CryptAcquireContextA(&h, "other", nullptr, 75, CRYPT_DELETEKEYSET));
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(Open("other", 0, 75, &error), 0u);
}

TEST_F(CapiContextTest, RemovableMediaComeAndGo) {
    ASSERT_TRUE(csptestbed::AddReader("FLASH"));
    ASSERT_TRUE(csptestbed::AddReader("Card Reader 1"));
    Prov v(Verify());
    std::vector<std::string> readers;
    for (const std::string& item : Items(v.h, PP_ENUMREADERS, CRYPT_FIRST, 0))
        readers.push_back(item.c_str() + strlen(item.c_str()) + 1);  // the second text
    EXPECT_EQ(readers, (std::vector<std::string>{"HDIMAGE", "Card Reader 1", "FLASH"}));

    DWORD error = 0;
    EXPECT_EQ(Open("\\\\.\\FLASH\\key", CRYPT_NEWKEYSET, 75, &error), 0u);
    EXPECT_EQ(error, DWORD(SCARD_W_REMOVED_CARD));
    ASSERT_TRUE(csptestbed::InsertMedium("FLASH", "f1a5"));
    ASSERT_TRUE(csptestbed::InsertMedium("Card Reader 1", "1a2b3c4d"));
    {
        Prov flash(Open("\\\\.\\FLASH\\key", CRYPT_NEWKEYSET));
        ASSERT_NE(flash.h, 0u);
        EXPECT_EQ(ProvText(flash.h, PP_UNIQUE_CONTAINER), "FLASH\\key");
        Prov card(Open("\\\\.\\Card Reader 1\\sc", CRYPT_NEWKEYSET));
        ASSERT_NE(card.h, 0u);
        EXPECT_EQ(ProvText(card.h, PP_UNIQUE_CONTAINER), "SCARD\\card_1a2b3c4d\\sc");
        // The unique name finds the card wherever it is; the reader alone its first container.
        Prov byUnique(Open("SCARD\\card_1a2b3c4d\\sc"));
        EXPECT_NE(byUnique.h, 0u);
        Prov byReader(Open("\\\\.\\Card Reader 1"));
        ASSERT_NE(byReader.h, 0u);
        EXPECT_EQ(ProvText(byReader.h, PP_CONTAINER), "sc");
        // Containers of every medium are in both key sets' lists.
        EXPECT_EQ(Items(v.h, PP_ENUMCONTAINERS, CRYPT_FIRST | CRYPT_UNIQUE, CRYPT_UNIQUE).size(), 2u);

        csptestbed::RemoveMedium("FLASH");
        EXPECT_TRUE(ProvText(flash.h, PP_FQCN).empty());
        EXPECT_EQ(GetLastError(), DWORD(SCARD_W_REMOVED_CARD));
        EXPECT_EQ(Open("\\\\.\\FLASH\\key", 0, 75, &error), 0u);
        EXPECT_EQ(error, DWORD(SCARD_W_REMOVED_CARD));
    }
    // The same medium comes back with its container; a blank one has none.
    ASSERT_TRUE(csptestbed::InsertMedium("FLASH", "f1a5"));
    Prov back(Open("\\\\.\\FLASH\\key"));
    EXPECT_NE(back.h, 0u);
    csptestbed::RemoveMedium("Card Reader 1");
    ASSERT_TRUE(csptestbed::InsertMedium("Card Reader 1", "99"));
    EXPECT_EQ(Open("\\\\.\\Card Reader 1", 0, 75, &error), 0u);
    EXPECT_EQ(error, DWORD(NTE_BAD_KEYSET));
    EXPECT_EQ(Open("SCARD\\card_1a2b3c4d\\sc", 0, 75, &error), 0u);
    EXPECT_EQ(error, DWORD(SCARD_W_REMOVED_CARD));
}

TEST_F(CapiContextTest, ContainerExtensions) {
    Prov c(Open("ext", CRYPT_NEWKEYSET));
    ASSERT_NE(c.h, 0u);
    DWORD n = 0;
    EXPECT_FALSE(CryptGetProvParam(c.h, PP_ENUM_CONTAINER_EXTENSION, nullptr, &n, CRYPT_FIRST));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_ITEMS));
    BYTE data[] = {1, 2, 3};
    CONTAINER_EXTENSION e{0, sizeof data, data, CONTAINER_PUBKEY_EXTENSION_OID};
    ASSERT_TRUE(CryptSetProvParam(c.h, PP_CONTAINER_EXTENSION, reinterpret_cast<const BYTE*>(&e), 0));
    CONTAINER_EXTENSION bad{0, sizeof data, data, "1.2 evil\nkey1.alg=1"};
    EXPECT_FALSE(CryptSetProvParam(c.h, PP_CONTAINER_EXTENSION, reinterpret_cast<const BYTE*>(&bad), 0));
    ASSERT_TRUE(CryptGetProvParam(c.h, PP_ENUM_CONTAINER_EXTENSION, nullptr, &n, CRYPT_FIRST));
    Bytes rec(n, '\0');
    ASSERT_TRUE(CryptGetProvParam(c.h, PP_ENUM_CONTAINER_EXTENSION, B(rec), &n, CRYPT_FIRST));
    // u32 critical, u32 length, the data, the OID text with its NUL.
    EXPECT_EQ(ToHex(rec.substr(0, 11)),
              "000000000300000001020"
              "3");
    EXPECT_EQ(rec.substr(11), std::string(CONTAINER_PUBKEY_EXTENSION_OID) + '\0');
    EXPECT_FALSE(CryptGetProvParam(c.h, PP_ENUM_CONTAINER_EXTENSION, B(rec), &n, 0));
}

TEST_F(CapiContextTest, AcquisitionLowersTheCoreLimit) {
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &saved), 0);
    struct rlimit lim = saved;
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
    setrlimit(RLIMIT_CORE, &lim);
    { Prov v(Verify()); }
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &lim), 0);
    EXPECT_EQ(lim.rlim_cur, 0u);
    setrlimit(RLIMIT_CORE, &saved);
}

TEST_F(CapiContextTest, InjectedFaultsFailTheGivenCalls) {
    csptestbed::WriteSettings("[fault]\nfunction = CryptSetProvParam\nparam = 107\nerror = 170\ncount = 2\n");
    Prov c(Open("busy", CRYPT_NEWKEYSET));
    ASSERT_NE(c.h, 0u);
    const char pin[] = "1234";
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(CryptSetProvParam(c.h, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(pin), 0));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_BUSY));
    }
    EXPECT_TRUE(CryptSetProvParam(c.h, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(pin), 0));
}

TEST_F(CapiContextTest, BadHandlesAndFlags) {
    DWORD n = 4;
    BYTE b[4];
    EXPECT_FALSE(CryptGetProvParam(0x7777, PP_VERSION, b, &n, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(CryptReleaseContext(0x7777, 0));
    HCRYPTPROV h = 0;
    EXPECT_FALSE(CryptAcquireContextA(&h, nullptr, nullptr, 75, 0x4));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_FLAGS));
    EXPECT_FALSE(CryptAcquireContextA(&h, nullptr, nullptr, 75, CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET));
    Prov v(Verify());
    EXPECT_FALSE(CryptGetProvParam(v.h, 0xdead, b, &n, 0));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_TYPE));
    // A buffer too small gives the length needed.
    n = 2;
    EXPECT_FALSE(CryptGetProvParam(v.h, PP_VERSION, b, &n, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MORE_DATA));
    EXPECT_EQ(n, 4u);
}

TEST(CapiTime, FileTimeConversion) {
    // 2021-03-04 05:06:07.089 UTC.
    const uint64_t t = (1614834367ULL + 11644473600ULL) * 10000000ULL + 890000ULL;
    FILETIME ft{DWORD(t), DWORD(t >> 32)};
    SYSTEMTIME st;
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
    EXPECT_EQ(st.wYear, 2021);
    EXPECT_EQ(st.wMonth, 3);
    EXPECT_EQ(st.wDay, 4);
    EXPECT_EQ(st.wDayOfWeek, 4);  // Thursday
    EXPECT_EQ(st.wHour, 5);
    EXPECT_EQ(st.wMinute, 6);
    EXPECT_EQ(st.wSecond, 7);
    EXPECT_EQ(st.wMilliseconds, 89);
    FILETIME early{0, 0};
    EXPECT_FALSE(FileTimeToSystemTime(&early, &st));
}
