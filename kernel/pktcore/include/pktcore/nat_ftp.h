/* FTP through the translating procedures: the address text of a PORT
 * command or a 227 reply rewritten in place, and the TCP sequence offset a
 * control connection keeps once a rewrite changed the length of its text. */
#ifndef PKTCORE_NAT_FTP_H
#define PKTCORE_NAT_FTP_H

#include <stdint.h>

#include "pktcore/fwrun.h"
#include "pktcore/kdisp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The output direction's sequence offset of one control connection. */
typedef struct tcp_seq_state {
    uint32_t high_end;    /* highest sequence number plus payload length sent */
    uint32_t total;       /* sum of the size changes made so far */
    uint32_t change;      /* sequence number of the segment that made the last change */
    uint32_t prev;        /* total before that change */
    KDISP_LOCK seq_lock;
} tcp_seq_state_t;

/* 1, or 0 when the lock cannot be made. */
int tcp_seq_state_init(tcp_seq_state_t* st, uint32_t start);
void tcp_seq_state_fini(tcp_seq_state_t* st);
/* The offset for an output segment (sequence s, payload length len) that
 * changed its own size by change; records the change for later segments. */
uint32_t _update_tcp_seq(tcp_seq_state_t* st, uint32_t s, uint16_t len, int32_t change);
/* The offset for an input segment acknowledging ack. */
uint32_t _get_ack_diff(tcp_seq_state_t* st, uint32_t ack);
/* Moves the output sequence number up / the input acknowledgement down by
 * offset, with the TCP checksum; 1, or 0 (logged) when the header cannot be written. */
int _nat_tcp_seq_offset(fw_run_ctx_t* ctx, uint32_t offset);

/* Writes new_addr as "%u,%u,%u,%u" over the old_len bytes of address text at
 * packet offset at, moving the rest of the payload and growing or shrinking
 * the packet; keeps the IP total length and both checksums. 1 with *change
 * the length change, or 0 when the packet cannot be made linear and writable. */
int ftp_addr_replace(fw_run_ctx_t* ctx, uint32_t at, uint32_t old_len, uint32_t new_addr, int32_t* change);

#ifdef __cplusplus
}
#endif

#endif
