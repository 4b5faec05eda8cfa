// The start-up table and its engine. The bridge server is the last row, so
// no tool reaches a listener before every service is up, and it stops first.
#include "frame/vpn_init.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "cmdlink/server.h"
#include "frame/admin_auth.h"
#include "frame/snmp_listener.h"
#include "frame/stages.h"
#include "journal/log_ids.h"
#include "journal/log_message.h"
#include "prodinfo.h"
#include "settingstore/server.h"
#include "tracebuf.h"

namespace {

std::atomic<bool> g_logRunning{false};

bool isLogStage(const vpn_init_row& row) { return strcmp(row.name, kLogStageName) == 0; }

}  // namespace

const char* const kLogStageName = "log subsystem";

const vpn_init_row vpn_init_table[] = {
    {"lparams", x_lparams_manager_init, nullptr},
    {"log subsystem", x_log_init, x_log_fini},
    {"integrity checking", x_check_integrity, nullptr},
    {"crypto plugins", x_CP_Init, x_CP_Finit},
    {"kernel modules", x_mrv_kern_init, x_mrv_kern_fini},
    {"event manager", x_InitReactor, x_FiniReactor},
    {"admin auth", bool_to_status_<AdminAuth_init>, AdminAuth_finit},
    {"update service", x_update_service_init, update_service_fini},
    {"certificates manager", x_CertManagerInit, x_CertManagerFinit},
    {"filtdb", x_filtdb_init, x_filtdb_fini},
    {"pcap", x_pcap_init, x_pcap_fini},
    {"RRI", x_rri_init, x_rri_fini},
    {"LP", x_initLP, x_finiLP},
    {"IKE", x_IKE_Init, x_IKE_Fini},
    {"SNMP", snmp::init, snmp::fini},
    {"high availability", x_ha_init, x_ha_fini},
    {"bridge server", x_BridgeServerSide_init, BridgeServerSide_finit},
};
const size_t vpn_init_table_size = sizeof(vpn_init_table) / sizeof(vpn_init_table[0]);

VpnInitLog* g_initlog = nullptr;
UpdateSvcContext updateContext;

bool vpn_event_log_running() { return g_logRunning; }

MRV_STATUS vpn_run_init(const vpn_init_row* rows, size_t count) {
    VpnInitLog log(VpnInitLog::Start);
    g_initlog = &log;
    log.log("Initializing VPN service: ", productSpecs());
    for (size_t i = 0; i < count; ++i) {
        const vpn_init_row& row = rows[i];
        if (row.init == nullptr) continue;
        log.log_start_init(row.name);
        if (g_logRunning) TLogMessage(LOG_MSG_SYSTEM_INITIALIZING_MODULE, no_log_ident()).addStr(row.name);
        const MRV_STATUS status = row.init();
        if (status != MRV_OK) {
            if (g_logRunning) {
                TLogMessage message(LOG_MSG_SYSTEM_VPN_SERVICE_NOT_STARTED_INITIALIZATION_FAILED_MODULE,
                                    no_log_ident());
                message.addStr(productSpecs()).addStr(row.name) << status;
            }
            log.log_done_init(status);
            const char* detail = GetCallstackInfo();
            if (detail != nullptr && *detail != '\0') log.log("detailed error description: ", detail);
            // The failing stage undid its own work; the earlier ones stop in reverse.
            for (size_t j = i; j-- > 0;) {
                if (rows[j].init == nullptr || rows[j].fini == nullptr) continue;
                if (isLogStage(rows[j])) g_logRunning = false;
                rows[j].fini();
            }
            g_logRunning = false;
            g_initlog = nullptr;
            return status;
        }
        log.log_done_init(MRV_OK);
        if (isLogStage(row)) g_logRunning = true;
    }
    TLogMessage(LOG_MSG_SYSTEM_VPN_SERVICE_STARTED_NORMALLY, no_log_ident()).addStr(productSpecs());
    g_initlog = nullptr;
    return MRV_OK;
}

void vpn_run_fini(const vpn_init_row* rows, size_t count) {
    VpnInitLog log(VpnInitLog::Stop);
    log.logMsg("finalization started:");
    x_pre_finit();
    for (size_t i = count; i-- > 0;) {
        const vpn_init_row& row = rows[i];
        if (row.fini == nullptr) continue;
        log.log_start_finit(row.name);
        if (g_logRunning) TLogMessage(LOG_MSG_SYSTEM_FINALIZING_MODULE, no_log_ident()).addStr(row.name);
        if (isLogStage(row)) {
            // Changed parameters reach the file while the log can still say so.
            if (LPARAMS::server.isChanged()) (void)x_lparams_manager_save("VPN_Fini");  // it logs the outcome
            TLogMessage(LOG_MSG_SYSTEM_VPN_SERVICE_STOPPED_NORMALLY, no_log_ident()).addStr(productSpecs());
            g_logRunning = false;
        }
        row.fini();
        log.log_done_finit(MRV_OK);
    }
    if (!updateContext.command.empty()) {
        int ignored = system(updateContext.command.c_str());
        (void)ignored;
    }
}

MRV_STATUS VPN_Init() { return vpn_run_init(vpn_init_table, vpn_init_table_size); }

void VPN_Fini() { vpn_run_fini(vpn_init_table, vpn_init_table_size); }
