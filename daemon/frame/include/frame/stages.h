// The stage wrappers of the start-up table: each adapts one service's own
// start and stop to the table. Wrappers of services that later parts of the
// daemon provide start and stop cleanly until those parts exist.
#pragma once

#include <stdint.h>

#include "frame/mrv_status.h"
#include "settingstore/param.h"

struct KernReceiverOps;

// "lparams": installs the save hook and loads the local parameters; always 0.
MRV_STATUS x_lparams_manager_init();
// Saves the local parameters if they changed and logs the outcome with the
// requester's name (649 failed, 650 written, 651 unchanged). True on success.
[[nodiscard]] bool x_lparams_manager_save(const char* requester);

// "log subsystem": the event log over the service timers; 255 when it cannot start.
[[nodiscard]] MRV_STATUS x_log_init();
void x_log_fini();

// "integrity checking": the installed-file check.
[[nodiscard]] MRV_STATUS x_check_integrity();

// "crypto plugins": the crypto provider and its bridge listener; 255 when
// the provider cannot start (no packet module device, a broken cpm.cfg).
[[nodiscard]] MRV_STATUS x_CP_Init();
void x_CP_Finit();
// The crypto log into the event log: levels 0 and 1 as events 213 and 214
// above log level 0, 2 as 215 from level 2, 3 as 216 from level 3, deeper
// levels as 216 in verbose mode only.
void x_CP_Log_hook(const char* task, int set_level, int level, const char* text);

// "kernel modules": the channel to the packet module, with the daemon's
// receivers of its events put in place first.
[[nodiscard]] MRV_STATUS x_mrv_kern_init();
void x_mrv_kern_fini();
// The daemon's receivers of the module's events (the SA database, the
// filter database, the interfaces manager), as x_mrv_kern_init puts them in
// the kernel link's table.
KernReceiverOps kernDaemonReceivers();
// The channel's report of driver log messages it lost: event 307.
void kapi_app_messages_lost(void* context, uint32_t count);

// "event manager".
[[nodiscard]] MRV_STATUS x_InitReactor();
void x_FiniReactor();

// "update service".
[[nodiscard]] MRV_STATUS x_update_service_init();

// "certificates manager": the certificate manager and the token listener.
[[nodiscard]] MRV_STATUS x_CertManagerInit();
void x_CertManagerFinit();

// "filtdb", "pcap", "RRI": the filter database, the network-interfaces
// manager and route injection.
[[nodiscard]] MRV_STATUS x_filtdb_init();
void x_filtdb_fini();
[[nodiscard]] MRV_STATUS x_pcap_init();
void x_pcap_fini();
[[nodiscard]] MRV_STATUS x_rri_init();
void x_rri_fini();

// "LP": the policy model and the SA database.
[[nodiscard]] MRV_STATUS x_initLP();
void x_finiLP();

// "IKE".
[[nodiscard]] MRV_STATUS x_IKE_Init();
void x_IKE_Fini();

// "high availability".
[[nodiscard]] MRV_STATUS x_ha_init();
void x_ha_fini();

// "bridge server": opens the bridge and returns once tools can connect;
// MRV_START_FAILED, logged with the holder's uid, when another process holds
// the bridge's name (the daemon's side of the server: bridge_stage.cpp).
[[nodiscard]] MRV_STATUS x_BridgeServerSide_init();

// What the stop lets the SA database do before any stage stops.
void x_pre_finit();

// The daemon's report of a local-parameter load: each report becomes one
// event, held back until the event log runs.
class lparams_LoadLog : public LPARAMS::Server::LoadLog {
public:
    void LOG_MSG_LOAD_SETTINGS_UNKNOWN_PARAMETER(const std::string& name, const std::string& group) override;
    void LOG_MSG_LOAD_SETTINGS_BAD_SYNTAX(const std::string& name, const std::string& group) override;
    void LOG_MSG_LOAD_SETTINGS_MISSING_PARAMETERS(int missing, int total, const std::string& group) override;
    void LOG_MSG_LOAD_SETTINGS_MISSING_ROOT(const std::string& found, const std::string& root) override;
    void LOG_MSG_LOAD_SETTINGS_ERROR(const std::string& path) override;
    void LOG_MSG_LOAD_SETTINGS_PARAM_VALUE_MALFORMED(const std::string& name, const std::string& text) override;
    void LOG_MSG_LOAD_SETTINGS_PARAM_VALUE_IGNORED(const std::string& name, const std::string& text) override;
};
extern lparams_LoadLog g_lparamslog;
