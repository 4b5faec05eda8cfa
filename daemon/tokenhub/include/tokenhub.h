// The token manager: the ordered list of PKCS#11 providers kept in
// pkcs11_providers.cfg, token lookups, the saved PINs of tokens.cfg and the
// logins made with them or with PINs a person enters.
#pragma once

#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "basekit/locks.h"
#include "pkcs11log.h"
#include "pkcs11provider.h"
#include "pkcs11token.h"
#include "tokenhub_records.h"

namespace PKCS11 {

class TOKENHUB_API Manager {
public:
    enum ReloadTokensWaitMode { ReloadNoWait = 0, ReloadWait = 1 };

    static Manager& Instance();
    static Logger* GetDefaultLogger();
    static Logger* SetDefaultLogger(Logger* logger);

    // The 32-byte mask of the PINs in tokens.cfg; the built-in default stays
    // in force until a host sets its own (before it loads providers).
    static void SetPinMask(const uint8_t (&mask)[32]);

    void SetTokenPasswordHandler(TokenPasswordHandler* handler);

    void LoadProviders();
    [[nodiscard]] bool AddProvider(ProviderInfo& info, bool save);
    void DelProvider(const ProviderInfo& info);
    void LevelUpProvider(const ProviderInfo& info);
    void FreeProviders();

    void EnumProviders(std::vector<ProviderInfo>& list) const;
    void EnumTokens(std::vector<TokenInfo>& list, const ProviderInfo* filter, pki_alg_t alg) const;
    void EnumTrustedTokens(std::vector<TokenInfo>& list) const;
    // A counted reference (release it with Token::Release), or null.
    Token* FindToken(const TokenInfo& info) const;
    void ReloadTokensContent(ReloadTokensWaitMode mode) const;
    void GetDigestMechanisms(std::vector<pki_alg_t>& algs) const;
    void GetKeyPairGenMechanisms(const TokenInfo& info, std::vector<MechanismInfo>& keyGen,
                                 std::vector<MechanismInfo>& digest) const;
    bool IsTokenSupportMechanism(const TokenInfo& info, pki_alg_t alg) const;

    // PINs come and go in their wiping holders, from where they are read to
    // the module's call.
    [[nodiscard]] bool TokenChangePassword(const TokenInfo& info, const secret::String& oldPin,
                                           const secret::String& newPin, bool save, bool so, Logger* logger);
    [[nodiscard]] bool TokenInitialize(const TokenInfo& info, const std::string& label, const secret::String& soPin,
                                       const secret::String& userPin, bool save, Logger* logger);
    void TokenLogout(const TokenInfo& info, Logger* logger);

    [[nodiscard]] bool TokenLogin(const TokenInfo& info, bool so, const secret::String& pin, bool save, Logger* logger);
    [[nodiscard]] bool TokenLoginUnlocked(Token* token, bool so, const secret::String& pin, bool saved, Logger& logger);
    // The caller holds a reference to the token. With a PIN given, only logs in.
    [[nodiscard]] bool RequestTokenPasswordAndLogin(Token* token, bool so, const secret::String* pin, Logger& logger);
    void LoginSavedTokens(Logger* logger) const;
    void GetTokensPasswordSaved(std::vector<TokenInfo>& tokens);

private:
    Manager() = default;
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    basekit::ReadWriteLockable providersLock;
    std::vector<Provider*> providers;
    // Written under loginMutex; read without it only to skip a prompt nobody can answer.
    std::atomic<TokenPasswordHandler*> passwordHandler{nullptr};
    basekit::ObjectLevelLockable loginMutex;
};

}  // namespace PKCS11
