// The certificate store: its lists, the reload that follows the tokens, the
// scheduling of reloads from token events and the notifications it sends.
#include "journal/log_ids.h"
#include "pkivault/cert_storage.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "cmdlink/server_sender.h"
#include "journal/log_message.h"
#include "pkivault/cert_engine.h"
#include "settingstore/server.h"
#include "tokenhub.h"

namespace CM {

CallbacksTable Callbacks = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

namespace {

bool SameObject(const X509Cert* cert, const PKCS11::TokenInfo& token, const PKCS11::CertObject& object) {
    return cert->token.tokenId == token.tokenId && cert->info.id == object.id && cert->der == object.value;
}

// Removes the entry made from the object, handing its reference to the caller.
X509Cert* X509CertsList_take_(X509CertsList& list, const PKCS11::TokenInfo& token, const PKCS11::CertObject& object) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (!SameObject(*it, token, object)) continue;
        X509Cert* cert = *it;
        list.erase(it);
        return cert;
    }
    return nullptr;
}

void X509CertsList_assign_(X509CertsList& to, const X509CertsList& from) {
    to = from;
    for (X509Cert* cert : to) cert->AddRef();
}

void X509CertsList_append_(X509CertsList& to, const X509CertsList& from) {
    for (X509Cert* cert : from) {
        cert->AddRef();
        to.push_back(cert);
    }
}

// For every certificate of `gone`, drops the same pointer from `list` with its reference.
void X509CertsList_erase_all_equal_(X509CertsList& list, const X509CertsList& gone) {
    for (X509Cert* cert : gone) {
        auto it = std::find(list.begin(), list.end(), cert);
        if (it == list.end()) continue;
        list.erase(it);
        VCertHandleClose(cert);
    }
}

void PresharedKeysListClear(std::vector<PresharedKey*>& list) {
    for (PresharedKey* key : list) delete key;
    list.clear();
}

bool PresharedKeyCompare(const PresharedKey* a, const PresharedKey* b) { return a->name == b->name; }

// Scratch of one reload, in the order untrusted, trusted, personal, key pairs.
struct AllCertsDB {
    X509CertsList lists[4];
};
enum { kUntrusted = 0, kTrusted = 1, kPersonal = 2, kKeyPairs = 3 };

bool Verbose() { return LPARAMS::server.LOG.VERBOSE_MODE_ON.getValue(); }

void LogNote(const char* prefix, const std::string& name) {
    if (Verbose()) TLogMessage(LOG_MSG_LP_SADB_INFO_2ARGS, no_log_ident()).addStr(prefix).addStr(name);
}

void cm_send_cert_list_changed_nitification_(const _em_dest_t* event) {
    if (event->flag != 0) return;  // no event manager running: nobody to tell
    bridge::server::NotifyClients(NOTIFY_CERTS_CHANGED, std::string(), 0);
}

std::recursive_mutex& IdLock() {
    static std::recursive_mutex lock;
    return lock;
}

}  // namespace

void X509CertsListClear(X509CertsList& list) {
    for (X509Cert* cert : list) VCertHandleClose(cert);
    list.clear();
}

// ---- Lists ----

CertStorage::X509CertsDB::~X509CertsDB() { Clear(); }

X509Cert* CertStorage::X509CertsDB::Find(const PKCS11::TokenInfo& token, const CertInfo& info) const {
    for (X509Cert* cert : *this) {
        const CertInfo& c = cert->info;
        if (cert->token.tokenId != token.tokenId || c.serial != info.serial || c.subject != info.subject ||
            c.issuer != info.issuer)
            continue;
        if (!c.id.empty() && !info.id.empty() && c.id != info.id) continue;
        cert->AddRef();
        return cert;
    }
    return nullptr;
}

X509Cert* CertStorage::X509CertsDB::Take(const PKCS11::TokenInfo& token, const PKCS11::CertObject& object) const {
    for (X509Cert* cert : *this) {
        if (!SameObject(cert, token, object)) continue;
        cert->AddRef();
        return cert;
    }
    return nullptr;
}

void CertStorage::X509CertsDB::Clear() { X509CertsListClear(*this); }

void CertStorage::X509CertsDB::ClearAndSwap(X509CertsList& other) {
    Clear();
    swap(other);
}

CertStorage::CopyCertificates::CopyCertificates(const X509CertsDB& list) {
    ReadLock lock(CertStorage::Instance());
    X509CertsList_assign_(*this, list);
}

CertStorage::CopyCertificates::~CopyCertificates() { X509CertsListClear(*this); }

// ---- The store ----

CertStorage::CertStorage() = default;

CertStorage::~CertStorage() { ClearAll(); }

CertStorage& CertStorage::Instance() {
    static CertStorage store;
    return store;
}

X509Cert* CertStorage::FindCertificate(const PKCS11::TokenInfo& token, const CertInfo& info) const {
    ReadLock lock(*this);
    for (const X509CertsDB* list : {&untrusted_certs, &trusted_certs, &personal_certs, &keypair_entries}) {
        if (X509Cert* cert = list->Find(token, info)) return cert;
    }
    return nullptr;
}

void CertStorage::PutCRLToDB(X509CRL* crl) {
    WriteLock lock(*this);
    for (const X509CRL* stored : crls) {
        if (stored->der == crl->der) {
            delete crl;
            return;
        }
    }
    crls.push_back(crl);
}

// ---- Reloading ----

void CertStorage::Reload() {
    {
        basekit::ConditionVariable::Lock state(reload_state);
        reload_mask = 0;
    }
    ReloadTokensObjects(7);
}

void CertStorage::ReloadCertificates() {
    {
        basekit::ConditionVariable::Lock state(reload_state);
        reload_mask &= ~1u;
    }
    ReloadTokensObjects(1);
}

void CertStorage::ReloadPresharedKeys() {
    {
        basekit::ConditionVariable::Lock state(reload_state);
        reload_mask &= ~2u;
    }
    ReloadTokensObjects(2);
}

void CertStorage::ReloadCRLs() {
    {
        basekit::ConditionVariable::Lock state(reload_state);
        reload_mask &= ~4u;
    }
    ReloadTokensObjects(4);
}

namespace {

// One certificate object of a token: kept when unchanged, else made and
// sorted into the new lists (or dropped when it cannot be used).
void ReloadCertificateObject(PKCS11::TokenSession& session, const PKCS11::TokenInfo& token,
                             const PKCS11::CertObject& object, AllCertsDB& snapshot, AllCertsDB& fresh) {
    static const int kSearchOrder[] = {kPersonal, kTrusted, kUntrusted, kKeyPairs};
    for (int list : kSearchOrder) {
        if (object.category == 333 && list != kKeyPairs) continue;
        if (X509Cert* kept = X509CertsList_take_(snapshot.lists[list], token, object)) {
            VCertHandleClose(kept);
            return;
        }
    }
    auto* cert = new X509Cert(token, object);
    if (!cert->parsed) {
        cert->info.kind = CertKindNoCertificate;
        if (session.GetRawPubKeyObjectData(object.keyAlg, object.id, cert->publicKey) && !cert->publicKey.empty()) {
            cert->info.key_length =
                CertEngine_PubKeyBitLength(object.keyAlg, cert->publicKey.data(), uint32_t(cert->publicKey.size()));
            cert->extensions.sha1_fingerprint.clear();
            // None: stays empty.
            (void)CertEngine_FingerprintSHA1(cert->publicKey, cert->extensions.sha1_fingerprint, '\0');
        }
        fresh.lists[kKeyPairs].push_back(cert);
        return;
    }
    if (cert->CanBeUsed() != CertUsable) {
        VCertHandleClose(cert);
        return;
    }
    const bool personal =
        !cert->info.is_ca && (object.category == 1 || session.ContainPubKeyObject(cert->publicKey, nullptr));
    if (personal) {
        cert->info.kind = CertKindPersonal;
        fresh.lists[kPersonal].push_back(cert);
    } else if (object.trusted) {
        cert->info.kind = CertKindTrusted;
        fresh.lists[kTrusted].push_back(cert);
    } else {
        cert->info.kind = CertKindUntrusted;
        fresh.lists[kUntrusted].push_back(cert);
    }
}

}  // namespace

void CertStorage::ReloadTokensObjects(unsigned mask) {
    AllCertsDB snapshot, fresh;
    std::vector<PresharedKey*> freshKeys, oldKeys;
    std::vector<X509CRL*> freshCrls;
    bool changed = false;
    {
        basekit::ObjectLevelLockable::Lock reload(reload_lock);
        X509CertsDB* const store[4] = {&untrusted_certs, &trusted_certs, &personal_certs, &keypair_entries};
        if (mask & 1) {
            ReadLock lock(*this);
            for (int i = 0; i < 4; ++i) X509CertsList_assign_(snapshot.lists[i], *store[i]);
        }
        std::vector<PKCS11::TokenInfo> tokens;
        PKCS11::Manager::Instance().EnumTokens(tokens, nullptr, 0);
        for (const PKCS11::TokenInfo& token : tokens) {
            PKCS11::TokenSession session(token, PKCS11::TokenSession::OpenNoLogin, nullptr, nullptr);
            if (!session.opened) continue;
            if (mask & 1) {
                std::vector<PKCS11::CertObject> objects;
                session.EnumCertificates(objects);
                for (const PKCS11::CertObject& object : objects)
                    ReloadCertificateObject(session, token, object, snapshot, fresh);
            }
            if (mask & 2) {
                std::vector<PKCS11::PresharedKeyObject> objects;
                session.EnumPresharedKeys(objects);
                for (const PKCS11::PresharedKeyObject& object : objects)
                    freshKeys.push_back(new PresharedKey{token, object.id});
            }
            if (mask & 4) {
                std::vector<PKCS11::CRLObject> objects;
                session.EnumCRLs(objects);
                for (const PKCS11::CRLObject& object : objects) freshCrls.push_back(new X509CRL(token, object));
            }
        }
        {
            WriteLock lock(*this);
            if (mask & 1) {
                for (int i = 0; i < 4; ++i) {
                    X509CertsList_erase_all_equal_(*store[i], snapshot.lists[i]);
                    X509CertsList_append_(*store[i], fresh.lists[i]);
                }
            }
            if (mask & 2) {
                oldKeys.swap(preshared_keys);
                // Old and new records pair up by name alone; the first match wins.
                for (auto old = oldKeys.begin(); old != oldKeys.end();) {
                    auto match = std::find_if(freshKeys.begin(), freshKeys.end(),
                                              [&](const PresharedKey* k) { return PresharedKeyCompare(*old, k); });
                    if (match == freshKeys.end()) {
                        ++old;
                        continue;
                    }
                    preshared_keys.push_back(*match);
                    freshKeys.erase(match);
                    delete *old;
                    old = oldKeys.erase(old);
                }
                for (PresharedKey* key : freshKeys) preshared_keys.push_back(new PresharedKey(*key));
            }
            if (mask & 4) crls.swap(freshCrls);
        }
        if (mask & 1) {
            for (X509Cert* cert : snapshot.lists[kPersonal]) {
                LogNote("PersonalCertDisappeared: ", cert->info.subject);
                if (Callbacks.PersonalCertDisappeared) Callbacks.PersonalCertDisappeared(cert, cert->info);
            }
            for (X509Cert* cert : fresh.lists[kPersonal]) {
                LogNote("PersonalCertAppeared: ", cert->info.subject);
                if (Callbacks.PersonalCertAppeared) Callbacks.PersonalCertAppeared(cert, cert->info);
            }
            for (int i = 0; i < 4; ++i) changed = changed || !snapshot.lists[i].empty() || !fresh.lists[i].empty();
        }
        if (mask & 2) {
            for (PresharedKey* key : oldKeys) {
                LogNote("PresharedKeyDisappeared: ", key->name);
                if (Callbacks.PresharedKeyDisappeared) Callbacks.PresharedKeyDisappeared(key->name);
            }
            for (PresharedKey* key : freshKeys) {
                LogNote("PresharedKeyAppeared: ", key->name);
                if (Callbacks.PresharedKeyAppeared) Callbacks.PresharedKeyAppeared(key->name);
            }
            changed = changed || !oldKeys.empty() || !freshKeys.empty();
        }
    }
    if (changed) EM_AsyncCall(cm_send_cert_list_changed_nitification_, nullptr);
    for (X509CertsList& list : snapshot.lists) X509CertsListClear(list);
    for (X509CertsList& list : fresh.lists) X509CertsListClear(list);
    PresharedKeysListClear(freshKeys);
    PresharedKeysListClear(oldKeys);
    for (X509CRL* crl : freshCrls) delete crl;
}

void CertStorage::PutReloadEvent(unsigned mask, const PKCS11::TokenInfo*) {
    {
        basekit::ConditionVariable::Lock state(reload_state);
        if (reload_mask > 7) return;
        reload_pending = true;
        reload_mask |= mask;
    }
    // The handler is the timer's key: a burst of events re-arms one timer.
    (void)EM_SetTimer(0, 2, ReloadEventHandler, 0);  // fails only for a null callback or an unknown mode
}

void CertStorage::ReloadCertificatesAsync() {
    {
        basekit::ConditionVariable::Lock state(reload_state);
        reload_mask |= 1;
        reload_pending = true;
    }
    (void)EM_SetTimer(0, 0, ReloadEventHandler, 0);  // fails only for a null callback or an unknown mode
}

void CertStorage::ReloadEventHandler(const _em_dest_t* event) {
    if (event->flag != 0) return;
    CertStorage& store = Instance();
    unsigned mask;
    {
        basekit::ConditionVariable::Lock state(store.reload_state);
        mask = store.reload_mask;
        store.reload_mask = 0;
    }
    store.ReloadTokensObjects(mask);
    basekit::ConditionVariable::Lock state(store.reload_state);
    store.reload_pending = false;
    ++store.reload_generation;
    state.NotifyAll();
}

bool CertStorage::WaitReloadDone() {
    basekit::ConditionVariable::Lock state(reload_state);
    if (!reload_pending) return false;
    // Released by the next completed reload or by ClearAll, whatever wakes first.
    const uint64_t generation = reload_generation;
    while (reload_generation == generation) state.Wait();
    return true;
}

void CertStorage::ClearAll() {
    EM_DelTimer(ReloadEventHandler);
    PresharedKeysListClear(preshared_keys);
    for (X509CRL* crl : crls) delete crl;
    crls.clear();
    untrusted_certs.Clear();
    trusted_certs.Clear();
    personal_certs.Clear();
    keypair_entries.Clear();
    basekit::ConditionVariable::Lock state(reload_state);
    reload_mask = 8;
    reload_pending = false;
    ++reload_generation;
    state.NotifyAll();
}

void CertStorage::GenNewCertObjectId(std::string& out) {
    static uint64_t counter = 0;
    uint64_t value;
    {
        std::lock_guard<std::recursive_mutex> lock(IdLock());
        ++counter;
        value = uint64_t(int64_t(time(nullptr))) << 16 | (counter & 0xFFFF);
    }
    out.resize(8);
    for (int i = 0; i < 8; ++i) out[size_t(i)] = char((value >> (8 * i)) & 0xFF);
}

// ---- Token-manager hooks ----

void CertStorage_OnTokenInsert(const PKCS11::TokenInfo& token) {
    CertStorage::Instance().PutReloadEvent(7, &token);
    if (Callbacks.TokenInserted) Callbacks.TokenInserted(token);
}

void CertStorage_OnTokenRemove(const PKCS11::TokenInfo& token) { CertStorage::Instance().PutReloadEvent(7, &token); }

void CertStorage_OnTokenLogin(const PKCS11::TokenInfo& token, bool so) {
    if (!so) CertStorage::Instance().PutReloadEvent(7, &token);
}

void CertStorage_OnProviderInsert(const PKCS11::ProviderInfo& provider, unsigned tokenCount) {
    if (!provider.loaded) return;
    CertStorage::Instance().PutReloadEvent(7, nullptr);
    if (tokenCount != 0 && Callbacks.ProviderInserted) Callbacks.ProviderInserted(provider);
}

}  // namespace CM
