// The token and provider commands: providers and their tokens, logins (one
// token with its PIN on the command line, or every token asked in turn),
// logouts and PIN changes, over the token controller (module 6).
#include "policyctl/token_cmds.h"

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <vector>

#include "consolekit/cliconv.h"
#include "derkit.h"
#include "policyctl/front.h"
#include "policyctl/messages.h"
#include "secret_wipe.h"

namespace {

// The controller whose idle callback prints nothing while a command runs.
class VpnCertsSilentController : public VpnCertsController {};

const int kEnter = '\r';
const int kEscape = 27;
const unsigned kPinRoom = 1024;  // 1023 characters and the NUL

bool isDashWord(const char* word) { return word != nullptr && word[0] == '-'; }
bool missing(const char* word) { return word == nullptr || isDashWord(word); }

std::string trimmed(const std::string& text) {
    const char* const blanks = " \t";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

const char* yesNo(bool value) { return value ? LCL__Yes : LCL__No; }

const char* algName(uint32_t alg) { return derkit::I2S_PKI_ALG_T[0].getString(alg, nullptr); }

bool allTokens(CLIVpnTokensController& ctl, std::vector<PKCS11::TokenInfo>& tokens) {
    return ctl.EnumProviderTokens(nullptr, tokens);
}

// Key presses until Enter (true) or Escape (false); the keys typed before
// the question are dropped so that an early Enter does not answer it.
bool enterOrEscape() {
    fflush(stdout);
    for (;;) {
        tcflush(STDIN_FILENO, TCIFLUSH);
        const int key = read_one_char();
        if (key == kEnter || key == '\n') return true;
        if (key == kEscape) return false;
        if (key == EOF) return false;
    }
}

// The PIN typed at "Password: " when standard input is a terminal (a PIN
// word on the command line is readable by every user through ps). False off
// a terminal and when the read fails.
bool readPin(std::string& pin) {
    if (isatty(STDIN_FILENO) == 0) return false;
    cli_printf("%s", LCL__Password);
    fflush(stdout);
    char typed[kPinRoom];
    const bool read = passgets(typed, sizeof typed) != nullptr;
    if (read) pin = typed;
    secret::wipe(typed, sizeof typed);
    return read;
}

}  // namespace

void CLIVpnTokensController::OnExecuteCommand(const SendCommandProgress&) { sched_yield(); }

bool parse_token(const char* word, const std::vector<PKCS11::TokenInfo>& tokens, int& position) {
    if (tokens.empty()) {
        cli_printf("%s", LCL__There_are_no_appropriate_tokens);
        return false;
    }
    if (missing(word)) {
        cli_printf("%s", LCL__Token_index_or_name_is_not);
        return false;
    }
    if (isdigit(static_cast<unsigned char>(word[0]))) {
        // Leading digits are the number; a number too long for a long is out of range.
        const long number = strtol(word, nullptr, 10);
        if (number < 0 || number >= static_cast<long>(tokens.size())) {
            cli_printf("%s", LCL__Bad_token_number);
            return false;
        }
        position = static_cast<int>(number);
        return true;
    }
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (strcasecmp(trimmed(tokens[i].label).c_str(), word) == 0) {
            position = static_cast<int>(i);
            return true;
        }
    }
    cli_printf(LCL__Bad_token_name_s, word);
    return false;
}

int32_t parse_token(const char* word, CLIVpnTokensController& ctl, PKCS11::TokenInfo& token, int& position) {
    if (missing(word)) {
        cli_printf("%s", LCL__Token_index_or_name_is_not);
        return HANDLER_SYNTAX;
    }
    std::vector<PKCS11::TokenInfo> tokens;
    if (!allTokens(ctl, tokens)) {
        cli_printf("%s", LCL__There_are_no_appropriate_tokens);
        return HANDLER_EXECUTION;
    }
    if (!parse_token(word, tokens, position)) return HANDLER_SYNTAX;
    token = tokens[static_cast<size_t>(position)];
    return HANDLER_OK;
}

int32_t config_login_parse_token(const char**& args, ParseData& data, bool pinWanted, bool newPinWanted, bool askPin) {
    CLIVpnTokensController ctl;
    int position = 0;
    const int32_t found = parse_token(args[0], ctl, data.token, position);
    if (found != HANDLER_OK) return found;
    ++args;
    if (!data.token.loginRequired) {
        cli_printf("%s", LCL__Login_with_password_is_not);
        return HANDLER_EXECUTION;
    }
    if (pinWanted) {
        if (missing(args[0])) {
            if (!askPin || !readPin(data.pin)) {
                cli_printf("%s", LCL__Token_pin_not_found);
                return HANDLER_SYNTAX;
            }
        } else {
            data.pin = *args++;
        }
    }
    if (newPinWanted) {
        if (missing(args[0])) {
            cli_printf("%s", LCL__New_token_pin_not_found);
            return HANDLER_SYNTAX;
        }
        data.newPin = *args++;
    }
    if (pinWanted || newPinWanted) {
        if (args[0] != nullptr && strcasecmp(args[0], "save") == 0) {
            data.save = true;
            ++args;
        }
        if (newPinWanted && args[0] != nullptr && strcasecmp(args[0], "admin") == 0) {
            data.admin = true;
            ++args;
        }
    }
    return check_command_end(args[0]) ? HANDLER_OK : HANDLER_SYNTAX;
}

void show_alg_list(VpnCertsController& ctl, const PKCS11::TokenInfo& token) {
    std::vector<CertRequestKeyInfo> kinds;
    if (ctl.GetCertRequestKeyInfo(token, kinds)) {
        bool first = true;
        for (const CertRequestKeyInfo& kind : kinds) {
            const char* name = algName(kind.key_alg);
            if (name == nullptr) continue;
            if (first) cli_printf("%s", LCL__Algorithms);
            first = false;
            cli_printf("    %s\r\n", name);
            if (!kind.key_sizes.empty()) {
                cli_printf("%s", LCL__Key_Length);
                for (size_t i = 0; i < kind.key_sizes.size(); ++i)
                    cli_printf(i == 0 ? "%d" : ", %d", static_cast<int>(kind.key_sizes[i]));
                cli_printf("\r\n");
            }
            std::string hashes;
            for (uint32_t hash : kind.hash_algs) {
                const char* hashName = algName(hash);
                if (hashName == nullptr) continue;
                if (!hashes.empty()) hashes += ", ";
                hashes += hashName;
            }
            if (!hashes.empty()) cli_printf("%s%s\r\n", LCL__Hash_Algorithms, hashes.c_str());
        }
    }
    cli_printf("\r\n");
}

int32_t config_list_provider(const char**) {
    CLIVpnTokensController ctl;
    std::vector<PKCS11::ProviderInfo> providers;
    if (!ctl.EnumProviders(providers)) return HANDLER_OK;
    for (const PKCS11::ProviderInfo& provider : providers) {
        cli_printf("%s", LCL__Provider);
        cli_printf(LCL__Name_s, provider.name.c_str());
        cli_printf(LCL__Path_s__0, provider.path.c_str());
        cli_printf(LCL__Cryptoki_Version_s, provider.cryptokiVersion.c_str());
        cli_printf(LCL__Library_Version_s, provider.libraryVersion.c_str());
        cli_printf(LCL__Manufacturer_s, provider.manufacturerID.c_str());
        cli_printf(LCL__Description_s, provider.libraryDescription.c_str());
        std::vector<PKCS11::TokenInfo> tokens;
        if (!ctl.EnumProviderTokens(&provider, tokens)) continue;
        cli_printf(LCL__Tokens_d, static_cast<int>(tokens.size()));
        for (const PKCS11::TokenInfo& token : tokens) cli_printf(LCL__Token_s, token.label.c_str());
    }
    return HANDLER_OK;
}

int32_t config_list_token(const char**) {
    CLIVpnTokensController ctl;
    std::vector<PKCS11::TokenInfo> tokens;
    if (!allTokens(ctl, tokens)) return HANDLER_OK;
    if (tokens.empty()) {
        cli_printf("%s", LCL__No_tokens_installed);
        return HANDLER_OK;
    }
    VpnCertsSilentController certs;
    for (size_t i = 0; i < tokens.size(); ++i) {
        const PKCS11::TokenInfo& token = tokens[i];
        cli_printf("%s", LCL__Token);
        cli_printf(LCL__Id_d, static_cast<int>(i));
        cli_printf(LCL__Label_s, token.label.c_str());
        cli_printf(LCL__Model_s, token.model.c_str());
        cli_printf(LCL__Manufacturer_s, token.manufacturerID.c_str());
        cli_printf(LCL__Serial_Number_s, token.serialNumber.c_str());
        cli_printf(LCL__Hardware_Version_s, token.hardwareVersion.c_str());
        cli_printf(LCL__Firmware_Version_s, token.firmwareVersion.c_str());
        std::string loggedIn = yesNo(token.userLoggedIn);
        if (token.pinSaved) loggedIn = loggedIn + ", " + LCL__Password_saved;
        cli_printf(LCL__Logged_In_s, loggedIn.c_str());
        cli_printf(LCL__Trusted_s, yesNo(token.trustCapable));
        cli_printf(LCL__Login_required_s, yesNo(token.loginRequired));
        cli_printf(LCL__RNG_s, token.vendorExtFlag ? LCL__Initialized : LCL__Not_initialized);
        show_alg_list(certs, token);
    }
    return HANDLER_OK;
}

int32_t config_add_provider(const char** args) {
    if (missing(args[0])) {
        cli_printf("%s", LCL__Module_name_is_not_specified);
        return HANDLER_SYNTAX;
    }
    if (missing(args[1])) {
        cli_printf("%s", LCL__Module_file_is_not_specified);
        return HANDLER_SYNTAX;
    }
    if (!check_command_end(args[2])) return HANDLER_SYNTAX;
    PKCS11::ProviderInfo provider;
    provider.name = args[0];
    provider.path = args[1];
    CLIVpnTokensController ctl;
    if (!ctl.ProviderLoad(provider)) {
        cli_printf("%s", LCL__Module_loading_failed);
        return HANDLER_EXECUTION;
    }
    cli_printf("%s", LCL__Module_loaded);
    return HANDLER_OK;
}

int32_t config_remove_provider(const char** args) {
    if (missing(args[0])) {
        cli_printf("%s", LCL__Module_name_is_not_specified);
        return HANDLER_SYNTAX;
    }
    if (!check_command_end(args[1])) return HANDLER_SYNTAX;
    CLIVpnTokensController ctl;
    std::vector<PKCS11::ProviderInfo> providers;
    if (ctl.EnumProviders(providers)) {
        for (const PKCS11::ProviderInfo& provider : providers) {
            if (strcasecmp(provider.name.c_str(), args[0]) != 0) continue;
            // A refused unload is no success: the provider is still there.
            if (!ctl.ProviderUnload(provider)) {
                cli_printf("%s", LCL__Module_unloading_failed);
                return HANDLER_EXECUTION;
            }
            cli_printf("%s", LCL__Module_unloaded);
            return HANDLER_OK;
        }
    }
    cli_printf("%s", LCL__Specified_module_was_not_found);
    return HANDLER_EXECUTION;
}

int32_t config_login_token(const char** args) {
    if (args[0] != nullptr && strcasecmp(args[0], "all") == 0) return config_login_token_all(args + 1);
    ParseData data;
    const secret::WipeOnExit wipePin(data.pin);
    const int32_t parsed = config_login_parse_token(args, data, true, false, true);
    if (parsed != HANDLER_OK) return parsed;
    if (data.token.userLoggedIn) {
        cli_printf("%s", LCL__Already_logged_in);
        return HANDLER_EXECUTION;
    }
    CLIVpnTokensController ctl;
    if (!ctl.TokenLogin(data.token, data.pin.c_str(), data.save)) {
        cli_printf("%s", LCL__Login_failed);
        return HANDLER_EXECUTION;
    }
    cli_printf("%s", LCL__Login_OK);
    return HANDLER_OK;
}

int32_t config_login_token_all(const char** args) {
    if (!check_command_end(args[0])) return HANDLER_SYNTAX;
    CLIVpnTokensController ctl;
    std::vector<PKCS11::TokenInfo> tokens;
    if (!allTokens(ctl, tokens)) return HANDLER_OK;
    for (const PKCS11::TokenInfo& token : tokens) {
        const char* suffix = "";
        if (!token.loginRequired)
            suffix = LCL__login_is_not_required;
        else if (token.userLoggedIn)
            suffix = LCL__already_logged_in;
        cli_printf(LCL__Token_login_s_s_s, token.label.c_str(), token.serialNumber.c_str(), suffix);
        if (suffix[0] != '\0') continue;
        for (;;) {
            cli_printf("%s", LCL__Press_Enter_set_save_password);
            if (!enterOrEscape()) {
                cli_printf("%s", LCL__Stay_not_logged_in);
                break;
            }
            cli_printf("%s", LCL__Password);
            fflush(stdout);
            char pin[kPinRoom];
            if (passgets(pin, sizeof pin) == nullptr) {
                secret::wipe(pin, sizeof pin);
                cli_printf("%s", LCL__Bad_password);
                continue;
            }
            const bool loggedIn = ctl.TokenLogin(token, pin, true);
            secret::wipe(pin, sizeof pin);
            if (loggedIn) {
                cli_printf("%s", LCL__Login_OK);
                break;
            }
            cli_printf("%s", LCL__Login_failed);
        }
    }
    return HANDLER_OK;
}

int32_t config_logout_token(const char** args) {
    if (args[0] != nullptr && strcasecmp(args[0], "all") == 0) return config_logout_token_all(args + 1);
    ParseData data;
    const int32_t parsed = config_login_parse_token(args, data, false, false);
    if (parsed != HANDLER_OK) return parsed;
    if (!data.token.userLoggedIn) {
        cli_printf("%s", LCL__Already_logged_out);
        return HANDLER_EXECUTION;
    }
    CLIVpnTokensController ctl;
    // A refused logout leaves the token logged in: say so.
    if (!ctl.TokenLogout(data.token)) {
        cli_printf("%s", LCL__Logout_failed);
        return HANDLER_EXECUTION;
    }
    cli_printf("%s", LCL__Logout_OK);
    return HANDLER_OK;
}

int32_t config_logout_token_all(const char** args) {
    if (!check_command_end(args[0])) return HANDLER_SYNTAX;
    CLIVpnTokensController ctl;
    std::vector<PKCS11::TokenInfo> tokens;
    if (!allTokens(ctl, tokens)) return HANDLER_OK;
    for (const PKCS11::TokenInfo& token : tokens) {
        cli_printf(LCL__Token_logout_s_s, token.label.c_str(), token.serialNumber.c_str());
        if (token.userLoggedIn && token.loginRequired) ctl.TokenLogout(token);
    }
    return HANDLER_OK;
}

int32_t config_password_token(const char** args) {
    ParseData data;
    const secret::WipeOnExit wipePin(data.pin);
    const secret::WipeOnExit wipeNewPin(data.newPin);
    const int32_t parsed = config_login_parse_token(args, data, true, true);
    if (parsed != HANDLER_OK) return parsed;
    CLIVpnTokensController ctl;
    if (!ctl.TokenChangePassword(data.token, data.pin.c_str(), data.newPin.c_str(), data.save, data.admin)) {
        cli_printf("%s", LCL__PIN_change_failed);
        return HANDLER_EXECUTION;
    }
    cli_printf("%s", LCL__PIN_changed);
    return HANDLER_OK;
}
