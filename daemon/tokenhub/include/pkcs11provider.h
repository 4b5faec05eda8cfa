// One PKCS#11 module of the providers file: its library, function list and
// vendor entries, the tokens present in its slots and the thread that follows
// its slot events.
#pragma once

#include <p11-kit/pkcs11.h>
#include <pthread.h>

#include <atomic>
#include <vector>

#include "basekit/locks.h"
#include "pkcs11log.h"

namespace PKCS11 {

class Token;

// Vendor entries a module may export beside the standard function list.
class TOKENHUB_API ProviderFunctionsExt {
public:
    virtual ~ProviderFunctionsExt() {}
    [[nodiscard]] virtual CK_RV C_GetRandomSeed(unsigned long session, unsigned char* buffer,
                                                unsigned long* length) = 0;
    [[nodiscard]] virtual CK_RV C_SetRandomSeed(unsigned long session, unsigned char* data, unsigned long length) = 0;
    [[nodiscard]] virtual CK_RV C_GetTokenExtFlags(unsigned long slot, unsigned long* flags) = 0;
    [[nodiscard]] virtual CK_RV C_ReloadSlotsRequest(unsigned long flags) = 0;
};

// Entries looked up by name; a missing one answers CKR_FUNCTION_NOT_SUPPORTED.
class TOKENHUB_API ProviderFunctionsExtLocal : public ProviderFunctionsExt {
public:
    typedef CK_RV (*GetRandomSeedFn)(unsigned long, unsigned char*, unsigned long*);
    typedef CK_RV (*SetRandomSeedFn)(unsigned long, unsigned char*, unsigned long);
    typedef CK_RV (*RegisterLogCallbackFn)(void (*)(int, int, const char*, const char*));
    typedef CK_RV (*GetTokenExtFlagsFn)(unsigned long, unsigned long*);
    typedef CK_RV (*ReloadSlotsRequestFn)(unsigned long);
    typedef CK_RV (*InitializeUserFn)(void*);

    explicit ProviderFunctionsExtLocal(void* library);

    [[nodiscard]] CK_RV C_GetRandomSeed(unsigned long session, unsigned char* buffer, unsigned long* length) override;
    [[nodiscard]] CK_RV C_SetRandomSeed(unsigned long session, unsigned char* data, unsigned long length) override;
    [[nodiscard]] CK_RV C_GetTokenExtFlags(unsigned long slot, unsigned long* flags) override;
    [[nodiscard]] CK_RV C_ReloadSlotsRequest(unsigned long flags) override;

    GetRandomSeedFn getRandomSeed;
    SetRandomSeedFn setRandomSeed;
    RegisterLogCallbackFn registerLogCallback;
    GetTokenExtFlagsFn getTokenExtFlags;
    ReloadSlotsRequestFn reloadSlotsRequest;
    InitializeUserFn initializeUser;
};

class TOKENHUB_API Provider {
public:
    Provider();
    ~Provider();
    Provider(const Provider&) = delete;
    Provider& operator=(const Provider&) = delete;

    // Loads and initialises the module; true when C_Initialize succeeded
    // (judge the provider by info.loaded).
    [[nodiscard]] bool Initialize(const ProviderInfo& info);
    [[nodiscard]] bool InitializeCryptoki();
    void ReloadTokens();
    // True when the slot's token was already listed.
    bool TokenInsert(CK_SLOT_ID slot, bool notify);
    bool TokenRemove(CK_SLOT_ID slot, bool notify);
    void OnSlotEvent(CK_SLOT_ID slot, bool present);
    void StartWaitEvents();
    static void* SlotEventsThreadProc(void* self);
    void EnumTokens(std::vector<TokenInfo>& list, pki_alg_t alg) const;
    [[nodiscard]] bool ReloadContent(int mode) const;

    const ProviderInfo& Info() const { return info; }
    bool IsLoaded() const { return info.loaded; }
    CK_FUNCTION_LIST_PTR Functions() const { return functions; }
    ProviderFunctionsExt* ExtFunctions() const { return extFunctions; }
    CK_VERSION CryptokiVersion() const { return cryptokiVersionNumber; }
    bool IsVersionAtLeast220() const;
    bool EventThreadStarted() const { return eventThreadStarted; }
    // Guards the token list; shared for lookups.
    const basekit::ReadWriteLockable& TokensLock() const { return lock; }
    const std::vector<Token*>& Tokens() const { return tokens; }

    // Every token object made from this provider counts itself here, so that
    // the module is finalised only after the last of them has gone.
    void TokenObjectCreated();
    void TokenObjectDestroyed();

    // Log text of the provider: "provider: name (path)".
    std::string Text() const;

    // The start-up handshake and the polling period of slot-event threads, in seconds.
    static void SetSlotEventTimings(int startWait, int pollPeriod);

private:
    basekit::ReadWriteLockable lock;
    void* library = nullptr;
    pthread_t eventThread{};
    ProviderInfo info;
    CK_FUNCTION_LIST_PTR functions = nullptr;
    ProviderFunctionsExt* extFunctions = nullptr;
    CK_VERSION cryptokiVersionNumber{0, 0};
    std::vector<Token*> tokens;
    bool eventThreadStarted = false;
    bool eventThreadStopped = false;
    std::atomic<bool> finalizing{false};  // the destructor asked the event thread to stop
    bool initialized = false;             // C_Initialize succeeded: C_Finalize is owed
    basekit::ConditionVariable eventCond;
    basekit::ConditionVariable liveTokensCond;
    unsigned liveTokens = 0;
};

}  // namespace PKCS11
