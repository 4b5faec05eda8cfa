// Slot events, the token poller and the vendor extensions.
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "zive_pkcs11.h"
#include "zive_stuff.h"

namespace {

// Runs a background thread that rescans readers and slots, counts changes per slot and wakes
// callers waiting for slot events. Each pass ends in a timed wait that a reload request or a stop
// cuts short, and the settings are read again before the next pass. Slot state is guarded by
// pkcs11.lock, the request and pass counters by g_reload_cv. The calls at the end read or set the
// random generator's state, flags and the log callback.
pthread_t g_poller;
// Keeps join_token_poller from joining a thread that was never created or was already joined,
// which pthread_join leaves undefined.
bool g_pollerStarted = false;
// Passes begun and passes ended, under g_reload_cv: a reload request waits
// for the end of a pass that began after it.
uint64_t g_passesBegun = 0, g_passesEnded = 0;

// Reads pkcs11.cfg again and takes the values under the module lock.
void reloadSettings() {
    // The file is read into a copy with the lock free; the lock is held only to swap in the
    // finished values, so slow file access blocks no caller.
    PKCS11Params fresh = pkcs11.settings;
    fresh.load(pkcs11.dataDir(false) + "pkcs11.cfg", pkcs11.sourceName);
    basekit::ReadWriteLockable::WriteLock guard(pkcs11.lock);
    pkcs11.settings = fresh;
}

// One scan. The readers are enumerated before the write lock is taken, and found then serves to
// tell which tokens and containers have gone.
void pollOnce() {
    std::vector<std::string> found;
    enum_readers(gInitialized, false);
    enum_slots(gInitialized, pkcs11.keysetType == 0, found, false);
    basekit::ReadWriteLockable::WriteLock guard(pkcs11.lock);
    // The flag is tested again because a finalise or an exit may have begun during the scan.
    for (size_t i = 0; i < pkcs11.slots.size() && gInitialized; ++i) {
        slot_info& s = *pkcs11.slots[i];
        if (!s.tokenPresent) continue;
        if (is_token_removed(i, found)) {
            // The count, the cleared state and the post belong together under the write lock, so a
            // woken waiter sees the slot already empty.
            ++s.pendingEvents;
            s.tokenPresent = false;
            s.keygen = false;
            reset_token_info(i);
            sem_post(&pkcs11.semaphore);
        } else if (adjust_removed_containers(i, found)) {
            // The token stays present and only some containers went; that counts as a slot event
            // too.
            ++s.pendingEvents;
            sem_post(&pkcs11.semaphore);
        }
    }
}

}  // namespace

void* token_poller(void*) {
    while (gInitialized) {
        {
            basekit::ConditionVariable::Lock guard(g_reload_cv);
            ++g_passesBegun;
        }
        pollOnce();
        {
            basekit::ConditionVariable::Lock guard(g_reload_cv);
            ++g_passesEnded;
            // With a newer request pending the notify is left to a later pass. Waiters compare
            // pass numbers, so they lose nothing but time.
            if (g_reload_counter == 0 && g_reload_waiters > 0) guard.NotifyAll();
        }
        {
            basekit::ConditionVariable::Lock guard(g_reload_cv);
            // Tested under the lock, so a request made during the pass skips the wait.
            if (g_reload_counter == 0 && gInitialized) guard.TimedWait(15);
            g_reload_counter = 0;
        }
        if (gInitialized) reloadSettings();
    }
    // Releases reload callers still waiting; they see gInitialized false and return.
    basekit::ConditionVariable::Lock guard(g_reload_cv);
    g_reload_counter = 0;
    guard.NotifyAll();
    return nullptr;
}

namespace {

// A host that exits without C_Finalize: the poller reads the module's state
// and the CSP's, so it ends before exit destroys them. Registered after the
// CSP's state was made (at C_Initialize), so it runs before those destructors.
void stop_poller_at_exit() {
    if (!gInitialized || !g_pollerStarted) return;
    gInitialized = false;
    {
        basekit::ConditionVariable::Lock guard(g_reload_cv);
        ++g_reload_counter;
        guard.NotifyAll();
    }
    join_token_poller();
}

}  // namespace

bool start_token_poller() {
    // A static local, so repeated starts register the handler just once.
    static const bool stoppedAtExit = atexit(stop_poller_at_exit) == 0;
    if (!stoppedAtExit) pkcs11_log(3, LOG_WARNING, "C_Initialize(): the token poller is not stopped at exit");
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
    pthread_attr_setstacksize(&attr, 0x100000);
    // Joinable, since both the finalise and the exit handler join it.
    g_pollerStarted = pthread_create(&g_poller, &attr, token_poller, nullptr) == 0;
    pthread_attr_destroy(&attr);
    return g_pollerStarted;
}

void join_token_poller() {
    if (!g_pollerStarted) return;
    pthread_join(g_poller, nullptr);
    g_pollerStarted = false;
}

namespace ks {

// Reports one slot per call and clears its count.
CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR) {
    if (pSlot == nullptr) {
        pkcs11_log(3, LOG_WARNING, "C_WaitForSlotEvent(): invalid argument pSlot");
        return CKR_ARGUMENTS_BAD;
    }
    if (!gInitialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    for (;;) {
        // The semaphore is only a wake-up hint; the counts decide. A wake-up that finds no count
        // goes back to waiting.
        if ((flags & CKF_DONT_BLOCK) == 0) {
            while (sem_wait(&pkcs11.semaphore) != 0 && errno == EINTR) {
            }
        }
        ModuleEntry call(ModuleEntry::SHARED);
        if (CK_RV rv = call.initialised()) return rv;
        for (size_t i = 0; i < pkcs11.slots.size(); ++i) {
            // Callers may run side by side under the shared lock; the atomic exchange gives an
            // event to one of them. Two events on one slot merge into one report.
            if (pkcs11.slots[i]->pendingEvents.exchange(0) != 0) {
                *pSlot = i;
                return CKR_OK;
            }
        }
        if (flags & CKF_DONT_BLOCK) return CKR_NO_EVENT;
    }
}

CK_RV C_ReloadSlotsRequest(CK_FLAGS flags) {
    if (!gInitialized) return CKR_OK;
    basekit::ConditionVariable::Lock guard(g_reload_cv);
    ++g_reload_counter;
    guard.NotifyAll();
    if (flags & 1) return CKR_OK;
    // If pass 5 is running (begun 5, ended 4), the caller waits until 6 passes have ended, because
    // pass 5 may have scanned before the request.
    const uint64_t after = g_passesBegun;
    ++g_reload_waiters;
    while (g_passesEnded <= after && gInitialized) guard.Wait();
    --g_reload_waiters;
    return CKR_OK;
}

// Bit 1 is always set and bit 0 marks a keygen slot, hence 3 or 2.
CK_RV C_GetTokenExtFlags(CK_SLOT_ID slotID, CK_ULONG_PTR pFlags) {
    if (pFlags == nullptr) return CKR_ARGUMENTS_BAD;
    basekit::ReadWriteLockable::ReadLock guard(pkcs11.lock);
    if (slotID >= pkcs11.slots.size()) return CKR_SLOT_ID_INVALID;
    *pFlags = pkcs11.slots[slotID]->keygen ? 3 : 2;
    return CKR_OK;
}

CK_RV C_RegisterLogCallback(pkcs11_log_callback_t callback) {
    pkcs11.logCallback = callback;
    return CKR_OK;
}

CK_RV C_GetRandomSeed(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG_PTR pulSeedLen) {
    // Declared outside the block so that the CSP call runs after the module entry has ended.
    Provider mp;
    {
        ModuleEntry call(ModuleEntry::SHARED);
        size_t slot;
        session_state* s;
        if (CK_RV rv = call.session("C_GetRandomSeed()", hSession, &slot, &s)) return rv;
        // The generator's state is a secret: only a logged-in session gets it.
        if (!pkcs11.slots[slot]->token.loggedIn) {
            pkcs11_log(1, LOG_WARNING, "C_GetRandomSeed(): not logged on token %s in slot %lu",
                       pkcs11.slots[slot]->token.tokenName.c_str(), slot);
            return CKR_USER_NOT_LOGGED_IN;
        }
        mp = pkcs11.moduleProvider;
    }
    // Clamped, as the CSP takes a 32-bit length. It is written back on failure too, so the caller
    // can learn the size needed.
    DWORD len = pulSeedLen != nullptr ? DWORD(std::min<CK_ULONG>(*pulSeedLen, 0xFFFFFFFFUL)) : 0;
    const BOOL ok = CAPI.CryptGetProvParam(mp.handle(), PP_RANDOM, pSeed, pulSeedLen != nullptr ? &len : nullptr, 0);
    const DWORD error = ok ? 0 : LGetLastError();
    if (pulSeedLen != nullptr) *pulSeedLen = len;
    if (ok) return CKR_OK;
    if (error == ERROR_MORE_DATA) return CKR_BUFFER_TOO_SMALL;
    pkcs11_log(1, LOG_ERROR, "C_GetRandomSeed(): failed to get ZIVE parameter (CPGetProvParam returns 0x%x)", error);
    return CKR_FUNCTION_FAILED;
}

CK_RV C_SetRandomSeed(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
    // Exclusive, because a container may be created and removed.
    ModuleEntry call(ModuleEntry::EXCLUSIVE);
    size_t slot;
    session_state* s;
    if (CK_RV rv = call.session("C_SetRandomSeed()", hSession, &slot, &s)) return rv;
    if ((pSeed == nullptr && ulSeedLen != 0) || ulSeedLen > 0xFFFFFFFFUL) return CKR_ARGUMENTS_BAD;
    const token_info& t = pkcs11.slots[slot]->token;
    Provider p;
    // The token's first container is preferred; a temporary one is made only when that gives no
    // valid provider.
    if (!t.containers.empty()) p = AcquireProvider(slot, 0, 0);
    int temporary = -1;
    if (!p.isValid()) {
        temporary = create_empty_container(slot, PROV_GOST_2001_DH);
        if (temporary < 0) {
            pkcs11_log(1, LOG_ERROR, "C_SetRandomSeed(): failed to create temp container");
            return CKR_FUNCTION_FAILED;
        }
        p = AcquireProvider(slot, size_t(temporary), 0);
    }
    CRYPT_DATA_BLOB data{DWORD(ulSeedLen), pSeed};
    const bool ok =
        p.isValid() && CAPI.CryptSetProvParam(p.handle(), PP_RANDOM, reinterpret_cast<const BYTE*>(&data), 0);
    if (!ok) pkcs11_log(1, LOG_ERROR, "C_SetRandomSeed(): failed to set ZIVE parameter");
    // The temporary container never stays behind.
    if (temporary >= 0) remove_container(slot, size_t(temporary), true);
    return ok ? CKR_OK : CKR_FUNCTION_FAILED;
}

}  // namespace ks
