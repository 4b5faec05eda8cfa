/* Start and stop functions of the module's subsystems, as the load tables
 * call them. */
#ifndef PKTCORE_SUBSYSTEMS_H
#define PKTCORE_SUBSYSTEMS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int mrv_pmodules_init(void);
void mrv_pmodules_fini(void);
int mrv_sadb_init(void);
void mrv_sadb_fini(void);
void sadb_change_verbose_mode(int flag);

/* Filter database (its start and stop). */
int mrv_filth_init(uint32_t* line_count, uint32_t* line_size);
void mrv_filth_fini(void);
int mrv_filt_init(void);
void mrv_filt_fini(void);
int mrv_fwrun_init(void);
void mrv_fwrun_fini(void);
int eth_filter_table_init(void);
void eth_filter_table_fini(void);
int mrv_bundles_init(void);
void mrv_bundles_fini(void);
int mrv_fwrap_init(void);
void mrv_fwrap_fini(void);
void cleanup_dead_dynamic_filters(void);
void filt_db_change_verbose_mode(int flag);

int mrv_disp_log_init(void);
void mrv_disp_log_fini(void);
int mrv_disp_in_init(void);
void mrv_disp_in_fini(void);
int mrv_disp_out_init(void);
void mrv_disp_out_fini(void);
int mrv_disp_stat_init(void);
void mrv_disp_stat_fini(void);
int mrv_ldef_init(void);
void mrv_ldef_fini(void);
int mrv_ldef_init_policy(uint32_t policy);
void mrv_ldef_load(void);
void mrv_ldef_unload(void);
int mrv_niid_init(int all_interfaces);
void mrv_niid_fini(void);

/* Capture layer. */
int pcap_init(uint32_t arp_size, uint32_t in_size, uint32_t out_size, int bridge);
void pcap_fini(void);
void free_packet_caches(void);
void hooks_fini(void);

#ifdef __cplusplus
}
#endif

#endif
