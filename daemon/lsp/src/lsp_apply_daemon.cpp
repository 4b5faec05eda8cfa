// The daemon's own collaborators of an activation.
#include <cstdlib>

// The policy types come before the event log's copy of them.
#include "lsp/lsp_apply.h"
#include "clustersync/clustersync.h"
#include "filtdb/filtdb.h"
#include "ike/ike_init.h"
#include "ike/ike_interface.h"
#include "ike/ike_sa_list.h"
#include "ike/ike_socket.h"
#include "journal/snmp_writer.h"
#include "lsp/lsp_activator.h"
#include "lsp/lsp_pmp.h"
#include "lsp/lsp_pmp_params.h"
#include "pkivault/findlocal.h"
#include "pkivault/pkivault.h"
#include "policy/lp_cfg_pmp_rule.h"
#include "lsp/lsp_sources.h"
#include "niid/niid_manager.h"
#include "policy/lp_cfg_services.h"
#include "sadb/sadb_ike_delete.h"
#include "sadb/sadb_rebind.h"
#include "sadb/sadb_storage.h"

LSPapply_ops_t lsp_apply_daemon_ops() {
    LSPapply_ops_t ops;
    ops.parse = [](const std::string& text, const TLogIdent* ident, std::string* error) -> LPCFG::vlsp_t* {
        return LPCFG::parse(text, ident, error);
    };
    ops.push_eth_filters = lp_filtdb_fake_push_eth_filters;
    ops.load_temp_filters = lp_filtdb_load_temp_filters;
    ops.sadb_pause = LPSADB::lp_sadb_pause;
    ops.sadb_resume = LPSADB::lp_sadb_resume;
    ops.ike_pause = [] { (void)IkePause(nullptr); };  // a refused pause is one already running
    ops.ike_resume = IkeResume;
    ops.ike_clear = [](int mode) {
        (void)IkeClear(static_cast<uint32_t>(mode), nullptr, IKE_RULE_ID_INVALID);  // refused only while a clear runs
    };
    ops.sadb_killall = LPSADB::killall;
    ops.leases_clearall = LPCFG::ike_cfg_server_clearall;
    ops.reload_interfaces = [](const std::vector<std::string>* names, std::vector<std::string>* warnings) {
        RNetworkInterfacesManager* manager = GetRNetworkInterfacesManager();
        if (manager == nullptr) return;
        manager->ReloadInterfacesInfo(names);
        // The manager has logged the refusal (590).
        if (warnings != nullptr && !manager->niidLoaded()) warnings->push_back("interface table not loaded to driver");
    };
    ops.arm_change_timer = [](int seconds) {
        // EM_SetTimer fails only for a null callback or an unknown mode
        (void)EM_SetTimer(0, seconds, lp_sadb_activate_current_lsp_on_schedule_, 0);
    };
    ops.swap = LPCFG::swap;
    ops.swap_filters = [](const TLogIdent* ident, std::vector<std::string>* warnings) {
        lp_filtdb_swap_report_t report;
        lp_filtdb_swap_filters(ident, &report);
        if (warnings == nullptr) return;
        if (!report.dropped_eth.empty()) {
            std::string names;
            for (const std::string& name : report.dropped_eth) names += (names.empty() ? "" : ", ") + name;
            warnings->push_back("eth filters not loaded to driver: " + names);
        }
        if (report.autopass_ike_failed) warnings->push_back("filter \"autopass ike\" not loaded to driver");
    };
    ops.rebind_ike_sas = IkeRebindIkeSaListRules;
    ops.rebind_ipsec_sas = LPSADB::RebindIPsecSaListRules;
    ops.set_snmp = [](const LPCFG::header_t& header) {
        elog::SetSnmpParams(header.snmp_local, header.snmp_remote, header.snmp_traps);
    };
    ops.rebind_ike_sockets = IKE_RebindUDPsocketsLSP;
    ops.sadb_ike_clear = [](int mode) {
        if (IkeRequestsInterface* ike = LPSADB::lp_sadb_ike_interface())
            ike->IkeClear(static_cast<IkeClearMode>(mode), nullptr);
    };
    ops.policy_clearall = LPCFG::clearall;
    ops.activate_ddp = [] { (void)lp_filtdb_activate_ddp(); };  // a refused filter is logged by the filter database
    ops.run_shell = [](const char* command) { return std::system(command); };
    ops.now = [] { return time(nullptr); };
    ops.cluster_restore = HA::restoreAllStates;
    return ops;
}

LSPpmp_ops_t lsp_pmp_daemon_ops() {
    LSPpmp_ops_t ops;
    ops.rule_create = [](const std::vector<LPCFG::netpeer_t>& servers, const LPCFG::auth_ike_t& auth, bool mainMode,
                         int32_t level, const TLogIdent& ident) {
        __log_level l;
        l.level = level;
        return LPCFG::pmp_rule_create(servers, auth, mainMode, l, &ident);
    };
    ops.rule_set_tunnel = LPCFG::pmp_rule_set_tunnel;
    ops.rule_delete = LPCFG::pmp_rule_delete;
    ops.pass_filter_reload = [](const std::vector<LPCFG::netpeer_t>& servers, int32_t level) {
        __log_level l;
        l.level = level;
        (void)lp_filtdb_autopass_pmp_reload(servers, l);  // a refused filter is logged by the filter database
    };
    ops.pass_filter_kill = lp_filtdb_autopass_pmp_kill;
    ops.resolve = [](std::vector<LPCFG::netpeer_t>& out, const std::string& servers, int32_t level,
                     const TLogIdent& ident, std::string* error) {
        __log_level l;
        l.level = level;
        return lp_cfg_tunnels_from_ip_list_str_with_dns_filter_(out, servers, l, ident, error);
    };
    ops.local_addresses = [](std::vector<uint32_t>& out) {
        if (VNetworkInterfacesManager* manager = GetVNetworkInterfacesManager()) manager->GetAllLocalAddresses(out);
    };
    ops.psk_valid = CM::IsValidPresharedKey;
    ops.cert_select = [](const LPCFG::auth_ike_t& auth, const TLogIdent& ident, LSPpmp_cert_t& cert,
                         std::string& statusText) {
        LPCFG::ipsecid_t id;
        const CM::SelectLocalResult selected =
            CM::IkeSelectLocalCertificate(id, auth, CM::UseHandleSelectFirst, nullptr, nullptr, ident);
        if (selected.code != CM::LocalCertSelected || selected.handle == nullptr) {
            selected.GetInfo(statusText);
            if (selected.handle != nullptr) CM::VCertHandleClose(selected.handle);
            return selected.code == CM::LocalCertSelected ? unsigned(CM::LocalCertNotFound) : selected.code;
        }
        cert.handle = selected.handle;
        cert.id = id;
        if (const CertInfo* info = CM::GetCertInfo(selected.handle)) {
            cert.subject = info->subject;
            cert.issuer = info->issuer;
            cert.serial = info->serial;
            cert.key_alg = static_cast<int32_t>(info->key_alg);
        }
        // The handle is only compared from here on.
        CM::VCertHandleClose(selected.handle);
        return unsigned(CM::LocalCertSelected);
    };
    ops.cert_valid = [](const void* handle) {
        return CM::IsValidLocalCertificateHandle(static_cast<const CM::X509Cert*>(handle));
    };
    ops.ike_clear = [] { (void)IkeClear(0, nullptr, IKE_RULE_ID_INVALID); };  // refused only while a clear runs
    ops.wait = lsp_pmp_wait;
    return ops;
}

void lsp_apply_wire_daemon() {
    g_lsp_apply_ops = lsp_apply_daemon_ops();
    g_lsp_pmp_ops = lsp_pmp_daemon_ops();
    g_lsp_clearall = lp_sadb_clearall_;
    g_lsp_sources = lsp_source_routines();
}
