/* The CryptoAPI subset of the GOST CSP that the PKCS#11 module and the GOST
 * plug-ins call, as the stand-in library libcapi10.so exports it.
 *
 * Conventions of the interface: handles and lengths are 32-bit numbers (the
 * handles are ids that the library checks in its tables, never addresses);
 * every call returns nonzero on success and zero on failure, and the reason
 * of a failure is read with GetLastError on the same thread. Buffers follow
 * the two-call rule: a null buffer asks for the length, a short one fails
 * with ERROR_MORE_DATA and the needed length.
 *
 * Callers load the library at run time by name and bind the functions with
 * dlsym; the typedefs below are the pointer types to bind them to. */
#ifndef CSP_CAPI_H
#define CSP_CAPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t DWORD;
typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t ALG_ID;
typedef uint32_t HCRYPTPROV;
typedef uint32_t HCRYPTKEY;
typedef uint32_t HCRYPTHASH;

typedef struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME;

typedef struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth; /* 1..12 */
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
} SYSTEMTIME;

/* PP_RANDOM and other parameters that take a length and bytes. */
typedef struct CRYPT_DATA_BLOB {
    DWORD cbData;
    BYTE* pbData;
} CRYPT_DATA_BLOB;

/* PP_CHANGE_PIN: a type byte (CRYPT_PIN_PASSWD) and the new PIN as text. */
typedef struct CRYPT_PIN_PARAM {
    BYTE type;
    char* passwd;
} CRYPT_PIN_PARAM;

/* PP_CONTAINER_EXTENSION (set). Read back through PP_ENUM_CONTAINER_EXTENSION
 * as bytes: u32 critical, u32 length, the data, the OID text with its NUL. */
typedef struct CONTAINER_EXTENSION {
    BOOL bCritical;
    DWORD cbExtension;
    BYTE* pbExtension;
    const char* sOid;
} CONTAINER_EXTENSION;

/* ---- Provider types ---- */
#define PROV_GOST_2001_DH 75
#define PROV_GOST_2012_256 80
#define PROV_GOST_2012_512 81

/* ---- CryptAcquireContext flags ---- */
#define CRYPT_VERIFYCONTEXT 0xF0000000u
#define CRYPT_NEWKEYSET 0x00000008u
#define CRYPT_DELETEKEYSET 0x00000010u
#define CRYPT_MACHINE_KEYSET 0x00000020u
#define CRYPT_SILENT 0x00000040u

/* ---- CryptGetDefaultProvider ---- */
#define CRYPT_MACHINE_DEFAULT 0x00000001u
#define CRYPT_USER_DEFAULT 0x00000002u

/* ---- Enumeration flags of CryptGetProvParam ---- */
#define CRYPT_FIRST 0x00000001u
#define CRYPT_NEXT 0x00000002u
#define CRYPT_UNIQUE 0x00000008u

/* ---- Provider parameters ---- */
#define PP_ENUMALGS 1
#define PP_ENUMCONTAINERS 2
#define PP_NAME 4
#define PP_VERSION 5
#define PP_CONTAINER 6
#define PP_PROVTYPE 16
#define PP_UNIQUE_CONTAINER 36
#define PP_USE_HARDWARE_RNG 38
#define PP_RANDOM 100
#define PP_KEYEXCHANGE_PIN 107 /* set: present a PIN to the container */
#define PP_CHANGE_PIN 108      /* set: CRYPT_PIN_PARAM with the new PIN */
#define PP_PIN_CHECK 109       /* get (4 bytes): the presented PIN opens the container */
#define PP_FQCN 111
#define PP_ENUMREADERS 114 /* answer: kind, NUL, reader name, NUL, NUL */
#define PP_DELETE_CONTAINER 125
#define PP_CONTAINER_EXTENSION 132
#define PP_ENUM_CONTAINER_EXTENSION 133
#define PP_VERSION_EX 138     /* 5 DWORDs: build (PKZI), SKZI, build type, architecture, OS */
#define PP_SELFTEST_PROBE 141 /* answered with failure by the providers one works with */

#define CRYPT_PIN_PASSWD 0

/* The extension in which a container keeps its public key blob. */
#define CONTAINER_PUBKEY_EXTENSION_OID "1.1.2.3.5.8"

/* ---- Key kinds (exchange, signature) ---- */
#define AT_KEYEXCHANGE 1
#define AT_SIGNATURE 2

/* ---- CryptGenKey / CryptImportKey / CryptDeriveKey flags ---- */
#define CRYPT_EXPORTABLE 0x00000001u
#define CRYPT_PUBLICCOMPRESS 0x00010000u /* accepted with public keys of version-4 providers */

/* ---- Algorithm classes and identifiers ---- */
#define ALG_CLASS_MASK 0xE000u
#define ALG_CLASS_SIGNATURE 0x2000u
#define ALG_CLASS_KEY_EXCHANGE 0xA000u

#define CALG_GR3411 0x801Eu
#define CALG_G28147_IMIT 0x801Fu
#define CALG_GR3411_2012_256 0x8021u
#define CALG_GR3411_2012_512 0x8022u
#define CALG_GR3411_HMAC 0x8027u
#define CALG_GR3411_2012_256_HMAC 0x8034u
#define CALG_GR3411_2012_512_HMAC 0x8035u
#define CALG_G28147 0x661Eu
#define CALG_SIMPLE_EXPORT 0x6620u
#define CALG_PRO_EXPORT 0x661Fu
#define CALG_PRO12_EXPORT 0x6621u
#define CALG_PRO_DIVERS 0x6626u
#define CALG_GR3410EL 0x2E23u
#define CALG_GR3410_12_256 0x2E49u
#define CALG_GR3410_12_512 0x2E3Du
#define CALG_DH_EL_SF 0xAA24u
#define CALG_DH_EL_EPHEM 0xAA25u
#define CALG_DH_GR3410_12_256_SF 0xAA46u
#define CALG_DH_GR3410_12_256_EPHEM 0xAA47u
#define CALG_DH_GR3410_12_512_SF 0xAA42u
#define CALG_DH_GR3410_12_512_EPHEM 0xAA43u

/* ---- Key parameters ---- */
#define KP_IV 1
#define KP_PADDING 3
#define KP_MODE 4
#define KP_ALGID 7
#define KP_KEYLEN 9
#define KP_CERTIFICATE 26
#define KP_MIXMODE 101
#define KP_OID 102          /* cipher parameter set of a symmetric key (text) */
#define KP_HASHOID 103      /* hash parameter set of a public-key pair (text) */
#define KP_CIPHEROID 104    /* cipher parameter set (text) */
#define KP_SIGNATUREOID 105 /* signature parameter set of a public-key pair (text) */
#define KP_NOTAFTER 109     /* end of the private key's use (FILETIME) */

#define CRYPT_MODE_CBC 1
#define CRYPT_MODE_ECB 2
#define CRYPT_MODE_CNT 3
#define CRYPT_MODE_CFB 4

#define PKCS5_PADDING 1
#define ZERO_PADDING 3

#define CRYPT_SIMPLEMIX_MODE 0 /* no key meshing */
#define CRYPT_PROMIX_MODE 1    /* CryptoPro key meshing every 1024 bytes (the default) */

/* ---- Hash parameters ---- */
#define HP_ALGID 1
#define HP_HASHVAL 2
#define HP_HASHSIZE 4
#define HP_HASHSTARTVECT 8
#define HP_HASH_RESTART 11 /* set from a zero word: the keyed state starts again */

#define CRYPT_LITTLE_ENDIAN 0x00000001u /* CryptHashSessionKey: the key bytes as stored */

/* ---- Blob types ---- */
#define SIMPLEBLOB 1
#define PUBLICKEYBLOB 6
#define PRIVATEKEYBLOB 7
#define DIVERSKEYBLOB 0x70
#define BLOB_VERSION 0x20

/* ---- Errors ---- */
#define ERROR_INVALID_HANDLE 6
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_INVALID_PARAMETER 87
#define ERROR_BUSY 170
#define ERROR_MORE_DATA 234
#define ERROR_NO_MORE_ITEMS 259
#define NTE_BAD_HASH 0x80090002u
#define NTE_BAD_KEY 0x80090003u
#define NTE_BAD_LEN 0x80090004u
#define NTE_BAD_DATA 0x80090005u
#define NTE_BAD_SIGNATURE 0x80090006u
#define NTE_BAD_ALGID 0x80090008u
#define NTE_BAD_FLAGS 0x80090009u
#define NTE_BAD_TYPE 0x8009000Au
#define NTE_BAD_KEY_STATE 0x8009000Bu
#define NTE_BAD_HASH_STATE 0x8009000Cu
#define NTE_NO_KEY 0x8009000Du
#define NTE_NO_MEMORY 0x8009000Eu
#define NTE_EXISTS 0x8009000Fu
#define NTE_PERM 0x80090010u
#define NTE_NOT_FOUND 0x80090011u
#define NTE_BAD_PROV_TYPE 0x80090014u
#define NTE_BAD_PUBLIC_KEY 0x80090015u
#define NTE_BAD_KEYSET 0x80090016u
#define NTE_PROV_TYPE_NOT_DEF 0x80090017u
#define NTE_KEYSET_NOT_DEF 0x80090019u
#define NTE_KEYSET_ENTRY_BAD 0x8009001Au
#define NTE_BAD_KEYSET_PARAM 0x8009001Fu
#define NTE_FAIL 0x80090020u
#define NTE_SILENT_CONTEXT 0x80090022u
#define NTE_TOKEN_KEYSET_STORAGE_FULL 0x80090023u
#define SCARD_E_NO_SUCH_CERTIFICATE 0x8010002Cu
#define SCARD_W_REMOVED_CARD 0x80100069u
#define SCARD_W_WRONG_CHV 0x8010006Bu
#define SCARD_W_CANCELLED_BY_USER 0x8010006Eu

/* ---- The exported functions ---- */
#define CSP_API __attribute__((visibility("default")))

CSP_API BOOL CryptEnumProviderTypesA(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags, DWORD* pdwProvType,
                                     char* szTypeName, DWORD* pcbTypeName);
CSP_API BOOL CryptEnumProvidersA(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags, DWORD* pdwProvType, char* szProvName,
                                 DWORD* pcbProvName);
CSP_API BOOL CryptGetDefaultProvider(DWORD dwProvType, DWORD* pdwReserved, DWORD dwFlags, char* pszProvName,
                                     DWORD* pcbProvName);
/* The path of the library that serves the provider (this one). */
CSP_API BOOL CryptGetProviderDll(DWORD dwProvType, const char* pszProvName, char* pszDll, DWORD* pcbDll);
CSP_API BOOL CryptAcquireContextA(HCRYPTPROV* phProv, const char* szContainer, const char* szProvider, DWORD dwProvType,
                                  DWORD dwFlags);
CSP_API BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);
CSP_API BOOL CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags);
CSP_API BOOL CryptSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
CSP_API BOOL CryptGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer);

CSP_API BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey);
CSP_API BOOL CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey);
CSP_API BOOL CryptDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY* phKey);
CSP_API BOOL CryptDuplicateKey(HCRYPTKEY hKey, DWORD* pdwReserved, DWORD dwFlags, HCRYPTKEY* phKey);
CSP_API BOOL CryptDestroyKey(HCRYPTKEY hKey);
CSP_API BOOL CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags, BYTE* pbData,
                            DWORD* pdwDataLen);
CSP_API BOOL CryptImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                            HCRYPTKEY* phKey);
CSP_API BOOL CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags);
CSP_API BOOL CryptSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
CSP_API BOOL CryptEncrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen,
                          DWORD dwBufLen);
CSP_API BOOL CryptDecrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen);

CSP_API BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash);
CSP_API BOOL CryptDuplicateHash(HCRYPTHASH hHash, DWORD* pdwReserved, DWORD dwFlags, HCRYPTHASH* phHash);
CSP_API BOOL CryptDestroyHash(HCRYPTHASH hHash);
CSP_API BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags);
CSP_API BOOL CryptHashSessionKey(HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags);
CSP_API BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags);
CSP_API BOOL CryptSetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
CSP_API BOOL CryptSignHashA(HCRYPTHASH hHash, DWORD dwKeySpec, const char* szDescription, DWORD dwFlags,
                            BYTE* pbSignature, DWORD* pdwSigLen);
CSP_API BOOL CryptVerifySignatureA(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen, HCRYPTKEY hPubKey,
                                   const char* szDescription, DWORD dwFlags);

CSP_API DWORD GetLastError(void);
/* FILETIME: 100-ns units since 1601-01-01 (UTC). */
CSP_API BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, SYSTEMTIME* lpSystemTime);

/* ---- Pointer types for callers that bind the functions at run time ---- */
typedef BOOL (*CryptEnumProviderTypesA_t)(DWORD, DWORD*, DWORD, DWORD*, char*, DWORD*);
typedef BOOL (*CryptEnumProvidersA_t)(DWORD, DWORD*, DWORD, DWORD*, char*, DWORD*);
typedef BOOL (*CryptGetDefaultProvider_t)(DWORD, DWORD*, DWORD, char*, DWORD*);
typedef BOOL (*CryptGetProviderDll_t)(DWORD, const char*, char*, DWORD*);
typedef BOOL (*CryptAcquireContextA_t)(HCRYPTPROV*, const char*, const char*, DWORD, DWORD);
typedef BOOL (*CryptReleaseContext_t)(HCRYPTPROV, DWORD);
typedef BOOL (*CryptGetProvParam_t)(HCRYPTPROV, DWORD, BYTE*, DWORD*, DWORD);
typedef BOOL (*CryptSetProvParam_t)(HCRYPTPROV, DWORD, const BYTE*, DWORD);
typedef BOOL (*CryptGenRandom_t)(HCRYPTPROV, DWORD, BYTE*);
typedef BOOL (*CryptGetUserKey_t)(HCRYPTPROV, DWORD, HCRYPTKEY*);
typedef BOOL (*CryptGenKey_t)(HCRYPTPROV, ALG_ID, DWORD, HCRYPTKEY*);
typedef BOOL (*CryptDeriveKey_t)(HCRYPTPROV, ALG_ID, HCRYPTHASH, DWORD, HCRYPTKEY*);
typedef BOOL (*CryptDuplicateKey_t)(HCRYPTKEY, DWORD*, DWORD, HCRYPTKEY*);
typedef BOOL (*CryptDestroyKey_t)(HCRYPTKEY);
typedef BOOL (*CryptExportKey_t)(HCRYPTKEY, HCRYPTKEY, DWORD, DWORD, BYTE*, DWORD*);
typedef BOOL (*CryptImportKey_t)(HCRYPTPROV, const BYTE*, DWORD, HCRYPTKEY, DWORD, HCRYPTKEY*);
typedef BOOL (*CryptGetKeyParam_t)(HCRYPTKEY, DWORD, BYTE*, DWORD*, DWORD);
typedef BOOL (*CryptSetKeyParam_t)(HCRYPTKEY, DWORD, const BYTE*, DWORD);
typedef BOOL (*CryptEncrypt_t)(HCRYPTKEY, HCRYPTHASH, BOOL, DWORD, BYTE*, DWORD*, DWORD);
typedef BOOL (*CryptDecrypt_t)(HCRYPTKEY, HCRYPTHASH, BOOL, DWORD, BYTE*, DWORD*);
typedef BOOL (*CryptCreateHash_t)(HCRYPTPROV, ALG_ID, HCRYPTKEY, DWORD, HCRYPTHASH*);
typedef BOOL (*CryptDuplicateHash_t)(HCRYPTHASH, DWORD*, DWORD, HCRYPTHASH*);
typedef BOOL (*CryptDestroyHash_t)(HCRYPTHASH);
typedef BOOL (*CryptHashData_t)(HCRYPTHASH, const BYTE*, DWORD, DWORD);
typedef BOOL (*CryptHashSessionKey_t)(HCRYPTHASH, HCRYPTKEY, DWORD);
typedef BOOL (*CryptGetHashParam_t)(HCRYPTHASH, DWORD, BYTE*, DWORD*, DWORD);
typedef BOOL (*CryptSetHashParam_t)(HCRYPTHASH, DWORD, const BYTE*, DWORD);
typedef BOOL (*CryptSignHashA_t)(HCRYPTHASH, DWORD, const char*, DWORD, BYTE*, DWORD*);
typedef BOOL (*CryptVerifySignatureA_t)(HCRYPTHASH, const BYTE*, DWORD, HCRYPTKEY, const char*, DWORD);
typedef DWORD (*GetLastError_t)(void);
typedef BOOL (*FileTimeToSystemTime_t)(const FILETIME*, SYSTEMTIME*);

#ifdef __cplusplus
}
#endif

#endif
