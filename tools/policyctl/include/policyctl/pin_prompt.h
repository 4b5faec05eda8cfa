// The tool's answers to the daemon's token notifications: the PIN prompt on
// the terminal with the login result, and the report of a PIN request that
// no client answered. They are registered only while a command that may
// need a PIN runs (PinPromptScope) and during -wait.
#pragma once

#include <memory>

#include "consolekit/token_notifications.h"

class POLCTLTokenLoginner : public TokenPasswordRequestNotificationHandler, public TokenLoginResultNotificationHandler {
public:
    // "Token login: [label serial]:", the SO or user prompt, the PIN typed
    // without echo; for a user PIN the save question (Enter or Y saves).
    // False after "Bad password." when the read fails. Ctrl-C ends the run
    // with 130, as at every prompt of the tool.
    bool getPassword(const PKCS11::TokenInfo& token, bool so, secret::String& pin, bool& save) override;
    // "Password OK." or "Bad password.".
    void loginResult(const PKCS11::TokenInfo& token, bool so, bool success) override;
};

class POLCTLUnhandledNotificationHandler : public UnhandledNotificationHandler {
public:
    // "PolicyCtl. Warning: ... password required: label (serial)".
    void unhandledRequest(const PKCS11::TokenInfo& token, bool so) override;
};

// The PIN prompt for the length of one command: the loginner is registered
// and the notification listener started, both undone at the end of scope.
// When standard input can carry no PIN (/dev/null, closed; a terminal, a
// pipe or a file can), or another listener holds module 25 already, the
// command runs without a prompt of its own: the daemon then asks the other
// clients (a -wait agent), where an answer of its own could only be "none".
// The constructor returns once the daemon took the receive session (or
// after a few seconds without it), so that a request the command causes
// finds the prompt.
class PinPromptScope {
public:
    PinPromptScope();
    ~PinPromptScope();
    PinPromptScope(const PinPromptScope&) = delete;
    PinPromptScope& operator=(const PinPromptScope&) = delete;

    bool listening() const { return listening_; }

private:
    class Attach;
    std::unique_ptr<Attach> attach_;                 // the listener's dispatcher
    std::unique_ptr<POLCTLTokenLoginner> loginner_;  // only while listening
    bool listening_ = false;
};
