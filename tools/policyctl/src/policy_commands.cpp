// The policy commands over the console library's policy controller.
#include "policyctl/policy_commands.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <time.h>

#include <string>
#include <vector>

#include "asn_printable.h"
#include "derkit.h"
#include "consolekit/cliconv.h"
#include "consolekit/lparams_client.h"
#include "consolekit/lsp_controller.h"
#include "policyctl/cert_commands.h"
#include "policyctl/cert_id.h"
#include "policyctl/cert_lookup.h"
#include "policyctl/front.h"
#include "policyctl/messages.h"

namespace {

using LSPcmd::LSPsettings_t;

// The reasons the daemon records for an activation.
const char kCliReason[] = "cli command";
const char kSystemReason[] = "'on/off' pressed";

enum DdpType : int32_t { DDP_DROP_ALL = 0, DDP_DROP_EXCEPT_DHCP = 1, DDP_PASS_ALL = 2 };
enum KeyMode : int32_t { KEY_MODE_CERT = 0, KEY_MODE_PRESHARED = 1 };
enum IdType : int32_t { ID_KEY = 0, ID_IP = 1, ID_DNS = 2, ID_EMAIL = 3, ID_DN = 4, ID_KEY_HEX = 5 };

const unsigned long kMinTimeout = 5;
const unsigned long kMaxTimeout = 4294967295UL;
const int32_t kMaxLogLevel = 3;

struct Word {
    const char* word;
    int32_t value;
};

const Word kDdpWords[] = {{"pass", DDP_PASS_ALL}, {"drop", DDP_DROP_EXCEPT_DHCP}, {"dropall", DDP_DROP_ALL}};
const Word kKeyIdWords[] = {{"IP", ID_IP}, {"DNS", ID_DNS}, {"KEYID", ID_KEY}, {"KEYIDHEX", ID_KEY_HEX}};
const Word kCertIdWords[] = {{"DN", ID_DN}, {"DNS", ID_DNS}, {"EMAIL", ID_EMAIL}, {"IP", ID_IP}};

template <size_t N>
bool findWord(const Word (&table)[N], const char* word, int32_t& value) {
    for (const Word& w : table)
        if (strcasecmp(w.word, word) == 0) {
            value = w.value;
            return true;
        }
    return false;
}

// A word that is there: not the end and not the next command.
bool present(const char* word) { return word != nullptr && word[0] != '-'; }

int32_t writeSettings(const LSPsettings_t& settings, const char* done) {
    bool saved = true;
    if (!LSPController().cmdSetSettings(settings, saved)) {
        cli_printf("%s", LCL__Could_not_set_policy_parameters);
        return HANDLER_EXECUTION;
    }
    cli_printf("%s", done);
    if (!saved) cli_printf("%s", LCL__Unable_to_save_settings_to_file);
    return HANDLER_OK;
}

// The certificate or preshared key of a PMP login; kind gets the id's kind.
bool parse_cert(const char* word, LSPsettings_t& settings, int& kind, bool system) {
    if (!present(word)) {
        cli_printf("%s", LCL__Certificate_is_not_specified);
        return false;
    }
    if (!system && strcasecmp(word, "any") == 0) {
        settings.cert_subject.clear();
        settings.pmp_auth = KEY_MODE_CERT;
        kind = CERT_PERSONAL;
        return true;
    }
    int index = 0;
    if (!parse_cert_id(word, &kind, &index)) return false;
    if (kind != CERT_PERSONAL && kind != CERT_PRESHARED) {
        cli_printf("%s", LCL__Certificate_must_be_personal);
        return false;
    }
    std::vector<std::string> names;
    if (kind == CERT_PRESHARED) {
        if (!preshared_key_names(names) || names.empty()) {
            cli_printf("%s", LCL__No_preshared_keys_available);
            return false;
        }
        if (static_cast<size_t>(index) >= names.size()) {
            cli_printf(LCL__Preshared_key_with_id_d_is_not, index);
            return false;
        }
        settings.cert_subject.clear();
        settings.pmp_auth = KEY_MODE_PRESHARED;
        settings.psk_name = names[static_cast<size_t>(index)];
        return true;
    }
    if (!personal_cert_subjects(names) || names.empty()) {
        cli_printf("%s", LCL__No_personal_certificates);
        return false;
    }
    if (static_cast<size_t>(index) >= names.size()) {
        cli_printf(LCL__Personal_certificate_with_id_d, index);
        return false;
    }
    settings.cert_subject = names[static_cast<size_t>(index)];
    settings.pmp_auth = KEY_MODE_CERT;
    settings.psk_name.clear();
    return true;
}

// The identity type; 0, -1 (wrong or missing word) or -2 (the daemon failed).
int32_t parse_idtype(const char* word, LSPsettings_t& settings, int kind) {
    if (!present(word)) {
        cli_printf("%s", LCL__Certificate_Id_Type_is_not);
        return HANDLER_SYNTAX;
    }
    int32_t type = 0;
    if (kind == CERT_PRESHARED) {
        if (!findWord(kKeyIdWords, word, type)) {
            cli_printf(LCL__Invalid_preshared_key_Id_Type, " IP DNS KEYID KEYIDHEX");
            return HANDLER_SYNTAX;
        }
        settings.pmp_idtype = type;
        return HANDLER_OK;
    }
    const bool known = findWord(kCertIdWords, word, type);
    if (settings.cert_subject.empty()) {
        if (!known) {
            cli_printf(LCL__Invalid_certificate_Id_Type, " DN DNS EMAIL IP");
            return HANDLER_SYNTAX;
        }
        settings.pmp_idtype = type;
        settings.pmp_iddata.clear();
        return HANDLER_OK;
    }
    std::vector<std::string> subjects;
    if (!personal_cert_subjects(subjects)) {
        cli_printf("%s", LCL__Could_not_get_certificates_list);
        return HANDLER_EXECUTION;
    }
    int index = -1;
    for (size_t i = 0; i < subjects.size() && index < 0; ++i)
        if (subjects[i] == settings.cert_subject) index = static_cast<int>(i);
    if (index < 0) {
        cli_printf("%s", LCL__Certificate_not_found_may_be);
        return HANDLER_EXECUTION;
    }
    std::string altNames;
    if (!personal_cert_alt_names(index, altNames)) {
        cli_printf("%s", LCL__Could_not_get_certificate);
        return HANDLER_EXECUTION;
    }
    // The identities the certificate offers, in the order they are listed.
    std::string offered, value, found;
    bool match = false;
    auto offer = [&](IdType id, const char* label, bool has, const std::string& idValue) {
        if (!has) return;
        offered += label;
        if (known && type == id && !match) {
            match = true;
            found = idValue;
        }
    };
    offer(ID_DN, " DN", !settings.cert_subject.empty(), settings.cert_subject);
    offer(ID_IP, " IP", get_dn_attr(altNames, "IP", value), value);
    const bool dns = get_dn_attr(altNames, "HOST", value) || get_dn_attr(altNames, "DNS", value);
    offer(ID_DNS, " DNS", dns, value);
    offer(ID_EMAIL, " EMail", get_dn_attr(altNames, "EMAIL", value), value);
    if (!match) {
        cli_printf(LCL__Invalid_certificate_Id_Type, offered.c_str());
        return HANDLER_SYNTAX;
    }
    settings.pmp_idtype = type;
    settings.pmp_iddata = found;
    return HANDLER_OK;
}

bool parse_idvalue(const char* word, LSPsettings_t& settings) {
    if (!present(word)) {
        cli_printf("%s", LCL__Id_Value_is_not_specified);
        return false;
    }
    settings.pmp_iddata = word;
    return true;
}

bool parse_server(const char* word, LSPsettings_t& settings) {
    if (!present(word)) {
        cli_printf("%s", LCL__Server_IP_is_not_specified);
        return false;
    }
    settings.pmp_servers = word;
    return true;
}

// A whole decimal number without sign into value.
bool readNumber(const char* word, unsigned long long& value) {
    if (word[0] < '0' || word[0] > '9') return false;
    char* end = nullptr;
    errno = 0;
    value = strtoull(word, &end, 10);
    return *end == '\0' && errno != ERANGE;
}

bool parse_loglevel(const char* word, LSPsettings_t& settings) {
    if (!present(word)) {
        cli_printf("%s", LCL__Log_level_is_not_specified);
        return false;
    }
    const int32_t named = LPARAMS::LOG_LEVEL_VARIANTS[0].getValue(word, -1);
    unsigned long long number = 0;
    if (named >= 0) {
        settings.pmp_loglevel = named;
        return true;
    }
    if (readNumber(word, number) && number <= static_cast<unsigned long long>(kMaxLogLevel)) {
        settings.pmp_loglevel = static_cast<int32_t>(number);
        return true;
    }
    cli_printf("%s", LCL__Invalid_log_level);
    cli_printf("%s", LCL__Valid_log_levels);
    for (const LPARAMS::Variant* v = LPARAMS::LOG_LEVEL_VARIANTS; v->title != nullptr; ++v)
        cli_printf("%d or %s\n", v->value, *v->title);
    return false;
}

bool parse_timeout(const char* word, LSPsettings_t& settings) {
    if (!present(word)) {
        cli_printf("%s", LCL__PMP_timeout_is_not_specified);
        return false;
    }
    unsigned long long number = 0;
    if (!readNumber(word, number) || number < kMinTimeout || number > kMaxTimeout) {
        cli_printf(LCL__Invalid_PMP_timeout_value_must, static_cast<unsigned>(kMinTimeout),
                   static_cast<unsigned>(kMaxTimeout));
        return false;
    }
    // The field carries the unsigned value's 32 bits.
    settings.pmp_timeout = static_cast<int32_t>(static_cast<uint32_t>(number));
    return true;
}

int32_t config_set_lsp_user(const char**) {
    cli_printf("%s", LCL__User_policy_is_not_supported);
    return HANDLER_EXECUTION;
}

int32_t config_set_lsp_ddp(const char** args) {
    if (!present(args[0])) {
        cli_printf("%s", LCL__DDP_type_is_not_specified);
        return HANDLER_SYNTAX;
    }
    int32_t type = 0;
    if (!findWord(kDdpWords, args[0], type)) {
        cli_printf("%s", LCL__Unknown_DDP_type);
        return HANDLER_SYNTAX;
    }
    if (!check_command_end(args[1])) return HANDLER_SYNTAX;
    LSPsettings_t settings;
    if (!LSPController().cmdGetSettings(settings)) {
        cli_printf("%s", LCL__Could_not_get_policy_parameters);
        return HANDLER_EXECUTION;
    }
    settings.ddp = type;
    return writeSettings(settings, LCL__DDP_parameters_were_set);
}

// The words of the "file" form; the path is stored absolute, since the
// console reads it again at every later activation from wherever it runs.
int32_t setPolicyFile(const char* word, LSPsettings_t& settings) {
    if (!present(word)) {
        cli_printf("%s", LCL__File_is_not_specified);
        return HANDLER_SYNTAX;
    }
    std::string path;
    convert_argv_to_utf8(word, path);
    char absolute[kAbsPathRoom];
    // The check the activation makes: a file the console cannot read is no
    // policy to name.
    std::string text, reason;
    if (make_abs_path(path.c_str(), absolute) == nullptr || !LSPController::readPolicyFile(absolute, text, reason)) {
        cli_printf("%s", LCL__Specified_file_is_absent_or_not);
        return HANDLER_SYNTAX;
    }
    settings.source = LSPcmd::SOURCE_FILE;
    settings.path = absolute;
    return HANDLER_OK;
}

// The PMP form: id, identity type, (for a key) its value, server, level and
// an optional timeout. next is left at the first word not taken.
int32_t setPmp(const char**& next, LSPsettings_t& settings) {
    int kind = CERT_PERSONAL;
    if (!parse_cert(next[0], settings, kind, true)) return HANDLER_SYNTAX;
    ++next;
    const int32_t typed = parse_idtype(next[0], settings, kind);
    if (typed != HANDLER_OK) return typed;
    ++next;
    if (kind == CERT_PRESHARED) {
        if (!parse_idvalue(next[0], settings)) return HANDLER_SYNTAX;
        ++next;
    }
    if (!parse_server(next[0], settings)) return HANDLER_SYNTAX;
    ++next;
    if (!parse_loglevel(next[0], settings)) return HANDLER_SYNTAX;
    ++next;
    if (present(next[0])) {
        if (!parse_timeout(next[0], settings)) return HANDLER_SYNTAX;
        ++next;
    }
    settings.source = LSPcmd::SOURCE_PMP;
    return HANDLER_OK;
}

int32_t config_set_lsp_system(const char** args) {
    LSPsettings_t settings;
    if (!LSPController().cmdGetSettings(settings)) {
        cli_printf("%s", LCL__Could_not_get_policy_parameters);
        return HANDLER_EXECUTION;
    }
    if (!present(args[0])) {
        cli_printf("%s", LCL__LSP_source_is_not_specified);
        return HANDLER_SYNTAX;
    }
    const char* source = args[0];
    const char** next = args + 1;
    int32_t result = HANDLER_OK;
    int kind = CERT_PERSONAL;
    if (strcasecmp(source, "none") == 0) {
        settings.source = LSPcmd::SOURCE_DDP;
    } else if (strcasecmp(source, "file") == 0) {
        result = setPolicyFile(next[0], settings);
        ++next;
    } else if (strcasecmp(source, "pmp") == 0 || strcasecmp(source, "pmp2") == 0) {
        result = setPmp(next, settings);
    } else if (strcasecmp(source, "cert") == 0 || strcasecmp(source, "key") == 0) {
        result = parse_cert(next[0], settings, kind, true) ? HANDLER_OK : HANDLER_SYNTAX;
        ++next;
    } else if (strcasecmp(source, "server") == 0) {
        result = parse_server(next[0], settings) ? HANDLER_OK : HANDLER_SYNTAX;
        ++next;
    } else if (strcasecmp(source, "loglevel") == 0) {
        result = parse_loglevel(next[0], settings) ? HANDLER_OK : HANDLER_SYNTAX;
        ++next;
    } else if (strcasecmp(source, "idtype") == 0) {
        kind = settings.pmp_auth == KEY_MODE_PRESHARED ? CERT_PRESHARED : CERT_PERSONAL;
        result = parse_idtype(next[0], settings, kind);
        ++next;
    } else if (strcasecmp(source, "idvalue") == 0) {
        result = parse_idvalue(next[0], settings) ? HANDLER_OK : HANDLER_SYNTAX;
        ++next;
    } else if (strcasecmp(source, "timeout") == 0) {
        result = parse_timeout(next[0], settings) ? HANDLER_OK : HANDLER_SYNTAX;
        ++next;
    } else {
        cli_printf("%s", LCL__Invalid_LSP_source);
        return HANDLER_SYNTAX;
    }
    if (result != HANDLER_OK) return result;
    if (!check_command_end(next[0])) return HANDLER_SYNTAX;
    return writeSettings(settings, LCL__System_policy_parameters_were);
}

void print_ddp(int32_t type) {
    cli_printf("%s", LCL__Policy_Type);
    const char* name = type == DDP_PASS_ALL           ? LCL__Pass_All
                       : type == DDP_DROP_EXCEPT_DHCP ? LCL__Drop_All_except_DHCP
                                                      : LCL__Drop_All;
    cli_printf("%s\n", name);
}

void print_log_level(int32_t level) {
    cli_printf("%s%s\n", LCL__Log_Level, LPARAMS::LOG_LEVEL_VARIANTS[0].getName(level, LCL__Invalid));
}

void print_time(time_t when) {
    struct tm local {};
    char text[64] = "";
    if (localtime_r(&when, &local) != nullptr) strftime(text, sizeof text, "%Y.%m.%d %H:%M:%S", &local);
    cli_printf("%s%s\n", LCL__Activation_Time, text);
}

// The PMP part of the settings or of the active policy.
struct PmpView {
    std::string servers;
    int32_t loglevel = 0;
    uint32_t timeout = 0;
    int32_t auth = KEY_MODE_CERT;
    std::string certSubject, pskName;
    int32_t idtype = ID_DN;
    std::string iddata;

    template <class R>
    static PmpView of(const R& r) {
        PmpView v;
        v.servers = r.pmp_servers;
        v.loglevel = r.pmp_loglevel;
        v.timeout = static_cast<uint32_t>(r.pmp_timeout);
        v.auth = r.pmp_auth;
        v.certSubject = r.cert_subject;
        v.pskName = r.psk_name;
        v.idtype = r.pmp_idtype;
        v.iddata = r.pmp_iddata;
        return v;
    }
};

// The certificate of an active PMP policy.
struct PmpCert {
    std::string subject, issuer, serial;
    uint32_t keyAlg = 0;
};

void print_lsp(int32_t source, const std::string& path, const PmpView& pmp, const PmpCert* cert) {
    cli_printf("%s", LCL__Source);
    switch (source) {
        case LSPcmd::SOURCE_FILE:
            cli_printf("%s", LCL__File);
            cli_printf(LCL__Path_s, path.c_str());
            return;
        case LSPcmd::SOURCE_HMC: cli_printf("%s", LCL__Direct_Access_of_Management); return;
        case LSPcmd::SOURCE_PMP: break;
        default: cli_printf("%s", LCL__Absent_use_DDP); return;
    }
    cli_printf("%s", LCL__Server_use_PMP);
    cli_printf(LCL__Server_s, pmp.servers.c_str());
    print_log_level(pmp.loglevel);
    cli_printf(LCL__Timeout_u_sec, pmp.timeout);
    if (pmp.auth == KEY_MODE_CERT) {
        if (pmp.certSubject.empty()) {
            cli_printf("%s", LCL__Certificate_Any_personal);
        } else if (cert != nullptr && (!cert->subject.empty() || cert->keyAlg != 0)) {
            cli_printf(LCL__Certificate_Issuer_s_Subject_s, cert->issuer.c_str(), cert->subject.c_str(),
                       cert->serial.c_str(), derkit::I2S_PKI_ALG_T[0].getString(cert->keyAlg, LCL__Unknown));
        } else {
            cli_printf(LCL__Certificate_Subject_s, pmp.certSubject.c_str());
        }
    } else {
        cli_printf(LCL__Pre_shared_key_s, pmp.pskName.c_str());
    }
    cli_printf(LCL__Id_Type_s, LPARAMS::PMP_ID_TYPE_VARIANTS[0].getName(pmp.idtype, LCL__Invalid));
    if (!pmp.iddata.empty()) cli_printf(LCL__Id_Value_s, pmp.iddata.c_str());
}

}  // namespace

int32_t config_set_lsp(const char** args) {
    if (!present(args[0])) {
        cli_printf("%s", LCL__LSP_type_is_not_specified);
        return HANDLER_SYNTAX;
    }
    if (strcasecmp(args[0], "ddp") == 0) return config_set_lsp_ddp(args + 1);
    if (strcasecmp(args[0], "system") == 0 || strcasecmp(args[0], "sys") == 0) return config_set_lsp_system(args + 1);
    if (strcasecmp(args[0], "user") == 0) return config_set_lsp_user(args + 1);
    cli_printf("%s", LCL__Unknown_LSP_type);
    return HANDLER_SYNTAX;
}

int32_t config_activate_lsp(const char** args) {
    const char* type = args[0];
    if (!present(type)) {
        cli_printf("%s", LCL__LSP_type_is_not_specified);
        return HANDLER_SYNTAX;
    }
    LSPController controller;
    const bool more = present(args[1]);
    if (strcasecmp(type, "current") == 0 || strcasecmp(type, "cur") == 0 || strcasecmp(type, "c") == 0) {
        if (more) return HANDLER_SYNTAX;
        std::string text;
        if (!controller.cmdActivateCurrent(text, kCliReason)) {
            cli_printf(LCL__Current_policy_activation, text.c_str());
            return HANDLER_EXECUTION;
        }
        cli_printf("%s", LCL__Current_policy_was_activated);
        return HANDLER_OK;
    }
    if (strcasecmp(type, "ddp") == 0 || strcasecmp(type, "d") == 0) {
        if (more) {
            const int32_t set = config_set_lsp_ddp(args + 1);
            if (set == HANDLER_SYNTAX || set == HANDLER_EXECUTION) return set;
        }
        if (!controller.cmdActivateDDP(kCliReason)) {
            cli_printf("%s", LCL__Default_driver_policy);
            return HANDLER_EXECUTION;
        }
        cli_printf("%s", LCL__Default_driver_policy_was);
        return HANDLER_OK;
    }
    if (strcasecmp(type, "system") == 0 || strcasecmp(type, "sys") == 0 || strcasecmp(type, "s") == 0) {
        if (more) {
            const int32_t set = config_set_lsp_system(args + 1);
            if (set == HANDLER_SYNTAX || set == HANDLER_EXECUTION) return set;
        }
        std::string message;
        if (!controller.cmdActivateSystem(message, kSystemReason)) {
            cli_printf("%s", LCL__System_policy_activation_failed);
            return HANDLER_EXECUTION;
        }
        cli_printf("%s", LCL__System_policy_was_activated);
        return HANDLER_OK;
    }
    if (strcasecmp(type, "user") == 0 || strcasecmp(type, "u") == 0) {
        cli_printf("%s", LCL__User_policy_activation_is);
        return HANDLER_SYNTAX;
    }
    cli_printf("%s", LCL__Unknown_LSP_type);
    return HANDLER_SYNTAX;
}

int32_t config_list_lsp(const char**) {
    LSPController controller;
    LSPinfo_t info;
    LSPrequest_t request;
    LSPsettings_t settings;
    if (!controller.cmdGetPolicyInfo(info, request) || !controller.cmdGetSettings(settings)) {
        cli_printf("%s", LCL__Cannot_get_policy_information);
        return HANDLER_EXECUTION;
    }
    cli_printf("%s", LCL__Current_policy);
    cli_printf("%s", LCL__Active_policy);
    // The active policy's kind names its source differently from the settings.
    int32_t source = -1;
    switch (info.type) {
        case LSP_TYPE_HMC: source = LSPcmd::SOURCE_HMC; break;
        case LSP_TYPE_FILE: source = LSPcmd::SOURCE_FILE; break;
        case LSP_TYPE_PMP: source = LSPcmd::SOURCE_PMP; break;
        default: break;
    }
    if (source >= 0) {
        cli_printf("%s", LCL__System_Policy);
        PmpCert cert;
        cert.subject = info.pmp_cert_subject;
        cert.issuer = info.pmp_cert_issuer;
        cert.serial = info.pmp_cert_serial;
        cert.keyAlg = info.pmp_cert_key_alg;
        print_lsp(source, info.path, PmpView::of(info), &cert);
    } else {
        cli_printf("%s", LCL__Default_Driver_Policy);
        print_ddp(info.ddp);
    }
    if (info.time != 0) print_time(info.time);
    cli_printf("____________________\n");
    cli_printf("%s", LCL__Default_Driver_Policy);
    print_ddp(settings.ddp);
    print_log_level(settings.ddp_loglevel);
    cli_printf("____________________\n");
    cli_printf("%s", LCL__System_Policy);
    print_lsp(settings.source, settings.path, PmpView::of(settings), nullptr);
    return HANDLER_OK;
}

int32_t config_view_lsp(const char** args) {
    if (!present(args[0])) {
        cli_printf("%s", LCL__LSP_type_is_not_specified);
        return HANDLER_SYNTAX;
    }
    if (!check_command_end(args[1])) return HANDLER_SYNTAX;
    if (strcasecmp(args[0], "current") != 0 && strcasecmp(args[0], "c") != 0) {
        cli_printf("%s", LCL__Invalid_LSP_type);
        return HANDLER_SYNTAX;
    }
    std::string text;
    if (!LSPController().cmdViewCurrent(text) || text.empty()) {
        cli_printf("%s", LCL__Cannot_get_policy_text);
        return HANDLER_EXECUTION;
    }
    cli_printf("%s", text.c_str());
    return HANDLER_OK;
}
