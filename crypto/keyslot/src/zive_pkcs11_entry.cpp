// The module's function list, initialisation and finalisation, the
// information functions, the mechanism list, and the functions it answers
// with CKR_FUNCTION_NOT_SUPPORTED.
#include <string.h>

#include "zive_pkcs11.h"
#include "zive_stuff.h"

// Starts and stops the module, answers the read-only information calls and builds the function
// table handed to callers. A start readies the CSP library, opens a module-wide provider, sets
// gInitialized, scans the slots if configured and starts the poller thread. C_Finalize undoes this
// in an order that ends the poller before the state it reads goes away. The slot and token queries
// test gInitialized, enter through ModuleEntry and test again, since a finalise can slip in
// between. A slot ID is an index into pkcs11.slots, which pkcs11.lock guards.
std::atomic<bool> gInitialized{false};
// Set by _InitializeExt from the CSP's version word; a start that fails before that point leaves
// the former value.
CspVersion gVersion;
// Guards the two counters below and the poller's pass counts. The poller's timed wait and blocked
// C_ReloadSlotsRequest callers share it, so wake-ups use NotifyAll and the reload callers test
// their condition again.
basekit::ConditionVariable g_reload_cv;
// Nonzero asks the poller to skip or cut short its wait. The poller sets it back to 0, so several
// requests made before one wake-up are served by a single pass.
uint32_t g_reload_counter = 0;
// Callers now blocked in C_ReloadSlotsRequest. After a pass the poller notifies only when this is
// above 0.
uint32_t g_reload_waiters = 0;

namespace {

// One row serves both mechanism queries: C_GetMechanismList copies out the type,
// C_GetMechanismInfo finds the row by type and reports the flags.
struct MechanismRow {
    CK_MECHANISM_TYPE type;
    CK_FLAGS flags;
};

// Row order is the order callers see, and the array length is the count reported, now 7. No row
// carries an encrypt, decrypt or derive flag, in line with the unsupported functions below. A row
// added here is announced to callers at once, so its operation has to exist first.
const MechanismRow kMechanisms[] = {
    {CKM_GOSTR3411, CKF_DIGEST},
    {CKM_GOSTR3411_12_256, CKF_DIGEST},
    {CKM_GOSTR3411_12_512, CKF_DIGEST},
    {CKM_GOSTR3410, CKF_SIGN | CKF_VERIFY},
    {CKM_GOSTR3410_512, CKF_SIGN | CKF_VERIFY},
    {CKM_GOSTR3410_KEY_PAIR_GEN, CKF_GENERATE_KEY_PAIR},
    {CKM_GOSTR3410_512_KEY_PAIR_GEN, CKF_GENERATE_KEY_PAIR},
};

// Under the shared module lock.
bool validSlot(CK_SLOT_ID id) { return id < pkcs11.slots.size(); }

// A token without a name of its own goes by its reader's name. The slot description and the token
// label both come from here, so they start from the same text.
std::string labelOf(const token_info& t) { return !t.tokenName.empty() ? t.tokenName : t.readerName; }

}  // namespace

// Shared body of C_Initialize (keysetType 0) and C_InitializeUser (keysetType 1). A failure before
// gInitialized is set returns an error and leaves the module uninitialised; a poller that can't
// start later on is only logged, and the result stays CKR_OK.
CK_RV _InitializeExt(uint32_t keysetType) {
    if (gInitialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    pkcs11.set_keyset_type(keysetType);
    pkcs11.load_settings();
    if (!zive_stuff_init(keysetType)) return CKR_FUNCTION_FAILED;
    // The 512-bit 2012 provider type is taken when the loader reports it, otherwise the 2001 type.
    // The provider opened with it stays open until C_Finalize, and C_GetRandomSeed uses it as
    // well.
    const DWORD type = LoaderProvider::Instance().isLoaded(PROV_GOST_2012_512) ? PROV_GOST_2012_512 : PROV_GOST_2001_DH;
    pkcs11.moduleProvider = Provider(nullptr, 0xf0000040, type, 0);
    DWORD version = 0, len = sizeof version;
    // len goes in as the size of the buffer and comes back as the size written, as
    // CryptGetProvParam defines it.
    if (!CAPI.CryptGetProvParam(pkcs11.moduleProvider.handle(), PP_VERSION, reinterpret_cast<BYTE*>(&version), &len,
                                0)) {
        pkcs11_log(1, LOG_ERROR, "C_Initialize(): failed to get CryptoPro version (CPGetProvParam returns 0x%x)",
                   LGetLastError());
        // The provider is dropped before zive_stuff_fini, because releasing its handle still needs
        // the library loaded.
        pkcs11.moduleProvider = Provider();
        (void)zive_stuff_fini();  // the start failed already; a failed unload only leaves the library mapped
        return CKR_FUNCTION_FAILED;
    }
    // Must come before start_token_poller: the thread loops while this flag is true and would
    // otherwise end at once.
    gInitialized = true;
    // The major number is in bits 8 to 15 and the minor in bits 0 to 7, so a version word of
    // 0x0509 gives major 5 and minor 9. Higher bits are ignored.
    gVersion.major = (version >> 8) & 0xff;
    gVersion.minor = version & 0xff;
    // With this setting off, the first scan is left to the poller, so the slot list may still be
    // empty just after the start returns.
    if (pkcs11.settings.enum_slots_on_init) {
        std::vector<std::string> found;
        enum_readers(gInitialized, true);
        // The names collected in found are not used here; the poller fills a list of its own on
        // each pass and compares it with the slots to spot removals.
        enum_slots(gInitialized, keysetType == 0, found, true);
        // Tokens found at start are no slot events.
        basekit::ReadWriteLockable::WriteLock guard(pkcs11.lock);
        for (auto& s : pkcs11.slots) s->pendingEvents = 0;
    }
    // Started after the first scan and the clearing of events, so the thread's first pass can't
    // overlap the scan and no event it raises is wiped out.
    if (!start_token_poller()) pkcs11_log(1, LOG_ERROR, "C_Initialize(): can't start the token poller, no slot events");
    return CKR_OK;
}

namespace ks {

// The argument is ignored, so a CK_C_INITIALIZE_ARGS passed here has no effect.
CK_RV C_Initialize(CK_VOID_PTR) { return _InitializeExt(0); }

// Besides being stored, type 1 makes the keysetType == 0 argument of enum_slots false, here and in
// each poller pass.
CK_RV C_InitializeUser(CK_VOID_PTR) { return _InitializeExt(1); }

// Works in stages: flag down, poller woken and joined, sessions and slots torn down, provider and
// library released, log closed. A second call gets CKR_CRYPTOKI_NOT_INITIALIZED, and
// _InitializeExt accepts a new start afterwards.
CK_RV C_Finalize(CK_VOID_PTR) {
    if (!gInitialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    {
        // Taking the lock for writing lets calls that already hold it finish before the flag
        // drops. A call that gets the lock later sees the flag down.
        basekit::ReadWriteLockable::WriteLock guard(pkcs11.lock);
        gInitialized = false;
        // Wakes a caller blocked in C_WaitForSlotEvent, which then tests the module state again
        // instead of sleeping on with no poller left to post.
        sem_post(&pkcs11.semaphore);
    }
    {
        // Holding this lock closes the gap between the poller's test and its wait: it either sees
        // the new state and skips the wait, or is already waiting and gets the notify. Otherwise
        // the join below could last until the wait times out.
        basekit::ConditionVariable::Lock guard(g_reload_cv);
        ++g_reload_counter;
        guard.NotifyAll();
    }
    // Joined with pkcs11.lock released, because a poller pass takes that lock for writing; holding
    // it here would deadlock. From here on the poller no longer touches the slots.
    join_token_poller();
    {
        basekit::ReadWriteLockable::WriteLock guard(pkcs11.lock);
        for (size_t i = 0; i < pkcs11.slots.size(); ++i) {
            slot_info& s = *pkcs11.slots[i];
            for (session_state& session : s.token.sessions) {
                // Handle 0 marks a free entry in the session table.
                if (session.handle == 0) continue;
                pkcs11_log(3, LOG_WARNING, "Call to C_Finalize() without closing session 0x%08lx", session.handle);
                // Sessions live inside the slot's token, so they are closed before
                // reset_token_info and before the slots are cleared.
                close_session(s, session);
            }
            reset_token_info(i);
        }
        pkcs11.slots.clear();
    }
    // Same order as in a failed start: the provider's handle goes first, the library after it.
    pkcs11.moduleProvider = Provider();
    (void)zive_stuff_fini();  // finalising: a failed unload only leaves the library mapped
    // The log is closed last, since the session warnings above still write to it. Clearing the
    // pointer keeps a later finalise from closing the same file twice.
    std::lock_guard<std::mutex> guard(pkcs11.logMutex);
    if (pkcs11.logFile != nullptr) {
        fclose(pkcs11.logFile);
        pkcs11.logFile = nullptr;
    }
    return CKR_OK;
}

// Needs no initialised module, because a caller usually fetches this table first and then calls
// C_Initialize through it. The pointer leads to a module-wide object, so the caller must not free
// it.
CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (list == nullptr) return CKR_ARGUMENTS_BAD;
    *list = &pkcs11_funcs_list;
    return CKR_OK;
}

// There is no gInitialized test, so this answers before C_Initialize and after C_Finalize as well.
CK_RV C_GetInfo(CK_INFO_PTR info) {
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    memset(info, 0, sizeof *info);
    info->cryptokiVersion = {2, 10};
    // PKCS #11 text fields have a fixed width, are padded with blanks and carry no terminating
    // zero; hence the sizeof and the ' ' fill, here and in the calls further down.
    snprintf_fill(reinterpret_cast<char*>(info->manufacturerID), sizeof info->manufacturerID, ' ', kManufacturer);
    info->flags = 0;
    // The CSP provider's name after its first blank (nothing before the
    // provider was first found).
    const std::string name = LoaderProvider::Instance().get(PROV_GOST_2001_DH).name;
    const size_t blank = name.find(' ');
    // A name "AB CD EF" has its first blank at index 2 and gives "CD EF"; a name without a blank
    // is used whole.
    const std::string description = blank == std::string::npos ? name : name.substr(blank + 1);
    snprintf_fill(reinterpret_cast<char*>(info->libraryDescription), sizeof info->libraryDescription, ' ',
                  description.c_str());
    info->libraryVersion = {4, 1};
    return CKR_OK;
}

// Follows the usual two-step protocol: a null list asks for the count alone, a real list is
// filled. In both cases *count ends up as the number of matching slots.
CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    if (!gInitialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (count == nullptr) return CKR_ARGUMENTS_BAD;
    ModuleEntry call(ModuleEntry::SHARED);
    // Second test, now inside the module entry: C_Finalize may have run between the first test and
    // this point.
    if (CK_RV rv = call.initialised()) return rv;
    std::vector<CK_SLOT_ID> ids;
    for (size_t i = 0; i < pkcs11.slots.size(); ++i) {
        // The IDs are slot positions and are not renumbered by the filter. With three slots and
        // tokens in 0 and 2, tokenPresent gives {0, 2} and a count of 2, otherwise {0, 1, 2}.
        if (!tokenPresent || pkcs11.slots[i]->tokenPresent) ids.push_back(i);
    }
    if (list != nullptr) {
        // Nothing is copied when the list is too short. With *count 1 and two matches the caller
        // gets 2 back and can retry with a larger list.
        if (*count < ids.size()) {
            *count = ids.size();
            return CKR_BUFFER_TOO_SMALL;
        }
        std::copy(ids.begin(), ids.end(), list);
    }
    *count = ids.size();
    return CKR_OK;
}

// An empty slot is a valid question here and gets a fixed description; only an ID past the end of
// the slot list is refused.
CK_RV C_GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
    if (!gInitialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    ModuleEntry call(ModuleEntry::SHARED);
    if (CK_RV rv = call.initialised()) return rv;
    if (!validSlot(slot)) {
        pkcs11_log(3, LOG_WARNING, "C_GetSlotInfo(): invalid slot ID %lu (total slots count is %u)", slot,
                   unsigned(pkcs11.slots.size()));
        return CKR_SLOT_ID_INVALID;
    }
    const slot_info& s = *pkcs11.slots[slot];
    const std::string description = s.tokenPresent ? labelOf(s.token) : "token not present";
    snprintf_fill(reinterpret_cast<char*>(info->slotDescription), sizeof info->slotDescription, ' ',
                  description.c_str());
    snprintf_fill(reinterpret_cast<char*>(info->manufacturerID), sizeof info->manufacturerID, ' ', kManufacturer);
    // This assignment sets the base value, so the removable bits have to be added after it.
    info->flags = s.tokenPresent ? CKF_TOKEN_PRESENT : 0;
    if (s.removable) info->flags |= CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
    info->hardwareVersion = {1, 0};
    info->firmwareVersion = {1, 0};
    return CKR_OK;
}

// Unlike C_GetSlotInfo, this refuses a slot without a token, because everything it reports is
// about the token.
CK_RV C_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    if (!gInitialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    ModuleEntry call(ModuleEntry::SHARED);
    if (CK_RV rv = call.initialised()) return rv;
    if (!validSlot(slot)) {
        pkcs11_log(3, LOG_WARNING, "C_GetTokenInfo(): invalid slot ID %lu (total slots count is %u)", slot,
                   unsigned(pkcs11.slots.size()));
        return CKR_SLOT_ID_INVALID;
    }
    const slot_info& s = *pkcs11.slots[slot];
    if (!s.tokenPresent) {
        pkcs11_log(1, LOG_WARNING, "C_GetTokenInfo(): token in slot %lu does not present", slot);
        return CKR_TOKEN_NOT_PRESENT;
    }
    // The filler shows only in utcTime, the one field not written below. CKF_CLOCK_ON_TOKEN is not
    // among the flags, so callers have no reason to read it.
    memset(info, 0x13, sizeof *info);
    const token_info& t = s.token;
    const std::string label = labelOf(t);
    snprintf_fill(reinterpret_cast<char*>(info->label), sizeof info->label, ' ', label.c_str());
    snprintf_fill(reinterpret_cast<char*>(info->manufacturerID), sizeof info->manufacturerID, ' ', kManufacturer);
    std::string model = label;
    // For media other than smart cards the model is the part of the label after the first
    // backslash: "AB\CD" gives "CD". A label without a backslash, or a smart card's label, is used
    // whole.
    if (s.media != MEDIA_SCARD) {
        const size_t slash = model.find('\\');
        if (slash != std::string::npos) model = model.substr(slash + 1);
    }
    snprintf_fill(reinterpret_cast<char*>(info->model), sizeof info->model, ' ', model.c_str());
    // Copies the full width of the target field, so t.serial must hold at least that many bytes.
    // It is taken as it stands, with no padding added.
    memcpy(info->serialNumber, t.serial, sizeof info->serialNumber);
    // CKF_LOGIN_REQUIRED is left out for a keygen slot, which tells callers that they need not log
    // in there.
    info->flags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | (s.keygen ? 0 : CKF_LOGIN_REQUIRED);
    info->ulMaxSessionCount = MAX_NUM_SESSION;
    // sessionCount fills both this and the read-write count, so each open session is reported as
    // read-write.
    info->ulSessionCount = CK_ULONG(t.sessionCount);
    info->ulMaxRwSessionCount = MAX_NUM_SESSION;
    info->ulRwSessionCount = CK_ULONG(t.sessionCount);
    info->ulMaxPinLen = 1024;
    info->ulMinPinLen = 0;
    // The four memory figures are constants, the same for each token, so callers can't judge free
    // space by them.
    info->ulTotalPublicMemory = 4711;
    info->ulFreePublicMemory = 4712;
    info->ulTotalPrivateMemory = 4713;
    info->ulFreePrivateMemory = 4714;
    info->hardwareVersion = {2, 0};
    info->firmwareVersion = {4, 1};
    return CKR_OK;
}

// There is no gInitialized test. After C_Finalize the slot list is empty, so any ID fails the
// range check and gives CKR_SLOT_ID_INVALID.
CK_RV C_GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
    {
        // The lock covers only the slot check; the table read below is constant and needs none.
        basekit::ReadWriteLockable::ReadLock guard(pkcs11.lock);
        if (!validSlot(slot)) return CKR_SLOT_ID_INVALID;
    }
    if (count == nullptr) return CKR_ARGUMENTS_BAD;
    const CK_ULONG n = sizeof kMechanisms / sizeof kMechanisms[0];
    // A list with room for 3 gets CKR_BUFFER_TOO_SMALL, *count set to 7 and no entries written.
    if (list != nullptr && *count < n) {
        *count = n;
        return CKR_BUFFER_TOO_SMALL;
    }
    *count = n;
    if (list != nullptr) {
        for (CK_ULONG i = 0; i < n; ++i) list[i] = kMechanisms[i].type;
    }
    return CKR_OK;
}

// The slot is checked before the null test on info, so a bad slot with a null info reports the
// slot.
CK_RV C_GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
    {
        basekit::ReadWriteLockable::ReadLock guard(pkcs11.lock);
        if (!validSlot(slot)) {
            pkcs11_log(3, LOG_WARNING, "C_GetMechanismInfo(): invalid slot ID %lu (total slots count is %u)", slot,
                       unsigned(pkcs11.slots.size()));
            return CKR_SLOT_ID_INVALID;
        }
    }
    if (info == nullptr) {
        pkcs11_log(3, LOG_WARNING, "C_GetMechanismInfo(): argument pInfo is NULL");
        return CKR_ARGUMENTS_BAD;
    }
    // Linear search, first match wins, so a type should have one row only. Both key sizes are
    // reported as 0 for each mechanism.
    for (const MechanismRow& m : kMechanisms) {
        if (m.type != type) continue;
        info->ulMinKeySize = 0;
        info->ulMaxKeySize = 0;
        info->flags = m.flags;
        return CKR_OK;
    }
    pkcs11_log(2, LOG_WARNING, "C_GetMechanismInfo(): type %d not supported", int(type));
    return CKR_MECHANISM_INVALID;
}

// A leftover of the standard's old parallel mode. The session lookup is there for its error code
// alone; slot and s are not used afterwards.
CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE session) {
    ModuleEntry call(ModuleEntry::SHARED);
    size_t slot;
    session_state* s;
    if (CK_RV rv = call.session("C_GetFunctionStatus()", session, &slot, &s)) return rv;
    return CKR_FUNCTION_NOT_PARALLEL;
}

// Same pattern as C_GetFunctionStatus: a bad session gets the lookup's error, a good one
// CKR_FUNCTION_NOT_PARALLEL.
CK_RV C_CancelFunction(CK_SESSION_HANDLE session) {
    ModuleEntry call(ModuleEntry::SHARED);
    size_t slot;
    session_state* s;
    if (CK_RV rv = call.session("C_CancelFunction()", session, &slot, &s)) return rv;
    return CKR_FUNCTION_NOT_PARALLEL;
}

// ---- Not supported ----

#define KS_NOT_SUPPORTED(name, text, ...) \
    CK_RV name(__VA_ARGS__) { return func_not_supported(text); }

// The parameters are unnamed and unread, so a bad handle or null pointer gets the same answer as a
// good one. Digest, sign and verify have their Update and Final steps in this group, which leaves
// only the single-call form of each.
KS_NOT_SUPPORTED(C_InitToken, "C_InitToken", CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR)
KS_NOT_SUPPORTED(C_InitPIN, "C_InitPIN()", CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG)
KS_NOT_SUPPORTED(C_GetOperationState, "C_GetOperationState()", CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR)
KS_NOT_SUPPORTED(C_SetOperationState, "C_SetOperationState()", CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG,
                 CK_OBJECT_HANDLE, CK_OBJECT_HANDLE)
KS_NOT_SUPPORTED(C_CopyObject, "C_CopyObject()", CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                 CK_OBJECT_HANDLE_PTR)
KS_NOT_SUPPORTED(C_GetObjectSize, "C_GetObjectSize()", CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ULONG_PTR)
KS_NOT_SUPPORTED(C_SetAttributeValue, "C_SetAttributeValue()", CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR,
                 CK_ULONG)
KS_NOT_SUPPORTED(C_EncryptInit, "C_EncryptInit", CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
KS_NOT_SUPPORTED(C_Encrypt, "C_Encrypt()", CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
KS_NOT_SUPPORTED(C_EncryptUpdate, "C_EncryptUpdate()", CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                 CK_ULONG_PTR)
KS_NOT_SUPPORTED(C_EncryptFinal, "C_EncryptFinal()", CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR)
KS_NOT_SUPPORTED(C_DecryptInit, "C_DecryptInit()", CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
KS_NOT_SUPPORTED(C_Decrypt, "C_Decrypt()", CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
KS_NOT_SUPPORTED(C_DecryptUpdate, "C_DecryptUpdate()", CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                 CK_ULONG_PTR)
KS_NOT_SUPPORTED(C_DecryptFinal, "C_DecryptFinal()", CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR)
KS_NOT_SUPPORTED(C_DigestUpdate, "C_DigestUpdate()", CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG)
KS_NOT_SUPPORTED(C_DigestKey, "C_DigestKey()", CK_SESSION_HANDLE, CK_OBJECT_HANDLE)
KS_NOT_SUPPORTED(C_DigestFinal, "C_DigestFinal()", CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR)
KS_NOT_SUPPORTED(C_SignUpdate, "C_SignUpdate()", CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG)
KS_NOT_SUPPORTED(C_SignFinal, "C_SignFinal()", CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR)
KS_NOT_SUPPORTED(C_SignRecoverInit, "C_SignRecoverInit()", CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
KS_NOT_SUPPORTED(C_SignRecover, "C_SignRecover()", CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
KS_NOT_SUPPORTED(C_VerifyUpdate, "C_VerifyUpdate()", CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG)
KS_NOT_SUPPORTED(C_VerifyFinal, "C_VerifyFinal()", CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG)
KS_NOT_SUPPORTED(C_VerifyRecoverInit, "C_VerifyRecoverInit()", CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
KS_NOT_SUPPORTED(C_VerifyRecover, "C_VerifyRecover()", CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                 CK_ULONG_PTR)
KS_NOT_SUPPORTED(C_DigestEncryptUpdate, "C_DigestEncryptUpdate()", CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG,
                 CK_BYTE_PTR, CK_ULONG_PTR)
KS_NOT_SUPPORTED(C_DecryptDigestUpdate, "C_DecryptDigestUpdate()", CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG,
                 CK_BYTE_PTR, CK_ULONG_PTR)
KS_NOT_SUPPORTED(C_SignEncryptUpdate, "C_SignEncryptUpdate()", CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                 CK_ULONG_PTR)
KS_NOT_SUPPORTED(C_DecryptVerifyUpdate, "C_DecryptVerifyUpdate()", CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG,
                 CK_BYTE_PTR, CK_ULONG_PTR)
KS_NOT_SUPPORTED(C_GenerateKey, "C_GenerateKey()", CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG,
                 CK_OBJECT_HANDLE_PTR)
KS_NOT_SUPPORTED(C_WrapKey, "C_WrapKey()", CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE,
                 CK_BYTE_PTR, CK_ULONG_PTR)
KS_NOT_SUPPORTED(C_DeriveKey, "C_DeriveKey()", CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR,
                 CK_ULONG, CK_OBJECT_HANDLE_PTR)

}  // namespace ks

namespace {

// Runs once, during static initialisation, and returns the table by value. A function missing here
// stays a null pointer in the table even if it is exported.
CK_FUNCTION_LIST makeFunctionList() {
    CK_FUNCTION_LIST f;
    // Zeroing first means a member not assigned below is null and not a random address.
    memset(&f, 0, sizeof f);
    f.version = {2, 10};
    // The table points at the ks functions and not at the exported names, so calls through it skip
    // the forwarding layer.
    f.C_Initialize = ks::C_Initialize;
    f.C_Finalize = ks::C_Finalize;
    f.C_GetInfo = ks::C_GetInfo;
    f.C_GetFunctionList = ks::C_GetFunctionList;
    f.C_GetSlotList = ks::C_GetSlotList;
    f.C_GetSlotInfo = ks::C_GetSlotInfo;
    f.C_GetTokenInfo = ks::C_GetTokenInfo;
    f.C_GetMechanismList = ks::C_GetMechanismList;
    f.C_GetMechanismInfo = ks::C_GetMechanismInfo;
    f.C_InitToken = ks::C_InitToken;
    f.C_InitPIN = ks::C_InitPIN;
    f.C_SetPIN = ks::C_SetPIN;
    f.C_OpenSession = ks::C_OpenSession;
    f.C_CloseSession = ks::C_CloseSession;
    f.C_CloseAllSessions = ks::C_CloseAllSessions;
    f.C_GetSessionInfo = ks::C_GetSessionInfo;
    f.C_GetOperationState = ks::C_GetOperationState;
    f.C_SetOperationState = ks::C_SetOperationState;
    f.C_Login = ks::C_Login;
    f.C_Logout = ks::C_Logout;
    f.C_CreateObject = ks::C_CreateObject;
    f.C_CopyObject = ks::C_CopyObject;
    f.C_DestroyObject = ks::C_DestroyObject;
    f.C_GetObjectSize = ks::C_GetObjectSize;
    f.C_GetAttributeValue = ks::C_GetAttributeValue;
    f.C_SetAttributeValue = ks::C_SetAttributeValue;
    f.C_FindObjectsInit = ks::C_FindObjectsInit;
    f.C_FindObjects = ks::C_FindObjects;
    f.C_FindObjectsFinal = ks::C_FindObjectsFinal;
    f.C_EncryptInit = ks::C_EncryptInit;
    f.C_Encrypt = ks::C_Encrypt;
    f.C_EncryptUpdate = ks::C_EncryptUpdate;
    f.C_EncryptFinal = ks::C_EncryptFinal;
    f.C_DecryptInit = ks::C_DecryptInit;
    f.C_Decrypt = ks::C_Decrypt;
    f.C_DecryptUpdate = ks::C_DecryptUpdate;
    f.C_DecryptFinal = ks::C_DecryptFinal;
    f.C_DigestInit = ks::C_DigestInit;
    f.C_Digest = ks::C_Digest;
    f.C_DigestUpdate = ks::C_DigestUpdate;
    f.C_DigestKey = ks::C_DigestKey;
    f.C_DigestFinal = ks::C_DigestFinal;
    f.C_SignInit = ks::C_SignInit;
    f.C_Sign = ks::C_Sign;
    f.C_SignUpdate = ks::C_SignUpdate;
    f.C_SignFinal = ks::C_SignFinal;
    f.C_SignRecoverInit = ks::C_SignRecoverInit;
    f.C_SignRecover = ks::C_SignRecover;
    f.C_VerifyInit = ks::C_VerifyInit;
    f.C_Verify = ks::C_Verify;
    f.C_VerifyUpdate = ks::C_VerifyUpdate;
    f.C_VerifyFinal = ks::C_VerifyFinal;
    f.C_VerifyRecoverInit = ks::C_VerifyRecoverInit;
    f.C_VerifyRecover = ks::C_VerifyRecover;
    f.C_DigestEncryptUpdate = ks::C_DigestEncryptUpdate;
    f.C_DecryptDigestUpdate = ks::C_DecryptDigestUpdate;
    f.C_SignEncryptUpdate = ks::C_SignEncryptUpdate;
    f.C_DecryptVerifyUpdate = ks::C_DecryptVerifyUpdate;
    f.C_GenerateKey = ks::C_GenerateKey;
    f.C_GenerateKeyPair = ks::C_GenerateKeyPair;
    f.C_WrapKey = ks::C_WrapKey;
    f.C_UnwrapKey = ks::C_UnwrapKey;
    f.C_DeriveKey = ks::C_DeriveKey;
    f.C_SeedRandom = ks::C_SeedRandom;
    f.C_GenerateRandom = ks::C_GenerateRandom;
    f.C_GetFunctionStatus = ks::C_GetFunctionStatus;
    f.C_CancelFunction = ks::C_CancelFunction;
    f.C_WaitForSlotEvent = ks::C_WaitForSlotEvent;
    return f;
}

}  // namespace

// C_GetFunctionList hands out the address of this object, so it has to live as long as the module.
// Static initialisers in other source files may run before it is filled and shouldn't call through
// it.
CK_FUNCTION_LIST pkcs11_funcs_list = makeFunctionList();
