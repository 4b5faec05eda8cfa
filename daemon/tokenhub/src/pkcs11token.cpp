/*
 * Represents one PKCS#11 slot: reads the token's description and mechanisms, pools its sessions,
 * and carries out login, PIN change and initialisation. Construction fills info, then the
 * mechanism lists, from which the private key transports are chosen. Callers borrow a session
 * handle and must give it back, since Initialize waits until every session opened is in the pool.
 * Login, Logout and ChangePassword borrow a handle first, then take loginLock exclusively, then
 * sessionCond; methods ending in Unlocked rely on the caller holding sessionCond. Cached key
 * handles sit under a lock of their own and are dropped whenever the login state is about to
 * change.
 */
#include "pkcs11token.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

#include "pkcs11provider.h"
#include "strbuf.h"
#include "tokenhub.h"
#include "tokenhub_internal.h"

namespace PKCS11 {

namespace {

// Token ids are unique among live tokens and never 0.
std::atomic<uint32_t> g_nextTokenId{1};

// PKCS#11 requires CKF_SERIAL_SESSION on each open. Read/write is needed because C_InitPIN and
// C_SetPIN refuse a read-only session, and an open read-only session bars the security officer's
// login.
const CK_FLAGS kSessionFlags = CKF_SERIAL_SESSION | CKF_RW_SESSION;

Logger& Use(Logger* logger) { return logger != nullptr ? *logger : *Manager::GetDefaultLogger(); }

// The transports `offered` (a token's mechanisms and their flags) gives one
// direction: those whose mechanisms it lists with the functions the direction
// needs (the key's generation; encryption and unwrapping for the import,
// wrapping and decryption for the export). Nothing offered gives single DES
// alone; `listed` false (the token could not say) all three in turn.
std::vector<KeyTransport> KeyTransportsOffered(const std::map<CK_MECHANISM_TYPE, CK_FLAGS>& offered, bool listed,
                                               bool exporting) {
    if (!listed) return {KeyTransport::kDesCbcPad, KeyTransport::kAesCbcPad, KeyTransport::kAesKeyWrapPad};
    auto has = [&](CK_MECHANISM_TYPE type, CK_FLAGS flags) {
        const auto found = offered.find(type);
        // Each bit asked for must be present. With CKF_ENCRYPT | CKF_UNWRAP wanted, a mechanism
        // offering CKF_ENCRYPT alone does not count.
        return found != offered.end() && (found->second & flags) == flags;
    };
    // The session key encrypts the clear key and the token unwraps it, or the
    // token wraps its key and the session key decrypts it.
    const CK_FLAGS cipher = exporting ? CKF_WRAP | CKF_DECRYPT : CKF_ENCRYPT | CKF_UNWRAP;
    const bool aesKey = has(CKM_AES_KEY_GEN, CKF_GENERATE);
    std::vector<KeyTransport> order;
    if (has(CKM_DES_KEY_GEN, CKF_GENERATE) && has(CKM_DES_CBC_PAD, cipher)) order.push_back(KeyTransport::kDesCbcPad);
    if (aesKey && has(CKM_AES_CBC_PAD, cipher)) order.push_back(KeyTransport::kAesCbcPad);
    // The key wrap itself is computed here from the token's AES blocks.
    if (aesKey && has(CKM_AES_KEY_WRAP_PAD, exporting ? CKF_WRAP : CKF_UNWRAP) &&
        has(CKM_AES_ECB, exporting ? CKF_DECRYPT : CKF_ENCRYPT)) {
        order.push_back(KeyTransport::kAesKeyWrapPad);
    }
    // The result is never empty, which ChooseKeyTransports relies on when it calls front().
    if (order.empty()) order.push_back(KeyTransport::kDesCbcPad);
    return order;
}

}  // namespace

void pkcs11_version_to_string(const CK_VERSION& version, std::string& out) {
    char text[16];
    snprintf(text, sizeof text, "%u.%u", unsigned(version.major), unsigned(version.minor));
    out = text;
}

// A failed C_GetTokenInfo does not stop construction: the object lives on with the label
// "undefined". The count raised at the provider here is lowered by the destructor.
Token::Token(Provider* owner, CK_SLOT_ID slot) : provider(owner), slotId(slot) {
    provider->TokenObjectCreated();
    uint32_t id = g_nextTokenId.fetch_add(1);
    if (id == 0) id = g_nextTokenId.fetch_add(1);
    info.tokenId = id;

    Logger& log = *Manager::GetDefaultLogger();
    CK_FUNCTION_LIST_PTR f = provider->Functions();
    CK_TOKEN_INFO ti{};
    const CK_RV rv = f->C_GetTokenInfo(slotId, &ti);
    if (rv != CKR_OK) {
        strbuf_out_t<1024> text;
        text.str(provider->Text()).str(", slot id: ").u64(slotId);
        log.LogError(0, "C_GetTokenInfo", rv, text.c_str());
        info.label = "undefined";
    } else {
        info.label = TrimField(ti.label, sizeof ti.label);
        info.manufacturerID = TrimField(ti.manufacturerID, sizeof ti.manufacturerID);
        info.model = TrimField(ti.model, sizeof ti.model);
        info.serialNumber = TrimField(ti.serialNumber, sizeof ti.serialNumber);
        pkcs11_version_to_string(ti.hardwareVersion, info.hardwareVersion);
        pkcs11_version_to_string(ti.firmwareVersion, info.firmwareVersion);
        info.trustCapable = provider->IsVersionAtLeast220();
        info.loginRequired = (ti.flags & CKF_LOGIN_REQUIRED) != 0;
        info.writeProtected = (ti.flags & CKF_WRITE_PROTECTED) != 0;
        initialized = (ti.flags & CKF_TOKEN_INITIALIZED) != 0;
    }
    unsigned long flags = 0;
    if (provider->ExtFunctions()->C_GetTokenExtFlags(slotId, &flags) == CKR_OK) {
        extFlags = flags;
        info.vendorExtFlag = (flags & 4) != 0;
    }
    ReloadMechanisms();
}

Token::~Token() {
    CloseAllPooled();
    provider->TokenObjectDestroyed();
}

// Closes the idle sessions only; a handle that is lent out is not in the list. openSessionCount is
// left as it is, so Initialize, which goes on using the object, resets it itself.
void Token::CloseAllPooled() {
    CK_FUNCTION_LIST_PTR f = provider->Functions();
    for (CK_SESSION_HANDLE handle : freeSessions) f->C_CloseSession(handle);
    freeSessions.clear();
}

void Token::AddRef() {
    basekit::ObjectLevelLockable::Lock guard(mutex);
    ++refCount;
}

// The count is lowered under the mutex, but the delete waits until the guard is gone: the mutex is
// a member of the token and must not be destroyed while held.
void Token::Release(Token* token) {
    bool last;
    {
        basekit::ObjectLevelLockable::Lock guard(token->mutex);
        last = --token->refCount == 0;
    }
    if (last) delete token;
}

int Token::RefCount() const {
    basekit::ObjectLevelLockable::Lock guard(mutex);
    return refCount;
}

std::string Token::Text() const { return info.label + " / " + info.serialNumber; }

bool Token::FindPresharedKeyHint(const std::string& name, PresharedKeyHint& hint) const {
    basekit::ObjectLevelLockable::Lock guard(hintMutex);
    const auto found = presharedKeyHints.find(name);
    if (found == presharedKeyHints.end()) return false;
    hint = found->second;
    return true;
}

void Token::RememberPresharedKey(const std::string& name, const PresharedKeyHint& hint) {
    basekit::ObjectLevelLockable::Lock guard(hintMutex);
    presharedKeyHints[name] = hint;
}

void Token::ForgetPresharedKey(const std::string& name) {
    basekit::ObjectLevelLockable::Lock guard(hintMutex);
    presharedKeyHints.erase(name);
}

void Token::ForgetPresharedKeys() {
    basekit::ObjectLevelLockable::Lock guard(hintMutex);
    presharedKeyHints.clear();
}

// Runs before each login, logout and initialisation, as a handle of a private object does not
// survive a logout and a stale one must not be found again.
void Token::ForgetKeyHints() {
    basekit::ObjectLevelLockable::Lock guard(hintMutex);
    presharedKeyHints.clear();
    privateKeyHints.clear();
}

bool Token::FindPrivateKeyHint(const std::string& id, CK_OBJECT_HANDLE& handle) const {
    basekit::ObjectLevelLockable::Lock guard(hintMutex);
    const auto found = privateKeyHints.find(id);
    if (found == privateKeyHints.end()) return false;
    handle = found->second;
    return true;
}

void Token::RememberPrivateKey(const std::string& id, CK_OBJECT_HANDLE handle) {
    basekit::ObjectLevelLockable::Lock guard(hintMutex);
    privateKeyHints[id] = handle;
}

void Token::ForgetPrivateKey(const std::string& id) {
    basekit::ObjectLevelLockable::Lock guard(hintMutex);
    privateKeyHints.erase(id);
}

// A list that was read but turned out empty is treated like one that could not be read, so all
// three transports stay in play instead of single DES alone.
void Token::ReloadMechanisms() {
    std::map<CK_MECHANISM_TYPE, CK_FLAGS> offered;
    const bool listed = ReadMechanisms(offered);
    ChooseKeyTransports(offered, listed && !offered.empty());
}

// Fills `offered` with the flags of each mechanism the token describes and sorts those
// MechanismToAlg knows into the lists by use. Returns false only if the list itself cannot be
// read; one mechanism that fails is logged and skipped.
bool Token::ReadMechanisms(std::map<CK_MECHANISM_TYPE, CK_FLAGS>& offered) {
    Logger& log = *Manager::GetDefaultLogger();
    CK_FUNCTION_LIST_PTR f = provider->Functions();
    const std::string tok = "token: " + Text();
    CK_ULONG count = 0;
    CK_RV rv = f->C_GetMechanismList(slotId, nullptr, &count);
    if (rv != CKR_OK) {
        log.LogError(1, "C_GetMechanismList", rv, tok.c_str());
        return false;
    }
    std::vector<CK_MECHANISM_TYPE> types(count);
    rv = f->C_GetMechanismList(slotId, types.data(), &count);
    if (rv != CKR_OK) {
        strbuf_out_t<1024> text;
        text.str(tok).str(", machanisms count: ").u64(count);
        log.LogError(1, "C_GetMechanismList", rv, text.c_str());
        return false;
    }
    // The second call may report another count than the first. If 40 were announced and 38 filled
    // in, the two leftover zeros would read as CKM_RSA_PKCS_KEY_PAIR_GEN, whose value is 0; a
    // larger count must not grow the list either.
    types.resize(count < types.size() ? count : types.size());
    for (CK_MECHANISM_TYPE type : types) {
        CK_MECHANISM_INFO mi{};
        rv = f->C_GetMechanismInfo(slotId, type, &mi);
        if (rv != CKR_OK) {
            strbuf_out_t<1024> text;
            text.str(tok).str(", machanism: ").u64(type);
            log.LogError(1, "C_GetMechanismInfo", rv, text.c_str());
            continue;
        }
        // Recorded before the MechanismToAlg test, so the transport choice also sees mechanisms
        // that have no algorithm id here.
        offered[type] = mi.flags;
        pki_alg_t alg = 0;
        if (!MechanismToAlg(type, alg)) {
            strbuf_out_t<1024> text;
            const uint32_t flags32 = static_cast<uint32_t>(mi.flags);
            // Least significant byte first: flags 0x00012345 give the bytes 45 23 01 00.
            const uint8_t flagBytes[4] = {uint8_t(flags32), uint8_t(flags32 >> 8), uint8_t(flags32 >> 16),
                                          uint8_t(flags32 >> 24)};
            text.str("Unknown machanism: ").u64(type).str(", flags: ").hex(flagBytes, 4);
            if (mi.ulMinKeySize != 0 || mi.ulMaxKeySize != 0) {
                text.str(", key len: ").u64(mi.ulMinKeySize).str(", ").u64(mi.ulMaxKeySize);
            }
            text.str(", token: ").str(Text());
            log.LogInfo(2, text.c_str());
            continue;
        }
        MechanismInfo m;
        m.alg = alg;
        m.mechanism = static_cast<uint32_t>(type);
        m.flags = static_cast<uint32_t>(mi.flags);
        m.minKeySize = static_cast<uint32_t>(mi.ulMinKeySize);
        m.maxKeySize = static_cast<uint32_t>(mi.ulMaxKeySize);
        if (mi.flags & CKF_GENERATE_KEY_PAIR) keyPairGenMechanisms.push_back(m);
        if (mi.flags & CKF_DIGEST) digestMechanisms.push_back(m);
        if (mi.flags & CKF_SIGN) signMechanisms.push_back(m);
        mechanisms.push_back(m);
    }
    // A token that signs with GOST R 34.10-2001 and hashes with the 256-bit
    // GOST R 34.11-2012 can make and use 256-bit GOST R 34.10-2012 keys.
    if (IsAlgSupported(PKI_HASH_GOST3411_2012_256) && IsAlgSupported(PKI_ALG_GOST3410_2001)) {
        // Must follow the loop, since IsAlgSupported searches digestMechanisms and signMechanisms.
        // These entries go to the two lists by use and not to `mechanisms`, which holds what the
        // token itself reported.
        keyPairGenMechanisms.push_back(
            MechanismInfo{PKI_ALG_GOST3410_2012_256, CKM_GOSTR3410, CKF_GENERATE_KEY_PAIR, 512, 512});
        signMechanisms.push_back(
            MechanismInfo{PKI_ALG_GOST3410_2012_256, CKM_GOSTR3410, CKF_SIGN | CKF_VERIFY, 512, 512});
    }
    return true;
}

void Token::ChooseKeyTransports(const std::map<CK_MECHANISM_TYPE, CK_FLAGS>& offered, bool listed) {
    const std::vector<KeyTransport> import = KeyTransportsOffered(offered, listed, false);
    const std::vector<KeyTransport> exported = KeyTransportsOffered(offered, listed, true);
    keyImport.Set(import);
    keyExport.Set(exported);
    std::string text = std::string("Private key transport: import under ") + KeyTransportName(import.front()) +
                       ", export under " + KeyTransportName(exported.front());
    if (!listed) text += " (the token lists no mechanisms: the others in turn if it refuses that)";
    Manager::GetDefaultLogger()->LogInfo(1, (text + ", token: " + Text()).c_str());
}

const char* KeyTransportName(KeyTransport transport) {
    switch (transport) {
        case KeyTransport::kDesCbcPad: return "single DES (CKM_DES_CBC_PAD)";
        case KeyTransport::kAesCbcPad: return "AES CBC with padding (CKM_AES_CBC_PAD)";
        case KeyTransport::kAesKeyWrapPad: return "AES key wrap with padding (CKM_AES_KEY_WRAP_PAD)";
    }
    return "?";
}

// Entries past kMax are dropped, and an empty order becomes single DES, so a plan holds at least
// one transport. current_ returns to 0, the first of the new order.
void KeyTransportPlan::Set(const std::vector<KeyTransport>& order) {
    count_ = 0;
    for (KeyTransport t : order) {
        if (count_ < kMax) order_[count_++] = t;
    }
    if (count_ == 0) order_[count_++] = KeyTransport::kDesCbcPad;
    current_.store(0);
}

// Splits `alg` into a digest part and a key part. The digest must be among digestMechanisms; the
// key must be among signMechanisms, either bare or with the further bits PKI_ALG_NO_VARIANT_MASK
// keeps. A part that is 0 asks for nothing, so a bare digest passes on the digest test alone.
bool Token::IsAlgSupported(pki_alg_t alg) const {
    if (alg == 0) return true;
    const pki_alg_t hash = alg & PKI_ALG_HASH_MASK;
    if (hash != 0) {
        bool found = false;
        for (const MechanismInfo& m : digestMechanisms) found = found || m.alg == hash;
        if (!found) return false;
    }
    const pki_alg_t key = alg & PKI_ALG_KEY_MASK;
    if (key == 0) return true;
    for (const MechanismInfo& m : signMechanisms) {
        if (m.alg == key || m.alg == (alg & PKI_ALG_NO_VARIANT_MASK)) return true;
    }
    return false;
}

CK_SESSION_HANDLE Token::AcquireSessionHandle(Logger* logger) {
    basekit::ConditionVariable::Lock lock(sessionCond);
    return AcquireSessionHandleUnlocked(lock, Use(logger));
}

// Tries an idle session, then a new one, and waits for a returned one when the module has no more
// to give. CK_INVALID_HANDLE means there is nothing to give back later.
CK_SESSION_HANDLE Token::AcquireSessionHandleUnlocked(basekit::ConditionVariable::Lock& lock, Logger& logger) {
    while (initializing) lock.Wait();
    if (!freeSessions.empty()) {
        const CK_SESSION_HANDLE handle = freeSessions.front();
        freeSessions.pop_front();
        return handle;
    }
    CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
    const CK_RV rv = provider->Functions()->C_OpenSession(slotId, kSessionFlags, nullptr, nullptr, &handle);
    if (rv == CKR_OK && handle != CK_INVALID_HANDLE) {
        ++openSessionCount;
        return handle;
    }
    // Waiting makes sense only if this object has opened sessions that can come back. With a count
    // of 0 nobody here would wake the waiter, so the error is reported instead.
    if (rv == CKR_SESSION_COUNT && openSessionCount > 0) {
        // The module's limit is reached: wait for a borrower to return a handle.
        for (;;) {
            while (initializing) lock.Wait();
            if (!freeSessions.empty()) {
                handle = freeSessions.front();
                freeSessions.pop_front();
                return handle;
            }
            lock.Wait();
        }
    }
    // A token nobody initialised has no session to open: that is its state,
    // not a failure to report at every look at the token list.
    if (rv == CKR_TOKEN_NOT_RECOGNIZED && !initialized) return CK_INVALID_HANDLE;
    logger.LogError(0, "C_OpenSession", rv, ("token: " + Text()).c_str());
    return CK_INVALID_HANDLE;
}

// Wakes all waiters because they wait for different things: a borrower needs one free handle,
// Initialize needs the whole pool. Waking one alone could pick the thread that cannot go on yet.
void Token::ReleaseSessionHandle(CK_SESSION_HANDLE handle) {
    basekit::ConditionVariable::Lock lock(sessionCond);
    freeSessions.push_back(handle);
    lock.NotifyAll();
}

// Login state belongs to the token as a whole in PKCS#11, so any one open session will do for the
// logout. After a failure other than CKR_USER_NOT_LOGGED_IN the flags stay set, as the login may
// still be in force.
void Token::LogoutUnlocked(CK_SESSION_HANDLE handle, Logger& logger) {
    if (!soLoggedIn && !info.userLoggedIn) return;
    ForgetKeyHints();
    const CK_RV rv = provider->Functions()->C_Logout(handle);
    if (rv == CKR_OK || rv == CKR_USER_NOT_LOGGED_IN) {
        // Logged before the flags are cleared, since soLoggedIn tells the logger whose logout this
        // was.
        logger.LogTokenLogout(info, soLoggedIn);
        info.userLoggedIn = false;
        soLoggedIn = false;
    } else {
        logger.LogTokenLogoutFail(info, soLoggedIn, rv);
    }
}

bool Token::LoginUnlocked(CK_SESSION_HANDLE handle, bool so, const secret::String& pin, bool save, Logger& logger) {
    ForgetKeyHints();
    CK_UTF8CHAR_PTR pinBytes = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data()));
    if (so) {
        // PKCS#11 allows one kind of login at a time, so a user login has to end before the
        // officer's can begin.
        LogoutUnlocked(handle, logger);
        const CK_RV rv = provider->Functions()->C_Login(handle, CKU_SO, pinBytes, pin.size());
        soLoggedIn = rv == CKR_OK;
        if (soLoggedIn) {
            logger.LogTokenLoginSO(info);
            return true;
        }
        logger.LogTokenLoginFail(info, true, false, rv);
        return false;
    }
    if (soLoggedIn) {
        logger.LogTokenLoginFail(info, false, save, CKR_SESSION_READ_WRITE_SO_EXISTS);
        return false;
    }
    const CK_RV rv = provider->Functions()->C_Login(handle, CKU_USER, pinBytes, pin.size());
    if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) {
        info.userLoggedIn = true;
        logger.LogTokenLoginUser(info, save);
        return true;
    }
    logger.LogTokenLoginFail(info, false, save, rv);
    return false;
}

bool Token::Login(bool so, const secret::String& pin, bool save, Logger* logger) {
    Logger& log = Use(logger);
    // Borrowed before loginLock is taken: waiting for a free session with that lock held
    // exclusively could block the very borrower that has to finish its work under the shared lock
    // and return one.
    const CK_SESSION_HANDLE handle = AcquireSessionHandle(&log);
    bool result;
    {
        basekit::ReadWriteLockable::WriteLock write(loginLock);
        basekit::ConditionVariable::Lock lock(sessionCond);
        result = LoginUnlocked(handle, so, pin, save, log);
    }
    if (handle != CK_INVALID_HANDLE) ReleaseSessionHandle(handle);
    return result;
}

void Token::Logout(Logger* logger) {
    Logger& log = Use(logger);
    const CK_SESSION_HANDLE handle = AcquireSessionHandle(&log);
    {
        basekit::ReadWriteLockable::WriteLock write(loginLock);
        basekit::ConditionVariable::Lock lock(sessionCond);
        LogoutUnlocked(handle, log);
    }
    if (handle != CK_INVALID_HANDLE) ReleaseSessionHandle(handle);
}

// Success is decided by a fresh login with the new PIN, not by C_SetPIN alone. Afterwards a user
// stays logged in, while the officer is logged out. With a wrong old PIN the earlier login is gone
// as well, because the logout comes first.
bool Token::ChangePassword(const secret::String& oldPin, const secret::String& newPin, bool so, Logger* logger) {
    Logger& log = Use(logger);
    const CK_SESSION_HANDLE handle = AcquireSessionHandle(&log);
    bool result = false;
    {
        basekit::ReadWriteLockable::WriteLock write(loginLock);
        basekit::ConditionVariable::Lock lock(sessionCond);
        LogoutUnlocked(handle, log);
        if (LoginUnlocked(handle, so, oldPin, false, log)) {
            CK_UTF8CHAR_PTR oldBytes = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(oldPin.data()));
            CK_UTF8CHAR_PTR newBytes = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(newPin.data()));
            const CK_RV rv = provider->Functions()->C_SetPIN(handle, oldBytes, oldPin.size(), newBytes, newPin.size());
            if (rv != CKR_OK) {
                log.LogError(1, "ChangePassword->C_SetPIN", rv, ("token: " + Text()).c_str());
                // The security officer is never left logged in by a failed change.
                if (so) LogoutUnlocked(handle, log);
            } else {
                LogoutUnlocked(handle, log);
                result = LoginUnlocked(handle, so, newPin, false, log);
                if (result && so) LogoutUnlocked(handle, log);
            }
        }
    }
    if (handle != CK_INVALID_HANDLE) ReleaseSessionHandle(handle);
    return result;
}

// Wipes and relabels the token, then sets the user PIN through an officer login. While it runs,
// `initializing` holds off borrowers. False means that C_InitToken, the new session, the officer
// login or C_InitPIN failed, or that another initialisation was under way.
bool Token::Initialize(const std::string& label, const secret::String& soPin, const secret::String& userPin,
                       Logger* logger) {
    Logger& log = Use(logger);
    const std::string tok = "token: " + Text();
    CK_FUNCTION_LIST_PTR f = provider->Functions();
    const CK_SESSION_HANDLE handle = AcquireSessionHandle(&log);
    basekit::ConditionVariable::Lock lock(sessionCond);
    // The borrowed session goes back so that the wait below can end: with 3 sessions opened and
    // one still lent, the pool holds 2 and the wait lasts until the third returns. `handle` stays
    // open for the logout.
    if (handle != CK_INVALID_HANDLE) freeSessions.push_back(handle);
    if (initializing) return false;
    initializing = true;
    while (freeSessions.size() != openSessionCount) lock.Wait();

    if (soLoggedIn || info.userLoggedIn) LogoutUnlocked(handle, log);
    ForgetKeyHints();
    // C_InitToken fails while the application has a session open on the token, so the pool is
    // emptied first and C_CloseAllSessions ends whatever remains.
    CloseAllPooled();
    openSessionCount = 0;
    CK_RV rv = f->C_CloseAllSessions(slotId);
    if (rv != CKR_OK) log.LogError(1, "Initialize->C_CloseAllSessions", rv, tok.c_str());
    // After the sessions are gone nobody is logged in any more.
    info.userLoggedIn = false;
    soLoggedIn = false;

    unsigned char paddedLabel[32];
    // The label field is exactly 32 bytes, blank-padded and without a terminator: "abc" becomes 3
    // letters and 29 blanks, and a longer label is cut to its first 32 bytes.
    memset(paddedLabel, ' ', sizeof paddedLabel);
    memcpy(paddedLabel, label.data(), label.size() < 32 ? label.size() : 32);
    CK_UTF8CHAR_PTR so = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(soPin.data()));
    CK_UTF8CHAR_PTR user = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(userPin.data()));
    bool result = false;
    rv = f->C_InitToken(slotId, so, soPin.size(), paddedLabel);
    if (rv != CKR_OK) {
        log.LogError(1, "Initialize->C_InitToken", rv, tok.c_str());
    } else {
        // Set as soon as C_InitToken succeeds. If a later step fails, the token counts as
        // initialised although the method returns false.
        initialized = true;
        CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
        rv = f->C_OpenSession(slotId, kSessionFlags, nullptr, nullptr, &session);
        if (rv != CKR_OK) {
            log.LogError(1, "Initialize->C_OpenSession", rv, tok.c_str());
        } else {
            rv = f->C_Login(session, CKU_SO, so, soPin.size());
            if (rv != CKR_OK) {
                log.LogError(1, "Initialize->C_Login", rv, tok.c_str());
            } else {
                rv = f->C_InitPIN(session, user, userPin.size());
                // The outcome is fixed here, before rv is reused; a failing logout is logged but
                // does not undo a PIN already set.
                result = rv == CKR_OK;
                if (!result) log.LogError(1, "Initialize->C_InitPIN", rv, tok.c_str());
                rv = f->C_Logout(session);
                if (rv != CKR_OK) log.LogError(1, "Initialize->C_Logout", rv, tok.c_str());
            }
            // The initialisation session is closed here rather than left to the next one.
            f->C_CloseSession(session);
        }
    }
    // Cleared before the wake-up, as woken borrowers test it again under the lock.
    initializing = false;
    lock.NotifyAll();
    return result;
}

}  // namespace PKCS11
