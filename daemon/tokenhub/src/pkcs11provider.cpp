#include "pkcs11provider.h"

#include <dlfcn.h>

#include "pkcs11token.h"
#include "strbuf.h"
#include "tokenhub.h"
#include "tokenhub_internal.h"

namespace PKCS11 {

namespace {

int g_startWaitSeconds = 2;
int g_pollPeriodSeconds = 5;

// The module's own log lines, forwarded to the default logger.
void pkcs11_log_bridge_(int level, int kind, const char* source, const char* message) {
    const Logger::Level_t mapped = level == 1 ? 0 : level == 2 ? 1 : 2;
    Logger* log = Manager::GetDefaultLogger();
    if (kind == 30) {
        log->pkcs11Error(mapped, source, message);
    } else if (kind == 20) {
        log->pkcs11Warning(mapped, source, message);
    } else {
        log->pkcs11Info(mapped, source, message);
    }
}

template <class Fn>
Fn Lookup(void* library, const char* name) {
    return reinterpret_cast<Fn>(dlsym(library, name));
}

}  // namespace

ProviderFunctionsExtLocal::ProviderFunctionsExtLocal(void* library)
    : getRandomSeed(Lookup<GetRandomSeedFn>(library, "C_GetRandomSeed")),
      setRandomSeed(Lookup<SetRandomSeedFn>(library, "C_SetRandomSeed")),
      registerLogCallback(Lookup<RegisterLogCallbackFn>(library, "C_RegisterLogCallback")),
      getTokenExtFlags(Lookup<GetTokenExtFlagsFn>(library, "C_GetTokenExtFlags")),
      reloadSlotsRequest(Lookup<ReloadSlotsRequestFn>(library, "C_ReloadSlotsRequest")),
      initializeUser(Lookup<InitializeUserFn>(library, "C_InitializeUser")) {}

CK_RV ProviderFunctionsExtLocal::C_GetRandomSeed(unsigned long session, unsigned char* buffer, unsigned long* length) {
    return getRandomSeed != nullptr ? getRandomSeed(session, buffer, length) : CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV ProviderFunctionsExtLocal::C_SetRandomSeed(unsigned long session, unsigned char* data, unsigned long length) {
    return setRandomSeed != nullptr ? setRandomSeed(session, data, length) : CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV ProviderFunctionsExtLocal::C_GetTokenExtFlags(unsigned long slot, unsigned long* flags) {
    return getTokenExtFlags != nullptr ? getTokenExtFlags(slot, flags) : CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV ProviderFunctionsExtLocal::C_ReloadSlotsRequest(unsigned long flags) {
    return reloadSlotsRequest != nullptr ? reloadSlotsRequest(flags) : CKR_FUNCTION_NOT_SUPPORTED;
}

void Provider::SetSlotEventTimings(int startWait, int pollPeriod) {
    g_startWaitSeconds = startWait;
    g_pollPeriodSeconds = pollPeriod;
}

Provider::Provider() = default;

std::string Provider::Text() const { return "provider: " + info.name + " (" + info.path + ")"; }

bool Provider::IsVersionAtLeast220() const {
    return cryptokiVersionNumber.major > 2 || (cryptokiVersionNumber.major == 2 && cryptokiVersionNumber.minor >= 20);
}

void Provider::TokenObjectCreated() {
    basekit::ConditionVariable::Lock guard(liveTokensCond);
    ++liveTokens;
}

void Provider::TokenObjectDestroyed() {
    basekit::ConditionVariable::Lock guard(liveTokensCond);
    --liveTokens;
    guard.NotifyAll();
}

bool Provider::Initialize(const ProviderInfo& request) {
    info.name = request.name;
    info.path = request.path;
    Logger& log = *Manager::GetDefaultLogger();
    const std::string nameAndPath = info.name + " (" + info.path + ")";
    library = dlopen(info.path.c_str(), RTLD_NOW);
    if (library == nullptr) {
        log.LogInfo(1, ("Can't open pkcs11 provider library: " + nameAndPath).c_str());
        return false;
    }
    CK_C_GetFunctionList getFunctionList = Lookup<CK_C_GetFunctionList>(library, "C_GetFunctionList");
    if (getFunctionList == nullptr) {
        log.LogInfo(1, ("Can't get functions list from pkcs11 provider library: " + nameAndPath).c_str());
        dlclose(library);
        library = nullptr;
        return false;
    }
    CK_FUNCTION_LIST_PTR list = nullptr;
    const CK_RV rv = getFunctionList(&list);
    if (rv != CKR_OK || list == nullptr) {
        log.LogError(1, "C_GetFunctionList", rv, Text().c_str());
        dlclose(library);
        library = nullptr;
        return false;
    }
    functions = list;
    ProviderFunctionsExtLocal* ext = new ProviderFunctionsExtLocal(library);
    extFunctions = ext;
    if (ext->registerLogCallback != nullptr) ext->registerLogCallback(pkcs11_log_bridge_);
    return InitializeCryptoki();
}

bool Provider::InitializeCryptoki() {
    Logger& log = *Manager::GetDefaultLogger();
    // The manager calls modules from several threads: let them lock with the OS.
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    CK_RV rv = functions->C_Initialize(&args);
    info.alreadyInitialized = rv == CKR_CRYPTOKI_ALREADY_INITIALIZED;
    if (info.alreadyInitialized) {
        log.LogInfo(2, ("Duplicated pkcs11 provider: " + info.name + " (" + info.path + ")").c_str());
        return false;
    }
    if (rv != CKR_OK) {
        log.LogError(0, "C_Initialize", rv, Text().c_str());
        return false;
    }
    initialized = true;
    CK_INFO ci{};
    rv = functions->C_GetInfo(&ci);
    if (rv != CKR_OK) {
        log.LogError(0, "C_GetInfo", rv, Text().c_str());
        return true;
    }
    info.libraryDescription = TrimField(ci.libraryDescription, sizeof ci.libraryDescription);
    info.manufacturerID = TrimField(ci.manufacturerID, sizeof ci.manufacturerID);
    pkcs11_version_to_string(ci.libraryVersion, info.libraryVersion);
    pkcs11_version_to_string(ci.cryptokiVersion, info.cryptokiVersion);
    cryptokiVersionNumber = ci.cryptokiVersion;
    info.loaded = true;
    return true;
}

void Provider::ReloadTokens() {
    if (functions == nullptr) return;
    Logger& log = *Manager::GetDefaultLogger();
    CK_ULONG count = 0;
    CK_RV rv = functions->C_GetSlotList(CK_TRUE, nullptr, &count);
    if (rv != CKR_OK) {
        log.LogError(0, "C_GetSlotList", rv, Text().c_str());
        return;
    }
    if (count == 0) return;
    std::vector<CK_SLOT_ID> slots(count);
    rv = functions->C_GetSlotList(CK_TRUE, slots.data(), &count);
    if (rv != CKR_OK) {
        strbuf_out_t<1024> text;
        text.str(Text()).str(", slotnum: ").u64(count);
        log.LogError(0, "C_GetSlotList", rv, text.c_str());
        return;
    }
    if (count < slots.size()) slots.resize(count);
    for (CK_SLOT_ID slot : slots) TokenInsert(slot, false);
}

bool Provider::TokenInsert(CK_SLOT_ID slot, bool notify) {
    if (!info.loaded) return false;
    bool listed = false;
    TokenInfo copy;
    {
        basekit::ReadWriteLockable::WriteLock guard(lock);
        if (!info.loaded) return false;
        Token* fresh = new Token(this, slot);
        Token* kept = nullptr;
        for (Token* t : tokens) {
            if (t->slotId == slot) {
                kept = t;
                break;
            }
        }
        if (kept != nullptr) {
            Token::Release(fresh);
            listed = true;
        } else {
            tokens.push_back(fresh);
            kept = fresh;
        }
        copy = kept->info;
    }
    if (!listed) {
        strbuf_out_t<1024> text;
        text.str("TokenInsert: ").str(copy.label).str(" / ").str(copy.serialNumber).str(", slot id: ").u64(slot);
        text.str(", ").str(Text());
        Manager::GetDefaultLogger()->LogInfo(1, text.c_str());
        if (notify && Callbacks.OnTokenInsert != nullptr) Callbacks.OnTokenInsert(copy);
    }
    return listed;
}

bool Provider::TokenRemove(CK_SLOT_ID slot, bool notify) {
    bool found = false;
    TokenInfo copy;
    {
        basekit::ReadWriteLockable::WriteLock guard(lock);
        for (auto it = tokens.begin(); it != tokens.end(); ++it) {
            if ((*it)->slotId == slot) {
                Token* token = *it;
                copy = token->info;
                tokens.erase(it);
                Token::Release(token);
                found = true;
                break;
            }
        }
    }
    if (found) {
        strbuf_out_t<1024> text;
        text.str("TokenRemove: ").str(copy.label).str(" / ").str(copy.serialNumber).str(", slot id: ").u64(slot);
        text.str(", ").str(Text());
        Manager::GetDefaultLogger()->LogInfo(1, text.c_str());
        if (notify && Callbacks.OnTokenRemove != nullptr) Callbacks.OnTokenRemove(copy);
    }
    return found;
}

void Provider::OnSlotEvent(CK_SLOT_ID slot, bool present) {
    if (present) {
        TokenRemove(slot, false);
        TokenInsert(slot, true);
        Manager::Instance().LoginSavedTokens(nullptr);
    } else {
        TokenRemove(slot, true);
    }
}

void Provider::StartWaitEvents() {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return;
    const bool attrOk = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE) == 0 &&
                        pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM) == 0 &&
                        pthread_attr_setstacksize(&attr, 1048576) == 0;
    const bool created = attrOk && pthread_create(&eventThread, &attr, SlotEventsThreadProc, this) == 0;
    pthread_attr_destroy(&attr);
    if (!created) {
        eventThreadStarted = false;
        return;
    }
    eventThreadStarted = true;
    bool stopped;
    {
        basekit::ConditionVariable::Lock guard(eventCond);
        if (!eventThreadStopped) guard.TimedWait(g_startWaitSeconds);
        stopped = eventThreadStopped;
    }
    if (stopped) {
        // The module reports no slot events at all.
        eventThreadStarted = false;
        pthread_join(eventThread, nullptr);
        eventThreadStopped = false;
    }
}

void* Provider::SlotEventsThreadProc(void* self) {
    Provider* p = static_cast<Provider*>(self);
    CK_FLAGS waitFlags = 0;
    for (;;) {
        CK_SLOT_ID slot = 0;
        const CK_RV rv = p->functions->C_WaitForSlotEvent(waitFlags, &slot, nullptr);
        if (rv == CKR_OK) {
            if (p->finalizing) break;
            CK_SLOT_INFO si{};
            const CK_RV infoRv = p->functions->C_GetSlotInfo(slot, &si);
            if (infoRv != CKR_OK) {
                strbuf_out_t<1024> text;
                text.str("slot id: ").u64(slot).str(", ").str(p->Text());
                Manager::GetDefaultLogger()->LogError(0, "C_GetSlotInfo", infoRv, text.c_str());
            } else {
                p->OnSlotEvent(slot, (si.flags & CKF_TOKEN_PRESENT) != 0);
            }
            continue;
        }
        if (rv == CKR_NO_EVENT && waitFlags == 0) continue;
        if (rv == CKR_NO_EVENT) {
            basekit::ConditionVariable::Lock guard(p->eventCond);
            if (p->finalizing) break;  // set before the provider stops being loaded
            guard.TimedWait(g_pollPeriodSeconds);
            if (p->finalizing) break;
            continue;
        }
        if (rv == CKR_FUNCTION_NOT_SUPPORTED && waitFlags == 0) {
            waitFlags = CKF_DONT_BLOCK;
            continue;
        }
        break;
    }
    basekit::ConditionVariable::Lock guard(p->eventCond);
    p->eventThreadStopped = true;
    guard.NotifyAll();
    return nullptr;
}

void Provider::EnumTokens(std::vector<TokenInfo>& list, pki_alg_t alg) const {
    basekit::ReadWriteLockable::ReadLock guard(lock);
    for (const Token* t : tokens) {
        if (t->IsAlgSupported(alg)) list.push_back(t->info);
    }
}

bool Provider::ReloadContent(int mode) const {
    if (extFunctions == nullptr) return false;
    return extFunctions->C_ReloadSlotsRequest(mode == Manager::ReloadWait ? 0 : 1) == CKR_OK;
}

Provider::~Provider() {
    finalizing = true;
    if (info.loaded) {
        std::vector<Token*> dropped;
        std::vector<CK_SLOT_ID> slots;
        {
            basekit::ReadWriteLockable::WriteLock guard(lock);
            info.loaded = false;
            for (Token* t : tokens) {
                slots.push_back(t->slotId);
                if (Callbacks.OnTokenRemove != nullptr) Callbacks.OnTokenRemove(t->info);
            }
            dropped.swap(tokens);
        }
        for (Token* t : dropped) Token::Release(t);
        // Sessions still open on a token object keep it, and so the module, alive:
        // wait for the last of them without holding the provider lock.
        {
            basekit::ConditionVariable::Lock guard(liveTokensCond);
            while (liveTokens != 0) guard.Wait();
        }
        for (CK_SLOT_ID slot : slots) functions->C_CloseAllSessions(slot);
    }
    if (eventThreadStarted) {
        {
            basekit::ConditionVariable::Lock guard(eventCond);
            if (!eventThreadStopped) guard.NotifyAll();
        }
        // A blocking module wakes from C_WaitForSlotEvent when it is finalised.
        if (initialized) {
            functions->C_Finalize(nullptr);
            initialized = false;
        }
        pthread_join(eventThread, nullptr);
    }
    if (initialized) functions->C_Finalize(nullptr);
    delete extFunctions;
    extFunctions = nullptr;
    functions = nullptr;
    if (library != nullptr) dlclose(library);
}

}  // namespace PKCS11
