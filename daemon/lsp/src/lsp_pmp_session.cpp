// The management-protocol session loop of the activator thread and the
// state machine that decides, between sessions, what comes next.
#include "journal/log_ids.h"
#include "lsp/lsp_pmp.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "iputils.h"
#include "journal/log_queue.h"
#include "lsp/lsp_pmp_params.h"
#include "lsp/lsp_sources.h"
#include "settingstore/server.h"

LSPpmp_ops_t g_lsp_pmp_ops;

namespace {

PMP::UpLspRequest_t* g_request = nullptr;

void stopRegistered() {
    if (g_request != nullptr) g_request->StopAll();
}

const char* const kLocalhost = "localhost";
constexpr uint32_t kLoopback = 0x7F000001;

// The engine's identity type of a local identity kind.
uint16_t identityType(uint32_t kind) {
    switch (kind) {
        case LPCFG::ipsecid_t::NAME_IP: return IKE_ID_IPV4;
        case LPCFG::ipsecid_t::NAME_HOST: return IKE_ID_FQDN;
        case LPCFG::ipsecid_t::NAME_USER: return IKE_ID_EMAIL;
        case LPCFG::ipsecid_t::NAME_DN: return IKE_ID_DN;
        case LPCFG::ipsecid_t::NAME_KEYID: return IKE_ID_KEY_ID;
        default: return IKE_ID_NONE;
    }
}

// 541 and 542 name the relay's server by its text, another by its address.
void logServer(log_msg_id id, const PMP::UpLspRequest_t& request, bool direct) {
    TLogMessage message(id, request.ident);
    if (direct) {
        message.addStr(request.server_text);
    } else {
        const uint32_t address = request.server_addr;
        message.append_attr(elog::message_t::attr_t::ipv4, &address, sizeof address);
    }
}

struct pmp_state_system_t {
    enum : int {
        START = 0,
        WAIT_IDLE = 1,
        WAIT_BUSY = 2,
        CHECK_CREDENTIAL = 3,
        SELECT_CREDENTIAL = 4,
        PAUSED = 6,
        RESOLVE = 7,
        NEXT_SERVER = 8,
    };

    pmp_state_system_t(LSPactivator_t& self, PMP::UpLspRequest_t& request, const LSPpmp_params_t& params)
        : self(self), request(request), params(params) {}

    bool process(std::string& result);
    bool is_auth_valid() const {
        if (!auth.secret.empty()) return call_psk_valid(nullptr);
        return cert.handle != nullptr && ops().cert_valid != nullptr && ops().cert_valid(cert.handle);
    }
    void disconnect(bool viaRelay);
    void change_tunnel(uint32_t address, uint16_t port);
    void wait_stopped();
    // The command word and the two credential flags after a wait.
    struct waited_t {
        int32_t command = 0;
        bool appeared = false, disappeared = false;
    };
    waited_t wait_timeout(time_t* start, bool clear_in_progress);
    std::string session_text() const {
        std::string text;
        lp_activator_pmp_log_ident_str_(text, request);
        return text;
    }

    static const LSPpmp_ops_t& ops() { return g_lsp_pmp_ops; }
    bool call_psk_valid(const TLogIdent* ident) const {
        return ops().psk_valid != nullptr && ops().psk_valid(auth.secret, ident);
    }
    void dropCert() { cert = LSPpmp_cert_t(); }
    bool select(std::string& result);
    void resolveServers(std::string& result);

    LSPactivator_t& self;
    PMP::UpLspRequest_t& request;
    const LSPpmp_params_t& params;

    int state = SELECT_CREDENTIAL;
    std::vector<LPCFG::netpeer_t> servers;
    size_t position = 0;
    LPCFG::auth_ike_t auth;
    IPSEC_RULE_ID rule_id = IPSEC_RULE_ID_INVALID;
    LPCFG::ipsecid_t local_id;
    time_t wait_start = 0;
    uint16_t relay_id_length = 0, relay_id_type = IKE_ID_NONE;
    IkeIpPort relay;
    bool direct = false;
    std::string id;
    LSPpmp_cert_t cert;
    bool resolve_again = false;
    // Within one call of process: state 6 has logged and cleared IKE, and the
    // credential was missing before it was selected again.
    bool paused_once = false;
    bool was_missing = false;
};

}  // namespace

bool lsp_pmp_wait(LSPactivator_t& self, std::unique_lock<std::recursive_mutex>& guard, time_t deadline) {
    // Only a command or a credential change ends a wait early.
    auto woken = [&] { return self.command != 0 || self.cred_appeared || self.cred_disappeared; };
    if (deadline == 0) {
        self.cond.wait(guard, woken);
        return true;
    }
    const time_t left = deadline - g_lsp_now();
    return self.cond.wait_for(guard, std::chrono::seconds(left > 0 ? left : 0), woken);
}

void lsp_pmp_register_request(PMP::UpLspRequest_t* request) {
    g_request = request;
    g_lsp_pmp_stop_all = request != nullptr ? stopRegistered : nullptr;
}

PMP::UpLspRequest_t* lsp_pmp_request() { return g_request; }

void lp_activator_pmp_log_ident_str_(std::string& text, const PMP::UpLspRequest_t& request) {
    text = request.server_text;
    uint64_t ref = 0;
    for (unsigned char b : request.ident.value) ref = ref << 8 | b;
    if (ref == 0) return;
    char hex[17];
    snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(ref));
    text += hex;
}

pmp_state_system_t::waited_t pmp_state_system_t::wait_timeout(time_t* start, bool clear_in_progress) {
    time_t deadline = 0;
    if (start != nullptr) {
        const time_t now = g_lsp_now();
        const time_t period = LPARAMS::server.POLICY.PMP_TIMEOUT.getValue();
        if (*start == 0) {
            *start = now;
            deadline = now + period;
        } else if (*start + period > now) {
            deadline = *start + period;
        } else {
            *start = 0;
            deadline = now;
        }
    }
    waited_t out;
    std::unique_lock<std::recursive_mutex> guard(self.lock);
    if (clear_in_progress) self.info.in_progress = false;
    auto take = [&] {
        out.command = self.command;
        out.appeared = out.command == 0 && self.cred_appeared;
        out.disappeared = out.command == 0 && self.cred_disappeared;
        self.cred_appeared = self.cred_disappeared = false;
    };
    if (self.command != 0 || self.cred_appeared || self.cred_disappeared) {
        take();
        return out;
    }
    // A deadline already reached waits no more.
    if (start == nullptr || deadline > g_lsp_now()) {
        const bool inTime = ops().wait != nullptr ? ops().wait(self, guard, start != nullptr ? deadline : 0)
                                                  : lsp_pmp_wait(self, guard, start != nullptr ? deadline : 0);
        if (!inTime && start != nullptr) *start = 0;
    } else {
        *start = 0;
    }
    take();
    return out;
}

void pmp_state_system_t::disconnect(bool viaRelay) {
    request.WaitStopAll();
    std::lock_guard<std::recursive_mutex> guard(self.lock);
    // What stays active is the copy the activation started with, or later ones.
    if (self.info.type == LSP_TYPE_PMP) self.info.from_db = true;
    if (self.info.connected) {
        logServer(LOG_MSG_LP_DISCONNECTED_POLICY_MANAGEMENT_SERVER, request, viaRelay);
        self.info.connected = false;
    }
}

void pmp_state_system_t::change_tunnel(uint32_t address, uint16_t port) {
    request.StopAll();
    disconnect(false);
    if (ops().rule_set_tunnel != nullptr) ops().rule_set_tunnel(rule_id, address, port);
}

void pmp_state_system_t::wait_stopped() {
    disconnect(direct);
    if (ops().rule_delete != nullptr) ops().rule_delete();
    if (ops().pass_filter_kill != nullptr) ops().pass_filter_kill();
}

// State 4: the credential, the relay identity or the management rules, and a
// fresh connection. False when the rules cannot be built.
bool pmp_state_system_t::select(std::string& result) {
    if (params.auth == PMPAUTH_PSK) {
        if (!call_psk_valid(&request.ident)) {
            state = PAUSED;
            return true;
        }
        local_id = auth.id_local.empty() ? LPCFG::ipsecid_t() : auth.id_local.front();
    } else {
        dropCert();
        std::string statusText;
        const unsigned code =
            ops().cert_select != nullptr ? ops().cert_select(auth, request.ident, cert, statusText) : 8u;
        if (code != 1) {
            {
                std::lock_guard<std::recursive_mutex> guard(self.lock);
                self.info.cert_status = static_cast<int32_t>(code);
                self.info.cert_status_text = statusText;
            }
            dropCert();
            state = PAUSED;
            return true;
        }
        local_id = cert.id;
    }
    if (was_missing) {
        TLogMessage message(params.auth == PMPAUTH_PSK ? LOG_MSG_LP_RENEWED_ACTIVATION_SYSTEM_SECURITY_PRESHARED_KEY
                                                       : LOG_MSG_LP_RENEWED_ACTIVATION_SYSTEM_SECURITY_CERTIFICATE,
                            request.ident);
        message.addStr(params.servers).addStr(params.auth == PMPAUTH_PSK ? params.psk_name : cert.subject);
        was_missing = false;
    }
    {
        std::lock_guard<std::recursive_mutex> guard(self.lock);
        self.info.cred_present = true;
    }
    if (direct) {
        relay_id_length = static_cast<uint16_t>(local_id.value.size());
        relay_id_type = identityType(local_id.kind);
    } else {
        LPCFG::auth_ike_t rules = auth;
        // The rules are built for the selected certificate's key algorithm.
        if (params.auth == PMPAUTH_SIG) {
            rules.key_alg = static_cast<uint32_t>(cert.key_alg) & 0xFFFFFF;
            for (LPCFG::cert_t& pattern : rules.cert_local) pattern.key_alg = rules.key_alg;
        }
        rule_id = ops().rule_create != nullptr ? ops().rule_create(servers, rules, params.auth_mode == PMPAUTH_MM,
                                                                   params.loglevel, request.ident)
                                               : IPSEC_RULE_ID_INVALID;
        if (rule_id == IPSEC_RULE_ID_INVALID) {
            TLogMessage(LOG_MSG_LP_FAIL_ACTIVATE_SYSTEM_SECURITY_FAILED_CREATE_PMP, request.ident)
                .addStr(params.servers)
                .addStr(id);
            result = "Can't create PMP rule";
            return false;
        }
        if (!servers.empty() && ops().pass_filter_reload != nullptr) ops().pass_filter_reload(servers, params.loglevel);
    }
    request.server_addr = 0;
    request.server_text.clear();
    request.received_text.clear();
    request.hash_to_send.clear();
    request.report_message.clear();
    request.report_code = 0;
    request.first_request = true;
    request.timeout_sent = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(self.lock);
        request.hash_to_send = self.info.hash;
    }
    state = RESOLVE;
    return true;
}

// State 7: the server addresses, and the tunnel pointed at the current one.
void pmp_state_system_t::resolveServers(std::string& result) {
    if (direct) {
        state = START;
        return;
    }
    TLogIdent ident = request.ident;
    if (resolve_again) ident.level = 0;
    std::vector<LPCFG::netpeer_t> found;
    const bool ok = ops().resolve != nullptr && ops().resolve(found, params.servers, params.loglevel, ident, &result);
    if (!ok) {
        TLogMessage(LOG_MSG_LP_FAIL_ACTIVATE_SECURITY_POLICY_SYSTEM_SERVER_PMP_2ARGS, request.ident)
            .addStr(params.servers)
            .addStr(id);
        {
            std::lock_guard<std::recursive_mutex> guard(self.lock);
            self.info.last_error = result;
        }
        resolve_again = false;
        servers.clear();
        position = 0;
        state = WAIT_IDLE;
        return;
    }
    bool same = found.size() == servers.size();
    for (size_t i = 0; same && i < found.size(); ++i)
        same = found[i].address == servers[i].address && found[i].port == servers[i].port;
    if (same) {
        if (position < servers.size()) change_tunnel(servers[position].address, servers[position].port);
        state = START;
        return;
    }
    servers = found;
    // With one server there is nothing to switch to: the position is past it.
    position = servers.size() >= 2 ? 0 : servers.size();
    if (ops().pass_filter_reload != nullptr) ops().pass_filter_reload(servers, params.loglevel);
    change_tunnel(servers.front().address, servers.front().port);
    state = START;
}

bool pmp_state_system_t::process(std::string& result) {
    resolve_again = false;
    paused_once = was_missing = false;
    for (;;) {
        {
            std::lock_guard<std::recursive_mutex> guard(self.lock);
            if (self.command != 0) return false;
        }
        switch (state) {
            case START: return true;
            case WAIT_IDLE:
            case WAIT_BUSY: {
                const waited_t w = wait_timeout(&wait_start, state == WAIT_IDLE);
                if (w.disappeared) {
                    state = CHECK_CREDENTIAL;
                } else if (servers.empty()) {
                    resolve_again = true;
                    state = RESOLVE;
                } else {
                    state = START;
                }
                break;
            }
            case CHECK_CREDENTIAL: {
                if (rule_id == IPSEC_RULE_ID_INVALID) {
                    state = SELECT_CREDENTIAL;
                    break;
                }
                bool present;
                if (params.auth == PMPAUTH_PSK) {
                    present = call_psk_valid(&request.ident);
                } else {
                    present = cert.handle != nullptr && ops().cert_valid != nullptr && ops().cert_valid(cert.handle);
                    if (!present) {
                        if (LPARAMS::server.LOG.VERBOSE_MODE_ON.getValue()) {
                            char hex[9];
                            snprintf(hex, sizeof hex, "%08x",
                                     static_cast<unsigned>(reinterpret_cast<uintptr_t>(cert.handle)));
                            add_log_message(nullptr, LOG_MSG_LP_SADB_INFO_1ARG,
                                            ("Selected PMP certificate missing or not valid: [#" + std::string(hex) +
                                             "] " + cert.subject)
                                                .c_str());
                        }
                        dropCert();
                    }
                }
                if (present) {
                    state = WAIT_IDLE;
                    break;
                }
                request.StopAll();
                wait_stopped();
                rule_id = IPSEC_RULE_ID_INVALID;
                state = SELECT_CREDENTIAL;
                break;
            }
            case SELECT_CREDENTIAL:
                if (!select(result)) return false;
                break;
            case PAUSED: {
                {
                    std::lock_guard<std::recursive_mutex> guard(self.lock);
                    self.info.cred_present = false;
                    self.info.pmp_session = session_text();
                }
                result = "personal certificate is missing";
                if (!paused_once) {
                    paused_once = true;
                    if (params.auth == PMPAUTH_PSK)
                        TLogMessage(LOG_MSG_LP_PRESHARED_KEY_NOT_FOUND, request.ident).addStr(params.psk_name);
                    else
                        TLogMessage(LOG_MSG_LP_LOCAL_CERTIFICATE_NOT_FOUND_SYSTEM_SECURITY_POLICY, request.ident)
                            .addStr(params.cert_subject);
                    if (ops().ike_clear != nullptr) ops().ike_clear();
                }
                was_missing = true;
                const waited_t w = wait_timeout(nullptr, true);
                if (w.appeared) state = SELECT_CREDENTIAL;
                break;
            }
            case RESOLVE: resolveServers(result); break;
            case NEXT_SERVER:
                if (direct || position >= servers.size()) {
                    state = WAIT_IDLE;
                } else if (++position < servers.size()) {
                    state = START;
                    change_tunnel(servers[position].address, servers[position].port);
                } else {
                    position = 0;
                    state = WAIT_IDLE;
                    change_tunnel(servers.front().address, servers.front().port);
                }
                break;
            default: break;
        }
    }
}

bool lsp_system_start_pmp_sessions(LSPactivator_t& self, PMP::UpLspRequest_t& request, const LSPpmp_params_t& params,
                                   std::string& result) {
    pmp_state_system_t sm(self, request, params);
    memset(request.ident.value, 0, sizeof request.ident.value);
    memset(request.ident.message_id, 0, sizeof request.ident.message_id);
    request.ident.kind = 0;
    request.ident.role = 0;
    request.ident.level = static_cast<int16_t>(params.loglevel);
    lp_activate_form_pmp_ikeid_(params, sm.id);
    (void)lsp_system_activate_pmp_from_db(self, params, sm.id, &result);  // its outcome is in result

    if (params.servers == "127.0.0.1" || params.servers == kLocalhost) {
        sm.direct = true;
        sm.relay = IkeIpPort(kLoopback, 0);
    } else if (const uint32_t address = IPUtils::str2ip(params.servers.c_str())) {
        std::vector<uint32_t> locals;
        if (g_lsp_pmp_ops.local_addresses != nullptr) g_lsp_pmp_ops.local_addresses(locals);
        for (uint32_t local : locals)
            if (local == address) {
                sm.direct = true;
                sm.relay = IkeIpPort(address, 0);
            }
    }
    std::string authError;
    (void)lp_cfg_auth_from_pmp_params_(sm.auth, params, authError);  // another auth kind keeps sm.auth as it is
    bool newConnection = true;

    auto record = [&](bool connect, bool disconnectAfter) {
        std::lock_guard<std::recursive_mutex> guard(self.lock);
        self.info.last_error = result;
        self.info.pmp_session = sm.session_text();
        if (connect && !self.info.connected) {
            logServer(LOG_MSG_LP_CONNECTED_POLICY_MANAGEMENT_SERVER, request, sm.direct);
            self.info.connected = true;
        }
        if (disconnectAfter && self.info.connected) {
            logServer(LOG_MSG_LP_DISCONNECTED_POLICY_MANAGEMENT_SERVER, request, sm.direct);
            self.info.connected = false;
        }
    };
    auto connected = [&] {
        std::lock_guard<std::recursive_mutex> guard(self.lock);
        if (!self.info.connected) {
            logServer(LOG_MSG_LP_CONNECTED_POLICY_MANAGEMENT_SERVER, request, sm.direct);
            newConnection = true;
        }
        self.info.connected = true;
        result.clear();
        self.info.last_error.clear();
        if (newConnection) self.info.pmp_session = sm.session_text();
    };
    auto activeHash = [&] {
        std::lock_guard<std::recursive_mutex> guard(self.lock);
        return self.info.hash;
    };

    while (sm.process(result)) {
        PMP::Request_t::result_t outcome;
        if (sm.direct) {
            outcome = request.InitiateJkSession(
                sm.relay_id_length, sm.relay_id_type, sm.local_id.value, sm.relay,
                params.auth == PMPAUTH_SIG ? PMP::Request_t::AUTH_SIGNATURE : PMP::Request_t::AUTH_PRESHARED_KEY);
        } else {
            outcome = request.InitiatePmpSession(sm.rule_id);
        }
        if (outcome == PMP::Request_t::RESULT_STOPPED) break;
        switch (outcome) {
            case PMP::Request_t::RESULT_REPLY:
                connected();
                sm.state = pmp_state_system_t::WAIT_IDLE;
                lsp_system_activate_pmp(self, request, params, sm.id, sm.cert, newConnection, &result);
                if (!request.received_text.empty()) {
                    sm.state = pmp_state_system_t::START;
                    request.received_text.clear();
                }
                newConnection = false;
                break;
            case PMP::Request_t::RESULT_UPDATE:
                connected();
                sm.state = pmp_state_system_t::WAIT_BUSY;
                break;
            case PMP::Request_t::RESULT_SERVER_ERROR:
                result = "PMP_ERROR";
                if (!request.server_message.empty()) result += ": " + request.server_message;
                record(true, false);
                request.hash_to_send = activeHash();
                sm.state = pmp_state_system_t::NEXT_SERVER;
                break;
            case PMP::Request_t::RESULT_IKE_FAILED:
                if (!sm.is_auth_valid()) {
                    sm.state = pmp_state_system_t::CHECK_CREDENTIAL;
                    break;
                }
                result = request.error_text.empty() ? "PMP_IKE_ERROR" : request.error_text;
                record(false, true);
                sm.state = pmp_state_system_t::NEXT_SERVER;
                break;
            case PMP::Request_t::RESULT_RELAY_FAILED:
                result = "PMP_JK_ERROR";
                record(false, true);
                request.hash_to_send = activeHash();
                sm.state = pmp_state_system_t::WAIT_IDLE;
                break;
            default: break;
        }
    }
    sm.wait_stopped();
    sm.dropCert();
    return true;
}
