// Information functions, sessions, login and PIN change.
#include <functional>

#include "keyslot_fixture.h"

using namespace kstest;

namespace {

class Sessions : public KeyslotTest {
protected:
    void Prepare() override { id = MakeContainer("alpha", PROV_GOST_2001_DH, "1111"); }
    CK_SLOT_ID TokenSlot() {
        const long s = SlotOf("alpha");
        EXPECT_GE(s, 0);
        return CK_SLOT_ID(s);
    }
    CK_SLOT_ID KeygenSlot() {
        const long s = SlotOf("HDIMAGE keygen");
        EXPECT_GE(s, 0);
        return CK_SLOT_ID(s);
    }
    std::string id;
};

std::string Field(const unsigned char* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

}  // namespace

TEST_F(Sessions, LibraryAndSlotInformation) {
    CK_INFO info;
    ASSERT_EQ(f->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(info.cryptokiVersion.major, 2);
    EXPECT_EQ(info.cryptokiVersion.minor, 10);
    EXPECT_EQ(Field(info.manufacturerID, 32), "DUNRO-PLUS" + std::string(22, ' '));
    // The CSP provider's name after its first blank.
    EXPECT_EQ(Field(info.libraryDescription, 32).substr(0, 13), "GOST R 34.10-");
    EXPECT_EQ(info.libraryVersion.major, 4);
    EXPECT_EQ(info.libraryVersion.minor, 1);
    // Two tokens: the container's and the key-generation token of HDIMAGE.
    const auto slots = Slots();
    ASSERT_EQ(slots.size(), 2u);
    CK_SLOT_INFO si;
    ASSERT_EQ(f->C_GetSlotInfo(TokenSlot(), &si), CKR_OK);
    EXPECT_EQ(si.flags, CKF_TOKEN_PRESENT);
    EXPECT_EQ(Field(si.slotDescription, 64).find("HDIMAGE\\alpha"), 0u);
    EXPECT_EQ(f->C_GetSlotInfo(99, &si), CKR_SLOT_ID_INVALID);
    CK_TOKEN_INFO ti;
    ASSERT_EQ(f->C_GetTokenInfo(TokenSlot(), &ti), CKR_OK);
    EXPECT_EQ(ti.flags, 0x40cu);
    EXPECT_EQ(Field(ti.model, 16), "alpha" + std::string(11, ' '));
    // The serial: the first eight characters of the name, two digits each, low first.
    EXPECT_EQ(Field(ti.serialNumber, 16), "16c6078616      ");
    EXPECT_EQ(ti.ulMaxSessionCount, 10u);
    EXPECT_EQ(ti.ulTotalPublicMemory, 4711u);
    EXPECT_EQ(ti.utcTime[0], 0x13);
    ASSERT_EQ(f->C_GetTokenInfo(KeygenSlot(), &ti), CKR_OK);
    EXPECT_EQ(ti.flags, 0x408u);
    EXPECT_EQ(Field(ti.serialNumber, 16), "09122015        ");
    // A slot list too short for both.
    CK_SLOT_ID one[1];
    CK_ULONG n = 1;
    EXPECT_EQ(f->C_GetSlotList(CK_TRUE, one, &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 2u);
}

TEST_F(Sessions, TheSevenMechanisms) {
    CK_ULONG n = 0;
    ASSERT_EQ(f->C_GetMechanismList(0, nullptr, &n), CKR_OK);
    ASSERT_EQ(n, 7u);
    CK_MECHANISM_TYPE list[7];
    CK_ULONG small = 6;
    EXPECT_EQ(f->C_GetMechanismList(0, list, &small), CKR_BUFFER_TOO_SMALL);
    ASSERT_EQ(f->C_GetMechanismList(0, list, &n), CKR_OK);
    const CK_MECHANISM_TYPE expected[7] = {0x1210, 0xd4321012, 0xd4321013, 0x1201, 0xd4321006, 0x1200, 0xd4321005};
    const CK_FLAGS flags[7] = {0x400, 0x400, 0x400, 0x2800, 0x2800, 0x10000, 0x10000};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(list[i], expected[i]);
        CK_MECHANISM_INFO info;
        ASSERT_EQ(f->C_GetMechanismInfo(0, list[i], &info), CKR_OK);
        EXPECT_EQ(info.flags, flags[i]);
    }
    CK_MECHANISM_INFO info;
    EXPECT_EQ(f->C_GetMechanismInfo(0, CKM_RSA_PKCS, &info), CKR_MECHANISM_INVALID);
    EXPECT_EQ(f->C_GetMechanismInfo(0, 0x1210, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->C_GetMechanismList(77, list, &n), CKR_SLOT_ID_INVALID);
}

TEST_F(Sessions, OpeningAndClosing) {
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(f->C_OpenSession(TokenSlot(), 0, nullptr, nullptr, &h), CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    std::vector<CK_SESSION_HANDLE> open;
    for (int i = 0; i < 10; ++i) open.push_back(Open(TokenSlot()));
    EXPECT_EQ(f->C_OpenSession(TokenSlot(), CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_SESSION_COUNT);
    ASSERT_EQ(f->C_CloseSession(open[3]), CKR_OK);
    const CK_SESSION_HANDLE again = Open(TokenSlot());
    EXPECT_GT(again, open.back());
    // A handle that is not open is refused.
    EXPECT_EQ(f->C_CloseSession(open[3]), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(f->C_CloseSession(0), CKR_SESSION_HANDLE_INVALID);
    CK_SESSION_INFO info;
    ASSERT_EQ(f->C_GetSessionInfo(again, &info), CKR_OK);
    EXPECT_EQ(info.flags, CKF_SERIAL_SESSION);
    EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(info.slotID, TokenSlot());
    EXPECT_EQ(f->C_GetFunctionStatus(again), CKR_FUNCTION_NOT_PARALLEL);
    EXPECT_EQ(f->C_CancelFunction(0x7fffffff), CKR_SESSION_HANDLE_INVALID);
    ASSERT_EQ(f->C_CloseAllSessions(TokenSlot()), CKR_OK);
    EXPECT_EQ(f->C_GetSessionInfo(again, &info), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(Sessions, LoginBelongsToTheToken) {
    const CK_SESSION_HANDLE a = Open(TokenSlot()), b = Open(TokenSlot());
    EXPECT_EQ(Login(a, "wrong"), CKR_PIN_INCORRECT);
    ASSERT_EQ(Login(a, "1111"), CKR_OK);
    CK_SESSION_INFO info;
    ASSERT_EQ(f->C_GetSessionInfo(b, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
    EXPECT_EQ(Login(b, "other"), CKR_USER_ALREADY_LOGGED_IN);
    EXPECT_EQ(FindClass(b, CKO_PRIVATE_KEY).size(), 1u);
    // Closing every session keeps the login.
    ASSERT_EQ(f->C_CloseAllSessions(TokenSlot()), CKR_OK);
    const CK_SESSION_HANDLE c = Open(TokenSlot());
    ASSERT_EQ(f->C_GetSessionInfo(c, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
    const auto priv = FindClass(c, CKO_PRIVATE_KEY);
    ASSERT_EQ(priv.size(), 1u);
    ASSERT_EQ(f->C_Logout(c), CKR_OK);
    EXPECT_EQ(f->C_Logout(c), CKR_USER_NOT_LOGGED_IN);
    EXPECT_TRUE(FindClass(c, CKO_PRIVATE_KEY).empty());
    CK_RV rv;
    Attr(c, priv[0], CKA_CLASS, &rv);
    EXPECT_EQ(rv, CKR_ARGUMENTS_BAD);  // the handle went with the logout
    // The key-generation token stays logged in.
    const CK_SESSION_HANDLE k = Open(KeygenSlot());
    EXPECT_EQ(f->C_Logout(k), CKR_OK);
    ASSERT_EQ(f->C_GetSessionInfo(k, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
}

TEST_F(Sessions, PinChange) {
    const CK_SESSION_HANDLE s = Open(TokenSlot());
    auto setPin = [&](const std::string& o, const std::string& n) {
        return f->C_SetPIN(s, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(o.data())), o.size(),
                           reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(n.data())), n.size());
    };
    EXPECT_EQ(setPin("1111", "2222"), CKR_FUNCTION_CANCELED);
    ASSERT_EQ(Login(s, "1111"), CKR_OK);
    EXPECT_EQ(setPin("1111", ""), CKR_PIN_INCORRECT);
    EXPECT_EQ(setPin("9999", "2222"), CKR_PIN_INVALID);
    ASSERT_EQ(setPin("1111", "2222"), CKR_OK);
    ASSERT_EQ(f->C_Logout(s), CKR_OK);
    EXPECT_EQ(Login(s, "1111"), CKR_PIN_INCORRECT);
    EXPECT_EQ(Login(s, "2222"), CKR_OK);
}

TEST_F(Sessions, FinalizeClosesWhatIsOpen) {
    Open(TokenSlot());
    Open(KeygenSlot());
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_TRUE(LogRecord::Get().has("Call to C_Finalize() without closing session"));
    CK_ULONG n = 0;
    EXPECT_EQ(f->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_CRYPTOKI_NOT_INITIALIZED);
    // Information and the function list still answer; a new start works.
    CK_INFO info;
    EXPECT_EQ(f->C_GetInfo(&info), CKR_OK);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(f->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    EXPECT_EQ(Slots().size(), 2u);
}

TEST_F(Sessions, EveryFamilyAnswersNotInitialisedAfterFinalize) {
    // A session that was open, and arguments that pass every argument check:
    // the answer can only come from the initialised check.
    CK_SESSION_HANDLE s = Open(TokenSlot());
    const CK_SLOT_ID slot = TokenSlot();
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    CK_BYTE data[64] = {1}, out[128];
    CK_ULONG n = sizeof out, count = 0;
    CK_SLOT_INFO slotInfo;
    CK_TOKEN_INFO tokenInfo;
    CK_SESSION_INFO sessionInfo;
    CK_UTF8CHAR pin[] = {'1', '1', '1', '1'};
    CK_MECHANISM digest{CKM_GOSTR3411, nullptr, 0}, sign{CKM_GOSTR3410, nullptr, 0},
        pair{CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE tmpl{CKA_CLASS, &cls, sizeof cls};
    CK_OBJECT_HANDLE h = 0, h2 = 0;
    CK_SLOT_ID event = 0;
    const struct {
        const char* name;
        std::function<CK_RV()> call;
    } rows[] = {
        {"C_GetSlotList", [&] { return f->C_GetSlotList(CK_TRUE, nullptr, &count); }},
        {"C_GetSlotInfo", [&] { return f->C_GetSlotInfo(slot, &slotInfo); }},
        {"C_GetTokenInfo", [&] { return f->C_GetTokenInfo(slot, &tokenInfo); }},
        {"C_OpenSession", [&] { return f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h); }},
        {"C_CloseSession", [&] { return f->C_CloseSession(s); }},
        {"C_CloseAllSessions", [&] { return f->C_CloseAllSessions(slot); }},
        {"C_GetSessionInfo", [&] { return f->C_GetSessionInfo(s, &sessionInfo); }},
        {"C_GetFunctionStatus", [&] { return f->C_GetFunctionStatus(s); }},
        {"C_CancelFunction", [&] { return f->C_CancelFunction(s); }},
        {"C_Login", [&] { return f->C_Login(s, CKU_USER, pin, sizeof pin); }},
        {"C_Logout", [&] { return f->C_Logout(s); }},
        {"C_SetPIN", [&] { return f->C_SetPIN(s, pin, sizeof pin, pin, sizeof pin); }},
        {"C_FindObjectsInit", [&] { return f->C_FindObjectsInit(s, &tmpl, 1); }},
        {"C_FindObjects", [&] { return f->C_FindObjects(s, &h, 1, &count); }},
        {"C_FindObjectsFinal", [&] { return f->C_FindObjectsFinal(s); }},
        {"C_GetAttributeValue", [&] { return f->C_GetAttributeValue(s, 1, &tmpl, 1); }},
        {"C_CreateObject", [&] { return f->C_CreateObject(s, &tmpl, 1, &h); }},
        {"C_DestroyObject", [&] { return f->C_DestroyObject(s, 1); }},
        {"C_DigestInit", [&] { return f->C_DigestInit(s, &digest); }},
        {"C_Digest", [&] { return f->C_Digest(s, data, sizeof data, out, &n); }},
        {"C_SignInit", [&] { return f->C_SignInit(s, &sign, 1); }},
        {"C_Sign", [&] { return f->C_Sign(s, data, 32, out, &n); }},
        {"C_VerifyInit", [&] { return f->C_VerifyInit(s, &sign, 1); }},
        {"C_Verify", [&] { return f->C_Verify(s, data, 32, out, 64); }},
        {"C_GenerateKeyPair", [&] { return f->C_GenerateKeyPair(s, &pair, nullptr, 0, nullptr, 0, &h, &h2); }},
        {"C_GenerateRandom", [&] { return f->C_GenerateRandom(s, out, 16); }},
        {"C_SeedRandom", [&] { return f->C_SeedRandom(s, data, 32); }},
        {"C_GetRandomSeed", [&] { return m.getRandomSeed(s, out, &n); }},
        {"C_SetRandomSeed", [&] { return m.setRandomSeed(s, data, 32); }},
        {"C_WaitForSlotEvent", [&] { return f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr); }},
    };
    for (const auto& r : rows) EXPECT_EQ(r.call(), CKR_CRYPTOKI_NOT_INITIALIZED) << r.name;
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
}
