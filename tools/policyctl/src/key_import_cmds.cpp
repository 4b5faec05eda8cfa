// -add key <name>: stores a preshared key on a token, the key given on the
// command line, read from a file or typed twice without echo.
#include <fcntl.h>
#include <stdio.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "consolekit/certs_controller.h"
#include "consolekit/cliconv.h"
#include "policyctl/front.h"
#include "policyctl/key_import_cmds.h"
#include "policyctl/messages.h"
#include "policyctl/pin_prompt.h"
#include "policyctl/token_cmds.h"
#include "secret_wipe.h"

namespace {

class VpnCertsSilentController : public VpnCertsController {};

const size_t kKeyRoom = 4096;  // 4095 bytes at most

bool missing(const char* word) { return word == nullptr || word[0] == '-'; }
bool isWord(const char* word, const char* full, const char* shortForm) {
    return strcasecmp(word, full) == 0 || strcasecmp(word, shortForm) == 0;
}

// The whole file into key; 0, or -2 after its message.
int32_t readKeyFile(const char* typedPath, std::string& key) {
    std::string path;
    convert_argv_to_utf8(typedPath, path);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        cli_printf("%s", LCL__Specified_file_is_absent_or_not);
        return HANDLER_EXECUTION;
    }
    struct stat st;
    int32_t result = HANDLER_OK;
    if (fstat(fd, &st) != 0 || st.st_size <= 0) {
        cli_printf("%s", LCL__Read_file_error);
        result = HANDLER_EXECUTION;
    } else if (static_cast<size_t>(st.st_size) >= kKeyRoom) {
        cli_printf("%s", LCL__File_is_too_big);
        result = HANDLER_EXECUTION;
    } else {
        key.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (got < key.size()) {
            const ssize_t n = read(fd, &key[got], key.size() - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        if (got != key.size()) {
            secret::wipe(key);
            key.clear();
            cli_printf("%s", LCL__Read_file_error);
            result = HANDLER_EXECUTION;
        }
    }
    close(fd);
    return result;
}

// One typed key after its prompt; false when the read failed.
bool typeKey(const char* prompt, std::string& key) {
    cli_printf("%s", prompt);
    fflush(stdout);
    char typed[kKeyRoom];
    const bool read = passgets(typed, sizeof typed) != nullptr;
    if (read) key = typed;
    secret::wipe(typed, sizeof typed);
    return read;
}

}  // namespace

int32_t config_add_key(const char** args) {
    if (missing(args[0])) {
        cli_printf("%s", LCL__Key_name_is_not_specified);
        return HANDLER_SYNTAX;
    }
    const char* name = args[0];
    CLIVpnTokensController tokensCtl;
    std::vector<PKCS11::TokenInfo> tokens;
    if (!tokensCtl.EnumProviderTokens(nullptr, tokens) || tokens.empty()) {
        cli_printf("%s", LCL__There_are_no_appropriate_tokens);
        return HANDLER_EXECUTION;
    }
    std::string key;
    const secret::WipeOnExit wipeKey(key);
    bool haveInline = false, haveFile = false, haveToken = false;
    int position = 0;
    for (const char** word = args + 1; !missing(*word); word += 2) {
        const char* value = word[1];
        if (isWord(*word, "inline", "i")) {
            if (haveInline || haveFile) {
                cli_printf("%s", haveInline ? LCL__Option_inline_is_already : LCL__Option_inline_found_but_option);
                return HANDLER_SYNTAX;
            }
            if (missing(value)) {
                cli_printf("%s", LCL__Password_is_not_specified);
                return HANDLER_SYNTAX;
            }
            key = value;
            haveInline = true;
        } else if (isWord(*word, "file", "f")) {
            if (haveInline || haveFile) {
                cli_printf("%s", haveFile ? LCL__Option_file_is_already : LCL__Option_file_found_but_option);
                return HANDLER_SYNTAX;
            }
            if (missing(value)) {
                cli_printf("%s", LCL__File_path_is_not_specified);
                return HANDLER_SYNTAX;
            }
            const int32_t read = readKeyFile(value, key);
            if (read != HANDLER_OK) return read;
            haveFile = true;
        } else if (strcasecmp(*word, "token") == 0) {
            if (haveToken) {
                cli_printf("%s", LCL__Option_token_is_already);
                return HANDLER_SYNTAX;
            }
            if (!parse_token(value, tokens, position)) return HANDLER_SYNTAX;
            haveToken = true;
        } else {
            cli_printf(LCL__Bad_import_option_s, *word);
            return HANDLER_SYNTAX;
        }
    }
    if (!haveInline && !haveFile) {
        std::string again;
        const secret::WipeOnExit wipeAgain(again);
        if (!typeKey(LCL__Enter_key, key) || !typeKey(LCL__Repeat_key, again)) return HANDLER_EXECUTION;
        if (key != again) {
            cli_printf("%s", LCL__Keys_are_different);
            return HANDLER_EXECUTION;
        }
    }
    // The controller sends the key as a C string: a NUL byte inside would cut
    // it short and store another key than the file holds.
    if (key.find('\0') != std::string::npos) {
        cli_printf("%s", LCL__Read_file_error);
        return HANDLER_EXECUTION;
    }
    const PKCS11::TokenInfo& token = tokens[static_cast<size_t>(position)];
    VpnCertsSilentController ctl;
    bool stored;
    {
        // The daemon may ask for the token's PIN while it stores the key.
        PinPromptScope prompt;
        stored = ctl.CreatePresharedKey(token, name, key.c_str());
    }
    if (!stored) {
        cli_printf("%s", LCL__Pre_shared_key_import_error);
        return HANDLER_EXECUTION;
    }
    cli_printf(LCL__Pre_shared_key_imported_to, token.label.c_str());
    return HANDLER_OK;
}
