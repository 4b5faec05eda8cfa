// Applying a parsed policy to the running configuration: filters, IKE, the SA
// database, interfaces, the change-time timer, trap and update settings, the
// cluster and the IKE sockets, in a fixed order; clearing everything; and the
// administrator's command after an activation. Activator thread only.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "policy/lp_cfg.h"

struct TLogIdent;

// IKE SA reference -> the new policy's ISAKMP rules it may use.
using lsp_rebind_map_t = std::map<uint64_t, std::vector<IKE_RULE_ID>>;

// The collaborators an activation calls. lsp_apply_daemon_ops() gives the
// daemon's own; tests record them. An empty slot is a collaborator this
// daemon does not have: the step does nothing.
struct LSPapply_ops_t {
    LPCFG::vlsp_t* (*parse)(const std::string& text, const TLogIdent* ident, std::string* error) = nullptr;
    bool (*push_eth_filters)(const std::vector<LPCFG::eth_filter_t*>& filters) = nullptr;
    bool (*load_temp_filters)(const std::vector<LPCFG::cfg_filter_t*>& filters, const TLogIdent* ident) = nullptr;
    void (*sadb_pause)() = nullptr;
    void (*sadb_resume)() = nullptr;
    void (*ike_pause)() = nullptr;
    void (*ike_resume)() = nullptr;
    // All rules cleared with the given IKE clear mode.
    void (*ike_clear)(int clear_mode) = nullptr;
    void (*sadb_killall)() = nullptr;
    void (*leases_clearall)() = nullptr;
    // Null names: no policy interface list. What the module did not take is
    // added to the warnings (when given); the activation goes on.
    void (*reload_interfaces)(const std::vector<std::string>* names, std::vector<std::string>* warnings) = nullptr;
    // The one-shot change-time timer, armed to fire after `seconds`.
    void (*arm_change_timer)(int seconds) = nullptr;
    void (*swap)(LPCFG::vlsp_t* policy, const TLogIdent* ident, const char* text) = nullptr;
    void (*swap_filters)(const TLogIdent* ident, std::vector<std::string>* warnings) = nullptr;
    void (*rebind_ike_sas)(lsp_rebind_map_t& rules) = nullptr;
    void (*rebind_ipsec_sas)(const lsp_rebind_map_t& rules) = nullptr;
    void (*set_snmp)(const LPCFG::header_t& header) = nullptr;
    void (*set_update)(const LPCFG::header_t& header) = nullptr;
    // The cluster's restore of its states; empty while no cluster is registered.
    void (*cluster_restore)() = nullptr;
    void (*rebind_ike_sockets)() = nullptr;
    // Clearing everything: IKE through the SA database's interface, the policy.
    void (*sadb_ike_clear)(int clear_mode) = nullptr;
    void (*policy_clearall)(int clear_mode) = nullptr;
    void (*activate_ddp)() = nullptr;
    // The shell command of ON_ACTIVATE_LSP; the status system() returns.
    int (*run_shell)(const char* command) = nullptr;
    time_t (*now)() = nullptr;
};

extern LSPapply_ops_t g_lsp_apply_ops;

// The daemon's collaborators (the update library, the cluster and the IPsec
// SA rebinding excepted: this daemon has none of them yet).
LSPapply_ops_t lsp_apply_daemon_ops();
// Makes activations use the daemon's collaborators and source routines, and
// the activator's stop clear everything.
void lsp_apply_wire_daemon();

// True when the policy is active; on false the old one still is, and the
// error text (when given) says why. A policy made active although the module
// refused part of it (Ethernet filters, the interface table, the IKE autopass
// filter) gets a "#warn: " text naming those parts.
[[nodiscard]] bool lp_sadb_load_configuration_(int clear_mode, const std::string& text, const TLogIdent* ident,
                                               std::string* error);
void lp_sadb_clearall_(int clear_mode, bool reload);
void lp_sadb_after_activate_();
