#include "tokenhub.h"

#include <algorithm>

#include "tokenhub_internal.h"

namespace PKCS11 {

CallbacksTable Callbacks = {nullptr, nullptr, nullptr, nullptr};

namespace {

DefaultLogger g_defaultLogger;
Logger* g_defaultLoggerPtr = &g_defaultLogger;

bool SameProvider(const ProviderInfo& a, const ProviderInfo& b) { return a.name == b.name && a.path == b.path; }

bool SaveProvidersInfoCfg(const std::vector<Provider*>& list) {
    std::vector<ProviderInfo> infos;
    for (const Provider* p : list) infos.push_back(p->Info());
    return SaveProvidersInfoCfg_(infos, *Manager::GetDefaultLogger());
}

}  // namespace

Manager& Manager::Instance() {
    // Never destroyed: provider threads may still report while the process exits.
    static Manager* instance = new Manager();
    return *instance;
}

Logger* Manager::GetDefaultLogger() { return g_defaultLoggerPtr; }

Logger* Manager::SetDefaultLogger(Logger* logger) {
    g_defaultLoggerPtr = logger != nullptr ? logger : &g_defaultLogger;
    return g_defaultLoggerPtr;
}

void Manager::SetTokenPasswordHandler(TokenPasswordHandler* handler) {
    basekit::ObjectLevelLockable::Lock guard(loginMutex);
    passwordHandler = handler;
}

void Manager::LoadProviders() {
    ReloadTokensPasswordsDB(*GetDefaultLogger());
    std::vector<ProviderInfo> list;
    LoadProvidersInfoCfg(list, *GetDefaultLogger());
    for (ProviderInfo& info : list) (void)AddProvider(info, false);  // one that fails is listed as not loaded
}

bool Manager::AddProvider(ProviderInfo& info, bool save) {
    Logger& log = *GetDefaultLogger();
    Provider* fresh = new Provider();
    (void)fresh->Initialize(info);  // judged below by its info's loaded flag
    const ProviderInfo& loaded = fresh->Info();
    info.cryptokiVersion = loaded.cryptokiVersion;
    info.libraryVersion = loaded.libraryVersion;
    info.manufacturerID = loaded.manufacturerID;
    info.libraryDescription = loaded.libraryDescription;
    info.loaded = loaded.loaded;
    info.alreadyInitialized = loaded.alreadyInitialized;

    unsigned tokenCount = 0;
    {
        basekit::ReadWriteLockable::WriteLock guard(providersLock);
        bool duplicate = false;
        for (const Provider* p : providers) {
            const ProviderInfo& pi = p->Info();
            if (p->Functions() != nullptr && fresh->Functions() != nullptr &&
                p->Functions()->C_Initialize == fresh->Functions()->C_Initialize) {
                duplicate = true;
            } else if (pi.name == info.name || pi.path == info.path) {
                duplicate = true;
            } else if (pi.loaded && info.loaded && pi.cryptokiVersion == info.cryptokiVersion &&
                       pi.libraryVersion == info.libraryVersion && pi.manufacturerID == info.manufacturerID) {
                duplicate = true;
            }
            if (duplicate) break;
        }
        if (duplicate || info.alreadyInitialized) {
            info.alreadyInitialized = true;
            log.LogAddProvider(info, false, "same provider already exist");
            delete fresh;
            return false;
        }
        providers.push_back(fresh);
        if (save && !SaveProvidersInfoCfg(providers)) {
            log.LogAddProvider(info, false, ("can't save PKCS11 providers cfg to file: " + ProvidersCfgPath()).c_str());
            providers.pop_back();
            delete fresh;
            return false;
        }
        if (fresh->IsLoaded()) {
            log.LogAddProvider(info, true, "");
            fresh->ReloadTokens();
            {
                basekit::ReadWriteLockable::ReadLock tokens(fresh->TokensLock());
                tokenCount = static_cast<unsigned>(fresh->Tokens().size());
            }
            fresh->StartWaitEvents();
        }
    }
    if (info.loaded && Callbacks.OnProviderInsert != nullptr) Callbacks.OnProviderInsert(info, tokenCount);
    return true;
}

void Manager::DelProvider(const ProviderInfo& info) {
    Provider* removed = nullptr;
    {
        basekit::ReadWriteLockable::WriteLock guard(providersLock);
        std::vector<Provider*> copy = providers;
        auto it = std::find_if(copy.begin(), copy.end(), [&](Provider* p) { return SameProvider(p->Info(), info); });
        if (it == copy.end()) return;
        removed = *it;
        copy.erase(it);
        if (!SaveProvidersInfoCfg(copy)) return;
        providers.swap(copy);
    }
    delete removed;
}

void Manager::LevelUpProvider(const ProviderInfo& info) {
    basekit::ReadWriteLockable::WriteLock guard(providersLock);
    auto it =
        std::find_if(providers.begin(), providers.end(), [&](Provider* p) { return SameProvider(p->Info(), info); });
    if (it == providers.end() || it == providers.begin()) return;
    std::iter_swap(it, it - 1);
    if (!SaveProvidersInfoCfg(providers)) std::iter_swap(it, it - 1);
}

void Manager::FreeProviders() {
    for (;;) {
        Provider* first;
        {
            basekit::ReadWriteLockable::WriteLock guard(providersLock);
            if (providers.empty()) return;
            first = providers.front();
            providers.erase(providers.begin());
        }
        delete first;
    }
}

void Manager::EnumProviders(std::vector<ProviderInfo>& list) const {
    basekit::ReadWriteLockable::ReadLock guard(providersLock);
    for (const Provider* p : providers) list.push_back(p->Info());
}

void Manager::EnumTokens(std::vector<TokenInfo>& list, const ProviderInfo* filter, pki_alg_t alg) const {
    basekit::ReadWriteLockable::ReadLock guard(providersLock);
    for (const Provider* p : providers) {
        if (filter != nullptr && !SameProvider(p->Info(), *filter)) continue;
        p->EnumTokens(list, alg);
    }
}

void Manager::EnumTrustedTokens(std::vector<TokenInfo>& list) const {
    basekit::ReadWriteLockable::ReadLock guard(providersLock);
    for (const Provider* p : providers) {
        if (p->IsLoaded() && p->IsVersionAtLeast220()) p->EnumTokens(list, 0);
    }
}

Token* Manager::FindToken(const TokenInfo& info) const {
    basekit::ReadWriteLockable::ReadLock guard(providersLock);
    for (const Provider* p : providers) {
        basekit::ReadWriteLockable::ReadLock tokens(p->TokensLock());
        for (Token* t : p->Tokens()) {
            const bool match = info.tokenId != 0 ? t->info.tokenId == info.tokenId : SameToken(t->info, info);
            if (match) {
                t->AddRef();
                return t;
            }
        }
    }
    return nullptr;
}

void Manager::ReloadTokensContent(ReloadTokensWaitMode mode) const {
    basekit::ReadWriteLockable::ReadLock guard(providersLock);
    for (const Provider* p : providers) {
        if (p->IsLoaded()) (void)p->ReloadContent(mode);  // a module without the reload extension keeps its content
    }
}

void Manager::GetDigestMechanisms(std::vector<pki_alg_t>& algs) const {
    basekit::ReadWriteLockable::ReadLock guard(providersLock);
    for (const Provider* p : providers) {
        basekit::ReadWriteLockable::ReadLock tokens(p->TokensLock());
        for (const Token* t : p->Tokens()) {
            for (const MechanismInfo& m : t->digestMechanisms) {
                if (std::find(algs.begin(), algs.end(), m.alg) == algs.end()) algs.push_back(m.alg);
            }
        }
    }
}

void Manager::GetKeyPairGenMechanisms(const TokenInfo& info, std::vector<MechanismInfo>& keyGen,
                                      std::vector<MechanismInfo>& digest) const {
    TokenRef token(FindToken(info));
    if (!token) return;
    keyGen = token->keyPairGenMechanisms;
    digest = token->digestMechanisms;
}

bool Manager::IsTokenSupportMechanism(const TokenInfo& info, pki_alg_t alg) const {
    TokenRef token(FindToken(info));
    return token && token->IsAlgSupported(alg);
}

bool Manager::TokenChangePassword(const TokenInfo& info, const secret::String& oldPin, const secret::String& newPin,
                                  bool save, bool so, Logger* logger) {
    Logger& log = logger != nullptr ? *logger : *GetDefaultLogger();
    bool ok;
    {
        TokenRef token(FindToken(info));
        if (!token) return false;
        ok = token->ChangePassword(oldPin, newPin, so, &log);
    }
    // The saved PIN is always the user's.
    if (!so) {
        if (ok && save) {
            TokenPasswordSaveToDB(info, newPin, log);
        } else {
            TokenPasswordEraseFromDB(info, log);
        }
    }
    return ok;
}

bool Manager::TokenInitialize(const TokenInfo& info, const std::string& label, const secret::String& soPin,
                              const secret::String& userPin, bool save, Logger* logger) {
    Logger& log = logger != nullptr ? *logger : *GetDefaultLogger();
    bool ok;
    {
        TokenRef token(FindToken(info));
        if (!token) return false;
        ok = token->Initialize(label, soPin, userPin, &log);
    }
    if (ok && save) {
        TokenPasswordSaveToDB(info, userPin, log);
    } else {
        TokenPasswordEraseFromDB(info, log);
    }
    return ok;
}

void Manager::TokenLogout(const TokenInfo& info, Logger* logger) {
    TokenRef token(FindToken(info));
    if (token) token->Logout(logger);
}

}  // namespace PKCS11
