// The console's parser front and its PIN prompts.
#include "iniload/cli_parser.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "consolekit/cliconv.h"
#include "iniload/messages.h"
#include "iniload/sections.h"
#include "secret_wipe.h"

namespace {

// The room of a typed PIN, its NUL included.
const unsigned kPinRoom = 1024;
// A token number is a short line; the rest of a longer one is read and dropped.
const size_t kNumberRoom = 32;

void show(const char* text) {
    cli_printf("%s", text);
    fflush(stdout);
}

// One line of standard input, its line end dropped; false at the end of the
// input before any byte. Read without stdio's buffer, as the single-key
// reads of the dialogue are.
bool readInputLine(std::string& line) {
    line.clear();
    char c;
    bool any = false;
    for (;;) {
        const ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n <= 0) return any;
        any = true;
        if (c == '\n') return true;
        if (line.size() < kNumberRoom) line.push_back(c);
    }
}

}  // namespace

void CLIIniCfgParser::parserLog(const char* text) { show(text); }
void CLIIniCfgParser::parserError(const char* text) { show(text); }
void CLIIniCfgParser::parserWarning(const char* text) { show(text); }

char* CLIIniCfgParser::parserPassword(const char* prompt, const char* name, char* buffer, unsigned size) {
    cli_printf("%s '%s':\n", prompt, name);
    fflush(stdout);
    return passgets(buffer, size);
}

VpnCertsController* CLIIniCfgParser::parserGetCertController() { return new VpnCertsCLIController; }

int CLIIniCfgParser::parserSelectToken(const std::vector<PKCS11::TokenInfo>& tokens) {
    cli_printf("%s", LCL__Enter_token_number_1_for_cancel);
    for (size_t i = 0; i < tokens.size(); ++i)
        cli_printf("%u: %s\n", static_cast<unsigned>(i), tokens[i].model.c_str());
    fflush(stdout);
    std::string line;
    if (!readInputLine(line)) return -1;
    char* end = nullptr;
    const long number = strtol(line.c_str(), &end, 10);
    if (end == line.c_str()) return -1;
    if (number < 0 || static_cast<unsigned long>(number) >= tokens.size()) return -1;
    return static_cast<int>(number);
}

void CLIIniCfgParser::parserImportCertificates(const char* path, VpnCertsController& controller, const char* prefix,
                                               const char* model, const char*,
                                               const std::vector<PKCS11::TokenInfo>& tokens,
                                               const std::vector<CertImportOption>& options,
                                               const std::vector<CRLInfo>&, const std::vector<size_t>* offered) {
    // The PIN item is not sent: a token that needs a login makes the daemon
    // ask for it, which CLITokenLoginner answers. CRLs are not imported.
    import_certificates_dialogue(path, controller, prefix, model, tokens, options, offered, read_one_char);
}

bool CLITokenLoginner::getPassword(const PKCS11::TokenInfo& token, bool so, secret::String& pin, bool& save) {
    cli_printf(so ? LCL__Enter_SO_password_s_s : LCL__Enter_user_password_for_token_s_s, token.label.c_str(),
               token.serialNumber.c_str());
    fflush(stdout);
    char typed[kPinRoom];
    if (passgets(typed, sizeof typed) == nullptr) {
        secret::wipe(typed, sizeof typed);
        cli_printf("%s\n", LCL__invalid_parameters);
        fflush(stdout);
        return false;
    }
    pin.assign(typed);
    secret::wipe(typed, sizeof typed);
    save = false;
    if (!so) {
        show(LCL__Save_password_for_future_Y_N_N);
        const int key = read_one_char();  // drops what was typed before the question
        save = key == 'y' || key == 'Y';
        cli_printf("%s\n", save ? "Y" : "N");
        fflush(stdout);
    }
    return true;
}

void CLITokenLoginner::loginResult(const PKCS11::TokenInfo&, bool, bool success) {
    if (!success) show(LCL__password_incorrect);
}
