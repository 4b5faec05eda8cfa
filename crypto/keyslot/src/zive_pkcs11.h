// The module's entry points: their shared state and helpers.
#pragma once

#include <atomic>

#include "basekit/locks.h"
#include "util_funcs.h"

#define KEYSLOT_API extern "C" __attribute__((visibility("default")))

extern std::atomic<bool> gInitialized;
struct CspVersion {
    uint32_t major = 0;
    uint32_t minor = 0;
};
extern CspVersion gVersion;
extern CK_FUNCTION_LIST pkcs11_funcs_list;
extern basekit::ConditionVariable g_reload_cv;
extern uint32_t g_reload_counter;  // under g_reload_cv
extern uint32_t g_reload_waiters;  // under g_reload_cv

CK_SESSION_HANDLE getNextSessionHandle();
// Finds an open session on a present token; logs and answers
// CKR_SESSION_HANDLE_INVALID when there is none. Under the module lock.
[[nodiscard]] CK_RV verify_session_handle(const char* function, CK_SESSION_HANDLE handle, size_t* slot,
                                          session_state** session);
void find_object_final(session_state& session);

// The start every entry point that works on the slot table shares, always in
// this order: the module lock (shared to read the table, exclusive to change
// it), the initialised check under that lock, then the session lookup for the
// functions that take a session. C_Finalize clears gInitialized under the
// exclusive lock, so a call that passed the check does not go on over a slot
// table being torn down. An entry point whose argument checks come after the
// initialised check looks at gInitialized once more before them, unlocked.
class ModuleEntry {
public:
    enum Hold { SHARED, EXCLUSIVE };
    // Takes the module lock; it is held until the object goes.
    explicit ModuleEntry(Hold hold) : lock_(pkcs11.lock, hold == EXCLUSIVE) {}
    ModuleEntry(const ModuleEntry&) = delete;
    ModuleEntry& operator=(const ModuleEntry&) = delete;

    // CKR_CRYPTOKI_NOT_INITIALIZED when the module is not (or no longer) initialised, else CKR_OK.
    [[nodiscard]] CK_RV initialised() const { return gInitialized ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED; }
    // initialised(), then the open session of that handle (verify_session_handle,
    // which logs a bad handle under `function`): its slot and entry.
    [[nodiscard]] CK_RV session(const char* function, CK_SESSION_HANDLE handle, size_t* slot,
                                session_state** session) const {
        if (CK_RV rv = initialised()) return rv;
        return verify_session_handle(function, handle, slot, session);
    }

private:
    basekit::ReadWriteLockable::Lock lock_;
};

// Initialisation for a keyset type (0 machine, 1 the calling user).
[[nodiscard]] CK_RV _InitializeExt(uint32_t keysetType);

// The poller's thread body (slot events and vendor extensions).
void* token_poller(void*);
[[nodiscard]] bool start_token_poller();
void join_token_poller();

// Implementations behind the exports and the function list.
namespace ks {
[[nodiscard]] CK_RV C_Initialize(CK_VOID_PTR);
[[nodiscard]] CK_RV C_Finalize(CK_VOID_PTR);
[[nodiscard]] CK_RV C_GetInfo(CK_INFO_PTR);
[[nodiscard]] CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR);
[[nodiscard]] CK_RV C_GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR, CK_ULONG_PTR);
[[nodiscard]] CK_RV C_GetSlotInfo(CK_SLOT_ID, CK_SLOT_INFO_PTR);
[[nodiscard]] CK_RV C_GetTokenInfo(CK_SLOT_ID, CK_TOKEN_INFO_PTR);
[[nodiscard]] CK_RV C_GetMechanismList(CK_SLOT_ID, CK_MECHANISM_TYPE_PTR, CK_ULONG_PTR);
[[nodiscard]] CK_RV C_GetMechanismInfo(CK_SLOT_ID, CK_MECHANISM_TYPE, CK_MECHANISM_INFO_PTR);
[[nodiscard]] CK_RV C_SetPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG);
[[nodiscard]] CK_RV C_OpenSession(CK_SLOT_ID, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR);
[[nodiscard]] CK_RV C_CloseSession(CK_SESSION_HANDLE);
[[nodiscard]] CK_RV C_CloseAllSessions(CK_SLOT_ID);
[[nodiscard]] CK_RV C_GetSessionInfo(CK_SESSION_HANDLE, CK_SESSION_INFO_PTR);
[[nodiscard]] CK_RV C_Login(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR_PTR, CK_ULONG);
[[nodiscard]] CK_RV C_Logout(CK_SESSION_HANDLE);
[[nodiscard]] CK_RV C_CreateObject(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR);
[[nodiscard]] CK_RV C_DestroyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE);
[[nodiscard]] CK_RV C_GetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG);
[[nodiscard]] CK_RV C_FindObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG);
[[nodiscard]] CK_RV C_FindObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR, CK_ULONG, CK_ULONG_PTR);
[[nodiscard]] CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE);
[[nodiscard]] CK_RV C_DigestInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR);
[[nodiscard]] CK_RV C_Digest(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
[[nodiscard]] CK_RV C_SignInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
[[nodiscard]] CK_RV C_Sign(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
[[nodiscard]] CK_RV C_VerifyInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
[[nodiscard]] CK_RV C_Verify(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG);
[[nodiscard]] CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR,
                                      CK_ULONG, CK_OBJECT_HANDLE_PTR, CK_OBJECT_HANDLE_PTR);
[[nodiscard]] CK_RV C_UnwrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG,
                                CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR);
[[nodiscard]] CK_RV C_SeedRandom(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG);
[[nodiscard]] CK_RV C_GenerateRandom(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG);
[[nodiscard]] CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE);
[[nodiscard]] CK_RV C_CancelFunction(CK_SESSION_HANDLE);
[[nodiscard]] CK_RV C_WaitForSlotEvent(CK_FLAGS, CK_SLOT_ID_PTR, CK_VOID_PTR);
// Answered with CKR_FUNCTION_NOT_SUPPORTED.
[[nodiscard]] CK_RV C_InitToken(CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR);
[[nodiscard]] CK_RV C_InitPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG);
[[nodiscard]] CK_RV C_GetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR);
[[nodiscard]] CK_RV C_SetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE);
[[nodiscard]] CK_RV C_CopyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR);
[[nodiscard]] CK_RV C_GetObjectSize(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ULONG_PTR);
[[nodiscard]] CK_RV C_SetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG);
[[nodiscard]] CK_RV C_EncryptInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
[[nodiscard]] CK_RV C_Encrypt(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
[[nodiscard]] CK_RV C_EncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
[[nodiscard]] CK_RV C_EncryptFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR);
[[nodiscard]] CK_RV C_DecryptInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
[[nodiscard]] CK_RV C_Decrypt(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
[[nodiscard]] CK_RV C_DecryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
[[nodiscard]] CK_RV C_DecryptFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR);
[[nodiscard]] CK_RV C_DigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG);
[[nodiscard]] CK_RV C_DigestKey(CK_SESSION_HANDLE, CK_OBJECT_HANDLE);
[[nodiscard]] CK_RV C_DigestFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR);
[[nodiscard]] CK_RV C_SignUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG);
[[nodiscard]] CK_RV C_SignFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR);
[[nodiscard]] CK_RV C_SignRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
[[nodiscard]] CK_RV C_SignRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
[[nodiscard]] CK_RV C_VerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG);
[[nodiscard]] CK_RV C_VerifyFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG);
[[nodiscard]] CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
[[nodiscard]] CK_RV C_VerifyRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
[[nodiscard]] CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
[[nodiscard]] CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
[[nodiscard]] CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
[[nodiscard]] CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
[[nodiscard]] CK_RV C_GenerateKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG,
                                  CK_OBJECT_HANDLE_PTR);
[[nodiscard]] CK_RV C_WrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, CK_BYTE_PTR,
                              CK_ULONG_PTR);
[[nodiscard]] CK_RV C_DeriveKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                                CK_OBJECT_HANDLE_PTR);
// Vendor extensions.
[[nodiscard]] CK_RV C_InitializeUser(CK_VOID_PTR);
[[nodiscard]] CK_RV C_GetRandomSeed(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR);
[[nodiscard]] CK_RV C_SetRandomSeed(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG);
[[nodiscard]] CK_RV C_RegisterLogCallback(pkcs11_log_callback_t);
[[nodiscard]] CK_RV C_GetTokenExtFlags(CK_SLOT_ID, CK_ULONG_PTR);
[[nodiscard]] CK_RV C_ReloadSlotsRequest(CK_FLAGS);
}  // namespace ks
