#!/usr/bin/env python3
# Writes zive_pkcs11_exports.cpp: one exported C function per entry point of
# the module (68 of the function list and 6 vendor extensions), forwarding to
# its implementation in namespace ks. Run from this directory after changing
# the table below.
SIGS = """
C_Initialize|CK_VOID_PTR a
C_Finalize|CK_VOID_PTR a
C_GetInfo|CK_INFO_PTR a
C_GetFunctionList|CK_FUNCTION_LIST_PTR_PTR a
C_GetSlotList|CK_BBOOL a, CK_SLOT_ID_PTR b, CK_ULONG_PTR c
C_GetSlotInfo|CK_SLOT_ID a, CK_SLOT_INFO_PTR b
C_GetTokenInfo|CK_SLOT_ID a, CK_TOKEN_INFO_PTR b
C_GetMechanismList|CK_SLOT_ID a, CK_MECHANISM_TYPE_PTR b, CK_ULONG_PTR c
C_GetMechanismInfo|CK_SLOT_ID a, CK_MECHANISM_TYPE b, CK_MECHANISM_INFO_PTR c
C_InitToken|CK_SLOT_ID a, CK_UTF8CHAR_PTR b, CK_ULONG c, CK_UTF8CHAR_PTR d
C_InitPIN|CK_SESSION_HANDLE a, CK_UTF8CHAR_PTR b, CK_ULONG c
C_SetPIN|CK_SESSION_HANDLE a, CK_UTF8CHAR_PTR b, CK_ULONG c, CK_UTF8CHAR_PTR d, CK_ULONG e
C_OpenSession|CK_SLOT_ID a, CK_FLAGS b, CK_VOID_PTR c, CK_NOTIFY d, CK_SESSION_HANDLE_PTR e
C_CloseSession|CK_SESSION_HANDLE a
C_CloseAllSessions|CK_SLOT_ID a
C_GetSessionInfo|CK_SESSION_HANDLE a, CK_SESSION_INFO_PTR b
C_GetOperationState|CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG_PTR c
C_SetOperationState|CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_OBJECT_HANDLE d, CK_OBJECT_HANDLE e
C_Login|CK_SESSION_HANDLE a, CK_USER_TYPE b, CK_UTF8CHAR_PTR c, CK_ULONG d
C_Logout|CK_SESSION_HANDLE a
C_CreateObject|CK_SESSION_HANDLE a, CK_ATTRIBUTE_PTR b, CK_ULONG c, CK_OBJECT_HANDLE_PTR d
C_CopyObject|CK_SESSION_HANDLE a, CK_OBJECT_HANDLE b, CK_ATTRIBUTE_PTR c, CK_ULONG d, CK_OBJECT_HANDLE_PTR e
C_DestroyObject|CK_SESSION_HANDLE a, CK_OBJECT_HANDLE b
C_GetObjectSize|CK_SESSION_HANDLE a, CK_OBJECT_HANDLE b, CK_ULONG_PTR c
C_GetAttributeValue|CK_SESSION_HANDLE a, CK_OBJECT_HANDLE b, CK_ATTRIBUTE_PTR c, CK_ULONG d
C_SetAttributeValue|CK_SESSION_HANDLE a, CK_OBJECT_HANDLE b, CK_ATTRIBUTE_PTR c, CK_ULONG d
C_FindObjectsInit|CK_SESSION_HANDLE a, CK_ATTRIBUTE_PTR b, CK_ULONG c
C_FindObjects|CK_SESSION_HANDLE a, CK_OBJECT_HANDLE_PTR b, CK_ULONG c, CK_ULONG_PTR d
C_FindObjectsFinal|CK_SESSION_HANDLE a
C_EncryptInit|CK_SESSION_HANDLE a, CK_MECHANISM_PTR b, CK_OBJECT_HANDLE c
C_Encrypt|CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d, CK_ULONG_PTR e
C_EncryptUpdate|CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d, CK_ULONG_PTR e
C_EncryptFinal|CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG_PTR c
C_DecryptInit|CK_SESSION_HANDLE a, CK_MECHANISM_PTR b, CK_OBJECT_HANDLE c
C_Decrypt|CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d, CK_ULONG_PTR e
C_DecryptUpdate|CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d, CK_ULONG_PTR e
C_DecryptFinal|CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG_PTR c
C_DigestInit|CK_SESSION_HANDLE a, CK_MECHANISM_PTR b
C_Digest|CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d, CK_ULONG_PTR e
C_DigestUpdate|CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c
C_DigestKey|CK_SESSION_HANDLE a, CK_OBJECT_HANDLE b
C_DigestFinal|CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG_PTR c
C_SignInit|CK_SESSION_HANDLE a, CK_MECHANISM_PTR b, CK_OBJECT_HANDLE c
C_Sign|CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d, CK_ULONG_PTR e
C_SignUpdate|CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c
C_SignFinal|CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG_PTR c
C_SignRecoverInit|CK_SESSION_HANDLE a, CK_MECHANISM_PTR b, CK_OBJECT_HANDLE c
C_SignRecover|CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d, CK_ULONG_PTR e
C_VerifyInit|CK_SESSION_HANDLE a, CK_MECHANISM_PTR b, CK_OBJECT_HANDLE c
C_Verify|CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d, CK_ULONG e
C_VerifyUpdate|CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c
C_VerifyFinal|CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c
C_VerifyRecoverInit|CK_SESSION_HANDLE a, CK_MECHANISM_PTR b, CK_OBJECT_HANDLE c
C_VerifyRecover|CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d, CK_ULONG_PTR e
C_DigestEncryptUpdate|CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d, CK_ULONG_PTR e
C_DecryptDigestUpdate|CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d, CK_ULONG_PTR e
C_SignEncryptUpdate|CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d, CK_ULONG_PTR e
C_DecryptVerifyUpdate|CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d, CK_ULONG_PTR e
C_GenerateKey|CK_SESSION_HANDLE a, CK_MECHANISM_PTR b, CK_ATTRIBUTE_PTR c, CK_ULONG d, CK_OBJECT_HANDLE_PTR e
C_GenerateKeyPair|CK_SESSION_HANDLE a, CK_MECHANISM_PTR b, CK_ATTRIBUTE_PTR c, CK_ULONG d, CK_ATTRIBUTE_PTR e, CK_ULONG f, CK_OBJECT_HANDLE_PTR g, CK_OBJECT_HANDLE_PTR h
C_WrapKey|CK_SESSION_HANDLE a, CK_MECHANISM_PTR b, CK_OBJECT_HANDLE c, CK_OBJECT_HANDLE d, CK_BYTE_PTR e, CK_ULONG_PTR f
C_UnwrapKey|CK_SESSION_HANDLE a, CK_MECHANISM_PTR b, CK_OBJECT_HANDLE c, CK_BYTE_PTR d, CK_ULONG e, CK_ATTRIBUTE_PTR f, CK_ULONG g, CK_OBJECT_HANDLE_PTR h
C_DeriveKey|CK_SESSION_HANDLE a, CK_MECHANISM_PTR b, CK_OBJECT_HANDLE c, CK_ATTRIBUTE_PTR d, CK_ULONG e, CK_OBJECT_HANDLE_PTR f
C_SeedRandom|CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c
C_GenerateRandom|CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c
C_GetFunctionStatus|CK_SESSION_HANDLE a
C_CancelFunction|CK_SESSION_HANDLE a
C_WaitForSlotEvent|CK_FLAGS a, CK_SLOT_ID_PTR b, CK_VOID_PTR c
C_InitializeUser|CK_VOID_PTR a
C_GetRandomSeed|CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG_PTR c
C_SetRandomSeed|CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c
C_RegisterLogCallback|pkcs11_log_callback_t a
C_GetTokenExtFlags|CK_SLOT_ID a, CK_ULONG_PTR b
C_ReloadSlotsRequest|CK_FLAGS a
"""

rows = [line.split("|") for line in SIGS.strip().splitlines()]
assert len(rows) == 74, len(rows)
out = ["// The 74 exported entry points, written by gen_exports.py: each forwards to",
       "// its implementation, which the function list holds too, so a call through",
       "// the list and one through the export are the same.",
       '#include "zive_pkcs11.h"', ""]
for name, params in rows:
    args = ", ".join(p.split()[-1] for p in params.split(", "))
    out.append(f"KEYSLOT_API CK_RV {name}({params}) {{ return ks::{name}({args}); }}")
with open("zive_pkcs11_exports.cpp", "w") as f:
    f.write("\n".join(out) + "\n")
