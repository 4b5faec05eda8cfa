// Start and stop of the certificate manager.
#include "pkivault/pkivault.h"

#include "pkivault/cert_bridge.h"
#include "pkivault/cert_engine.h"
#include "pkivault/cert_storage.h"
#include "pkivault/crl_db.h"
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

}  // namespace CM
