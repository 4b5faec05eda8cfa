// The daemon's calls of the packet module's procedures: one function per
// procedure, each filling a call block, calling through the procedure's link
// word and turning the answer into a plain result. Every function returns
// false (or none) when the call fails.
#pragma once

#include <stdint.h>

#include "kernel/app_wrap.h"
#include "kernel/kern_records.h"

// The kernel modules the daemon links, their procedures in column order.
extern required_module_t kmain_required;          // kmain_drv_ver_wrapper
extern required_module_t klog_settings_required;  // system log level, verbose mode
extern required_module_t niid_required;
extern required_module_t mrv_sa_required;
extern required_module_t sa_stat_required;
extern required_module_t filt_required;
extern required_module_t filt_stat_required;
extern required_module_t disp_stat_required;
extern required_module_t ldef_required;
// The nine, in the order the start links them.
extern required_module_t* const kern_required_modules[9];

// The module's version text ("" when it answered none); false when the call failed.
[[nodiscard]] bool kmain_get_version(char* text, size_t size);
[[nodiscard]] bool klog_set_system_log_level(uint8_t level);
[[nodiscard]] bool klog_change_verbose_mode(uint8_t on);
[[nodiscard]] bool niid_update(const niid_k_t* entries, uint32_t count);

// True only when the module loaded the context and answered nothing;
// contexts of another protocol or over 8300 bytes are refused unsent.
[[nodiscard]] bool mrv_sadb_add_sa(const kern_sa_context_t* context);
// Contexts (at most KDEV_MAX_BATCH) loaded by calls sent together: one wait
// for their answers where a call each would wait for each. loaded[i]: as
// mrv_sadb_add_sa for contexts[i]; the module runs them in order, each
// whatever the others' outcome.
void mrv_sadb_add_sas(const kern_sa_context_t* const* contexts, bool* loaded, unsigned n);
// A bundle's push onto a filter (as filtw_sfilt_push_bundle, not temporary,
// or filtw_dfilt_push_bundle) that follows SA loads in their batch.
struct filtw_bundle_push_t {
    bool dynamic;
    uint64_t handle;
    const kern_bundle_t* bundle;
};
// The contexts (fewer than KDEV_MAX_BATCH) loaded as by mrv_sadb_add_sas,
// with the push behind them in the same batch, which the module runs only
// when every context before it loaded (the module refuses a context by
// failing its call; one the daemon cannot send holds the push back as
// well). *pushed: the push ran.
void mrv_sadb_add_sas_then_push(const kern_sa_context_t* const* contexts, bool* loaded, unsigned n,
                                const filtw_bundle_push_t& push, bool* pushed);
[[nodiscard]] bool mrv_sa_kill(uint32_t sa_index);
[[nodiscard]] bool mrv_in_sa_kill(uint32_t word, uint8_t byte, uint8_t flag, uint32_t* value, bool* found);
[[nodiscard]] bool mrv_out_sa_kill(uint32_t word1, uint32_t word2, uint16_t half, uint8_t byte, uint8_t flag,
                                   uint32_t* value, bool* found);
// Queued so that one update per reference chain is outstanding at a time (see below).
[[nodiscard]] bool mrv_sadb_ike_sa_ref_update(uint64_t old_ref, uint64_t new_ref);
[[nodiscard]] bool mrv_sadb_ike_sa_delete(uint64_t ref);
bool mrv_sadb_ike_sa_ref_has_any(uint64_t ref, bool* any);
[[nodiscard]] bool mrv_sadb_stop_dpd(uint64_t ref);
[[nodiscard]] bool mrv_sadb_update_esp_udp_peer(uint64_t ref, uint32_t address, uint16_t port);
// *time: 0 when no such SA, 1 when it sent nothing yet, else the time of its newest packet.
[[nodiscard]] bool mrv_out_sadb_get_esp_udp_traffic_timestamp(uint32_t address1, uint16_t port1, uint32_t address2,
                                                              uint16_t port2, uint32_t* time);
[[nodiscard]] bool mrv_sadb_clear();
bool mrv_out_sa_exists_any(uint32_t word1, uint32_t word2, uint16_t half, uint8_t byte);
[[nodiscard]] bool mrv_sadb_set_esp_udp_local_port(uint16_t port);
enum : uint32_t { MRV_IN_SA_STAT_SIZE = 72, MRV_OUT_SA_STAT_SIZE = 60 };
[[nodiscard]] bool mrv_in_sa_stat_get(uint32_t sa_index, uint8_t out[MRV_IN_SA_STAT_SIZE]);
[[nodiscard]] bool mrv_out_sa_stat_get(uint32_t sa_index, uint8_t out[MRV_OUT_SA_STAT_SIZE]);

void filtw_activate_tmp_filters();
void filtw_kill_tmp_filters();
[[nodiscard]] bool filtw_delete_static_filter(uint64_t handle);
[[nodiscard]] bool filtw_sfilt_push_bundle(uint64_t handle, const kern_bundle_t* bundle, bool temporary);
[[nodiscard]] bool filtw_delete_dynamic_filter_request(uint64_t handle);
[[nodiscard]] bool filtw_delete_dynamic_filter(uint64_t handle);
[[nodiscard]] bool filtw_dfilt_push_bundle(uint64_t handle, const kern_bundle_t* bundle);
// Names over 1024 bytes are refused unsent.
[[nodiscard]] bool filtw_push_eth_filter(const kern_eth_filter_t* filter);
[[nodiscard]] bool filtw_delete_eth_filter(uint64_t handle);
void filtw_kill_all_eth_filters();
enum : uint32_t { FILT_STATS_SIZE = 80, FILTH_STATS_SIZE = 120, DISP_STATS_SIZE = 160 };
[[nodiscard]] bool filtw_static_filter_get_stat(uint64_t handle, uint8_t out[FILT_STATS_SIZE]);
[[nodiscard]] bool filtw_dynamic_filter_get_stat(uint64_t handle, uint8_t out[FILT_STATS_SIZE]);
// Copies out only an answer of exactly 120 bytes; nothing is reported either way.
void mrv_filth_stats_get(uint8_t out[FILTH_STATS_SIZE]);
[[nodiscard]] bool mrv_disp_stat_get(uint8_t out[DISP_STATS_SIZE]);
[[nodiscard]] bool mrv_ldef_set(uint32_t code);
[[nodiscard]] bool mrv_ldef_get(uint32_t* code);
[[nodiscard]] bool pktcore_disp_ha_set_active();
[[nodiscard]] bool pktcore_disp_ha_set_passive();

// The result of a static-filter push of a filter with firewall procedures:
// the selector blocks the procedures gave for output and input packets (wire
// order: count, split, ranges) and their rewritten texts (none when absent).
struct filtw_sfilt_push_result_t {
    const uint8_t* out_sel;
    const uint8_t* in_sel;
    const char* proc_texts;  // NUL-terminated texts, ending with an empty one
    uint32_t length;         // answer bytes from out_sel
};
// Pushes the filter (kind 1 temporary, 2 main). A filter without firewall
// procedures gives the filter itself back (cast), otherwise a heap result
// freed with filtw_free_sfilt_push_result. None when the call failed.
const void* filtw_push_static_filter(const kern_sfilter_t* filter, uint8_t kind, bool auxiliary);
void filtw_free_sfilt_push_result(const void* result);
// The result's output block, then its input block, each in memory order
// (split, count, ranges): (count A + count B + 1) records of 16 bytes from
// malloc, or none when memory runs out.
uint8_t* filtw_import_selectors_pair(const filtw_sfilt_push_result_t* result);
// True when the result's two blocks differ, or its output block differs from the in-memory block given.
bool filtw_is_filter_selector_changed(const filtw_sfilt_push_result_t* result, const kern_sel_block_t* block);

// The reference-update queue: created and emptied by the SA-module stage.
bool saref_queue_init();
void saref_queue_fini();
// The module confirmed the update of this old reference: the next update of
// its chain is sent. Runs on the listener thread.
void saref_update_confirmed(uint64_t old_ref);

// The clock of the traffic timestamp (seconds since the epoch); tests replace it.
extern uint32_t (*kern_calls_clock)();
