/* The SA database's procedure modules: mrv_sa (13 procedures the daemon
 * calls by number) and sa_stat (2). */
#ifndef PKTCORE_SADB_PROCS_H
#define PKTCORE_SADB_PROCS_H

#include "pktcore/kern_wrap.h"

extern const exported_module_t mrv_sa_module;
extern const exported_module_t sa_stat_module;

/* Answer sizes of the statistics procedures and the capacities they require. */
#define SA_IN_STAT_ANSWER 72u
#define SA_OUT_STAT_ANSWER 60u

/* The 11-byte input of mrv_out_sa_exists_any_wrapper. */
#define SA_EXISTS_ANY_INPUT 11u

/* Payload sizes of the reports the lookups post to sa_app. */
#define SA_INVALID_SPI_REPORT 17u
#define SA_DEL_PKT_REPORT 19u
#define SA_APP_INVALID_SPI 9u
#define SA_APP_DEL_SA_PKT 10u
#define SA_APP_DESTROYED 8u
/* The final counters of a destroyed context (sa_app 8). */
#define SA_DESTROYED_REPORT 96u

/* Procedures of mrv_sa that kill contexts. */
int mrv_sa_kill_wrapper(kapi_channel_t* ch, uint8_t* block, const exported_proc_info_t* p);
int mrv_in_sa_kill_wrapper(kapi_channel_t* ch, uint8_t* block, const exported_proc_info_t* p);
int mrv_out_sa_kill_wrapper(kapi_channel_t* ch, uint8_t* block, const exported_proc_info_t* p);
int mrv_sadb_ike_sa_delete_wrapper(kapi_channel_t* ch, uint8_t* block, const exported_proc_info_t* p);
int mrv_sadb_clear_wrapper(kapi_channel_t* ch, uint8_t* block, const exported_proc_info_t* p);

#endif
