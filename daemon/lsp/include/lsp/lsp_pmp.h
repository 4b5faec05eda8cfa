// Activation over the management protocol: the registration of the
// activator's policy request (the management client owns it), the
// collaborators of a management session loop, and the loop itself.
#pragma once

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "ike/ike_types.h"
#include "journal/log_message.h"
#include "lsp/lsp_activator.h"
#include "pmp/pmp2_client.h"
#include "policy/lp_cfg_ids.h"
#include "policy/lp_cfg_types.h"

// Registers the management client's request for the activator (none: no
// client; a request of kind 3 then only activates the stored copy). The
// client keeps ownership.
void lsp_pmp_register_request(PMP::UpLspRequest_t* request);
PMP::UpLspRequest_t* lsp_pmp_request();

// The local certificate a management session authenticates with.
struct LSPpmp_cert_t {
    // The store's certificate; no reference is held: it is only compared
    // with the store's certificates to tell whether it is still there.
    const void* handle = nullptr;
    std::string subject, issuer, serial;
    int32_t key_alg = 0;
    LPCFG::ipsecid_t id;  // the identity it gives
};

// What a management-protocol activation calls besides the request; the
// daemon's own come from lsp_pmp_daemon_ops(), tests script them.
struct LSPpmp_ops_t {
    IPSEC_RULE_ID(*rule_create)
    (const std::vector<LPCFG::netpeer_t>& servers, const LPCFG::auth_ike_t& auth, bool main_mode, int32_t log_level,
     const TLogIdent& ident) = nullptr;
    void (*rule_set_tunnel)(const IPSEC_RULE_ID& rule, uint32_t address, uint16_t port) = nullptr;
    void (*rule_delete)() = nullptr;
    void (*pass_filter_reload)(const std::vector<LPCFG::netpeer_t>& servers, int32_t log_level) = nullptr;
    void (*pass_filter_kill)() = nullptr;
    bool (*resolve)(std::vector<LPCFG::netpeer_t>& out, const std::string& servers, int32_t log_level,
                    const TLogIdent& ident, std::string* error) = nullptr;
    void (*local_addresses)(std::vector<uint32_t>& out) = nullptr;
    bool (*psk_valid)(const std::string& name, const TLogIdent* ident) = nullptr;
    // The selection's code (1: selected, `cert` filled) and, otherwise, its status text.
    unsigned (*cert_select)(const LPCFG::auth_ike_t& auth, const TLogIdent& ident, LSPpmp_cert_t& cert,
                            std::string& status_text) = nullptr;
    bool (*cert_valid)(const void* handle) = nullptr;
    // All IKE SAs cleared (mode 0, every rule).
    void (*ike_clear)() = nullptr;
    // Waits on the activator's condition until `deadline` (0: no limit);
    // false when the deadline passed. The lock is held on entry and return.
    bool (*wait)(LSPactivator_t& self, std::unique_lock<std::recursive_mutex>& guard, time_t deadline) = nullptr;
};

extern LSPpmp_ops_t g_lsp_pmp_ops;
// The waiting of `wait` on the activator's condition (the one used when the slot is empty).
[[nodiscard]] bool lsp_pmp_wait(LSPactivator_t& self, std::unique_lock<std::recursive_mutex>& guard, time_t deadline);
LSPpmp_ops_t lsp_pmp_daemon_ops();

// A request of kind 3 with a registered client: the stored copy first, then
// sessions until a new command arrives or the management rules cannot be
// built. Activator thread only.
[[nodiscard]] bool lsp_system_start_pmp_sessions(LSPactivator_t& self, PMP::UpLspRequest_t& request,
                                                 const LSPpmp_params_t& params, std::string& result);
// The outcome of one successful session: a received policy applied and
// stored, or the active one confirmed.
void lsp_system_activate_pmp(LSPactivator_t& self, PMP::UpLspRequest_t& request, const LSPpmp_params_t& params,
                             const std::string& id, const LSPpmp_cert_t& cert, bool new_session, std::string* result);
// The server text of the request, then its IKE SA reference in hexadecimal.
void lp_activator_pmp_log_ident_str_(std::string& text, const PMP::UpLspRequest_t& request);
