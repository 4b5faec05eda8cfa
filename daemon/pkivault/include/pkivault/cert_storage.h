// The one in-memory store of what the gateway keeps on its PKCS#11 tokens:
// personal, trusted and other certificates, key pairs without a usable
// certificate, CRLs and the names of preshared keys. It reloads itself when
// tokens come, go or are logged in to, writes to tokens for imports and
// deletions, tells the daemon through CM::Callbacks and the administration
// clients through bridge notification 9.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "basekit/locks.h"
#include "pkivault/cert_file.h"
#include "pkivault/x509cert.h"
#include "reactor.h"
#include "secret_wipe.h"
#include "tokenhub_records.h"

namespace CM {

// The daemon's hooks; a null slot is skipped. Slots 0 to 3 run on the thread
// that reloads, 4 and 5 on the token manager's thread that reports the event.
struct CallbacksTable {
    void (*PersonalCertAppeared)(const X509Cert* cert, const CertInfo& info);
    void (*PersonalCertDisappeared)(const X509Cert* cert, const CertInfo& info);
    void (*PresharedKeyAppeared)(const std::string& name);
    void (*PresharedKeyDisappeared)(const std::string& name);
    void (*TokenInserted)(const PKCS11::TokenInfo& token);
    void (*ProviderInserted)(const PKCS11::ProviderInfo& provider);
};
extern PKIVAULT_API CallbacksTable Callbacks;

struct PresharedKey {
    PKCS11::TokenInfo token;
    std::string name;  // the secret itself stays on the token
};

// Results of ImportCertificate; 11 to 18 are the reasons of X509Cert::CanBeUsed.
enum CertImportResult : uint32_t {
    ImportCertOk = 0,
    ImportCertAlreadyExist = 1,
    ImportCertError = 3,
    ImportCertErrorPrivKey = 4,
    ImportCertErrorPubKey = 5,
    ImportCertErrorLogin = 6,
    ImportCertErrorLoginSO = 7,
    ImportCertErrorOpenTokenSession = 8,
    ImportCertErrorNotPersonal = 9,
    ImportCertErrorNotTrusted = 10,
    ImportCertWarningTrustedNotCA = 19,
};

// Results of ExportCertificate besides the engine's (CertEngineExport).
enum : uint32_t {
    ExportCertNotFound = 2,
    ExportCertBadFormat = 4,
    ExportCertLoginFailed = 6,
};

// Results of ImportCRL.
enum : uint32_t { ImportCRLOk = 0, ImportCRLError = 2, ImportCRLLoginFailed = 3 };

typedef std::vector<X509Cert*> X509CertsList;

// Releases one reference per element and empties the list.
PKIVAULT_API void X509CertsListClear(X509CertsList& list);

class PKIVAULT_API CertStorage : public basekit::ReadWriteLockable {
public:
    // A list whose every element holds one counted reference.
    class PKIVAULT_API X509CertsDB : public X509CertsList {
    public:
        X509CertsDB() = default;
        ~X509CertsDB();
        X509CertsDB(const X509CertsDB&) = delete;
        X509CertsDB& operator=(const X509CertsDB&) = delete;

        // The first entry of that token with equal serial, subject and issuer
        // (and id, unless one is empty), with a reference added; or null.
        X509Cert* Find(const PKCS11::TokenInfo& token, const CertInfo& info) const;
        // The entry made from that token object, with a reference added; or null.
        X509Cert* Take(const PKCS11::TokenInfo& token, const PKCS11::CertObject& object) const;
        void Clear();
        void ClearAndSwap(X509CertsList& other);
    };

    // A copy of one list taken under the read lock, one reference per element.
    class PKIVAULT_API CopyCertificates : public X509CertsList {
    public:
        explicit CopyCertificates(const X509CertsDB& list);
        ~CopyCertificates();
    };

    static CertStorage& Instance();

    // Searches untrusted, trusted, personal and key-pair entries; the result
    // carries a reference for the caller, or is null.
    X509Cert* FindCertificate(const PKCS11::TokenInfo& token, const CertInfo& info) const;
    // Takes ownership; a CRL already stored (same DER) is destroyed instead.
    void PutCRLToDB(X509CRL* crl);

    // Enables a disabled store and reloads everything on this thread.
    void Reload();
    void ReloadCertificates();
    void ReloadPresharedKeys();
    void ReloadCRLs();
    // Bits: 1 certificates, 2 preshared keys, 4 CRLs.
    void ReloadTokensObjects(unsigned mask);
    // Schedules one reload 2 s after the last of a burst of events.
    void PutReloadEvent(unsigned mask, const PKCS11::TokenInfo* token);
    void ReloadCertificatesAsync();
    // False at once when no timer reload is pending; else waits for it (or ClearAll).
    bool WaitReloadDone();
    // Stops the store: timer deleted, lists cleared, store disabled.
    void ClearAll();

    // Changes on tokens. `pin` null: the saved PIN or the token manager's prompt.
    uint32_t ImportCertificate(const PKCS11::TokenInfo& token, X509Cert* cert, uint32_t mode, bool exportable,
                               const secret::String* pin);
    // False when the session or the token's deletion of the certificate failed.
    [[nodiscard]] bool DeleteCertificate(const PKCS11::TokenInfo& token, const CertInfo& info);
    uint32_t ExportCertificate(const PKCS11::TokenInfo& token, const CertInfo& info, uint32_t format,
                               const std::string& password, bool withChain, bool withKey, std::string& out);
    uint32_t ImportCRL(const PKCS11::TokenInfo& token, const X509CRL& crl);
    [[nodiscard]] bool DeleteCRL(const PKCS11::TokenInfo& token, const CRLInfo& info);
    [[nodiscard]] bool CreatePresharedKey(const PKCS11::TokenInfo& token, const PresharedKeyInfo& info,
                                          const secret::String& value);
    [[nodiscard]] bool DeletePresharedKey(const PKCS11::TokenInfo& token, const PresharedKeyInfo& info);

    // 8 bytes: (seconds since the epoch << 16 | a 16-bit call counter), little-endian.
    static void GenNewCertObjectId(std::string& out);

    // Read under the store lock (ReadLock on this object).
    X509CertsDB personal_certs;
    X509CertsDB trusted_certs;
    X509CertsDB untrusted_certs;
    X509CertsDB keypair_entries;
    std::vector<PresharedKey*> preshared_keys;
    std::vector<X509CRL*> crls;

private:
    CertStorage();
    ~CertStorage();
    CertStorage(const CertStorage&) = delete;
    CertStorage& operator=(const CertStorage&) = delete;

    static void ReloadEventHandler(const _em_dest_t* event);

    uint32_t reload_mask = 8;                 // above 7: disabled
    basekit::ConditionVariable reload_state;  // guards the mask, the flag and the done condition
    bool reload_pending = false;
    uint64_t reload_generation = 0;            // counts finished timer reloads and stops
    basekit::ObjectLevelLockable reload_lock;  // one reload at a time
};

// The four hooks that CM::Init puts into PKCS11::Callbacks.
PKIVAULT_API void CertStorage_OnTokenInsert(const PKCS11::TokenInfo& token);
PKIVAULT_API void CertStorage_OnTokenRemove(const PKCS11::TokenInfo& token);
PKIVAULT_API void CertStorage_OnTokenLogin(const PKCS11::TokenInfo& token, bool so);
PKIVAULT_API void CertStorage_OnProviderInsert(const PKCS11::ProviderInfo& provider, unsigned tokenCount);

}  // namespace CM
