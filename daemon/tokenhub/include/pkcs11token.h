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

// How a private key given in clear crosses to and from a token: under a
// session key of single DES (CKM_DES_CBC_PAD, 8-byte IV), of AES in CBC mode
// with padding (CKM_AES_CBC_PAD, 16-byte IV), or of AES key wrap with padding
// (CKM_AES_KEY_WRAP_PAD), in that order of preference.
enum class KeyTransport : uint8_t { kDesCbcPad, kAesCbcPad, kAesKeyWrapPad };

// "single DES (CKM_DES_CBC_PAD)" and so on, for the log.
TOKENHUB_API const char* KeyTransportName(KeyTransport transport);

// The transports one direction of that transfer tries, in order of
// preference: chosen once from the token's mechanism list when the token is
// found. A transport the token then refuses (CKR_MECHANISM_INVALID) is left
// behind for good, so that each refusal costs one attempt per token.
class TOKENHUB_API KeyTransportPlan {
public:
    KeyTransportPlan() = default;
    KeyTransportPlan(const KeyTransportPlan&) = delete;
    KeyTransportPlan& operator=(const KeyTransportPlan&) = delete;

    // Not while a transfer runs: the token sets its plans before it serves.
    void Set(const std::vector<KeyTransport>& order);
    // The position of the transport in use and that transport.
    size_t Position() const { return current_.load(); }
    KeyTransport At(size_t position) const { return order_[position]; }
    bool HasAfter(size_t position) const { return position + 1 < count_; }
    // Leaves `refused` behind; true for the one caller that did so.
    bool Advance(size_t refused) { return current_.compare_exchange_strong(refused, refused + 1); }

private:
    static const size_t kMax = 3;
    KeyTransport order_[kMax] = {KeyTransport::kDesCbcPad};
    size_t count_ = 1;
    std::atomic<size_t> current_{0};
};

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
    // How clear private keys reach the token and leave it.
    KeyTransportPlan keyImport;
    KeyTransportPlan keyExport;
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
    // The mechanism lists of the token into the lists above and `offered`;
    // false when the token could not give its list.
    bool ReadMechanisms(std::map<CK_MECHANISM_TYPE, CK_FLAGS>& offered);
    void ChooseKeyTransports(const std::map<CK_MECHANISM_TYPE, CK_FLAGS>& offered, bool listed);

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
