// The policy controller: module 5 commands on the "Common" session under the
// controllers' lock, their replies decoded field by field, and the status
// line and summary composed from the two policy records.
#include "consolekit/lsp_controller.h"

#include <errno.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "cmdlink/protocol.h"
#include "cmdlink/session.h"
#include "cmdlink/stream.h"
#include "consolekit/ctrl_lock.h"
#include "consolekit/sessions_pool.h"
#include "consolekit/uitexts.h"

std::recursive_mutex g_ctrl_lock;

namespace {

// Module 5's commands, and module 19's node mode.
enum : long {
    kStatus = 2,
    kGetSettings = 3,
    kSetSettings = 4,
    kActivateCurrent = 5,
    kActivateDDP = 6,
    kActivateSystem = 7,
    kViewSystem = 8,
    kViewCurrent = 9,
};
const long kNodeMode = 3;

const char kWarnPrefix[] = "#warn: ";

BridgeSession* policySession() { return SessionsPool::Instance().GetSession(SESSION_POLICY); }

bool send(BridgeSession* session, ModuleIdType module, long command, const std::string& payload, std::string* reply) {
    return session->__SendCommand(module, command, payload.empty() ? nullptr : payload.data(),
                                  static_cast<unsigned>(payload.size()), reply);
}

void readBase(CommandStreamIn& in, LSPbase_info_t& base) {
    in >> base.type >> base.path >> base.pmp_servers >> base.pmp_loglevel >> base.pmp_auth >> base.pmp_auth_mode >>
        base.pmp_idtype >> base.pmp_iddata >> base.cert_subject >> base.psk_name >> base.pmp_timeout >> base.ddp;
}

std::string ddpModeText(int32_t mode) {
    switch (mode) {
        case 0: return LCUI__Drop_All;
        case 1: return LCUI__Drop_All_except_DHCP;
        case 2: return LCUI__Pass_All;
        default: return "Unknown";
    }
}

// The active policy is the required one.
bool samePolicy(const LSPinfo_t& info, const LSPrequest_t& request) {
    if (info.type != request.type) return false;
    if (info.type == LSP_TYPE_FILE) return info.path == request.path;
    if (info.type == LSP_TYPE_PMP) {
        if (info.pmp_auth != request.pmp_auth) return false;
        if (request.pmp_auth == 1) return info.psk_name == request.psk_name;
        return request.cert_subject.empty() || info.cert_subject == request.cert_subject;
    }
    return true;
}

// Appends the diagnosis of the active policy; true when it is an error.
bool appendDiagnosis(const LSPinfo_t& info, int32_t requiredAuth, bool tabsToBlanks, std::string& out) {
    std::string text;
    bool error = true;
    if (info.in_progress || info.cred_present) {
        if (info.last_error.empty()) return false;
        const size_t prefix = sizeof kWarnPrefix - 1;
        if (info.last_error.size() >= prefix && strncasecmp(info.last_error.c_str(), kWarnPrefix, prefix) == 0) {
            text = info.last_error.substr(prefix);
            error = false;
        } else {
            text = info.last_error;
        }
        if (info.in_progress && !info.cred_present) text = " (" + text + ")";
    } else if (requiredAuth == 1) {
        text = std::string(LCUI__Preshared_key_is_missing) + ": " + info.psk_name;
    } else {
        switch (info.cert_status) {
            case 0:
            case 5:
            case 8: text = LCUI__Personal_certificate_is_missing; break;
            case 2: text = LCUI__Personal_certificate_will_be_valid_from + info.cert_status_text; break;
            case 3: text = LCUI__Personal_certificate_not_valid_after + info.cert_status_text; break;
            case 4: text = LCUI__Private_key_not_valid_after + info.cert_status_text; break;
            case 6: text = LCUI__Personal_certificate_does_not_contain_EKU; break;
            default: break;
        }
    }
    if (tabsToBlanks) std::replace(text.begin(), text.end(), '\t', ' ');
    out += text;
    return error;
}

// The lines that say what a policy is.
void appendPolicyLines(const LSPbase_info_t& policy, std::string& out) {
    if (policy.type == LSP_TYPE_DDP) {
        out += LCUI__Type_Default_Driver_Policy;
        out += ddpModeText(policy.ddp);
        return;
    }
    out += LCUI__Type_System_policy;
    out += LCUI__Source;
    if (policy.type == LSP_TYPE_FILE) {
        out += LCUI__File;
        out += policy.path;
    } else if (policy.type == LSP_TYPE_PMP) {
        out += LCUI__Server;
        out += policy.pmp_servers;
    } else if (policy.type == LSP_TYPE_HMC) {
        out += LCUI__Local_Host;
    }
}

// Whether the summary reports the active policy as the required one.
bool requiredIsActive(const LSPinfo_t& info, const LSPrequest_t& request) {
    switch (info.type) {
        case LSP_TYPE_HMC:
        case LSP_TYPE_FILE: return info.type == request.type;
        case LSP_TYPE_PMP: return samePolicy(info, request) && !info.from_db;
        case LSP_TYPE_DDP: return request.type == LSP_TYPE_DDP && !info.from_db;
        default: return false;
    }
}

}  // namespace

void readPolicyStatus(CommandStreamIn& in, LSPrequest_t& request, LSPinfo_t& info) {
    LSPrequest_t r;
    LSPinfo_t i;
    readBase(in, r);
    readBase(in, i);
    uint32_t time;
    in >> time;
    i.time = static_cast<time_t>(time);
    in >> i.from_db >> i.connected >> i.cred_present >> i.in_progress >> i.title >> i.hash >> i.last_error >>
        i.pmp_cert_subject >> i.pmp_cert_key_alg >> i.pmp_cert_issuer >> i.pmp_cert_serial >> i.pmp_session >>
        i.cert_status >> i.cert_status_text;
    request = std::move(r);
    info = std::move(i);
}

void readPolicySettings(CommandStreamIn& in, LSPcmd::LSPsettings_t& settings) {
    LSPcmd::LSPsettings_t s;
    in >> s.source >> s.ddp >> s.path >> s.pmp_servers >> s.pmp_loglevel >> s.pmp_auth >> s.pmp_auth_mode >>
        s.pmp_idtype >> s.pmp_iddata >> s.cert_subject >> s.psk_name >> s.pmp_timeout >> s.ddp_loglevel;
    settings = std::move(s);
}

void writePolicySettings(CommandStreamOut& out, const LSPcmd::LSPsettings_t& s) {
    out << s.source << s.ddp << s.path << s.pmp_servers << s.pmp_loglevel << s.pmp_auth << s.pmp_auth_mode
        << s.pmp_idtype << s.pmp_iddata << s.cert_subject << s.psk_name << s.pmp_timeout << s.ddp_loglevel;
}

uint32_t readNodeMode(CommandStreamIn& in) {
    uint32_t mode;
    in >> mode;
    return mode;
}

std::string LSPController::timeText(time_t time) {
    char buffer[64];
    if (ctime_r(&time, buffer) == nullptr) return "Bad time";
    return std::string(buffer, strnlen(buffer, 24));
}

const char* LSPController::getDisconnectString() { return LCUI__Error_Service_isnt_running; }

std::string LSPController::nodeModeLine(uint32_t mode) {
    if (mode == 0) return std::string();
    std::string line = std::string("\n") + LCUI__HA_node_type;
    if (mode == 1) line += LCUI__Node_passive;
    if (mode == 2) line += LCUI__Node_active;
    return line;
}

LSPController::InfoType LSPController::composeStatusLine(const LSPinfo_t& info, const LSPrequest_t& request,
                                                         std::string& text) {
    if (info.in_progress) {
        text += LCUI__Policy_loading;
        return INFO_IN_PROGRESS;
    }
    bool system = false;
    switch (info.type) {
        case LSP_TYPE_DDP:
            if (request.type == LSP_TYPE_DDP) {
                text += LCUI__Default_Driver_Policy_is_active;
                text += ddpModeText(info.ddp);
                return INFO_ACTIVE;
            }
            break;
        case LSP_TYPE_HMC:
        case LSP_TYPE_FILE: system = request.type == info.type; break;
        case LSP_TYPE_PMP: system = samePolicy(info, request) && !info.from_db; break;
        default: break;
    }
    if (!system) {
        text += LCUI__Error_loading_policy_failed;
        appendDiagnosis(info, request.pmp_auth, true, text);
        return INFO_ERROR;
    }
    text += LCUI__System_policy;
    text += " '" + info.title + "' ";
    text += LCUI__activated_at;
    text += timeText(info.time);
    if (info.from_db) text += LCUI__from_Config_DB;
    if (info.last_error.empty()) return INFO_ACTIVE;
    text += LCUI__Diagnosis;
    appendDiagnosis(info, request.pmp_auth, true, text);
    return INFO_ERROR;
}

LSPController::InfoType LSPController::composeSummary(LSPinfo_t& info, const LSPrequest_t& request,
                                                      const std::string& nodeLine, std::string& text) {
    if (info.in_progress) {
        text += LCUI__Loading_new_policy;
        appendPolicyLines(request, text);
        text += "\n";
    } else if (!requiredIsActive(info, request)) {
        text += LCUI__Error_Could_not_load_policy;
        text += LCUI__Required_policy;
        appendPolicyLines(request, text);
        text += "\n";
    }
    text += LCUI__Current_Policy;
    appendPolicyLines(info, text);
    if (info.type != LSP_TYPE_DDP) {
        text += "\n  ";
        text += LCUI__Title;
        text += info.title;
    }
    text += "\n  ";
    text += LCUI__Activated;
    text += timeText(info.time);
    if (info.from_db) text += LCUI__from_Config_DB;
    text += nodeLine;

    std::string diagnosis;
    const bool error = appendDiagnosis(info, request.pmp_auth, false, diagnosis);
    info.last_error = diagnosis;
    if (info.in_progress) return INFO_IN_PROGRESS;
    return error ? INFO_ERROR : INFO_ACTIVE;
}

bool LSPController::cmdGetPolicyInfo(LSPinfo_t& info, LSPrequest_t& request, std::string* text, InfoType* kind,
                                     bool summary) {
    std::string reply, nodeLine;
    {
        std::lock_guard<std::recursive_mutex> lock(g_ctrl_lock);
        BridgeSession* session = policySession();
        if (session == nullptr || !send(session, bridge::module::Policy, kStatus, std::string(), &reply)) {
            if (text != nullptr) *text = LCUI__Error_Service_isnt_running;
            if (kind != nullptr) *kind = INFO_NO_SERVICE;
            return false;
        }
        std::string mode;
        if (summary && send(session, bridge::module::Cluster, kNodeMode, std::string(), &mode)) {
            CommandStreamIn in(mode);
            nodeLine = nodeModeLine(readNodeMode(in));
        }
    }
    CommandStreamIn in(reply);
    readPolicyStatus(in, request, info);
    if (text == nullptr) {
        if (kind != nullptr) {
            if (info.in_progress)
                *kind = INFO_IN_PROGRESS;
            else
                *kind = info.last_error.empty() && info.cred_present ? INFO_ACTIVE : INFO_ERROR;
        }
        return true;
    }
    text->clear();
    const InfoType found =
        summary ? composeSummary(info, request, nodeLine, *text) : composeStatusLine(info, request, *text);
    if (kind != nullptr) *kind = found;
    return true;
}

bool LSPController::cmdGetSettings(LSPcmd::LSPsettings_t& settings) {
    std::lock_guard<std::recursive_mutex> lock(g_ctrl_lock);
    BridgeSession* session = policySession();
    std::string reply;
    if (session == nullptr || !send(session, bridge::module::Policy, kGetSettings, std::string(), &reply)) return false;
    CommandStreamIn in(reply);
    readPolicySettings(in, settings);
    return true;
}

bool LSPController::cmdSetSettings(const LSPcmd::LSPsettings_t& settings, bool& saved) {
    std::lock_guard<std::recursive_mutex> lock(g_ctrl_lock);
    BridgeSession* session = policySession();
    if (session == nullptr) return false;
    std::string payload, reply;
    CommandStreamOut out(payload);
    writePolicySettings(out, settings);
    if (!send(session, bridge::module::Policy, kSetSettings, payload, &reply)) return false;
    CommandStreamIn in(reply);
    uint8_t written;
    in >> written;
    saved = written == 1;
    return true;
}

bool LSPController::cmdActivateCurrent(std::string&, const std::string& initiator) {
    std::lock_guard<std::recursive_mutex> lock(g_ctrl_lock);
    BridgeSession* session = policySession();
    if (session == nullptr) return false;
    std::string payload;
    CommandStreamOut(payload) << initiator;
    return send(session, bridge::module::Policy, kActivateCurrent, payload, nullptr);
}

bool LSPController::cmdActivateDDP(const std::string& initiator) {
    std::lock_guard<std::recursive_mutex> lock(g_ctrl_lock);
    BridgeSession* session = policySession();
    if (session == nullptr) return false;
    std::string payload;
    CommandStreamOut(payload) << initiator;
    return send(session, bridge::module::Policy, kActivateDDP, payload, nullptr);
}

bool LSPController::namesStoredPolicy(const std::string& path) {
    return strcasecmp(path.c_str(), "DB") == 0 || strcasecmp(path.c_str(), "TOKEN") == 0;
}

bool LSPController::readPolicyFile(const std::string& path, std::string& text, std::string& reason) {
    text.clear();
    if (namesStoredPolicy(path)) return true;
    const auto failed = [&](int error) {
        reason = path + ": " + strerror(error != 0 ? error : EIO);
        text.clear();
        return false;
    };
    std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(path.c_str(), "rb"), fclose);
    if (!file) return failed(errno);
    char buffer[8192];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file.get())) > 0) text.append(buffer, n);
    if (ferror(file.get())) return failed(errno);
    return true;
}

bool LSPController::cmdActivateSystem(std::string& message, const std::string& initiator) {
    std::string policy;
    LSPcmd::LSPsettings_t settings;
    // An empty text asks the daemon for its stored copy: a file that cannot be
    // read must not turn into that.
    if (cmdGetSettings(settings) && settings.source == LSPcmd::SOURCE_FILE &&
        !readPolicyFile(settings.path, policy, message))
        return false;

    std::lock_guard<std::recursive_mutex> lock(g_ctrl_lock);
    BridgeSession* session = policySession();
    if (session == nullptr) return false;
    std::string payload, reply;
    CommandStreamOut(payload) << initiator << policy;
    if (!send(session, bridge::module::Policy, kActivateSystem, payload, &reply)) return false;
    CommandStreamIn in(reply);
    uint8_t accepted;
    std::string text;
    in >> accepted >> text;
    message = text;
    return accepted == 1;
}

bool LSPController::cmdViewCurrent(std::string& text) {
    std::lock_guard<std::recursive_mutex> lock(g_ctrl_lock);
    BridgeSession* session = policySession();
    if (session == nullptr) return false;
    std::string reply;
    if (!send(session, bridge::module::Policy, kViewCurrent, std::string(), &reply)) return false;
    text = reply;
    return true;
}

bool LSPController::cmdViewSystem(std::string& text) {
    std::lock_guard<std::recursive_mutex> lock(g_ctrl_lock);
    BridgeSession* session = policySession();
    if (session == nullptr) return false;
    std::string reply;
    if (!send(session, bridge::module::Policy, kViewSystem, std::string(), &reply)) return false;
    text = reply;
    return true;
}
