// The console's parser front and PIN prompts: reports on standard output,
// passwords and token numbers read from the terminal, the import dialogue on
// single key presses, and the answers to the daemon's token PIN requests.
#pragma once

#include "consolekit/token_notifications.h"
#include "iniload/parser.h"

class CLIIniCfgParser : public IIniCfgParser {
public:
    void parserLog(const char* text) override;
    void parserError(const char* text) override;
    void parserWarning(const char* text) override;
    // Prints "<prompt> '<name>':" and reads without echo.
    char* parserPassword(const char* prompt, const char* name, char* buffer, unsigned size) override;
    // A controller that shows dots while a command runs.
    VpnCertsController* parserGetCertController() override;
    // Lists the tokens and reads a decimal number; -1 for none or one outside the list.
    int parserSelectToken(const std::vector<PKCS11::TokenInfo>& tokens) override;
    void parserImportCertificates(const char* path, VpnCertsController& controller, const char* prefix,
                                  const char* model, const char* pin, const std::vector<PKCS11::TokenInfo>& tokens,
                                  const std::vector<CertImportOption>& options, const std::vector<CRLInfo>& crls,
                                  const std::vector<size_t>* offered) override;
};

// Answers the daemon's PIN requests (notification 1) and shows failed logins
// (notification 2) while the sections run; it prompts on the bridge
// client's receiving thread while the main thread waits for its command.
class CLITokenLoginner : public TokenPasswordRequestNotificationHandler, public TokenLoginResultNotificationHandler {
public:
    bool getPassword(const PKCS11::TokenInfo& token, bool so, secret::String& pin, bool& save) override;
    void loginResult(const PKCS11::TokenInfo& token, bool so, bool success) override;
};
