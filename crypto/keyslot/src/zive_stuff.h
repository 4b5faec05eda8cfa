// The CSP loader: libcapi10.so loaded at run time, its 28 functions bound
// into one table, and for each provider type the provider the module uses.
#pragma once

#include <stdint.h>

#include <map>
#include <mutex>
#include <string>

#include "csp/capi.h"

// The bound functions; all set together or all null.
struct zive_stuff_capi_func_table_t {
    CryptEnumProvidersA_t CryptEnumProvidersA;
    CryptGetDefaultProvider_t CryptGetDefaultProvider;
    CryptGetProviderDll_t CryptGetProviderDll;
    CryptAcquireContextA_t CryptAcquireContextA;
    CryptGetUserKey_t CryptGetUserKey;
    CryptGenKey_t CryptGenKey;
    CryptDeriveKey_t CryptDeriveKey;
    CryptExportKey_t CryptExportKey;
    CryptImportKey_t CryptImportKey;
    CryptGetKeyParam_t CryptGetKeyParam;
    CryptSetKeyParam_t CryptSetKeyParam;
    CryptCreateHash_t CryptCreateHash;
    CryptDuplicateHash_t CryptDuplicateHash;
    CryptGetHashParam_t CryptGetHashParam;
    CryptSetHashParam_t CryptSetHashParam;
    CryptDestroyHash_t CryptDestroyHash;
    CryptHashData_t CryptHashData;
    CryptHashSessionKey_t CryptHashSessionKey;
    CryptSignHashA_t CryptSignHashA;
    CryptVerifySignatureA_t CryptVerifySignatureA;
    CryptDestroyKey_t CryptDestroyKey;
    CryptDuplicateKey_t CryptDuplicateKey;
    CryptEncrypt_t CryptEncrypt;
    CryptDecrypt_t CryptDecrypt;
    CryptGenRandom_t CryptGenRandom;
    CryptGetProvParam_t CryptGetProvParam;
    CryptSetProvParam_t CryptSetProvParam;
    CryptReleaseContext_t CryptReleaseContext;
};

extern const char* const zive_stuff_capi_names[28];
extern zive_stuff_capi_func_table_t zive_stuff_capi_func_table;
extern void* capi_handle;
extern GetLastError_t LGetLastError;
extern FileTimeToSystemTime_t LFileTimeToSystemTime;

DWORD zive_stuff_get_last_error_();
BOOL zive_stuff_file_time_to_system_time_(const FILETIME*, SYSTEMTIME*);

// 1 when the library is loaded, bound and a type-75 provider is usable, else 0.
[[nodiscard]] int zive_stuff_init(uint32_t keysetType);
// Clears the table and unloads the library; the unload's result, 0 when nothing was loaded.
[[nodiscard]] int zive_stuff_fini();

struct ProvDescr {
    static const uint32_t invalid_provider_type = 0xffffffff;
    std::string name;
    uint32_t type = invalid_provider_type;
};

class LoaderProvider {
public:
    static LoaderProvider& Instance();
    // Makes the type usable: 1 on success or when it already is, 0 otherwise.
    [[nodiscard]] int load(uint32_t provType, uint32_t keysetType);
    bool isLoaded(uint32_t provType) const;
    // The type's description; an invalid one (type invalid_provider_type, no
    // name) for a type never loaded.
    ProvDescr get(uint32_t provType) const;

private:
    mutable std::mutex mutex_;
    std::map<uint32_t, ProvDescr> map_;
};

// Acquires a context with the core-dump limit kept: the module never raises
// the limit that the CSP leaves, whatever it was before.
BOOL acquire_keeping_core_limit(HCRYPTPROV* prov, const char* container, const char* provider, DWORD type, DWORD flags);

#define CAPI zive_stuff_capi_func_table
