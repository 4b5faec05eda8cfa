/* Lifetimes of SA groups: soft and hard reports to the daemon (sa_app 4 to 7),
 * the once-a-second timer over the time limits, and the expiry of
 * delayed-delete markers (sa_app 11). Reports never remove contexts: the
 * daemon answers them with rekeys and kills. */
#ifndef PKTCORE_SA_LIFETIME_H
#define PKTCORE_SA_LIFETIME_H

#include <stdint.h>

#include "pktcore/sadb.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SA_APP_SOFT_TRAFFIC 4u
#define SA_APP_SOFT_SEQ 5u
#define SA_APP_SOFT_TIME 6u
#define SA_APP_HARD 7u
#define SA_APP_DEL_EXPIRED 11u

/* Seconds without traffic after which a group is idle and not rekeyed. */
#define SA_IDLE_SECONDS 60u

/* The packet path's entry points, given the context whose limit was
 * reached; each does nothing for a context a kill unlinked. */
int _mrv_in_out_sa_trf_or_seq_soft_exceeded(in_out_context_t* ctx, int is_traffic);
void mrv_in_sa_traffic_hard_exceeded(in_out_context_t* ctx);
void mrv_out_sa_traffic_hard_exceeded(in_out_context_t* ctx);
void mrv_out_sa_sequence_numer_overflow(in_out_context_t* ctx);

/* One run of the lifetime timer at second now (the timer's callback). */
void lifetime_timer(uint32_t now);
/* The timer, started and stopped with the database; 1 or 0. */
int sa_lifetime_timer_start(void);
void sa_lifetime_timer_stop(void);

#ifdef __cplusplus
}
#endif

#endif
