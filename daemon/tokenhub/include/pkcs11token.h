// One token in one slot of a provider: its description, the system
// algorithms its mechanisms serve, its login state and its pool of open
// session handles. Shared between threads by a reference count.
#pragma once

#include <p11-kit/pkcs11.h>

#include <atomic>
#include <deque>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "basekit/locks.h"
#include "pkcs11log.h"
#include "secret_wipe.h"

namespace PKCS11 {

class Provider;

TOKENHUB_API void pkcs11_version_to_string(const CK_VERSION& version, std::string& out);

class TOKENHUB_API Token {
public:
    Token(Provider* provider, CK_SLOT_ID slot);
    ~Token();
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;

    void AddRef();
    // Drops one reference; the last one destroys the token.
    static void Release(Token* token);
    int RefCount() const;

    void ReloadMechanisms();
    bool IsAlgSupported(pki_alg_t alg) const;

    CK_SESSION_HANDLE AcquireSessionHandle(Logger* logger);
    CK_SESSION_HANDLE AcquireSessionHandleUnlocked(basekit::ConditionVariable::Lock& lock, Logger& logger);
    void ReleaseSessionHandle(CK_SESSION_HANDLE handle);

    [[nodiscard]] bool Login(bool so, const secret::String& pin, bool save, Logger* logger);
    [[nodiscard]] bool LoginUnlocked(CK_SESSION_HANDLE handle, bool so, const secret::String& pin, bool save,
                                     Logger& logger);
    void Logout(Logger* logger);
    void LogoutUnlocked(CK_SESSION_HANDLE handle, Logger& logger);
    [[nodiscard]] bool ChangePassword(const secret::String& oldPin, const secret::String& newPin, bool so,
                                      Logger* logger);
    [[nodiscard]] bool Initialize(const std::string& label, const secret::String& soPin, const secret::String& userPin,
                                  Logger* logger);

    // "label / serial"
    std::string Text() const;
    // False for a token its module reports as not initialised (the empty
    // slot SoftHSM2 always offers): it has no sessions and takes no PIN
    // until Initialize.
    bool Initialized() const { return initialized.load(); }

    // Where the private part of a preshared key was last found on this token,
    // so that its next read need not search the whole token. Only a hint: the
    // reader checks that the handle still names the key's part and searches
    // afresh when it does not. Key creation and deletion, logins, logouts and
    // initialisation forget every hint.
    struct PresharedKeyHint {
        CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
        bool named = false;  // kept under its name in the label (no CKA_ID)
    };
    bool FindPresharedKeyHint(const std::string& name, PresharedKeyHint& hint) const;
    void RememberPresharedKey(const std::string& name, const PresharedKeyHint& hint);
    void ForgetPresharedKey(const std::string& name);
    void ForgetPresharedKeys();

    // Where the private key of a CKA_ID was last found, for the signatures
    // of every IKE SA that key authenticates: a hint as the preshared keys'
    // are (the signer checks that the handle still names a private key of
    // that id), forgotten with them at logins, logouts and initialisation
    // (ForgetKeyHints), and at the key's deletion.
    void ForgetKeyHints();  // both kinds
    bool FindPrivateKeyHint(const std::string& id, CK_OBJECT_HANDLE& handle) const;
    void RememberPrivateKey(const std::string& id, CK_OBJECT_HANDLE handle);
    void ForgetPrivateKey(const std::string& id);

    Provider* const provider;
    const CK_SLOT_ID slotId;
    unsigned long extFlags = 0;
    TokenInfo info;
    std::vector<MechanismInfo> mechanisms;
    std::vector<MechanismInfo> keyPairGenMechanisms;
    std::vector<MechanismInfo> digestMechanisms;
    std::vector<MechanismInfo> signMechanisms;
    bool soLoggedIn = false;
    // Held exclusively while the login state changes, shared by session operations.
    basekit::ReadWriteLockable loginLock;

    // Pending PIN requests of the manager's prompt coordination, by kind (0 user, 1 SO).
    basekit::ObjectLevelLockable mutex;
    std::list<const void*> pendingRequests[2];
    unsigned pendingCount[2] = {0, 0};

private:
    void CloseAllPooled();

    int refCount = 1;
    std::deque<CK_SESSION_HANDLE> freeSessions;
    basekit::ConditionVariable sessionCond;
    unsigned openSessionCount = 0;
    bool initializing = false;
    std::atomic<bool> initialized{true};

    basekit::ObjectLevelLockable hintMutex;
    std::map<std::string, PresharedKeyHint> presharedKeyHints;
    std::map<std::string, CK_OBJECT_HANDLE> privateKeyHints;
};

}  // namespace PKCS11
