// Slot events, the poller's passes, removable media and the vendor
// extensions, among them the transfer of the CSP's random state.
#include <algorithm>
#include <thread>

#include "csp/csp_core.h"
#include "keyslot_fixture.h"

using namespace kstest;

namespace {

class Events : public KeyslotTest {
protected:
    void Prepare() override {
        ASSERT_TRUE(csptestbed::AddReader("FLASH"));
        ASSERT_TRUE(csptestbed::AddReader("Card Reader 1"));
        id = MakeContainer("fixed", PROV_GOST_2001_DH, "1111");
        // Two cards written before the module starts, so that each goes in
        // with its containers at once.
        ASSERT_TRUE(csptestbed::InsertMedium("Card Reader 1", "1a2b3c4d"));
        MakeContainer("one", PROV_GOST_2001_DH, "", "Card Reader 1");
        MakeContainer("two", PROV_GOST_2001_DH, "", "Card Reader 1");
        csptestbed::RemoveMedium("Card Reader 1");
        ASSERT_TRUE(csptestbed::InsertMedium("Card Reader 1", "5e6f"));
        MakeContainer("three", PROV_GOST_2001_DH, "", "Card Reader 1");
        csptestbed::RemoveMedium("Card Reader 1");
    }
    // The slot that the next event reports, or -1 when there is none.
    long NextEvent() {
        CK_SLOT_ID slot = 0;
        const CK_RV rv = f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
        EXPECT_TRUE(rv == CKR_OK || rv == CKR_NO_EVENT) << rv;
        return rv == CKR_OK ? long(slot) : -1;
    }
    std::string Description(CK_SLOT_ID slot) {
        CK_SLOT_INFO info;
        EXPECT_EQ(f->C_GetSlotInfo(slot, &info), CKR_OK);
        std::string d(reinterpret_cast<char*>(info.slotDescription), 64);
        while (!d.empty() && d.back() == ' ') d.pop_back();
        return d;
    }
    std::string id;
};

}  // namespace

TEST_F(Events, NothingChangedNothingReported) {
    EXPECT_EQ(NextEvent(), -1);
    Rescan();
    EXPECT_EQ(NextEvent(), -1);
    CK_SLOT_ID slot;
    EXPECT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
}

TEST_F(Events, AFlashMediumComesAndGoes) {
    // A FLASH reader gives a key-generation token of its own.
    EXPECT_GE(SlotOf("FLASH keygen"), 0);
    ASSERT_TRUE(csptestbed::InsertMedium("FLASH", "f1"));
    MakeContainer("stick", PROV_GOST_2001_DH, "", "FLASH");
    Rescan();
    const long slot = NextEvent();
    ASSERT_GE(slot, 0);
    EXPECT_EQ(Label(CK_SLOT_ID(slot)), "FLASH\\stick");
    EXPECT_EQ(NextEvent(), -1);
    CK_SLOT_INFO info;
    ASSERT_EQ(f->C_GetSlotInfo(CK_SLOT_ID(slot), &info), CKR_OK);
    EXPECT_EQ(info.flags, CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
    const CK_SESSION_HANDLE s = Open(CK_SLOT_ID(slot));
    csptestbed::RemoveMedium("FLASH");
    Rescan();
    EXPECT_EQ(NextEvent(), slot);
    EXPECT_EQ(Description(CK_SLOT_ID(slot)), "token not present");
    CK_SESSION_INFO si;
    EXPECT_EQ(f->C_GetSessionInfo(s, &si), CKR_SESSION_HANDLE_INVALID);
    // The medium back: the free slot takes its token again.
    ASSERT_TRUE(csptestbed::InsertMedium("FLASH", "f1"));
    Rescan();
    EXPECT_EQ(NextEvent(), slot);
    EXPECT_EQ(Label(CK_SLOT_ID(slot)), "FLASH\\stick");
}

TEST_F(Events, SmartCardsAreKnownByTheirSerial) {
    ASSERT_TRUE(csptestbed::InsertMedium("Card Reader 1", "1a2b3c4d"));
    Rescan();
    const long slot = NextEvent();
    ASSERT_GE(slot, 0);
    CK_TOKEN_INFO ti;
    ASSERT_EQ(f->C_GetTokenInfo(CK_SLOT_ID(slot), &ti), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ti.serialNumber), 16), "1a2b3c4d        ");
    const CK_SESSION_HANDLE s = Open(CK_SLOT_ID(slot));
    EXPECT_EQ(FindClass(s, CKO_PUBLIC_KEY).size(), 2u);
    ASSERT_EQ(Login(s, "any"), CKR_OK);  // the containers have no PIN of their own
    EXPECT_EQ(FindClass(s, CKO_PRIVATE_KEY).size(), 2u);
    // Another card in the same reader. The pass that first sees it moves its
    // container onto the old token and drops the old ones; the next one finds
    // the first container's serial changed and the token gone; a later one
    // adds the new card in the first slot without a token.
    csptestbed::RemoveMedium("Card Reader 1");
    ASSERT_TRUE(csptestbed::InsertMedium("Card Reader 1", "5e6f"));
    std::vector<long> reported;
    bool swapped = false;
    for (int pass = 0; pass < 4 && !swapped; ++pass) {
        Rescan();
        for (long e = NextEvent(); e >= 0; e = NextEvent()) reported.push_back(e);
        swapped = f->C_GetTokenInfo(CK_SLOT_ID(slot), &ti) == CKR_OK &&
                  std::string(reinterpret_cast<char*>(ti.serialNumber), 16) == "5e6f            ";
    }
    EXPECT_TRUE(swapped);
    EXPECT_NE(std::find(reported.begin(), reported.end(), slot), reported.end());
    EXPECT_TRUE(LogRecord::Get().has("Token card_1a2b3c4d\\one removed, containers: 1, serial not equal"));
    CK_SESSION_INFO si;
    EXPECT_EQ(f->C_GetSessionInfo(s, &si), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(Events, ReloadRequests) {
    EXPECT_EQ(m.reloadSlotsRequest(1), CKR_OK);
    ASSERT_TRUE(csptestbed::InsertMedium("FLASH", "f2"));
    MakeContainer("late", PROV_GOST_2001_DH, "", "FLASH");
    // Waiting for a whole pass that began after the request: the token is there at once.
    Rescan();
    EXPECT_GE(SlotOf("FLASH\\late"), 0);
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(m.reloadSlotsRequest(0), CKR_OK);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
}

TEST_F(Events, AWaiterWakesWhenTheModuleStops) {
    CK_RV result = CKR_OK;
    std::thread waiter([&] {
        CK_SLOT_ID slot;
        for (;;) {
            result = f->C_WaitForSlotEvent(0, &slot, nullptr);
            if (result != CKR_OK) return;
        }
    });
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    waiter.join();
    EXPECT_EQ(result, CKR_CRYPTOKI_NOT_INITIALIZED);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
}

TEST_F(Events, TokenFlags) {
    CK_ULONG flags = 0;
    ASSERT_EQ(m.getTokenExtFlags(CK_SLOT_ID(SlotOf("HDIMAGE keygen")), &flags), CKR_OK);
    EXPECT_EQ(flags, 3u);
    ASSERT_EQ(m.getTokenExtFlags(CK_SLOT_ID(SlotOf("fixed")), &flags), CKR_OK);
    EXPECT_EQ(flags, 2u);
    EXPECT_EQ(m.getTokenExtFlags(999, &flags), CKR_SLOT_ID_INVALID);
}

TEST_F(Events, RandomStateNeedsALoggedInSessionAndMovesBetweenTokens) {
    const CK_SESSION_HANDLE token = Open(CK_SLOT_ID(SlotOf("fixed")));
    const CK_SESSION_HANDLE keygen = Open(CK_SLOT_ID(SlotOf("HDIMAGE keygen")));
    CK_ULONG n = 0;
    EXPECT_EQ(m.getRandomSeed(token, nullptr, &n), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(Login(token, "1111"), CKR_OK);
    ASSERT_EQ(m.getRandomSeed(token, nullptr, &n), CKR_OK);
    ASSERT_EQ(n, 115u);
    std::string seed(n, '\0');
    CK_ULONG shorter = n - 1;
    EXPECT_EQ(m.getRandomSeed(token, reinterpret_cast<CK_BYTE_PTR>(&seed[0]), &shorter), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(shorter, 115u);
    ASSERT_EQ(m.getRandomSeed(token, reinterpret_cast<CK_BYTE_PTR>(&seed[0]), &n), CKR_OK);
    // The key-generation token has no container: a temporary one takes the
    // state and goes again.
    auto containers = [] { return MachineContainers().size(); };
    const size_t before = containers();
    EXPECT_EQ(m.setRandomSeed(keygen, reinterpret_cast<CK_BYTE_PTR>(&seed[0]), n), CKR_OK);
    EXPECT_EQ(containers(), before);
    EXPECT_EQ(m.setRandomSeed(token, reinterpret_cast<CK_BYTE_PTR>(&seed[0]), n), CKR_OK);
    seed[30] ^= 1;
    EXPECT_EQ(m.setRandomSeed(token, reinterpret_cast<CK_BYTE_PTR>(&seed[0]), n), CKR_FUNCTION_FAILED);
    EXPECT_EQ(containers(), before);
}

namespace {

// The seed key of the module and that of the CSP, each configured apart.
class SeedKeys : public KeyslotTest {
protected:
    std::string Settings() override {
        return KeyslotTest::Settings() + "keygen_pin=00000000\nseed_wrap_key=" + key + "\n";
    }
    void Prepare() override {
        if (!cspKey.empty()) csptestbed::WriteSettings("[csp]\nseed_wrap_key = " + cspKey + "\n");
    }
    std::string key = std::string(64, '5');
    std::string cspKey;
    CK_RV Seed() {
        const CK_SESSION_HANDLE s = Open(CK_SLOT_ID(SlotOf("HDIMAGE keygen")));
        std::string seed(32, 'r');
        return f->C_SeedRandom(s, reinterpret_cast<CK_BYTE_PTR>(&seed[0]), 32);
    }
};

class SameSeedKeys : public SeedKeys {
protected:
    void Prepare() override {
        cspKey = key;
        SeedKeys::Prepare();
    }
};

}  // namespace

TEST_F(SeedKeys, AModuleKeyTheCspDoesNotShareIsRefused) {
    EXPECT_EQ(Seed(), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(LogRecord::Get().has("C_SeedRandom(): failed to set prov param PP_RANDOM"));
}

TEST_F(SameSeedKeys, TheSameKeyOnBothSidesIsAccepted) { EXPECT_EQ(Seed(), CKR_OK); }
