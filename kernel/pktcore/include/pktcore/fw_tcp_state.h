/* The TCP connection state machine of the tracking procedures: per
 * connection the state of both endpoints, advanced by each packet under the
 * record's lock; every transition yields the timeout of the state reached,
 * which becomes the connection's time to live. Sequence and acknowledgement
 * numbers are compared modulo 2^32. */
#ifndef PKTCORE_FW_TCP_STATE_H
#define PKTCORE_FW_TCP_STATE_H

#include <stdint.h>

#include "pktcore/fw_opts.h"
#include "pktcore/fwrun.h"
#include "pktcore/kdisp.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    TCPS_CLOSED = 1,
    TCPS_SYN_SENT,
    TCPS_SYN_RCVD,
    TCPS_ESTABLISHED,
    TCPS_FIN_WAIT,
    TCPS_CLOSE_WAIT,
    TCPS_CLOSING,
    TCPS_LAST_ACK,
    TCPS_TIME_WAIT
};

/* The timeout of a connection closed by a reset. */
#define TCPS_RESET_TIMEOUT 5

typedef struct fw_tcp_end {
    uint16_t state;
    uint8_t seen; /* a sequence has been recorded */
    uint32_t seq; /* the highest sequence number sent */
    uint32_t win; /* the window last advertised */
    uint32_t ack; /* the acknowledgement last sent */
} fw_tcp_end_t;

typedef struct fw_tcp_state {
    fw_tcp_end_t local;  /* sends the outbound packets */
    fw_tcp_end_t remote; /* sends the inbound packets */
    KSPIN lock;
} fw_tcp_state_t;

/* Both endpoints CLOSED and the lock made; 0 (logged as "failed to
 * initialize tcp_state_lock") when the lock cannot be made. */
int fw_tcp_state_init(fw_run_ctx_t* ctx, fw_tcp_state_t* st);
void fw_tcp_state_fini(fw_tcp_state_t* st);
/* The state's name in the log texts. */
const char* fw_tcp_state_name(uint16_t state);

/* Reads the packet's TCP header and advances the record; the time to live
 * goes to *cell when given, else to the connection. Timeouts none: the
 * built-in table. */
void tcp_state_switch_and_set_fw_ttl(fw_run_ctx_t* ctx, uint32_t* cell, const fw_tcp_timeouts_t* t, fw_tcp_state_t* st);
void tcp_state_switch_and_set_fw_ttl_(fw_run_ctx_t* ctx, uint32_t* cell, const fw_tcp_timeouts_t* t, fw_tcp_state_t* st,
                                      const uint8_t th[20], uint32_t seg_len);
/* One packet (its 20-byte header and the segment length): the timeout to
 * apply, cur when nothing changes. Called under the record's lock. */
int64_t tcp_state_switch_(fw_run_ctx_t* ctx, const fw_tcp_timeouts_t* t, fw_tcp_state_t* st, int64_t cur,
                          const uint8_t th[20], uint32_t seg_len);

#ifdef __cplusplus
}
#endif

#endif
