// A piece of work on one token: holds a live token and one session handle of
// its pool for its whole life, and offers stored objects, signatures,
// verification, digests, random numbers, key pairs and key transfer.
// Results are booleans; failures are logged through the session's logger.
#pragma once

#include <p11-kit/pkcs11.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "basekit/locks.h"
#include "pkcs11log.h"
#include "secret_wipe.h"

namespace PKCS11 {

class Token;

struct CertObject {
    std::string id;
    std::string value;      // DER certificate; empty for a key pair without one
    uint32_t category = 0;  // 333: key pair without a certificate
    bool trusted = false;
    pki_alg_t keyAlg = 0;
    uint64_t privateKeyNotAfter = ~uint64_t(0);  // cert_time64_t; all ones: none
};

struct CRLObject {
    std::string id;
    std::string value;
};

struct PresharedKeyObject {
    std::string id;        // the key's name
    secret::String value;  // the secret; empty when listed
};

class TOKENHUB_API TokenSession {
public:
    enum OpenType { OpenNoLogin = 0, OpenLogin = 1 };

    struct PrivateData {
        unsigned long session = 0;
        CK_FUNCTION_LIST_PTR functions = nullptr;  // of the token's provider
        Token* token = nullptr;
        basekit::ReadWriteLockable* tokenLock = nullptr;  // the token's loginLock
        Logger* logger = nullptr;

        // "label / serial [handle as LE hex] text"
        std::string Line(const char* text) const;
        void LogInfo(Logger::Severity_t severity, const char* text) const;
        void LogError(const char* place, unsigned long code) const;
    };

    // `pin` null: the saved PIN or the token manager's prompt, when a login is needed.
    TokenSession(const TokenInfo& token, int openType, const secret::String* pin, Logger* logger);
    ~TokenSession();
    TokenSession(const TokenSession&) = delete;
    TokenSession& operator=(const TokenSession&) = delete;

    // Stored objects.
    [[nodiscard]] bool CreateCertObject(const CertObject& cert, const std::string& subject, const secret::String* pin);
    [[nodiscard]] bool CreateCRLObject(const CRLObject& crl);
    [[nodiscard]] bool CreatePresharedKeyObject(const PresharedKeyObject& key);
    [[nodiscard]] bool TestCreatePresharedKeyObject();
    // The secret of the named preshared key; `value` is left as it was when
    // the token gives none.
    [[nodiscard]] bool GetPresharedKeyPrivateData(const std::string& id, secret::String& value);
    void EnumCertificates(std::vector<CertObject>& list);
    void EnumPresharedKeys(std::vector<PresharedKeyObject>& list);
    void EnumCRLs(std::vector<CRLObject>& list);
    [[nodiscard]] bool DeleteCertObject(const std::string& id);
    [[nodiscard]] bool DeletePubKeyObject(const std::string& id);
    [[nodiscard]] bool DeletePrivKeyObject(const std::string& id);
    [[nodiscard]] bool DeleteCRLObject(const std::string& id);
    [[nodiscard]] bool DeletePresharedKeyObject(const std::string& id);

    // Cryptographic operations.
    [[nodiscard]] bool Sign(pki_alg_t alg, const std::string& id, const std::string& data, std::string& signature);
    [[nodiscard]] bool Verify(pki_alg_t alg, const std::string& publicKey, const std::string& data,
                              const std::string& signature);
    [[nodiscard]] bool VerifyDecrypt(pki_alg_t alg, const std::string& publicKey, const std::string& data,
                                     std::string* decrypted);
    [[nodiscard]] bool Digest(pki_alg_t alg, const std::string& data, std::string& digest);
    [[nodiscard]] bool GenerateRandom(std::string& out, unsigned count);
    [[nodiscard]] bool SeedRandom(const std::string& seed);
    [[nodiscard]] bool GetRandomSeed(std::string& out);
    [[nodiscard]] bool SetRandomSeed(const std::string& seed);
    [[nodiscard]] bool CreatePubKeyObject(const std::string& id, const std::string& publicKey);
    bool ContainPubKeyObject(const std::string& publicKey, std::string* id);

    // Key pairs and key transfer.
    [[nodiscard]] bool GenerateKeyPair(pki_alg_t alg, unsigned long bits, const std::string& id, bool extractable);
    [[nodiscard]] bool CreatePrivKeyObject(pki_alg_t alg, const std::string& id, const std::string& key,
                                           bool extractable);
    [[nodiscard]] bool ImportPrivKeyObject(pki_alg_t alg, const std::string& id, const std::string& wrapped,
                                           std::string kek, const std::string& parameter, bool extractable);
    [[nodiscard]] bool ExportPrivateKey(const std::string& id, std::string& key);
    [[nodiscard]] bool GetRawPubKeyObjectData(pki_alg_t alg, const std::string& id, std::string& der);

    bool opened = false;
    bool userLoginFailed = false;
    bool soLoginFailed = false;
    PrivateData d;
};

}  // namespace PKCS11
