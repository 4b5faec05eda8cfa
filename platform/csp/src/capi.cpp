// libcapi10.so: the CryptoAPI face of the engine. Each function answers
// nonzero on success; a failure leaves its reason for GetLastError.
#include <time.h>

#include "csp/capi.h"
#include "csp/csp_core.h"

namespace {

thread_local DWORD t_lastError = 0;

BOOL finish(DWORD rc) {
    t_lastError = rc;
    return rc == 0 ? 1 : 0;
}

}  // namespace

extern "C" {

CSP_API DWORD GetLastError(void) { return t_lastError; }

CSP_API BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st) {
    if (ft == nullptr || st == nullptr) return finish(ERROR_INVALID_PARAMETER);
    const uint64_t t = (uint64_t(ft->dwHighDateTime) << 32) | ft->dwLowDateTime;
    const uint64_t seconds = t / 10000000ULL;
    // FILETIME counts from 1601, 11644473600 seconds before 1970.
    if (seconds < 11644473600ULL || (t >> 63) != 0) return finish(ERROR_INVALID_PARAMETER);
    const time_t unix = time_t(seconds - 11644473600ULL);
    struct tm tm;
    if (gmtime_r(&unix, &tm) == nullptr) return finish(ERROR_INVALID_PARAMETER);
    st->wYear = WORD(tm.tm_year + 1900);
    st->wMonth = WORD(tm.tm_mon + 1);
    st->wDayOfWeek = WORD(tm.tm_wday);
    st->wDay = WORD(tm.tm_mday);
    st->wHour = WORD(tm.tm_hour);
    st->wMinute = WORD(tm.tm_min);
    st->wSecond = WORD(tm.tm_sec);
    st->wMilliseconds = WORD((t / 10000ULL) % 1000);
    return finish(0);
}

CSP_API BOOL CryptEnumProviderTypesA(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags, DWORD* pdwProvType,
                                     char* szTypeName, DWORD* pcbTypeName) {
    if (pdwReserved != nullptr) return finish(ERROR_INVALID_PARAMETER);
    return finish(csp_enum_provider_types(dwIndex, dwFlags, pdwProvType, szTypeName, pcbTypeName));
}

CSP_API BOOL CryptEnumProvidersA(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags, DWORD* pdwProvType, char* szProvName,
                                 DWORD* pcbProvName) {
    if (pdwReserved != nullptr) return finish(ERROR_INVALID_PARAMETER);
    return finish(csp_enum_providers(dwIndex, dwFlags, pdwProvType, szProvName, pcbProvName));
}

CSP_API BOOL CryptGetDefaultProvider(DWORD dwProvType, DWORD* pdwReserved, DWORD dwFlags, char* pszProvName,
                                     DWORD* pcbProvName) {
    if (pdwReserved != nullptr) return finish(ERROR_INVALID_PARAMETER);
    return finish(csp_get_default_provider(dwProvType, dwFlags, pszProvName, pcbProvName));
}

CSP_API BOOL CryptGetProviderDll(DWORD dwProvType, const char* pszProvName, char* pszDll, DWORD* pcbDll) {
    return finish(csp_get_provider_dll(dwProvType, pszProvName, pszDll, pcbDll));
}

CSP_API BOOL CryptAcquireContextA(HCRYPTPROV* phProv, const char* szContainer, const char* szProvider, DWORD dwProvType,
                                  DWORD dwFlags) {
    return finish(csp_acquire_context(phProv, szContainer, szProvider, dwProvType, dwFlags));
}

CSP_API BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
    return finish(csp_release_context(hProv, dwFlags));
}

CSP_API BOOL CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
    return finish(csp_get_prov_param(hProv, dwParam, pbData, pdwDataLen, dwFlags));
}

CSP_API BOOL CryptSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
    return finish(csp_set_prov_param(hProv, dwParam, pbData, dwFlags));
}

CSP_API BOOL CryptGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer) {
    return finish(csp_gen_random(hProv, dwLen, pbBuffer));
}

CSP_API BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
    return finish(csp_get_user_key(hProv, dwKeySpec, phUserKey));
}

CSP_API BOOL CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey) {
    return finish(csp_gen_key(hProv, Algid, dwFlags, phKey));
}

CSP_API BOOL CryptDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY* phKey) {
    return finish(csp_derive_key(hProv, Algid, hBaseData, dwFlags, phKey));
}

CSP_API BOOL CryptDuplicateKey(HCRYPTKEY hKey, DWORD* pdwReserved, DWORD dwFlags, HCRYPTKEY* phKey) {
    if (pdwReserved != nullptr) return finish(ERROR_INVALID_PARAMETER);
    return finish(csp_duplicate_key(hKey, dwFlags, phKey));
}

CSP_API BOOL CryptDestroyKey(HCRYPTKEY hKey) { return finish(csp_destroy_key(hKey)); }

CSP_API BOOL CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags, BYTE* pbData,
                            DWORD* pdwDataLen) {
    return finish(csp_export_key(hKey, hExpKey, dwBlobType, dwFlags, pbData, pdwDataLen));
}

CSP_API BOOL CryptImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                            HCRYPTKEY* phKey) {
    return finish(csp_import_key(hProv, pbData, dwDataLen, hPubKey, dwFlags, phKey));
}

CSP_API BOOL CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
    return finish(csp_get_key_param(hKey, dwParam, pbData, pdwDataLen, dwFlags));
}

CSP_API BOOL CryptSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
    return finish(csp_set_key_param(hKey, dwParam, pbData, dwFlags));
}

CSP_API BOOL CryptEncrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen,
                          DWORD dwBufLen) {
    return finish(csp_encrypt(hKey, hHash, Final, dwFlags, pbData, pdwDataLen, dwBufLen));
}

CSP_API BOOL CryptDecrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
                          DWORD* pdwDataLen) {
    return finish(csp_decrypt(hKey, hHash, Final, dwFlags, pbData, pdwDataLen));
}

CSP_API BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash) {
    return finish(csp_create_hash(hProv, Algid, hKey, dwFlags, phHash));
}

CSP_API BOOL CryptDuplicateHash(HCRYPTHASH hHash, DWORD* pdwReserved, DWORD dwFlags, HCRYPTHASH* phHash) {
    if (pdwReserved != nullptr) return finish(ERROR_INVALID_PARAMETER);
    return finish(csp_duplicate_hash(hHash, dwFlags, phHash));
}

CSP_API BOOL CryptDestroyHash(HCRYPTHASH hHash) { return finish(csp_destroy_hash(hHash)); }

CSP_API BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags) {
    return finish(csp_hash_data(hHash, pbData, dwDataLen, dwFlags));
}

// Tests build the library once more without this function, to show that its
// callers refuse a library that lacks one of the functions they bind.
#ifndef CSP_TEST_WITHOUT_HASH_SESSION_KEY
CSP_API BOOL CryptHashSessionKey(HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags) {
    return finish(csp_hash_session_key(hHash, hKey, dwFlags));
}
#endif

CSP_API BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
    return finish(csp_get_hash_param(hHash, dwParam, pbData, pdwDataLen, dwFlags));
}

CSP_API BOOL CryptSetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
    return finish(csp_set_hash_param(hHash, dwParam, pbData, dwFlags));
}

CSP_API BOOL CryptSignHashA(HCRYPTHASH hHash, DWORD dwKeySpec, const char* szDescription, DWORD dwFlags,
                            BYTE* pbSignature, DWORD* pdwSigLen) {
    if (szDescription != nullptr) return finish(ERROR_INVALID_PARAMETER);
    return finish(csp_sign_hash(hHash, dwKeySpec, dwFlags, pbSignature, pdwSigLen));
}

CSP_API BOOL CryptVerifySignatureA(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen, HCRYPTKEY hPubKey,
                                   const char* szDescription, DWORD dwFlags) {
    if (szDescription != nullptr) return finish(ERROR_INVALID_PARAMETER);
    return finish(csp_verify_signature(hHash, pbSignature, dwSigLen, hPubKey, dwFlags));
}

}  // extern "C"
