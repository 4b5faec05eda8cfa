// Bridge module 6, the daemon's front of the PKCS#11 token manager, with the
// PIN prompter that asks a console tool for a token's PIN and the logger that
// turns the manager's reports into events.
#pragma once

#include <string>

#include "tokenhub.h"

// Registers the listener, installs the PIN prompter and the logger, loads the
// providers and logs in the tokens whose PINs are saved.
void TokenhubListenerInit();
// Removes the prompter and the listener and unloads the providers.
void TokenhubListenerFinit();

// Offers every crypto plug-in 64 fresh bytes from the token, in registry
// order, until the token cannot give more; for tokens that arrive and after
// command 15 seeded one.
void TokenhubListener_OnTokenInsert_(const PKCS11::TokenInfo& token);
// The same for each token of a provider that arrives.
void TokenhubListener_OnProviderInsert_(const PKCS11::ProviderInfo& provider);

// count random bytes from the token through a session of its own; true on success.
[[nodiscard]] bool TokenhubListener_GenerateRandom(const PKCS11::TokenInfo& token, std::string& out, unsigned count);

// The token manager's PIN handler: notification 1 to a console tool, or, when
// none answers, notification 0 to all and a wall message.
class TokenPasswordListener : public PKCS11::TokenPasswordHandler {
public:
    [[nodiscard]] bool EnterTokenPassword(const PKCS11::TokenInfo& token, bool so, secret::String& pin,
                                          bool& save) override;
    void SendTokenLoginResult(const PKCS11::TokenInfo& token, bool so, bool ok) override;
};

// The token manager's reports as events of the event log.
class PKCS11_Logger_wrap : public PKCS11::Logger {
public:
    void LogError(const char* place, unsigned long rv) override;
    void LogError(Severity_t severity, const char* place, unsigned long rv, const char* message) override;
    void LogInfo(Severity_t severity, const char* message) override;
    void LogAddProvider(const PKCS11::ProviderInfo& provider, bool added, const char* reason) override;
    void LogTokenPasswordSave(const PKCS11::TokenInfo& token) override;
    void LogTokenPasswordErase(const PKCS11::TokenInfo& token) override;
    void LogTokenLoginUser(const PKCS11::TokenInfo& token, bool saved) override;
    void LogTokenLoginSO(const PKCS11::TokenInfo& token) override;
    void LogTokenLoginFail(const PKCS11::TokenInfo& token, bool so, bool saved, unsigned long rv) override;
    void LogTokenLogout(const PKCS11::TokenInfo& token, bool so) override;
    void LogTokenLogoutFail(const PKCS11::TokenInfo& token, bool so, unsigned long rv) override;
    void pkcs11Info(Level_t level, const char* source, const char* message) override;
    void pkcs11Warning(Level_t level, const char* source, const char* message) override;
    void pkcs11Error(Level_t level, const char* source, const char* message) override;
};

// The program a PIN warning is shown with, run without a shell.
extern const char* const kWallProgram;  // "/usr/bin/wall"
// The warning text of a token that waits for its PIN.
std::string pin_warning_text(const PKCS11::TokenInfo& token, bool so);
