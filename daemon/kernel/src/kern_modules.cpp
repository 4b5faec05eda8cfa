// The packet module's procedure modules the daemon links. Every name must be
// in the module's own table, also where no daemon function calls it.
#include "kernel/kern_calls.h"

namespace {

#define REQ(n) \
    { n, 1 }
#define COUNT(a) static_cast<uint32_t>(sizeof(a) / sizeof((a)[0]))

const required_proc_info_t kmain_procs[] = {REQ("kmain_drv_ver_wrapper")};
const required_proc_info_t klog_procs[] = {REQ("system_log_level_set_wrapper"),
                                           REQ("verbose_log_level_change_wrapper")};
const required_proc_info_t niid_procs[] = {REQ("niid_update_wrapper")};
const required_proc_info_t mrv_sa_procs[] = {
    REQ("mrv_sadb_add_sa_wrapper"),
    REQ("mrv_sa_kill_wrapper"),
    REQ("mrv_in_sa_kill_wrapper"),
    REQ("mrv_out_sa_kill_wrapper"),
    REQ("mrv_sadb_ike_sa_ref_update_wrapper"),
    REQ("mrv_sadb_ike_sa_delete_wrapper"),
    REQ("mrv_sadb_ike_sa_ref_has_any_wrapper"),
    REQ("mrv_sadb_stop_dpd_wrapper"),
    REQ("mrv_sadb_update_esp_udp_peer_wrapper"),
    REQ("mrv_out_sadb_get_esp_udp_traffic_timestamp_wrapper"),
    REQ("mrv_sadb_clear_wrapper"),
    REQ("mrv_out_sa_exists_any_wrapper"),
    REQ("mrv_sadb_set_esp_udp_local_port_wrapper"),
};
const required_proc_info_t sa_stat_procs[] = {REQ("mrv_in_sa_stat_get_wrapper"), REQ("mrv_out_sa_stat_get_wrapper")};
const required_proc_info_t filt_procs[] = {
    REQ("filt_activate_tmp_filters_wrapper"),
    REQ("filt_kill_tmp_filters_wrapper"),
    REQ("filt_push_static_filter_wrapper"),
    REQ("sfilt_kill_by_handle_wrapper"),
    REQ("sfilt_push_bundle_wrapper"),
    REQ("sfilt_push_tmp_bundle_wrapper"),
    REQ("dfilt_kill_by_handle_request_wrapper"),
    REQ("dfilt_kill_by_handle_wrapper"),
    REQ("dfilt_push_bundle_wrapper"),
    REQ("filt_push_eth_filter_wrapper"),
    REQ("efilt_kill_by_handle_wrapper"),
    REQ("efilt_kill_all_filters_wrapper"),
};
const required_proc_info_t filt_stat_procs[] = {REQ("sfilt_stat_get_wrapper"), REQ("dfilt_stat_get_wrapper"),
                                                REQ("filth_stats_get_wrapper")};
const required_proc_info_t disp_stat_procs[] = {REQ("disp_stat_get_wrapper")};
const required_proc_info_t ldef_procs[] = {REQ("ldef_set_wrapper"), REQ("ldef_get_wrapper"),
                                           REQ("pktcore_disp_ha_set_active"), REQ("pktcore_disp_ha_set_passive")};

}  // namespace

#define REQUIRED(var, name, procs) required_module_t var = {nullptr, name, procs, COUNT(procs), MOD_LINK_UNASSIGNED}
REQUIRED(kmain_required, "kmain", kmain_procs);
REQUIRED(klog_settings_required, "klog_settings", klog_procs);
REQUIRED(niid_required, "niid", niid_procs);
REQUIRED(mrv_sa_required, "mrv_sa", mrv_sa_procs);
REQUIRED(sa_stat_required, "sa_stat", sa_stat_procs);
REQUIRED(filt_required, "filt", filt_procs);
REQUIRED(filt_stat_required, "filt_stat", filt_stat_procs);
REQUIRED(disp_stat_required, "disp_stat", disp_stat_procs);
REQUIRED(ldef_required, "ldef", ldef_procs);

required_module_t* const kern_required_modules[9] = {&kmain_required,     &klog_settings_required, &niid_required,
                                                     &mrv_sa_required,    &sa_stat_required,       &filt_required,
                                                     &filt_stat_required, &disp_stat_required,     &ldef_required};
