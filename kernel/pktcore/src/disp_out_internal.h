/* What the files of the outbound dispatcher share: the state of one packet
 * on its way, small readers of its records and headers, and the stages
 * each file holds for the others. The entries and the filter's decision are
 * in disp_filter.c, the ends of packets (verdicts) in disp_out_verdict.c,
 * the bundle's MTU and encapsulation in disp_out_mtu.c and the fragments'
 * reassemblers in disp_out_frag.c. */
#ifndef PKTCORE_DISP_OUT_INTERNAL_H
#define PKTCORE_DISP_OUT_INTERNAL_H

#include "ki/ki.h"
#include "ki/ki_byteorder.h"
#include "pktcore/disp_encap.h"
#include "pktcore/disp_filt.h"
#include "pktcore/disp_log.h"
#include "pktcore/disp_stat.h"
#include "pktcore/disp_tunnel.h"
#include "pktcore/filt_bundle.h"
#include "pktcore/filt_lookup.h"
#include "pktcore/fwrun.h"
#include "pktcore/ip_helpers.h"
#include "pktcore/kern_wrap.h"
#include "pktcore/reasm.h"
#include "pktcore/subsystems.h"

#define FLT_STAGE(bit) ((uint32_t)(bit) << FILT_F_STAGE_SHIFT)

typedef struct out_state {
    pcap_head_t* h; /* a record, or the chain of a datagram's fragments */
    const uint8_t* ip;
    filt_t* f;   /* with a reference */
    bundle_t* b; /* with a reference on its outbound half */
    _kpair_sel sel, quoted;
    int ports; /* sel holds the transport part */
    int quoted_match;
    int from_queue;
    int mtu_checked; /* a plain pass was made to fit the route */
    const char* stage;
} out_state_t;

static inline pcap_out_rec_t* rec_of(pcap_head_t* h) { return pcap_record_of(pcap_capture_of_head(h)); }
static inline pcap_data_t** ref_of(pcap_head_t* h) { return &pcap_capture_of_head(h)->buf; }
static inline uint32_t ihl_of(const uint8_t* ip) { return (uint32_t)(ip[0] & 0x0Fu) * 4u; }
static inline int is_fragment(const uint8_t* ip) { return (ki_load_be16(ip + 6) & 0x3FFFu) != 0; }
static inline int has_df(const uint8_t* ip) { return (ip[6] & 0x40u) != 0; }
static inline int has(const in_out_context_t* c, uint32_t f) { return (c->c.flags & f) != 0; }
static inline int runs_procs(const filt_t* f) { return (f->flags & (FILT_F_DYNAMIC | FILT_F_PROCS)) || f->proc_count; }

static inline uint32_t chain_buffers(pcap_head_t* h) {
    uint32_t n = 0;
    for (; h; h = h->next)
        for (pcap_data_t* d = pcap_capture_of_head(h)->buf; d; d = _pcap_get_next_data(d)) n++;
    return n;
}

static inline void count_filter(filt_t* f, pcap_head_t* h) {
    uint64_t packets = 0, bytes = 0;
    for (; h; h = h->next) {
        packets++;
        bytes += _pcap_packet_size(pcap_capture_of_head(h)->buf);
    }
    filt_count(f, FILT_PKT_OUT, packets);
    filt_count(f, FILT_BYTES_OUT, bytes);
}

static inline void release_refs(out_state_t* st) {
    if (st->b) bundle_half_put(st->b, 0);
    if (st->f) filt_put(st->f);
    st->b = NULL;
    st->f = NULL;
}

/* ---- the stages the files hold for each other ---- */

/* Ends the packet (every record of the chain) with a verdict other than
 * encapsulation, with its event and counters; consumes the references. */
void dout_finish(out_state_t* st, int verdict);
/* The ICMP answer for record r (taken out of the chain), the rest dropped. */
void dout_answer_too_big(out_state_t* st, pcap_head_t* r, uint32_t limit, uint32_t path_mtu, int bundle_side);

/* Makes the packet fit the bundle's path MTU, then encapsulates it; or
 * answers it with ICMP fragmentation needed, or drops it. Consumes the
 * packet and the references. */
void dout_bundle_mtu_stage(out_state_t* st);
/* The bundle limits for the header length: fit limit, maximum inner size. */
void dout_bundle_limits(bundle_t* b, pcap_head_t* h, uint32_t hlen_words, uint32_t* fit, uint32_t* inner_max);
/* A record's IP total length, with its header length in words. */
uint32_t dout_record_total(pcap_head_t* r, uint32_t* hlen_words);

/* The packet selector from the header: 0 for a whole packet too short for its ports. */
int dout_fill_selector(out_state_t* st);
/* Looks the packet's filter up: 1 with st->f, 0 with none (*state: how
 * many transport bytes the answer still needs, 0 for none). */
int dout_lookup_state(out_state_t* st, uint32_t* state);
/* The filter's procedures over the packet, then its action: a verdict, or
 * DOUT_V_WAITING when a bundle is to be asked for. */
int dout_filter_action(out_state_t* st, int run);
/* The bundle for the packet: 1 with st->b; 0 with *verdict. */
int dout_bundle_request(out_state_t* st, int defer, int* verdict);
/* A whole packet (or a datagram put together here) with its header read. */
void dout_decide_packet(out_state_t* st);

/* A fragment, through its protocol's reassembler. */
void dout_fragment(out_state_t* st);

#endif
