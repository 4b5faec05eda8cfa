// Control block of the scripted PKCS#11 test module: a test dlopens the same
// module path as the manager and steers it through fake_pkcs11_control().
#pragma once

#include <p11-kit/pkcs11.h>

#include <map>
#include <string>
#include <vector>

struct FakeMechanism {
    CK_MECHANISM_TYPE type;
    CK_FLAGS flags;
    CK_ULONG minKey;
    CK_ULONG maxKey;
};

struct FakeControl {
    // Description.
    unsigned char cryptokiMinor = 20;
    std::string manufacturer = "Fake Maker";
    std::string label = "Fake";
    std::string serial = "0042";
    bool tokenPresent = true;
    CK_FLAGS tokenFlags = CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED;
    std::vector<FakeMechanism> mechanisms;
    std::string userPin = "1234";
    std::string soPin = "5678";

    // Behaviour.
    int slotEvents = 0;        // 0: not supported at all, 1: blocking, 2: polling only
    unsigned maxSessions = 0;  // 0: no limit
    CK_RV getInfoResult = CKR_OK;
    CK_RV getTokenInfoResult = CKR_OK;
    CK_RV openSessionResult = CKR_OK;  // a token not initialised gives CKR_TOKEN_NOT_RECOGNIZED anyway
    CK_RV destroyResult = CKR_OK;
    CK_RV setPinResult = CKR_OK;
    CK_RV findInitResult = CKR_OK;
    CK_RV getAttributeResult = CKR_OK;               // C_GetAttributeValue
    std::vector<CK_SLOT_ID> pendingEvents;           // slot events still to report
    std::vector<CK_ATTRIBUTE_TYPE> emptyAttributes;  // reported with length 0 on new public keys
    // Key calls made to fail: the name of the entry ("C_WrapKey") and the result it gives instead.
    std::map<std::string, CK_RV> failAt;
    // An entry ("C_EncryptInit") that answers CKR_MECHANISM_INVALID for one mechanism, as a module
    // whose library lacks the cipher does.
    std::map<std::string, CK_MECHANISM_TYPE> refuseMechanismAt;
    // C_CreateObject refused for objects of a class (CKO_...), with that result.
    std::map<CK_OBJECT_CLASS, CK_RV> failCreateOfClass;

    // Observations.
    bool initialized = false;
    bool initArgsOsLocking = false;
    unsigned openSessions = 0;
    unsigned openSessionCalls = 0;
    unsigned loginCalls = 0;
    unsigned logoutCalls = 0;
    unsigned finalizeCalls = 0;
    unsigned waitCalls = 0;
    std::string lastLabel;
    unsigned digestCalls = 0;         // completed C_Digest calls
    unsigned findInitCalls = 0;       // searches begun
    unsigned mechanismListCalls = 0;  // C_GetMechanismList calls
    std::vector<std::string> seeded;  // what C_SeedRandom was given
    // Mechanisms of the key calls (C_GenerateKey, the encrypt and decrypt inits, C_WrapKey, C_UnwrapKey) that ran.
    std::vector<CK_MECHANISM_TYPE> keyMechanisms;

    // Vendor entries (module "a" only).
    unsigned long extFlags = 0;
    std::vector<unsigned long> reloadRequests;
    void (*logCallback)(int, int, const char*, const char*) = nullptr;
    std::string seed;
};

extern "C" FakeControl* fake_pkcs11_control();
extern "C" void fake_pkcs11_reset();
