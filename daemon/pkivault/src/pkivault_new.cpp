// Start and stop of the certificate manager and the small interface the
// daemon uses on handles, preshared keys and local chains.
#include "pkivault/pkivault.h"

#include <string.h>

#include "pkivault/cert_bridge.h"
#include "pkivault/cert_chain.h"
#include "pkivault/cert_engine.h"
#include "pkivault/crl_db.h"
#include "tokenhub.h"
#include "tokenhub_records.h"

namespace CM {

namespace {

void SetTokenHooks(bool on) {
    PKCS11::Callbacks.OnTokenInsert = on ? CertStorage_OnTokenInsert : nullptr;
    PKCS11::Callbacks.OnTokenRemove = on ? CertStorage_OnTokenRemove : nullptr;
    PKCS11::Callbacks.OnTokenLogin = on ? CertStorage_OnTokenLogin : nullptr;
    PKCS11::Callbacks.OnProviderInsert = on ? CertStorage_OnProviderInsert : nullptr;
}

}  // namespace

void CertEngine_Init() { ::CertEngine_Init(); }

void CertEngine_Finit() { ::CertEngine_Finit(); }

bool Init() {
    const PKCS11::CallbacksTable before = PKCS11::Callbacks;
    SetTokenHooks(true);
    if (!CertBridge_Init()) {
        PKCS11::Callbacks = before;
        return false;
    }
    InitDownloadedCrlDB();
    return true;
}

void Finit() {
    CertBridge_Finit();
    SetTokenHooks(false);
    CertStorage::Instance().ClearAll();
    FiniDownloadedCrlDB();
}

void Reload() { CertStorage::Instance().Reload(); }

// ---- Handles ----

pki_alg_t GetCertKeyAlg(const X509Cert* cert) { return cert->info.key_alg; }

time_t GetCertExpireTime(const X509Cert* cert) { return CertTimeTo_time_t(cert->info.valid_to); }

time_t GetCertPrivKeyExpireTime(const X509Cert* cert) {
    const cert_time64_t keyEnd = cert->PrivateKeyEnd();
    const cert_time64_t end = cert->info.valid_to;
    return CertTimeTo_time_t(keyEnd != CERT_TIME_NONE && keyEnd < end ? keyEnd : end);
}

const PKCS11::TokenInfo* GetCertToken(const X509Cert* cert) { return &cert->token; }

const CertInfo* GetCertInfo(const X509Cert* cert) { return &cert->info; }

// ---- Preshared keys ----

bool IsValidPresharedKey(const std::string& name, const TLogIdent*) {
    CertStorage& store = CertStorage::Instance();
    CertStorage::ReadLock lock(store);
    for (const PresharedKey* key : store.preshared_keys) {
        if (key->name == name) return true;
    }
    return false;
}

bool GetPresharedKeyByName(const std::string& name, secret::String& value) {
    // The tokens of the matching entries, copied under the lock; the sessions
    // (which may ask a person for a PIN) are opened after it is released.
    std::vector<PKCS11::TokenInfo> holders;
    {
        CertStorage& store = CertStorage::Instance();
        CertStorage::ReadLock lock(store);
        for (const PresharedKey* key : store.preshared_keys) {
            if (key->name == name) holders.push_back(key->token);
        }
    }
    for (const PKCS11::TokenInfo& token : holders) {
        PKCS11::TokenSession session(token, PKCS11::TokenSession::OpenLogin, nullptr, nullptr);
        if (session.opened && session.GetPresharedKeyPrivateData(name, value)) return true;
    }
    return false;
}

// ---- Chains ----

unsigned CutCertChainLength(const X509CertsList& chain, CertDataFormat format, const void* data, size_t length) {
    for (size_t i = chain.size(); i-- > 0;) {
        const std::string& id = format == CertDataKeyHash ? chain[i]->publicKeyHash : chain[i]->subjectDer;
        if (id.size() == length && (length == 0 || memcmp(id.data(), data, length) == 0)) return unsigned(i + 1);
    }
    return 0;
}

bool BuildLocalCertChain(X509CertsList& chain, const X509Cert* cert, const TLogIdent&) {
    cert->AddRef();
    chain.push_back(const_cast<X509Cert*>(cert));
    const uint32_t result =
        CMT_BuildCertChain(chain, X509CertsList(), ChainSearchTrusted | ChainSearchOther | ChainSearchPersonal);
    if (result == CertChainTrusted || result == CertChainTrustedOpen) return true;
    X509CertsListClear(chain);
    return false;
}

// ---- IKEv2 algorithms ----

bool Ike2CheckHashAlg(const X509Cert* cert, pki_alg_t alg) {
    return PKCS11::Manager::Instance().IsTokenSupportMechanism(cert->token, alg);
}

pki_alg_t Ike2DefaultHash(pki_alg_t alg) {
    switch (alg & PKI_ALG_NO_VARIANT_MASK) {
        case PKI_ALG_DSA: return PKI_HASH_SHA1;
        case PKI_ALG_GOST3410_2001: return PKI_HASH_GOST3411_94;
        case PKI_ALG_GOST3410_2012_256: return PKI_HASH_GOST3411_2012_256;
        case PKI_ALG_GOST3410_2012_512: return PKI_HASH_GOST3411_2012_512;
        default: return 0;
    }
}

pki_alg_t Ike2GetSignAlg(const X509Cert* cert) {
    const pki_alg_t key = cert->info.key_alg;
    const pki_alg_t hash = Ike2DefaultHash(key);
    return key | (hash != 0 ? hash : cert->info.sign_alg & PKI_ALG_HASH_MASK);
}

}  // namespace CM

const LPCFG::cert_list_t* CM_GetAnyCertPatternList() {
    // A default pattern is all empty with both exact-match flags set.
    static const LPCFG::cert_list_t any(1);
    return &any;
}
