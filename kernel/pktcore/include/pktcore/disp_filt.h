/* What the filter database needs of the dispatcher and its packet-event
 * log: the continuation of a released waiting packet, the end of waiting
 * packets, and the events about filters and firewall procedures. */
#ifndef PKTCORE_DISP_FILT_H
#define PKTCORE_DISP_FILT_H

#include <stdint.h>

#include "pktcore/filt_sel.h"
#include "pktcore/pcap.h"

#ifdef __cplusplus
extern "C" {
#endif

struct filt;

/* Reason 8 passes the packets, any other drops them (counted on the filter
 * and logged by its log level). The caller keeps its filter reference. */
void _mrv_disp_out_filt_queue_action(struct filt* f, pcap_head_t* run, uint32_t reason);

/* The packet-event log. Each posts one event to the daemon's packet log
 * when a daemon is attached; nothing happens when memory is short. */
void disp_out_log_filt_action_disabled_disp(struct filt* f, pcap_head_t* pkt, uint32_t reason);
/* The end of a dynamic filter (its eight counters). */
void disp_in_log_fw_del_dynfilter(struct filt* f, const uint64_t counters[8]);
/* A firewall procedure's message (level: 0-1 info, 2 warning, 3 error); in_sa
 * is the inbound SA context of an inbound packet, or none. */
void disp_log_fw_msg(int level, struct filt* f, pcap_head_t* pkt, const void* in_sa, const char* stage,
                     const char* text, unsigned alloc_context);

/* Verdicts of the outbound dispatcher (reported to the test observer as
 * "disp_out_verdict"). */
enum {
    DOUT_V_NONE = 0,
    DOUT_V_BAD_HEADER = 1,
    DOUT_V_BAD_PKT = 2,
    DOUT_V_FW_ERROR = 3,
    DOUT_V_FW_DROP = 4,
    DOUT_V_FW_PASS = 5,
    DOUT_V_TOO_BIG = 6,
    DOUT_V_ICMP_SENT = 7,
    DOUT_V_REASM_INVALID = 8,
    DOUT_V_REASM_DUPFRAG = 9,
    DOUT_V_REASM_NOMEM = 10,
    DOUT_V_NO_FILTER = 11,
    DOUT_V_FILT_PASS = 12,
    DOUT_V_FILT_DROP = 13,
    DOUT_V_APPLY_PASS_PLAIN = 14,
    DOUT_V_NO_BUNDLE = 15,
    DOUT_V_EXPIRED_BUNDLE = 16,
    DOUT_V_WAITING = 17,
    DOUT_V_QUEUE_FULL = 18,
    DOUT_V_DUP_REQUEST = 19,
    DOUT_V_REQUEST_FAILED = 20,
    DOUT_V_ENCAPSULATE = 21,
    DOUT_V_FRAGM_FAILED = 22,
    DOUT_V_LATER_FRAGMENT = 23
};

/* The outbound dispatcher: a captured outbound packet is checked, its
 * fragments decided together on the first one (or put together first where
 * the decision needs the whole datagram), looked up, run through its
 * filter's procedures and decided by its action. */
void disp_filter_out(pcap_head_t* head);
/* A packet that waited on filter f for a bundle (its reference comes along). */
void disp_filter_out_released(pcap_head_t* head, struct filt* f);

/* Completes the transport checksum of an outbound packet whose device was
 * to compute it (TCP, UDP): 1, or 0 when its headers cannot be read or written. */
int pcap_complete_out_checksum(pcap_data_t** ref);

/* Tests: every packet-event call is reported here while set (name, filter, reason). */
typedef void (*disp_log_observer_fn)(const char* event, struct filt* f, uint32_t reason);
void disp_log_set_observer(disp_log_observer_fn fn);
/* Tells the observer (if any) of an event posted elsewhere (the dispatcher's). */
void disp_log_notify(const char* event, struct filt* f, uint32_t reason);

#ifdef __cplusplus
}
#endif

#endif
