// The module's settings as the poller reads them again, its log through the
// host's callback, the CSP contexts it acquires: the core-dump limit and the
// messages of failed acquisitions, and the bounded retries on a busy CSP.
#include <sys/resource.h>

#include <chrono>

#include "keyslot_fixture.h"

using namespace kstest;

namespace {

class Settings : public KeyslotTest {
protected:
    void Prepare() override { id = MakeContainer("pinned", PROV_GOST_2001_DH, "2468"); }
    CK_RV LoginPinned(const std::string& pin) {
        const CK_SESSION_HANDLE s = Open(CK_SLOT_ID(SlotOf("pinned")));
        const CK_RV rv = Login(s, pin);
        f->C_CloseSession(s);
        return rv;
    }
    // Faults of the CSP, which it takes up at its next acquisition of a context.
    static void Faults(const std::string& text) {
        csptestbed::WriteSettings(text);
        HCRYPTPROV h = 0;
        if (CryptAcquireContextA(&h, nullptr, nullptr, PROV_GOST_2012_512, CRYPT_VERIFYCONTEXT))
            CryptReleaseContext(h, 0);
    }
    std::string id;
};

// Restores the process's core-dump limit when the case ends.
class CoreLimit {
public:
    CoreLimit() { getrlimit(RLIMIT_CORE, &saved_); }
    ~CoreLimit() { setrlimit(RLIMIT_CORE, &saved_); }
    const rlimit& saved() const { return saved_; }
    static bool SetSoft(rlim_t value) {
        rlimit r;
        getrlimit(RLIMIT_CORE, &r);
        r.rlim_cur = value;
        return setrlimit(RLIMIT_CORE, &r) == 0;
    }
    static rlim_t Soft() {
        rlimit r;
        getrlimit(RLIMIT_CORE, &r);
        return r.rlim_cur;
    }

private:
    rlimit saved_;
};

}  // namespace

TEST_F(Settings, TheCallbackReceivesEveryLevelWithTheSourceName) {
    // debug is off here; the callback still gets the level-3 lines.
    WriteModuleSettings("delayed=0\nenum_slots_on_init=1\ndebug=0\n");
    Rescan();
    LogRecord::Get().clear();
    Open(CK_SLOT_ID(SlotOf("pinned")));
    EXPECT_TRUE(LogRecord::Get().has("3/10 CryptoPro: C_OpenSession success(slotID = "));
    CK_UTF8CHAR label[32];
    EXPECT_EQ(f->C_InitToken(0, nullptr, 0, label), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_TRUE(LogRecord::Get().has("2/10 CryptoPro: C_InitToken: function not supported"));
}

TEST_F(Settings, ThePollerReadsTheFileAgain) {
    // Delayed on from the next pass: a container added then keeps no context
    // and acquires one for each use, which a CSP that refuses the next new
    // context shows. The container added before keeps its own.
    WriteModuleSettings("delayed=1\nenum_slots_on_init=1\ndebug=1\nread_removable=1\n");
    Rescan();
    MakeContainer("later", PROV_GOST_2001_DH);
    Rescan();
    ASSERT_GE(SlotOf("later"), 0);
    const CK_SESSION_HANDLE s = Open(CK_SLOT_ID(SlotOf("later")));
    ASSERT_EQ(Login(s, "any"), CKR_OK);  // no PIN on the container: any text logs in
    ASSERT_EQ(FindClass(s, CKO_PRIVATE_KEY).size(), 1u);
    const CK_SESSION_HANDLE p = Open(CK_SLOT_ID(SlotOf("pinned")));
    ASSERT_EQ(Login(p, "2468"), CKR_OK);
    ASSERT_EQ(FindClass(p, CKO_PRIVATE_KEY).size(), 1u);
    // The next context acquired fails.
    Faults("[fault]\nfunction = CryptAcquireContextA\nparam = 75\nerror = 0x80090016\ncount = 1\n");
    CK_MECHANISM mech{CKM_GOSTR3410, nullptr, 0};
    EXPECT_EQ(f->C_SignInit(s, &mech, FindClass(s, CKO_PRIVATE_KEY).front()), CKR_GENERAL_ERROR);
    EXPECT_TRUE(
        LogRecord::Get().has("Failed to acquire container \\\\.\\HDIMAGE\\later context (CPAcquireContext "
                             "returns 0x80090016: Ключевой контейнер не был открыт или не существует.)"));
    EXPECT_EQ(f->C_SignInit(p, &mech, FindClass(p, CKO_PRIVATE_KEY).front()), CKR_OK);
}

TEST_F(Settings, ARemovedMediumIsLoggedOnlyWhereTheScanIsNotSilent) {
    ASSERT_TRUE(csptestbed::AddReader("Card Reader 1"));
    ASSERT_TRUE(csptestbed::AddReader("Card Reader 2"));
    ASSERT_TRUE(csptestbed::InsertMedium("Card Reader 1", "77aa"));
    Rescan();
    const long slot = SlotOf("card_77aa");
    ASSERT_GE(slot, 0);
    // The reader scans of the empty reader were silent.
    const std::string removed = "CPAcquireContext returns 0x80100069: Носитель контейнера был удалён из считывателя.";
    EXPECT_FALSE(LogRecord::Get().has(removed));
    // The card goes; the token check asks its reader aloud.
    csptestbed::RemoveMedium("Card Reader 1");
    Rescan();
    EXPECT_TRUE(LogRecord::Get().has("Failed to acquire container \\\\.\\Card Reader 1 context (" + removed + ")"));
    EXPECT_EQ(Label(CK_SLOT_ID(slot)), "");
}

TEST_F(Settings, TheCoreLimitIsNeverRaised) {
    CoreLimit guard;
    const rlim_t hard = guard.saved().rlim_max;
    // The CSP sets the soft limit to 4096 whenever it acquires a context.
    csptestbed::WriteSettings("[csp]\ncore_limit = 4096\n");
    ASSERT_TRUE(CoreLimit::SetSoft(0));
    HCRYPTPROV h = 0;
    ASSERT_TRUE(CryptAcquireContextA(&h, nullptr, nullptr, 75, CRYPT_VERIFYCONTEXT));
    CryptReleaseContext(h, 0);
    ASSERT_EQ(CoreLimit::Soft(), 4096u);  // the stand-in did raise it
    const struct {
        rlim_t before, after;
    } rows[] = {
        {0, 0},                 // lower than the CSP's: kept
        {1 << 20, 4096},        // higher: the CSP's lower value stays
        {RLIM_INFINITY, 4096},  // unlimited is never set back
    };
    for (const auto& row : rows) {
        if (row.before != RLIM_INFINITY && hard != RLIM_INFINITY && row.before > hard) continue;
        if (row.before == RLIM_INFINITY && hard != RLIM_INFINITY) continue;
        ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
        ASSERT_TRUE(CoreLimit::SetSoft(row.before));
        ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
        EXPECT_EQ(LoginPinned("2468"), CKR_OK);
        Rescan();
        EXPECT_EQ(CoreLimit::Soft(), row.after) << row.before;
    }
}

TEST_F(Settings, ABusyCspIsAskedAgainAFewTimes) {
    Rescan();
    const struct {
        int count;
        CK_RV rv;
    } rows[] = {{3, CKR_OK}, {-1, CKR_PIN_INCORRECT}};
    for (const auto& row : rows) {
        Faults("[fault]\nfunction = CryptSetProvParam\nparam = 107\nerror = 170\ncount = " + std::to_string(row.count) +
               "\n");
        LogRecord::Get().clear();
        const CK_SESSION_HANDLE s = Open(CK_SLOT_ID(SlotOf("pinned")));
        EXPECT_EQ(Login(s, "2468"), row.rv) << row.count;
        const bool gaveUp =
            LogRecord::Get().has("login(): failed to set ZIVE provider parameter (CPSetProvParam returns 0xaa)");
        EXPECT_EQ(gaveUp, row.rv != CKR_OK);
        f->C_Logout(s);
        f->C_CloseSession(s);
    }
}
