/* Start and stop functions of the module's subsystems, as the load tables
 * call them. A start returns 1 on success and 0 on failure (nothing of it is
 * left then); its stop undoes a successful start and may not fail. */
#ifndef PKTCORE_SUBSYSTEMS_H
#define PKTCORE_SUBSYSTEMS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The protocol module table and the SA database (the SA database claims the
 * daemon module sa_app it posts to). */
int mrv_pmodules_init(void);
void mrv_pmodules_fini(void);
int mrv_sadb_init(void);
void mrv_sadb_fini(void);
/* Verbose mode of the SA database's log lines: flag nonzero on. */
void sadb_change_verbose_mode(int flag);

/* The filter hash cache: *line_count lines (a power of two) of *line_size
 * entries; both may be adjusted in place (both 0 when either is 0). */
int mrv_filth_init(uint32_t* line_count, uint32_t* line_size);
void mrv_filth_fini(void);
/* The filter database, firewall procedures, Ethernet filters, SA bundles and
 * the daemon's firewall module link. */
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
/* Drops the dynamic filters of a daemon that went away. */
void cleanup_dead_dynamic_filters(void);
/* Verbose mode of the filter database's log lines: flag nonzero on. */
void filt_db_change_verbose_mode(int flag);

/* The packet-event log (claims disp_in_log and disp_out_log), the inbound
 * and outbound dispatchers and their statistics. */
int mrv_disp_log_init(void);
void mrv_disp_log_fini(void);
int mrv_disp_in_init(void);
void mrv_disp_in_fini(void);
int mrv_disp_out_init(void);
void mrv_disp_out_fini(void);
int mrv_disp_stat_init(void);
void mrv_disp_stat_fini(void);
/* The local default policy: policy 0 drop all, 1 drop all but DHCP, 2 pass;
 * it holds while no daemon is attached (load on disconnect, unload on attach). */
int mrv_ldef_init(void);
void mrv_ldef_fini(void);
int mrv_ldef_init_policy(uint32_t policy);
void mrv_ldef_load(void);
void mrv_ldef_unload(void);
/* The interface table, empty at start; with all_interfaces every interface
 * is captured until the daemon loads its table. */
int mrv_niid_init(int all_interfaces);
void mrv_niid_fini(void);

/* The capture layer: packet caches (ARP records when arp_size is nonzero),
 * worker threads, the IPv4/ARP hooks and, with bridge, the bridge hooks.
 * 0, or the failing step's negative error with the earlier steps undone. */
int pcap_init(uint32_t arp_size, uint32_t in_size, uint32_t out_size, int bridge);
/* Does nothing: the capture layer is stopped by hooks_fini and the thread stop. */
void pcap_fini(void);
/* Destroys the out, in and ARP packet caches. */
void free_packet_caches(void);
/* Removes the bridge hooks (when registered), then the IPv4/ARP hooks. */
void hooks_fini(void);

#ifdef __cplusplus
}
#endif

#endif
