// The 74 exported entry points, written by gen_exports.py: each forwards to
// its implementation, which the function list holds too, so a call through
// the list and one through the export are the same.
#include "zive_pkcs11.h"

// Forwards each exported C_ name to the function of the same name in ks, with the arguments in the
// same order and the CK_RV passed back unchanged. Nothing is checked, locked or logged at this
// level; null pointers, wrong handles and the module's state are a matter for the ks function. The
// standard entry points come first, in the order of the function list, and six module-specific
// ones follow. A changed signature has to be changed here and in ks together.
KEYSLOT_API CK_RV C_Initialize(CK_VOID_PTR a) { return ks::C_Initialize(a); }
KEYSLOT_API CK_RV C_Finalize(CK_VOID_PTR a) { return ks::C_Finalize(a); }
KEYSLOT_API CK_RV C_GetInfo(CK_INFO_PTR a) { return ks::C_GetInfo(a); }
// Looking up this one symbol is enough for a caller that loads the module at run time: the table
// behind it holds the 68 standard functions. It answers before C_Initialize.
KEYSLOT_API CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR a) { return ks::C_GetFunctionList(a); }
// Usually called twice, first with a null list for the count and then with a list of that size. A
// slot may appear in between, so the second call can still return CKR_BUFFER_TOO_SMALL with a new
// count.
KEYSLOT_API CK_RV C_GetSlotList(CK_BBOOL a, CK_SLOT_ID_PTR b, CK_ULONG_PTR c) { return ks::C_GetSlotList(a, b, c); }
KEYSLOT_API CK_RV C_GetSlotInfo(CK_SLOT_ID a, CK_SLOT_INFO_PTR b) { return ks::C_GetSlotInfo(a, b); }
KEYSLOT_API CK_RV C_GetTokenInfo(CK_SLOT_ID a, CK_TOKEN_INFO_PTR b) { return ks::C_GetTokenInfo(a, b); }
// Takes a null list in the same way. The count comes from a constant table and can't change
// between the two calls.
KEYSLOT_API CK_RV C_GetMechanismList(CK_SLOT_ID a, CK_MECHANISM_TYPE_PTR b, CK_ULONG_PTR c) {
    return ks::C_GetMechanismList(a, b, c);
}
// The slot has to exist, although the answer is the same for each slot.
KEYSLOT_API CK_RV C_GetMechanismInfo(CK_SLOT_ID a, CK_MECHANISM_TYPE b, CK_MECHANISM_INFO_PTR c) {
    return ks::C_GetMechanismInfo(a, b, c);
}
// The ks function reads none of these arguments and answers that it is not supported. The export
// exists all the same, so a caller that links or looks up the name finds it.
KEYSLOT_API CK_RV C_InitToken(CK_SLOT_ID a, CK_UTF8CHAR_PTR b, CK_ULONG c, CK_UTF8CHAR_PTR d) {
    return ks::C_InitToken(a, b, c, d);
}
KEYSLOT_API CK_RV C_InitPIN(CK_SESSION_HANDLE a, CK_UTF8CHAR_PTR b, CK_ULONG c) { return ks::C_InitPIN(a, b, c); }
KEYSLOT_API CK_RV C_SetPIN(CK_SESSION_HANDLE a, CK_UTF8CHAR_PTR b, CK_ULONG c, CK_UTF8CHAR_PTR d, CK_ULONG e) {
    return ks::C_SetPIN(a, b, c, d, e);
}
// The last argument receives the handle that the session calls below take as their first one.
KEYSLOT_API CK_RV C_OpenSession(CK_SLOT_ID a, CK_FLAGS b, CK_VOID_PTR c, CK_NOTIFY d, CK_SESSION_HANDLE_PTR e) {
    return ks::C_OpenSession(a, b, c, d, e);
}
KEYSLOT_API CK_RV C_CloseSession(CK_SESSION_HANDLE a) { return ks::C_CloseSession(a); }
KEYSLOT_API CK_RV C_CloseAllSessions(CK_SLOT_ID a) { return ks::C_CloseAllSessions(a); }
KEYSLOT_API CK_RV C_GetSessionInfo(CK_SESSION_HANDLE a, CK_SESSION_INFO_PTR b) { return ks::C_GetSessionInfo(a, b); }
// Not supported, like C_SetOperationState below, so an operation in progress can't be saved and
// restored.
KEYSLOT_API CK_RV C_GetOperationState(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG_PTR c) {
    return ks::C_GetOperationState(a, b, c);
}
KEYSLOT_API CK_RV C_SetOperationState(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_OBJECT_HANDLE d,
                                      CK_OBJECT_HANDLE e) {
    return ks::C_SetOperationState(a, b, c, d, e);
}
// The PIN comes as a pointer and a length, so it needs no terminating zero.
KEYSLOT_API CK_RV C_Login(CK_SESSION_HANDLE a, CK_USER_TYPE b, CK_UTF8CHAR_PTR c, CK_ULONG d) {
    return ks::C_Login(a, b, c, d);
}
KEYSLOT_API CK_RV C_Logout(CK_SESSION_HANDLE a) { return ks::C_Logout(a); }
KEYSLOT_API CK_RV C_CreateObject(CK_SESSION_HANDLE a, CK_ATTRIBUTE_PTR b, CK_ULONG c, CK_OBJECT_HANDLE_PTR d) {
    return ks::C_CreateObject(a, b, c, d);
}
// C_CopyObject, C_GetObjectSize and C_SetAttributeValue are not supported, while C_CreateObject,
// C_DestroyObject and C_GetAttributeValue are not among those refused.
KEYSLOT_API CK_RV C_CopyObject(CK_SESSION_HANDLE a, CK_OBJECT_HANDLE b, CK_ATTRIBUTE_PTR c, CK_ULONG d,
                               CK_OBJECT_HANDLE_PTR e) {
    return ks::C_CopyObject(a, b, c, d, e);
}
KEYSLOT_API CK_RV C_DestroyObject(CK_SESSION_HANDLE a, CK_OBJECT_HANDLE b) { return ks::C_DestroyObject(a, b); }
KEYSLOT_API CK_RV C_GetObjectSize(CK_SESSION_HANDLE a, CK_OBJECT_HANDLE b, CK_ULONG_PTR c) {
    return ks::C_GetObjectSize(a, b, c);
}
KEYSLOT_API CK_RV C_GetAttributeValue(CK_SESSION_HANDLE a, CK_OBJECT_HANDLE b, CK_ATTRIBUTE_PTR c, CK_ULONG d) {
    return ks::C_GetAttributeValue(a, b, c, d);
}
KEYSLOT_API CK_RV C_SetAttributeValue(CK_SESSION_HANDLE a, CK_OBJECT_HANDLE b, CK_ATTRIBUTE_PTR c, CK_ULONG d) {
    return ks::C_SetAttributeValue(a, b, c, d);
}
// A search is a sequence on one session: this call, then C_FindObjects until it returns no more
// handles, then C_FindObjectsFinal.
KEYSLOT_API CK_RV C_FindObjectsInit(CK_SESSION_HANDLE a, CK_ATTRIBUTE_PTR b, CK_ULONG c) {
    return ks::C_FindObjectsInit(a, b, c);
}
KEYSLOT_API CK_RV C_FindObjects(CK_SESSION_HANDLE a, CK_OBJECT_HANDLE_PTR b, CK_ULONG c, CK_ULONG_PTR d) {
    return ks::C_FindObjects(a, b, c, d);
}
KEYSLOT_API CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE a) { return ks::C_FindObjectsFinal(a); }
// The eight entries from here to C_DecryptFinal are not supported, which agrees with a mechanism
// table that has no encrypt or decrypt flag.
KEYSLOT_API CK_RV C_EncryptInit(CK_SESSION_HANDLE a, CK_MECHANISM_PTR b, CK_OBJECT_HANDLE c) {
    return ks::C_EncryptInit(a, b, c);
}
KEYSLOT_API CK_RV C_Encrypt(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d, CK_ULONG_PTR e) {
    return ks::C_Encrypt(a, b, c, d, e);
}
KEYSLOT_API CK_RV C_EncryptUpdate(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d, CK_ULONG_PTR e) {
    return ks::C_EncryptUpdate(a, b, c, d, e);
}
KEYSLOT_API CK_RV C_EncryptFinal(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG_PTR c) {
    return ks::C_EncryptFinal(a, b, c);
}
KEYSLOT_API CK_RV C_DecryptInit(CK_SESSION_HANDLE a, CK_MECHANISM_PTR b, CK_OBJECT_HANDLE c) {
    return ks::C_DecryptInit(a, b, c);
}
KEYSLOT_API CK_RV C_Decrypt(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d, CK_ULONG_PTR e) {
    return ks::C_Decrypt(a, b, c, d, e);
}
KEYSLOT_API CK_RV C_DecryptUpdate(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d, CK_ULONG_PTR e) {
    return ks::C_DecryptUpdate(a, b, c, d, e);
}
KEYSLOT_API CK_RV C_DecryptFinal(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG_PTR c) {
    return ks::C_DecryptFinal(a, b, c);
}
KEYSLOT_API CK_RV C_DigestInit(CK_SESSION_HANDLE a, CK_MECHANISM_PTR b) { return ks::C_DigestInit(a, b); }
// The whole message has to come in one call after C_DigestInit, because C_DigestUpdate,
// C_DigestKey and C_DigestFinal are not supported.
KEYSLOT_API CK_RV C_Digest(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d, CK_ULONG_PTR e) {
    return ks::C_Digest(a, b, c, d, e);
}
KEYSLOT_API CK_RV C_DigestUpdate(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c) { return ks::C_DigestUpdate(a, b, c); }
KEYSLOT_API CK_RV C_DigestKey(CK_SESSION_HANDLE a, CK_OBJECT_HANDLE b) { return ks::C_DigestKey(a, b); }
KEYSLOT_API CK_RV C_DigestFinal(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG_PTR c) {
    return ks::C_DigestFinal(a, b, c);
}
KEYSLOT_API CK_RV C_SignInit(CK_SESSION_HANDLE a, CK_MECHANISM_PTR b, CK_OBJECT_HANDLE c) {
    return ks::C_SignInit(a, b, c);
}
// The last argument is a pointer because it carries the buffer size in and the signature length
// out. As with digests, the message can't be fed in pieces.
KEYSLOT_API CK_RV C_Sign(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d, CK_ULONG_PTR e) {
    return ks::C_Sign(a, b, c, d, e);
}
KEYSLOT_API CK_RV C_SignUpdate(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c) { return ks::C_SignUpdate(a, b, c); }
KEYSLOT_API CK_RV C_SignFinal(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG_PTR c) { return ks::C_SignFinal(a, b, c); }
// Signatures that carry their own data are not supported, neither here nor in the C_VerifyRecover
// pair.
KEYSLOT_API CK_RV C_SignRecoverInit(CK_SESSION_HANDLE a, CK_MECHANISM_PTR b, CK_OBJECT_HANDLE c) {
    return ks::C_SignRecoverInit(a, b, c);
}
KEYSLOT_API CK_RV C_SignRecover(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d, CK_ULONG_PTR e) {
    return ks::C_SignRecover(a, b, c, d, e);
}
KEYSLOT_API CK_RV C_VerifyInit(CK_SESSION_HANDLE a, CK_MECHANISM_PTR b, CK_OBJECT_HANDLE c) {
    return ks::C_VerifyInit(a, b, c);
}
// The last argument is a plain length, unlike in C_Sign, because the signature is input here. The
// two signatures look alike, so take care when editing them.
KEYSLOT_API CK_RV C_Verify(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d, CK_ULONG e) {
    return ks::C_Verify(a, b, c, d, e);
}
KEYSLOT_API CK_RV C_VerifyUpdate(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c) { return ks::C_VerifyUpdate(a, b, c); }
KEYSLOT_API CK_RV C_VerifyFinal(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c) { return ks::C_VerifyFinal(a, b, c); }
KEYSLOT_API CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE a, CK_MECHANISM_PTR b, CK_OBJECT_HANDLE c) {
    return ks::C_VerifyRecoverInit(a, b, c);
}
KEYSLOT_API CK_RV C_VerifyRecover(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d, CK_ULONG_PTR e) {
    return ks::C_VerifyRecover(a, b, c, d, e);
}
// The four combined calls from here to C_DecryptVerifyUpdate are not supported; each would need an
// encrypt or decrypt operation, and none can be started.
KEYSLOT_API CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d, CK_ULONG_PTR e) {
    return ks::C_DigestEncryptUpdate(a, b, c, d, e);
}
KEYSLOT_API CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d, CK_ULONG_PTR e) {
    return ks::C_DecryptDigestUpdate(a, b, c, d, e);
}
KEYSLOT_API CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d, CK_ULONG_PTR e) {
    return ks::C_SignEncryptUpdate(a, b, c, d, e);
}
KEYSLOT_API CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d, CK_ULONG_PTR e) {
    return ks::C_DecryptVerifyUpdate(a, b, c, d, e);
}
// Single secret keys are not supported; the mechanism table offers generation for key pairs only.
KEYSLOT_API CK_RV C_GenerateKey(CK_SESSION_HANDLE a, CK_MECHANISM_PTR b, CK_ATTRIBUTE_PTR c, CK_ULONG d,
                                CK_OBJECT_HANDLE_PTR e) {
    return ks::C_GenerateKey(a, b, c, d, e);
}
// Two templates, each a pointer followed by its count, the public key's first and the private
// key's second. The two handles at the end come back in the same order, so swapping neighbours
// here would compile and still be wrong.
KEYSLOT_API CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE a, CK_MECHANISM_PTR b, CK_ATTRIBUTE_PTR c, CK_ULONG d,
                                    CK_ATTRIBUTE_PTR e, CK_ULONG f, CK_OBJECT_HANDLE_PTR g, CK_OBJECT_HANDLE_PTR h) {
    return ks::C_GenerateKeyPair(a, b, c, d, e, f, g, h);
}
// C_WrapKey and C_DeriveKey are not supported; C_UnwrapKey between them is not among those
// refused.
KEYSLOT_API CK_RV C_WrapKey(CK_SESSION_HANDLE a, CK_MECHANISM_PTR b, CK_OBJECT_HANDLE c, CK_OBJECT_HANDLE d,
                            CK_BYTE_PTR e, CK_ULONG_PTR f) {
    return ks::C_WrapKey(a, b, c, d, e, f);
}
KEYSLOT_API CK_RV C_UnwrapKey(CK_SESSION_HANDLE a, CK_MECHANISM_PTR b, CK_OBJECT_HANDLE c, CK_BYTE_PTR d, CK_ULONG e,
                              CK_ATTRIBUTE_PTR f, CK_ULONG g, CK_OBJECT_HANDLE_PTR h) {
    return ks::C_UnwrapKey(a, b, c, d, e, f, g, h);
}
KEYSLOT_API CK_RV C_DeriveKey(CK_SESSION_HANDLE a, CK_MECHANISM_PTR b, CK_OBJECT_HANDLE c, CK_ATTRIBUTE_PTR d,
                              CK_ULONG e, CK_OBJECT_HANDLE_PTR f) {
    return ks::C_DeriveKey(a, b, c, d, e, f);
}
KEYSLOT_API CK_RV C_SeedRandom(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c) { return ks::C_SeedRandom(a, b, c); }
KEYSLOT_API CK_RV C_GenerateRandom(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c) {
    return ks::C_GenerateRandom(a, b, c);
}
// Tells a good session handle from a bad one and nothing more: a good one gets
// CKR_FUNCTION_NOT_PARALLEL, as in C_CancelFunction.
KEYSLOT_API CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE a) { return ks::C_GetFunctionStatus(a); }
KEYSLOT_API CK_RV C_CancelFunction(CK_SESSION_HANDLE a) { return ks::C_CancelFunction(a); }
// Blocks until an event or a finalise unless CKF_DONT_BLOCK is given, so a blocking caller
// normally uses a thread of its own. The third argument is ignored.
KEYSLOT_API CK_RV C_WaitForSlotEvent(CK_FLAGS a, CK_SLOT_ID_PTR b, CK_VOID_PTR c) {
    return ks::C_WaitForSlotEvent(a, b, c);
}
// This and the five entries below are not in the function list, so callers have to look them up by
// name. Use it in place of C_Initialize, not after it: once one has succeeded, the other returns
// CKR_CRYPTOKI_ALREADY_INITIALIZED.
KEYSLOT_API CK_RV C_InitializeUser(CK_VOID_PTR a) { return ks::C_InitializeUser(a); }
// Needs a logged-in session. The length goes in as the buffer size and comes back as the CSP's
// figure, even when the buffer was too small.
KEYSLOT_API CK_RV C_GetRandomSeed(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG_PTR c) {
    return ks::C_GetRandomSeed(a, b, c);
}
// Takes the length by value, since the seed is input. A null seed is accepted only with length 0.
KEYSLOT_API CK_RV C_SetRandomSeed(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c) {
    return ks::C_SetRandomSeed(a, b, c);
}
// The module keeps one callback, so a later registration replaces the earlier one. It works before
// C_Initialize.
KEYSLOT_API CK_RV C_RegisterLogCallback(pkcs11_log_callback_t a) { return ks::C_RegisterLogCallback(a); }
// Tests the slot but not the token, so an empty slot gets an answer as well.
KEYSLOT_API CK_RV C_GetTokenExtFlags(CK_SLOT_ID a, CK_ULONG_PTR b) { return ks::C_GetTokenExtFlags(a, b); }
// With bit 0 of the flags set it returns at once; otherwise it blocks until a full scan begun
// after the request has ended. On a module not started it does nothing and returns CKR_OK.
KEYSLOT_API CK_RV C_ReloadSlotsRequest(CK_FLAGS a) { return ks::C_ReloadSlotsRequest(a); }
