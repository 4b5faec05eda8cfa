/* IKE SA records: peer moves, dead-peer detection from the packet path, and
 * the daemon's reference and port procedures of mrv_sa. */
#ifndef PKTCORE_SA_IKE_H
#define PKTCORE_SA_IKE_H

#include <stdint.h>

#include "pktcore/kern_wrap.h"
#include "pktcore/sadb.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SA_APP_START_DPD 0u
#define SA_APP_REF_UPDATED 3u

/* Moves the record's peer and every floating context of it (the record's
 * peer mutex and _isar_tree for reading held): 1 moved, 0 the same peer. */
int _update_esp_udp_peer_unlocked(ike_sa_t* ike, uint32_t addr, uint16_t port);
/* An inbound packet was accepted on ctx: its record's last inbound second. */
void _mrv_dpd_process_in(in_out_context_t* ctx);
/* An outbound packet went through ctx: 1 when it asked the daemon to start
 * dead-peer detection (the peer silent for more than the interval). */
int _mrv_dpd_process_out(in_out_context_t* ctx);

int mrv_sadb_ike_sa_ref_has_any_wrapper(kapi_channel_t* ch, uint8_t* block, const exported_proc_info_t* p);
int mrv_sadb_stop_dpd_wrapper(kapi_channel_t* ch, uint8_t* block, const exported_proc_info_t* p);
int mrv_sadb_update_esp_udp_peer_wrapper(kapi_channel_t* ch, uint8_t* block, const exported_proc_info_t* p);
int mrv_out_sadb_get_esp_udp_traffic_timestamp_wrapper(kapi_channel_t* ch, uint8_t* block,
                                                       const exported_proc_info_t* p);
int mrv_sadb_ike_sa_ref_update_wrapper(kapi_channel_t* ch, uint8_t* block, const exported_proc_info_t* p);
int mrv_sadb_set_esp_udp_local_port_wrapper(kapi_channel_t* ch, uint8_t* block, const exported_proc_info_t* p);

#ifdef __cplusplus
}
#endif

#endif
