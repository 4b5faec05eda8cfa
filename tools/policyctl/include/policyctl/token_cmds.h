// The token and provider commands over the console library's token
// controller (module 6 on the "Tokens" session), and how a token is named on
// the command line, which the import and request commands share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "consolekit/certs_controller.h"
#include "consolekit/tokens_controller.h"

// The token controller as the tool runs it: while a long command is in
// flight it only yields the processor.
class CLIVpnTokensController : public VpnTokensController {
public:
    void OnExecuteCommand(const SendCommandProgress& progress) override;
};

// What the token commands take from their words.
struct ParseData {
    std::string pin;
    std::string newPin;
    bool save = false;
    bool admin = false;
    PKCS11::TokenInfo token;
};

// The position of the token the word names in tokens: a decimal number
// (leading digits suffice) or a label, blanks trimmed, case ignored. False
// with its message printed.
bool parse_token(const char* word, const std::vector<PKCS11::TokenInfo>& tokens, int& position);
// The same over the daemon's token list: 0, -1 (wrong word) or -2 (no list).
int32_t parse_token(const char* word, CLIVpnTokensController& ctl, PKCS11::TokenInfo& token, int& position);
// The token word, then the PIN and the new PIN when wanted, then "save" and
// "admin"; args is moved past the words taken. 0, -1 or -2. With askPin a
// missing PIN word is asked for when standard input is a terminal.
int32_t config_login_parse_token(const char**& args, ParseData& data, bool pinWanted, bool newPinWanted,
                                 bool askPin = false);
// The key algorithms the token offers for certificate requests.
void show_alg_list(VpnCertsController& ctl, const PKCS11::TokenInfo& token);

int32_t config_list_provider(const char** args);
int32_t config_list_token(const char** args);
int32_t config_add_provider(const char** args);
int32_t config_remove_provider(const char** args);
int32_t config_login_token(const char** args);
int32_t config_login_token_all(const char** args);
int32_t config_logout_token(const char** args);
int32_t config_logout_token_all(const char** args);
int32_t config_password_token(const char** args);
