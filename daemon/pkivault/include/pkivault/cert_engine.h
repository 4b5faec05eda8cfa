// The certificate engine: the one place of the certificate manager that
// works with OpenSSL. It turns DER, PEM, PKCS#7 and PKCS#12 bytes into opaque
// handles, describes them in the plain records, builds PKCS#10 requests
// around keys that live on tokens and exports certificates.
//
// Handles are untyped pointers owned by the caller from the call that made
// them until the matching close function (which accepts null). Nothing here
// throws or logs: results are null, false or small codes.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "pkivault/cert_records.h"

// How an object identifier becomes text.
enum StringOidFormat {
    StringOidName = 0,           // its name when one is known, else dotted
    StringOidNameAndDotted = 1,  // "name (dotted)", else dotted
    StringOidDotted = 2,
};

// Sets up OpenSSL for the process and names the GOST objects OpenSSL 3 lacks.
// PKCS#12 files are read with the legacy algorithms within reach of that read only.
PKIVAULT_API void CertEngine_Init();
PKIVAULT_API void CertEngine_Finit();

// Certificates.
// A handle, or null when the bytes are not exactly one DER certificate.
PKIVAULT_API void* CertEngine_CreateCertHandle(const void* der, uint32_t length);
PKIVAULT_API void* CertEngine_DuplicateCertHandle(void* cert);
PKIVAULT_API void CertEngine_CloseCertHandle(void* cert);
// Fills the summary; id and kind are left alone. Always true.
PKIVAULT_API bool CertEngine_GetCertInfo(void* cert, CertInfo& info);
// Dotted OIDs of the public-key and the signature algorithm (replaced).
[[nodiscard]] PKIVAULT_API bool CertEngine_CertGetKeyAlgOid(void* cert, std::string& out);
[[nodiscard]] PKIVAULT_API bool CertEngine_CertGetSignAlgOid(void* cert, std::string& out);
// DER parts, each replacing `out`.
[[nodiscard]] PKIVAULT_API bool CertEngine_RawCert(void* cert, std::string& out);
[[nodiscard]] PKIVAULT_API bool CertEngine_RawSubject(void* cert, std::string& out);
// The SubjectPublicKeyInfo and the SHA-1 of exactly those bytes.
[[nodiscard]] PKIVAULT_API bool CertEngine_RawPubKey(void* cert, std::string& key, std::string& hash);
// The signed part (TBSCertificate) as it stands in the certificate.
[[nodiscard]] PKIVAULT_API bool CertEngine_RawCertInfo(void* cert, std::string& out);
// The signature octets without the unused-bits octet.
[[nodiscard]] PKIVAULT_API bool CertEngine_RawCertSignature(void* cert, std::string& out);
// Appends the upper-case hex SHA-1 of the bytes, `separator` between octets unless 0.
[[nodiscard]] PKIVAULT_API bool CertEngine_FingerprintSHA1(const std::string& bytes, std::string& out, char separator);
// Key size in bits of a SubjectPublicKeyInfo; 0 when unknown.
PKIVAULT_API int CertEngine_PubKeyBitLength(pki_alg_t alg, const void* der, uint32_t length);
// Decodes the extensions into the record; the number examined.
PKIVAULT_API int CertEngine_GetCertExtentions(void* cert, CertExtentions& ext);

// CRLs.
PKIVAULT_API void* CertEngine_CreateCRLHandle(const void* der, uint32_t length);
PKIVAULT_API void CertEngine_CloseCRLHandle(void* crl);
[[nodiscard]] PKIVAULT_API bool CertEngine_RawCRL(void* crl, std::string& out);
[[nodiscard]] PKIVAULT_API bool CertEngine_RawCRLInfo(void* crl, std::string& out);
[[nodiscard]] PKIVAULT_API bool CertEngine_RawCRLSignature(void* crl, std::string& out);
[[nodiscard]] PKIVAULT_API bool CertEngine_HandleToCRLInfo(void* crl, CRLInfo& info);
// Appends the revoked entries; each with its CRLReason code, -1 without one.
[[nodiscard]] PKIVAULT_API bool CertEngine_CRLRevokedCerts(void* crl, RevokedCertInfoList& list);
// The keyIdentifier of the CRL's authority key identifier as blank-separated
// upper-case hex (the form of a certificate's); false when it has none.
[[nodiscard]] PKIVAULT_API bool CertEngine_CRLAuthorityKeyId(void* crl, std::string& out);

// Readers of files. PEM, then bare base64 (with or without line breaks).
PKIVAULT_API void* CertEngine_ReadPEMCertData(const std::string& text);
PKIVAULT_API void* CertEngine_ReadPEMCRLData(const std::string& text);
// 0 when the bytes are a PKCS#7 (DER or PEM), 1 when not. The certificates
// (and CRLs, when `crls` is given) of signed data are appended last first.
[[nodiscard]] PKIVAULT_API int CertEngine_ReadP7CCertData(const void* data, uint32_t length, std::vector<void*>& certs,
                                                          std::vector<void*>* crls);
// 0 parsed, 1 not a readable PKCS#12, 2 the MAC does not verify with the
// password. The key-bearing certificate and its key (null when none) go
// out; the other certificates are appended last first.
[[nodiscard]] PKIVAULT_API int CertEngine_ReadP12CertData(const std::string& data, const std::string& password,
                                                          void*& cert, void*& key, std::vector<void*>& cas);
PKIVAULT_API bool CertEngine_IsP12CertData(const void* data, uint32_t length);

// Requests. Calling order: create; put the token's public key in; sign the
// body on the token; set the signature; write PEM; close in every case.
PKIVAULT_API void* CertEngine_CreateCertReqHandle(const CertRequestInfo& info);
PKIVAULT_API void CertEngine_CloseCertReqHandle(void* req);
[[nodiscard]] PKIVAULT_API bool CertEngine_CertReqSetPubKey(void* req, const void* der, uint32_t length);
[[nodiscard]] PKIVAULT_API bool CertEngine_CertReqInfoToRaw(void* req, std::string& out);
// An unknown key and hash pair leaves the request unwritable.
[[nodiscard]] PKIVAULT_API bool CertEngine_CertReqSetSignature(void* req, pki_alg_t key, pki_alg_t hash,
                                                               const void* signature, uint32_t length);
[[nodiscard]] PKIVAULT_API bool CertEngine_CertReqToPem(void* req, std::string& out);
// 0 when read, 1 when the bytes (PEM or DER) are no request.
[[nodiscard]] PKIVAULT_API int CertEngine_ReadP10CertReqInfo(const void* data, uint32_t length, CertRequestInfo& info,
                                                             std::string* publicKey);

// Export results.
enum CertEngineExport {
    CertExportKeyIncluded = 0,  // PKCS#12 with the private key
    CertExportOk = 1,
    CertExportFailed = 3,
    CertExportBadKey = 5,  // the private key could not be decoded
};
[[nodiscard]] PKIVAULT_API int CertEngine_ExportCertToDER(void* cert, std::string& out);
[[nodiscard]] PKIVAULT_API int CertEngine_ExportCertToPEM(void* cert, std::string& out);
// Null entries are skipped.
[[nodiscard]] PKIVAULT_API int CertEngine_ExportCertsToPKCS7(const std::vector<void*>& certs, std::string& out);
// `key`: DER PKCS#8 PrivateKeyInfo, or empty. The first certificate is the
// key's, the others go into the CA list; OpenSSL's default algorithms.
[[nodiscard]] PKIVAULT_API int CertEngine_ExportCertsToPKCS12(const std::vector<void*>& certs, const std::string& key,
                                                              const std::string& password, std::string& out);
[[nodiscard]] PKIVAULT_API bool CertEngine_PrivKeyToPKCS8(void* key, std::string& out);
PKIVAULT_API void CertEngine_ClosePrivKeyHandle(void* key);
