// The stages that start the kernel link, the filter database, the interfaces,
// route injection, the policy with the SA database, and IKE; the stages
// whose services later parts of the daemon provide say what they will run.
#include "clustersync/clustersync.h"
#include "frame/cp_listener.h"
#include "filtdb/filtdb.h"
#include "frame/snmp_listener.h"
#include "frame/stages.h"
#include "ike/ike1_sa.h"
#include "ike/ike1_sa_payload.h"
#include "ike/ike_host.h"
#include "ike/ike_init.h"
#include "ike/ike_version.h"
#include "ike2/ike2_exchanges.h"
#include "ike2/ike2_fragment.h"
#include "ike2/ike2_mid_sync.h"
#include "ike2/ike2_payload_handlers.h"
#include "ike2/ike2_qcd.h"
#include "ike2/ike2_sa.h"
#include "ike2/ike2_units.h"
#include "ikecfg/lp_cfg_ikecfg_server.h"
#include "kernel/kern_calls.h"
#include "kernel/kern_link.h"
#include "kernel/kern_receivers.h"
#include "ki/ki_byteorder.h"
#include "lsp/lsp_apply.h"
#include "niid/niid_manager.h"
#include "policy/lp_cfg.h"
#include "rri/rri.h"
#include "sadb/sadb_delete.h"
#include "sadb/sadb_ike_delete.h"
#include "sadb/sadb_events.h"
#include "sadb/sadb_init.h"

namespace {
// The SNMP listener's counters: the dispatcher's statistics block as the
// module gives it (ten outbound, then ten inbound little-endian counters).
static_assert(sizeof(disp_stat_record_t) == DISP_STATS_SIZE, "twenty 64-bit counters");
bool read_dispatcher_statistics(disp_stat_record_t* record) {
    uint8_t block[DISP_STATS_SIZE];
    if (!mrv_disp_stat_get(block)) return false;
    const size_t each = sizeof record->out / sizeof record->out[0];
    for (size_t i = 0; i < each; ++i) {
        record->out[i] = ki_load_le64(block + 8 * i);
        record->in[i] = ki_load_le64(block + 8 * (each + i));
    }
    return true;
}
}  // namespace

KernReceiverOps kernDaemonReceivers() {
    KernReceiverOps ops{};
    KERN_RECEIVERS(KERN_SET_RECEIVER, ops)
    return ops;
}

// The kernel link: mrv_kern_init with kapi_app_messages_lost, log_driver_info
// and the kernel's log settings for the event log; the stop in reverse. While
// the link is up the SNMP listener reads its counters through it.
MRV_STATUS x_mrv_kern_init() {
    // The receivers are in place before the link can deliver an event.
    kernReceiverTable() = kernDaemonReceivers();
    const MRV_STATUS status = kern_link_stage_init();
    if (status == MRV_OK) snmp::SetStatisticsReader(read_dispatcher_statistics);
    return status;
}
void x_mrv_kern_fini() {
    snmp::SetStatisticsReader(nullptr);
    kern_link_stage_fini();
}

// The filter database: its auxiliary filters and bridge modules 4 and 17;
// the stop removes every filter of ours from the module.
MRV_STATUS x_filtdb_init() { return bool_to_status_<lp_filtdb_init>(); }
void x_filtdb_fini() { lp_filtdb_fini(); }

// The network-interfaces manager: the first interface table for the kernel
// and the 5-second address watch.
MRV_STATUS x_pcap_init() { return mrv_pcap_init() == 0 ? MRV_OK : MRV_FAILED; }
void x_pcap_fini() { mrv_pcap_fini(); }

// Route injection: the route table and its bridge module.
MRV_STATUS x_rri_init() { return bool_to_status_<rri::init>(); }
void x_rri_fini() { rri::fini(); }

namespace {
// What the crypto plug-in listener runs two seconds after a plug-in change.
void reload_policy_algorithms() { LPCFG::cp_reload_event_handler(nullptr); }
}  // namespace

// The policy model with its algorithm reload, then the SA database, which
// gives the kernel the default driver policy. The stage succeeds whatever the
// kernel answered: the activation at the end of stage "IKE" tries again.
// The address server is registered first, so that every policy parsed or
// cleared from here on reaches its leases; it stays registered after the stop,
// since its leases live as long as the daemon.
MRV_STATUS x_initLP() {
    LPCFG::ike_cfg_server_register(LPCFG::ike_cfg_server_instance());
    LPCFG::init();
    CPListener_SetReloadHandler(reload_policy_algorithms);
    (void)LPSADB::init();  // see above: the activation tries again
    return MRV_OK;
}
void x_finiLP() {
    LPSADB::finit();
    CPListener_SetReloadHandler(nullptr);
    LPCFG::finit();
}

// The engine on the interfaces manager's addresses; its last step binds the
// SA database, which queues the system policy's activation. The activation's
// collaborators and both versions' payload checks are in place before: the
// arrival check of every datagram applies them, so no payload reaches its
// parser unchecked.
MRV_STATUS x_IKE_Init() {
    // The daemon's parts behind the engine's host table, then tunneld's
    // versions: IKEv1, and IKEv2 with all its units (the exchanges,
    // fragments, Quick Crash Detection, cluster message-id synchronisation).
    ikeHostTable() = ikeDaemonHost;
    ikeRegisterVersion(&ike1Version);
    ikeRegisterVersion(&ike2Version);
    lsp_apply_wire_daemon();
    ike1SetPayloadHandlers();
    ike2SetPayloadHandlers();
    ike2SetExchangeUnit();
    ike2SetFragmentUnit();
    ike2SetQcdUnit();
    ike2SetMidSyncUnit();
    const MRV_STATUS status = IKE_Init(GetRNetworkInterfacesManager());
    if (status != MRV_OK) {
        ikeUnregisterVersion(2);
        ikeUnregisterVersion(1);
        ike2ResetUnits();
    }
    return status;
}
void x_IKE_Fini() {
    IKE_Fini();
    ikeUnregisterVersion(2);
    ikeUnregisterVersion(1);
    ike2ResetUnits();
}

// HA::init with the network-interfaces manager and the IKE and SA database
// request interfaces (false gives 9), and HA::fini.
MRV_STATUS x_ha_init() {
    return HA::init(GetRNetworkInterfacesManager(), IKE_GetInterface(), LPSADB::GetInterface()) ? MRV_OK : MRV_FAILED;
}
void x_ha_fini() { HA::fini(); }

void x_pre_finit() { LPSADB::pre_finit(); }
