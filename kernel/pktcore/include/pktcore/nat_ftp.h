/* FTP through the translating procedures: the address text of a PORT
 * command or a 227 reply rewritten in place, and the TCP sequence offset a
 * control connection keeps once a rewrite changed the length of its text. */
#ifndef PKTCORE_NAT_FTP_H
#define PKTCORE_NAT_FTP_H

#include <stdint.h>

#include "pktcore/fw_opts.h"
#include "pktcore/fwrun.h"
#include "pktcore/kdisp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The output direction's sequence offset of one control connection. */
typedef struct tcp_seq_state {
    uint32_t high_end; /* highest sequence number plus payload length sent */
    uint32_t total;    /* sum of the size changes made so far */
    uint32_t change;   /* sequence number of the segment that made the last change */
    uint32_t prev;     /* total before that change */
    uint32_t started;  /* 0 until the output direction's sequence numbers are known */
    KDISP_LOCK seq_lock;
} tcp_seq_state_t;

/* start: the output direction's sequence number before its first segment,
 * when known (else taken from the first output segment). 1, or 0 when the
 * lock cannot be made. */
int tcp_seq_state_init(tcp_seq_state_t* st, uint32_t start, int known);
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
 * the length change; 0 when the packet cannot be made linear and writable, or
 * when it would grow past 65,535 bytes (then it is left unchanged). */
int ftp_addr_replace(fw_run_ctx_t* ctx, uint32_t at, uint32_t old_len, uint32_t new_addr, int32_t* change);
/* The same for the six numbers of an address and a port. */
int _napt_translate_ftp_addr_port(fw_run_ctx_t* ctx, uint32_t at, uint32_t old_len, uint32_t new_addr,
                                  uint16_t new_port, int32_t* change);

/* nat's argument (the static NAT form that nat_redirect also makes). */
fw_cb_arg_t* static_nat_form(fw_load_ctx_t* ctx, uint32_t delta, uint16_t in_ctrl_port, uint16_t out_ctrl_port,
                             uint32_t allow_redirect, const fw_tcp_timeouts_t* timeouts, int outer);

/* Shared by the FTP-aware procedures: the TCP header's first 20 bytes (or
 * none, too_small logged as a warning); a range of one point. */
int nat_tcp_header(fw_run_ctx_t* ctx, uint8_t th[20], uint32_t* ihl, const char* too_small);
void nat_point_range(_sel_range* r, uint32_t addr, uint32_t pp);

#ifdef __cplusplus
}
#endif

#endif
