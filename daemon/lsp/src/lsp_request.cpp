// Requests from the local parameters, their checks and their log records.
#include "journal/log_ids.h"
#include "lsp/lsp_request.h"

#include <sstream>

#include "asn_oidmap.h"
#include "asn_printable.h"
#include "cmdlink/session.h"
#include "journal/log_message.h"
#include "journal/value_text.h"
#include "kernel/kern_calls.h"
#include "settingstore/server.h"

bool (*g_lsp_ldef_get)(uint32_t* code) = mrv_ldef_get;

namespace {

enum : int32_t { SOURCE_DDP_ = 0, SOURCE_FILE_ = 1, SOURCE_PMP_ = 2, SOURCE_HMC_ = 3 };

const char* levelName(int32_t level) { return I2S_LOG_LEVEL->getString(static_cast<unsigned>(level), "UNKNOWN"); }

void reject(log_msg_id id, const BridgeSession* session, const char* reason) {
    TLogMessage message(id, no_log_ident());
    LSPLOG_INITIATED_BY_(message, session, reason);
}

}  // namespace

const char* lsp_idtype_name(int32_t idtype) {
    static const char* const names[] = {"Key ID", "IP", "DNS", "Email", "DN", "Key ID (hex)"};
    return idtype >= 0 && idtype <= PMPID_KEY_ID_HEX ? names[idtype] : "UNKNOWN";
}

std::string lsp_initiated_by_text(const BridgeSession* session, const char* reason) {
    std::ostringstream out;
    if (session != nullptr) BridgeSession::log(out, *session);
    if (reason != nullptr) out << " - " << reason;
    return out.str();
}

TLogMessage& LSPLOG_INITIATED_BY_(TLogMessage& message, const BridgeSession* session, const char* reason) {
    return message.addStr(lsp_initiated_by_text(session, reason));
}

bool LSPrequest_fill_from_lparams_(LSPrequest_t& request, const BridgeSession* session, const char* reason) {
    auto& policy = LPARAMS::server.POLICY;
    switch (policy.SYSTEM_LSP_SOURCE.getValue()) {
        case SOURCE_DDP_: {
            request.type = LSP_TYPE_DDP;
            uint32_t code = 0;
            // Without the kernel's answer the safe mode, not pass-all.
            request.ddp = g_lsp_ldef_get(&code) ? static_cast<int32_t>(code) : LSP_DDP_DROP_ALL_EXCEPT_DHCP;
            break;
        }
        case SOURCE_FILE_:
            request.type = LSP_TYPE_FILE;
            request.path = policy.SYSTEM_LSP_FROM_FILE.getValue();
            break;
        case SOURCE_PMP_:
            request.type = LSP_TYPE_PMP;
            request.pmp.servers = policy.PMP_SERVERS.getValue();
            request.pmp.loglevel = policy.PMP_LOGLEVEL.getValue();
            request.pmp.auth = policy.PMP_AUTH.getValue();
            request.pmp.auth_mode = policy.PMP_AUTH_MODE.getValue();
            request.pmp.idtype = policy.PMP_IDTYPE.getValue();
            request.pmp.iddata = policy.PMP_IDDATA.getValue();
            if (request.pmp.auth == PMPAUTH_SIG) request.pmp.cert_subject = policy.LOCAL_CERT_SUBJECT.getValue();
            if (request.pmp.auth == PMPAUTH_PSK) request.pmp.psk_name = policy.PSK_NAME.getValue();
            break;
        case SOURCE_HMC_: request.type = LSP_TYPE_HMC; break;
        default: request.type = LSP_TYPE_UNKNOWN; break;
    }
    return LSPrequest_check_(request, session, reason);
}

bool LSPrequest_check_(LSPrequest_t& request, const BridgeSession* session, const char* reason) {
    switch (request.type) {
        case LSP_TYPE_DDP:
        case LSP_TYPE_HMC: return true;
        case LSP_TYPE_FILE:
            if (!request.path.empty()) return true;
            reject(LOG_MSG_LP_FILE_NAME_NOT_SPECIFIED, session, reason);
            return false;
        case LSP_TYPE_PMP:
            if (request.pmp.servers.empty()) {
                reject(LOG_MSG_LP_ADDRESS_POLICY_MANAGEMENT_SERVER, session, reason);
                return false;
            }
            if (request.pmp.auth == PMPAUTH_SIG && !request.pmp.cert_subject.empty()) {
                std::string normalized;
                if (printable_dn_normalize(request.pmp.cert_subject, normalized, nullptr,
                                           OID_MAP_HANDLE_DEFAULT_FILE)) {
                    request.pmp.cert_subject = normalized;
                } else {
                    TLogMessage(LOG_MSG_LP_CANT_NORMALIZE_LOCAL_CERTIFICATE_SUBJECT_NAME_VALUE, no_log_ident())
                        .addStr(request.pmp.cert_subject);
                }
            }
            if (request.pmp.auth == PMPAUTH_PSK && request.pmp.psk_name.empty()) {
                reject(LOG_MSG_LP_PRESHARED_KEY_NOT_SPECIFIED, session, reason);
                return false;
            }
            return true;
        default: {
            TLogMessage message(LOG_MSG_LP_SYSTEM_POLICY_TYPE_UNDEFINED, no_log_ident());
            message << static_cast<int>(request.type);
            LSPLOG_INITIATED_BY_(message, session, reason);
            return false;
        }
    }
}

void LSPLOG_REQUEST_(const LSPrequest_t& request, const BridgeSession* session, const char* reason) {
    switch (request.type) {
        case LSP_TYPE_DDP: {
            TLogMessage message(LOG_MSG_LP_REQUEST_ACTIVATE_DEFAULT_DRIVER, no_log_ident());
            message.addStr(levelName(LPARAMS::server.POLICY.DDP_LOGLEVEL.getValue()));
            LSPLOG_INITIATED_BY_(message, session, reason);
            return;
        }
        case LSP_TYPE_HMC: {
            TLogMessage message(LOG_MSG_LP_REQUEST_ACTIVATE_SECURITY_POLICY_LOCAL_POLICY_MANAGEMENT, no_log_ident());
            LSPLOG_INITIATED_BY_(message, session, reason);
            return;
        }
        case LSP_TYPE_FILE: {
            TLogMessage message(LOG_MSG_LP_REQUEST_ACTIVATE_SECURITY_POLICY_SYSTEM_FILE_INITIATED, no_log_ident());
            message.addStr(request.path);
            LSPLOG_INITIATED_BY_(message, session, reason);
            return;
        }
        case LSP_TYPE_PMP:
            if (request.pmp.auth == PMPAUTH_SIG) {
                TLogMessage message(LOG_MSG_LP_REQUEST_ACTIVATE_SECURITY_POLICY_CERTIFICATE_LOG_LEVEL, no_log_ident());
                message.addStr(request.pmp.servers);
                message.addStr(request.pmp.cert_subject.empty() ? "any local certificate"
                                                                : request.pmp.cert_subject.c_str());
                message.addStr("");
                message.addStr(levelName(request.pmp.loglevel));
                LSPLOG_INITIATED_BY_(message, session, reason);
            } else if (request.pmp.auth == PMPAUTH_PSK) {
                TLogMessage message(LOG_MSG_LP_REQUEST_ACTIVATE_SECURITY_POLICY_PRESHARED_KEY_IKE, no_log_ident());
                message.addStr(request.pmp.servers);
                message.addStr(request.pmp.psk_name);
                message.addStr(lsp_idtype_name(request.pmp.idtype));
                message.addStr(levelName(request.pmp.loglevel));
                LSPLOG_INITIATED_BY_(message, session, reason);
            }
            return;
        default: return;
    }
}
