// The daemon's token notifications as a console tool answers them: a PIN
// request (1), a login result (2) and a PIN request that no client answered
// (0). Each base decodes its payload and calls the tool's own operation; the
// tool derives from the ones it answers. A payload shorter than its fields
// throws CommandStreamError (the listener then answers false).
#pragma once

#include "consolekit/vpnnotifsdispatcher.h"
#include "frame/token_wire.h"  // the bridge form of PKCS11::TokenInfo
#include "secret_wipe.h"
#include "tokenhub_records.h"

class TokenPasswordRequestNotificationHandler : public VpnNotificationHandler {
public:
    TokenPasswordRequestNotificationHandler();
    // Reads the token and the SO flag (further bytes are left unread); the
    // reply is 1, the PIN and the save flag when getPassword gives true,
    // else 0.
    bool execute(CommandStreamIn& in, CommandStreamOut& out) override;
    // The PIN for the token (the SO PIN when so is set) and whether the
    // token manager may save it; false when the user gave none.
    virtual bool getPassword(const PKCS11::TokenInfo& token, bool so, secret::String& pin, bool& save) = 0;
};

class TokenLoginResultNotificationHandler : public VpnNotificationHandler {
public:
    TokenLoginResultNotificationHandler();
    // Reads the token, the SO flag and the success flag; writes nothing.
    bool execute(CommandStreamIn& in, CommandStreamOut& out) override;
    virtual void loginResult(const PKCS11::TokenInfo& token, bool so, bool success) = 0;
};

class UnhandledNotificationHandler : public VpnNotificationHandler {
public:
    UnhandledNotificationHandler();
    // Reads the token and the SO flag; writes nothing.
    bool execute(CommandStreamIn& in, CommandStreamOut& out) override;
    virtual void unhandledRequest(const PKCS11::TokenInfo& token, bool so) = 0;
};
