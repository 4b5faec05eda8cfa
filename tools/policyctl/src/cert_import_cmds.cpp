// -add cert <file>: the daemon parses the file and keeps it with the
// certificate session; the items the options select are then imported one by
// one by their position in it, certificates first, then CRLs.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <cctype>
#include <string>
#include <vector>

#include "consolekit/certs_controller.h"
#include "consolekit/cliconv.h"
#include "policyctl/cert_commands.h"
#include "policyctl/cert_import_cmds.h"
#include "policyctl/front.h"
#include "policyctl/messages.h"
#include "policyctl/pin_prompt.h"
#include "policyctl/result_text.h"
#include "policyctl/token_cmds.h"
#include "secret_wipe.h"

namespace {

class VpnCertsSilentController : public VpnCertsController {};

enum Option {
    OptPassword,
    OptPin,
    OptToken,
    OptCert,
    OptNot,
    OptExportable,
    OptPersonal,
    OptTrusted,
    OptCa,
    OptCrl,
    OptSelfSigned,
    OptPrivKey
};

struct OptionWord {
    const char* word;
    Option option;
};

const OptionWord kOptionWords[] = {
    {"password", OptPassword},
    {"pass", OptPassword},
    {"ss", OptPassword},
    {"pin", OptPin},
    {"token", OptToken},
    {"t", OptToken},
    {"cert", OptCert},
    {"not", OptNot},
    {"exportable", OptExportable},
    {"personal", OptPersonal},
    {"trusted", OptTrusted},
    {"ca", OptCa},
    {"crl", OptCrl},
    {"selfsigned", OptSelfSigned},
    {"privkey", OptPrivKey},
};

// The import mode of a certificate taken as it is: no key, no trust.
const uint32_t kPlainImport = 0;

// A filter word: unset, given ("only these") or given after not ("all but these").
enum Filter { FilterAny, FilterOnly, FilterWithout };

bool passes(Filter filter, bool property) { return filter == FilterAny || (filter == FilterOnly) == property; }

// What the option words chose.
struct Selection {
    secret::String password;
    bool havePassword = false;
    secret::String pin;
    bool havePin = false;
    const char* tokenWord = nullptr;
    bool haveNumber = false;
    unsigned long number = 0;
    const char* text = nullptr;  // items whose subject (certificates) or issuer (CRLs) holds it
    bool exportable = true, personal = true, trusted = true;
    Filter ca = FilterAny, crl = FilterAny, selfSigned = FilterAny, privKey = FilterAny;

    // Whether item `position` of the file (certificates first) with that
    // subject or issuer is selected by the cert option.
    bool picks(size_t position, const std::string& name) const {
        if (haveNumber) return number == position;
        return text == nullptr || name.find(text) != std::string::npos;
    }
};

bool isDigits(const char* word) {
    if (*word == '\0') return false;
    for (; *word != '\0'; ++word)
        if (!isdigit(static_cast<unsigned char>(*word))) return false;
    return true;
}

// The cert option's value: a number, a negative number (refused) or a text.
int32_t readCertValue(const char* value, Selection& s) {
    const bool negative = value != nullptr && value[0] == '-' && isDigits(value + 1);
    if (value == nullptr || (value[0] == '-' && !negative)) {
        cli_printf("%s", LCL__Certificate_number_not_found);
        return HANDLER_SYNTAX;
    }
    if (negative) {
        cli_printf("%s", LCL__Bad_certificate_number);
        return HANDLER_SYNTAX;
    }
    s.haveNumber = isDigits(value);
    if (s.haveNumber) {
        s.number = strtoul(value, nullptr, 10);  // ULONG_MAX past its range: never a position
    } else {
        s.text = value;
    }
    return HANDLER_OK;
}

// The option words up to the end or a dash word. "not" negates the next flag
// word only: every other word clears it.
int32_t readOptions(const char** args, Selection& s) {
    bool negated = false;
    for (const char** word = args; *word != nullptr && (*word)[0] != '-'; ++word) {
        const OptionWord* found = nullptr;
        for (const OptionWord& w : kOptionWords)
            if (strcasecmp(*word, w.word) == 0) found = &w;
        if (found == nullptr) {
            cli_printf(LCL__Bad_import_option_s, *word);
            return HANDLER_SYNTAX;
        }
        if (found->option == OptNot) {
            negated = !negated;
            continue;
        }
        const bool on = !negated;
        negated = false;
        const Filter filter = on ? FilterOnly : FilterWithout;
        switch (found->option) {
            case OptPassword:
            case OptPin:
                // A password may begin with a dash.
                if (word[1] == nullptr) {
                    cli_printf("%s", LCL__Password_is_not_specified);
                    return HANDLER_SYNTAX;
                }
                ++word;
                (found->option == OptPassword ? s.password : s.pin).assign(*word);
                (found->option == OptPassword ? s.havePassword : s.havePin) = true;
                break;
            case OptToken:
                if (word[1] == nullptr || word[1][0] == '-') {
                    cli_printf("%s", LCL__Token_index_or_name_is_not);
                    return HANDLER_SYNTAX;
                }
                s.tokenWord = *++word;
                break;
            case OptCert: {
                const int32_t read = readCertValue(word[1], s);
                if (read != HANDLER_OK) return read;
                ++word;
                break;
            }
            case OptNot: break;
            case OptExportable: s.exportable = on; break;
            case OptPersonal: s.personal = on; break;
            case OptTrusted: s.trusted = on; break;
            case OptCa: s.ca = filter; break;
            case OptCrl: s.crl = filter; break;
            case OptSelfSigned: s.selfSigned = filter; break;
            case OptPrivKey: s.privKey = filter; break;
        }
    }
    return HANDLER_OK;
}

const ResultText kCertResults[] = {
    {0, &LCL__Certificate_is_imported},         {1, &LCL__Certificate_already_exists},
    {3, &LCL__Can_t_create_certificate_object}, {4, &LCL__Can_t_create_private_key_object},
    {5, &LCL__Can_t_create_public_key_object},  {6, &LCL__Failed_to_login_on_token_wrong},
    {7, &LCL__Failed_to_login_on_token_as_SO},  {8, &LCL__Fail_to_open_token_session},
    {9, &LCL__Can_t_import_certificate_as},     {10, &LCL__Can_t_import_certificate_as__0},
    {11, &LCL__Certificate_contain_unknown},    {12, &LCL__Unknown_Public_Key_algorithm},
    {13, &LCL__Unknown_Signature_algorithm},    {14, &LCL__Invalid_validity_time_format},
    {15, &LCL__Invalid_valid_from_format},      {16, &LCL__Invalid_valid_to_format},
    {19, &LCL__Not_CA_certificate_imported_as},
};

const ResultText kCrlResults[] = {
    {0, &LCL__CRL_is_imported},
    {1, &LCL__CRL_already_exists},
    {3, &LCL__Failed_to_login_on_token_wrong},
};

// The daemon's parse of the file; 0, or -2 after its message.
int32_t parseFile(VpnCertsController& ctl, const char* typedPath, const Selection& s,
                  std::vector<PKCS11::TokenInfo>& tokens, std::vector<CertImportOption>& certs,
                  std::vector<CRLInfo>& crls) {
    const int32_t parsed =
        parse_cert_file(ctl, typedPath, s.havePassword ? s.password.c_str() : nullptr, tokens, certs, crls);
    if (parsed != HANDLER_OK) return parsed;
    const char* refusal = certs.empty() && crls.empty() ? LCL__Nothing_to_import
                          : tokens.empty()              ? LCL__There_are_no_appropriate_tokens
                                                        : nullptr;
    if (refusal == nullptr) return HANDLER_OK;
    cli_printf("%s", refusal);
    return HANDLER_EXECUTION;
}

// The certificates the selection picks, each to its token; counted into
// *counted. -2 when one that may go only to the tokens the daemon lists has none.
int32_t importCertificates(VpnCertsController& ctl, const Selection& s, const std::vector<PKCS11::TokenInfo>& tokens,
                           int tokenGiven, const std::vector<CertImportOption>& certs, int* counted) {
    for (size_t k = 0; k < certs.size(); ++k) {
        const CertImportOption& cert = certs[k];
        const CertInfo& info = cert.info;
        if (!s.picks(k, info.subject) || !passes(s.selfSigned, info.issuer == info.subject) ||
            !passes(s.ca, info.is_ca) || !passes(s.privKey, cert.mode == CertImportPersonal))
            continue;
        ++*counted;
        const bool allowed = info.is_ca ? s.trusted : s.personal;
        size_t token = 0;
        if (tokenGiven >= 0) {
            token = static_cast<size_t>(tokenGiven);
        } else if (allowed && cert.mode != kPlainImport) {
            // The daemon's positions index its own token list: one past it is no token.
            if (cert.tokens.empty() || cert.tokens[0] >= tokens.size()) {
                cli_printf("%s", LCL__There_are_no_appropriate_tokens);
                return HANDLER_EXECUTION;
            }
            token = cert.tokens[0];
        }
        cli_printf(LCL__Import_certificate_s_to_token_s, info.subject.c_str(), tokens[token].label.c_str());
        fflush(stdout);  // before a PIN prompt the import may bring
        const uint32_t result =
            ctl.ImportCertificate(tokens[token], static_cast<uint32_t>(k), allowed ? cert.mode : kPlainImport,
                                  s.exportable, s.havePin ? s.pin.c_str() : nullptr);
        cli_printf("%s", result_text(kCertResults, result, LCL__Certificate_import_error));
        fflush(stdout);
    }
    return HANDLER_OK;
}

void importCrls(VpnCertsController& ctl, const Selection& s, const std::vector<PKCS11::TokenInfo>& tokens,
                int tokenGiven, size_t certCount, const std::vector<CRLInfo>& crls, int* counted) {
    const size_t token = tokenGiven >= 0 ? static_cast<size_t>(tokenGiven) : 0;
    for (size_t i = 0; i < crls.size(); ++i) {
        if (!s.picks(certCount + i, crls[i].issuer)) continue;
        ++*counted;
        cli_printf(LCL__Import_CRL_s_to_token_s, crls[i].issuer.c_str(), tokens[token].label.c_str());
        fflush(stdout);
        const uint32_t result = ctl.ImportCRL(tokens[token], static_cast<uint32_t>(i));
        cli_printf("%s", result_text(kCrlResults, result, LCL__CRL_import_error));
        fflush(stdout);
    }
}

}  // namespace

int32_t config_add_cert(const char** args) {
    if (args[0] == nullptr || args[0][0] == '-') {
        cli_printf("%s", LCL__File_path_is_not_specified);
        return HANDLER_SYNTAX;
    }
    Selection s;
    int32_t result = readOptions(args + 1, s);
    if (result != HANDLER_OK) return result;

    VpnCertsSilentController ctl;
    std::vector<PKCS11::TokenInfo> tokens;
    std::vector<CertImportOption> certs;
    std::vector<CRLInfo> crls;
    result = parseFile(ctl, args[0], s, tokens, certs, crls);
    if (result != HANDLER_OK) return result;
    int tokenGiven = -1;
    if (s.tokenWord != nullptr && !parse_token(s.tokenWord, tokens, tokenGiven)) return HANDLER_SYNTAX;
    if (s.haveNumber && s.number >= certs.size() + crls.size()) {
        cli_printf("%s", LCL__Bad_certificate_number);
        return HANDLER_SYNTAX;
    }

    const PinPromptScope prompt;
    int counted = 0;
    if (s.crl != FilterOnly) {
        result = importCertificates(ctl, s, tokens, tokenGiven, certs, &counted);
        if (result != HANDLER_OK) return result;
    }
    if (s.crl != FilterWithout) importCrls(ctl, s, tokens, tokenGiven, certs.size(), crls, &counted);
    if (counted == 0) cli_printf("%s", LCL__Warning_certificates_not_found);
    return HANDLER_OK;
}
