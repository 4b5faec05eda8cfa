// The token's PIN as the module holds it: the bytes of a PIN that was logged
// in are zeroed when the user logs out and when the token is reset.
#include "keyslot_fixture.h"
#include "util_funcs.h"
#include "zive_pkcs11.h"

using namespace kstest;

namespace {

class HeldPin : public ::testing::Test {
protected:
    void SetUp() override {
        csptestbed::Reset();
        kt::shell("rm -rf '" + EtcDir() + "' '" + std::string(systemLogDir()) + "'");
        WriteModuleSettings("delayed=0\nenum_slots_on_init=1\ndebug=0\nread_removable=1\n");
        MakeContainer("pinned", PROV_GOST_2001_DH, "2468");
        ASSERT_EQ(ks::C_Initialize(nullptr), CKR_OK);
        for (size_t i = 0; i < pkcs11.slots.size(); ++i) {
            if (pkcs11.slots[i]->tokenPresent && pkcs11.slots[i]->token.tokenName.find("pinned") != std::string::npos)
                slot = i;
        }
        ASSERT_NE(slot, size_t(-1));
        ASSERT_EQ(ks::C_OpenSession(CK_SLOT_ID(slot), CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
        CK_UTF8CHAR pin[] = {'2', '4', '6', '8'};
        ASSERT_EQ(ks::C_Login(session, CKU_USER, pin, sizeof pin), CKR_OK);
    }
    void TearDown() override {
        (void)ks::C_Finalize(nullptr);  // a case may have finalised already
        csptestbed::Reset();
    }
    token_info& Token() { return pkcs11.slots[slot]->token; }
    // Non-zero bytes in the buffer the PIN's holder still owns.
    static size_t Left(const char* data, size_t capacity) {
        size_t n = 0;
        for (size_t i = 0; i < capacity; ++i) n += data[i] != 0;
        return n;
    }

    size_t slot = size_t(-1);
    CK_SESSION_HANDLE session = 0;
};

TEST_F(HeldPin, ZeroedAtLogout) {
    ASSERT_EQ(Token().pin, std::string_view("2468"));
    const char* held = Token().pin.data();
    const size_t capacity = Token().pin.capacity();
    EXPECT_EQ(ks::C_Logout(session), CKR_OK);
    EXPECT_TRUE(Token().pin.empty());
    EXPECT_EQ(Token().pin.data(), held);  // the same buffer, now all zeros
    EXPECT_EQ(Left(held, capacity), 0u);
}

TEST_F(HeldPin, ZeroedWhenTheTokenIsReset) {
    const char* held = Token().pin.data();
    const size_t capacity = Token().pin.capacity();
    {
        basekit::ReadWriteLockable::WriteLock guard(pkcs11.lock);
        reset_token_info(slot);
    }
    EXPECT_TRUE(Token().pin.empty());
    EXPECT_EQ(Token().pin.data(), held);
    EXPECT_EQ(Left(held, capacity), 0u);
}

}  // namespace
