// -add request: the key algorithm, key length and hash must be among those
// the token offers for requests (module 8 command 6); the daemon generates
// the key pair on the token and returns the signed request as text.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string>
#include <vector>

#include "consolekit/certs_controller.h"
#include "consolekit/cliconv.h"
#include "derkit.h"
#include "policyctl/cert_request_cmds.h"
#include "policyctl/front.h"
#include "policyctl/messages.h"
#include "policyctl/pin_prompt.h"
#include "policyctl/result_text.h"
#include "policyctl/token_cmds.h"

namespace {

class VpnCertsSilentController : public VpnCertsController {};

bool missing(const char* word) { return word == nullptr || word[0] == '-'; }

// A pki_alg_t by its display name, case ignored; 0 (no named value) when unknown.
pki_alg_t algByName(const char* name) { return derkit::I2S_PKI_ALG_T[0].getInt(name, 0); }

template <class T>
bool contains(const std::vector<T>& list, T value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The words an option may carry: its prefix and the request field it fills.
struct NameOption {
    const char* prefix;
    std::string CertRequestInfo::*field;
};
const NameOption kNameOptions[] = {
    {"ip=", &CertRequestInfo::ip},
    {"dns=", &CertRequestInfo::dns},
    {"email=", &CertRequestInfo::email},
    {"upn=", &CertRequestInfo::upn},
};

struct UsageOption {
    const char* word;
    const char* oid;
};
const UsageOption kUsageOptions[] = {
    {"eku=ipsec", "1.3.6.1.5.5.7.3.17"},        // id-kp-ipsecIKE
    {"eku=sclogin", "1.3.6.1.4.1.311.20.2.2"},  // smart-card logon
};

// One option word into the request; false when it is none of them.
bool readOption(const char* word, CertRequestInfo& request) {
    if (strcasecmp(word, "noexport") == 0) {
        request.exportable = false;
        return true;
    }
    for (const UsageOption& usage : kUsageOptions) {
        if (strcmp(word, usage.word) == 0) {
            request.ext_key_usage_value = usage.oid;
            return true;
        }
    }
    for (const NameOption& name : kNameOptions) {
        const size_t length = strlen(name.prefix);
        if (strncmp(word, name.prefix, length) == 0 && word[length] != '\0') {
            convert_argv_to_utf8(word + length, request.*name.field);
            return true;
        }
    }
    return false;
}

// The key algorithm, length and hash words against what the token offers;
// false after the refusal's message.
bool readKeyWords(VpnCertsController& ctl, const PKCS11::TokenInfo& token, const char** args,
                  CertRequestInfo& request) {
    if (missing(args[0])) {
        cli_printf("%s", LCL__Algorithm_was_not_found);
        return false;
    }
    request.key_alg = algByName(args[0]);
    if (request.key_alg == 0) {
        cli_printf(LCL__Unknown_key_algorithm_s, args[0]);
        return false;
    }
    std::vector<CertRequestKeyInfo> kinds;
    if (!ctl.GetCertRequestKeyInfo(token, kinds)) kinds.clear();
    const CertRequestKeyInfo* kind = nullptr;
    for (const CertRequestKeyInfo& k : kinds)
        if (kind == nullptr && k.key_alg == request.key_alg) kind = &k;
    if (kind == nullptr) {
        cli_printf(LCL__Algorithm_s_is_not_supported_by, args[0]);
        return false;
    }

    if (missing(args[1])) {
        cli_printf("%s", LCL__Key_length_was_not_found);
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const long length = strtol(args[1], &end, 10);
    if (end == args[1] || *end != '\0' || errno == ERANGE || length < 0 || length > INT_MAX) {
        cli_printf("%s", LCL__Bad_key_length);
        return false;
    }
    request.key_length = static_cast<uint32_t>(length);
    if (!contains(kind->key_sizes, request.key_length)) {
        cli_printf(LCL__Key_length_d_is_not_supported, static_cast<int>(length));
        return false;
    }

    if (missing(args[2])) {
        cli_printf("%s", LCL__Hash_algorithm_was_not_found);
        return false;
    }
    request.hash_alg = algByName(args[2]);
    if (request.hash_alg == 0) {
        cli_printf(LCL__Unknown_hash_algorithm_s, args[2]);
        return false;
    }
    if (!contains(kind->hash_algs, static_cast<uint32_t>(request.hash_alg))) {
        cli_printf(LCL__Hash_algorithm_s_is_not, args[2]);
        return false;
    }
    return true;
}

// MakeCertRequest's result with the request text.
const uint32_t kRequestMade = 0;

const ResultText kRequestFailures[] = {
    {1, &LCL__Pair_key_generation_error},
    {2, &LCL__Digest_error},
    {3, &LCL__Signature_error},
    {5, &LCL__Failed_to_login_on_token_wrong},
};

}  // namespace

int32_t config_add_request(const char** args) {
    CLIVpnTokensController tokensCtl;
    PKCS11::TokenInfo token;
    int position = 0;
    const int32_t found = parse_token(args[0], tokensCtl, token, position);
    if (found != HANDLER_OK) return found;

    VpnCertsSilentController ctl;
    CertRequestInfo request;
    request.exportable = true;
    if (!readKeyWords(ctl, token, args + 1, request)) {
        show_alg_list(ctl, token);
        return HANDLER_SYNTAX;
    }
    const char* subject = args[4];
    if (missing(subject)) {
        cli_printf("%s", LCL__Subject_was_not_found);
        return HANDLER_SYNTAX;
    }
    convert_argv_to_utf8(subject, request.subject);
    for (const char** word = args + 5; !missing(*word); ++word) {
        if (!readOption(*word, request)) {
            cli_printf(LCL__Unexpected_option_s, *word);
            return HANDLER_SYNTAX;
        }
    }

    std::string text;
    uint32_t result;
    {
        // The new key pair needs a login to the token.
        const PinPromptScope prompt;
        result = ctl.MakeCertRequest(token, request, text);
    }
    if (result == kRequestMade) {
        cli_printf("%s", text.c_str());
        return HANDLER_OK;
    }
    cli_printf("%s", result_text(kRequestFailures, result, LCL__Unknown_error));
    return HANDLER_EXECUTION;
}
