// The console's client of the daemon's PKCS#11 token manager (bridge module
// 6) on the pool's "Tokens" session: providers and their tokens, logins,
// PINs, initialisation and reloads.
#pragma once

#include <vector>

#include "cmdlink/client.h"
#include "frame/token_wire.h"  // the bridge form of PKCS11::ProviderInfo and PKCS11::TokenInfo
#include "tokenhub_records.h"

// Every operation returns false without sending when no "Tokens" session can
// be had, and false when the command fails (connection, time-out, a response
// code other than 0, a refused login). A reply shorter than its layout throws
// CommandStreamError, which is left to the caller.
//
// The two long commands (TokenInitialize, ReloadAll) run on a worker thread
// while OnExecuteCommand runs on the caller's: each program derives its own
// controller and shows there that it waits.
class VpnTokensController : public SendCommandProgress::IdleLoop {
public:
    // Module 6 command ids.
    enum Command : long {
        CmdEnumProviders = 0,
        CmdEnumTokens = 1,
        CmdLogin = 2,
        CmdLogout = 3,
        CmdInitialize = 4,
        CmdChangePassword = 5,
        CmdProviderLoad = 6,
        CmdProviderUnload = 7,
        CmdProviderLevelUp = 8,
        CmdReloadAll = 14,
        CmdInitRng = 15,
    };

    // The loaded providers; the list is replaced by the daemon's.
    bool EnumProviders(std::vector<PKCS11::ProviderInfo>& providers);
    // The tokens of one provider, or of every provider when it is null.
    bool EnumProviderTokens(const PKCS11::ProviderInfo* provider, std::vector<PKCS11::TokenInfo>& tokens);
    // Logs in as user; true when the daemon's result byte is 1. The PIN may be null (empty).
    bool TokenLogin(const PKCS11::TokenInfo& token, const char* pin, bool savePin);
    bool TokenLogout(const PKCS11::TokenInfo& token);
    // Initialises the token with the label and the security officer's PIN and
    // sets the user PIN; a long command. True when the result byte is 1.
    bool TokenInitialize(const PKCS11::TokenInfo& token, const char* label, const char* soPin, const char* userPin,
                         bool savePin);
    // Changes the user's PIN, or the security officer's when `so` is set.
    bool TokenChangePassword(const PKCS11::TokenInfo& token, const char* oldPin, const char* newPin, bool savePin,
                             bool so);
    // Loads the provider named by the record's name and path; the record is
    // replaced by the daemon's. Its initialised-elsewhere flag is false unless
    // the daemon says otherwise (also when nothing comes back).
    bool ProviderLoad(PKCS11::ProviderInfo& provider);
    bool ProviderUnload(const PKCS11::ProviderInfo& provider);
    // Moves the provider one place up in the providers order.
    bool ProviderLevelUp(const PKCS11::ProviderInfo& provider);
    // Has the daemon reload the content of every token; a long command.
    bool ReloadAll();
    // Seeds the token's random generator; true when the result byte is 1.
    bool InitTokenRNG(const PKCS11::TokenInfo& token, const char* seed);
};
