/* The outbound dispatcher: every captured outbound packet is checked,
 * looked up in the filter database, run through its filter's procedures and
 * decided by its action. A packet with an SA bundle is made to fit the
 * bundle's path MTU (fragmented, segmented, or answered with ICMP
 * fragmentation needed under DF) and encapsulated; one without a bundle
 * under an on-demand filter waits for the daemon's bundle and comes back
 * here with it.
 *
 * Fragments meet in one of four reassemblers. A datagram is decided once,
 * on the first of its fragments to arrive (by the port-less selector unless
 * that is the offset-0 one); the queue then lets the other fragments through
 * one by one under that decision. Where the decision needs more of the
 * datagram (its ports, whole datagrams for the filter's procedures, a bundle
 * still to be asked for, or MTU rules that forbid protecting the fragments
 * one by one) the queue collects every fragment and the joined datagram is
 * decided as one packet. */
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

static pcap_out_rec_t* rec_of(pcap_head_t* h) { return pcap_record_of(pcap_capture_of_head(h)); }
static pcap_data_t** ref_of(pcap_head_t* h) { return &pcap_capture_of_head(h)->buf; }
static uint32_t ihl_of(const uint8_t* ip) { return (uint32_t)(ip[0] & 0x0Fu) * 4u; }
static int is_fragment(const uint8_t* ip) { return (ki_load_be16(ip + 6) & 0x3FFFu) != 0; }
static int has_df(const uint8_t* ip) { return (ip[6] & 0x40u) != 0; }
static int has(const in_out_context_t* c, uint32_t f) { return (c->c.flags & f) != 0; }
static int runs_procs(const filt_t* f) { return (f->flags & (FILT_F_DYNAMIC | FILT_F_PROCS)) || f->proc_count; }

static uint32_t chain_buffers(pcap_head_t* h) {
    uint32_t n = 0;
    for (; h; h = h->next)
        for (pcap_data_t* d = pcap_capture_of_head(h)->buf; d; d = _pcap_get_next_data(d)) n++;
    return n;
}

static void count_filter(filt_t* f, pcap_head_t* h) {
    uint64_t packets = 0, bytes = 0;
    for (; h; h = h->next) {
        packets++;
        bytes += _pcap_packet_size(pcap_capture_of_head(h)->buf);
    }
    filt_count(f, FILT_PKT_OUT, packets);
    filt_count(f, FILT_BYTES_OUT, bytes);
}

static uint64_t chain_packets(pcap_head_t* h) {
    uint64_t n = 0;
    for (; h; h = h->next) n++;
    return n;
}

static void filt_event(filt_t* f, pcap_head_t* head, uint32_t code, uint8_t level) {
    if (f && f->log_level >= level) disp_out_log_filt_action_disabled_disp(f, head, code);
}

static void fw_event(out_state_t* st, uint32_t code) {
    if (!st->f || st->f->log_level < 2) return;
    disp_log_filt_action_event(0, st->f, st->h, NULL, (uint8_t)code, 1, st->stage, 1);
    disp_log_notify("disp_out_log_fw_action", st->f, code);
}

static void release_refs(out_state_t* st) {
    if (st->b) bundle_half_put(st->b, 0);
    if (st->f) filt_put(st->f);
    st->b = NULL;
    st->f = NULL;
}

/* ---- verdicts ---- */

static void plain_datagram(out_state_t* st, int verdict);

/* Ends the packet (every record of the chain) with a verdict other than
 * encapsulation, with its event and counters; consumes the references. */
static void finish(out_state_t* st, int verdict) {
    pcap_head_t* h = st->h;
    filt_t* f = st->f;
    unsigned char global = ksystem_log_level;
    int counter = DS_OUT_DROPPED, passes = 0, filter_drop = 0;
    switch (verdict) {
    case DOUT_V_BAD_PKT:
        if (global >= 2) disp_log_packet_event(0, DLO_BAD_PKT, h, NULL, NULL);
        counter = DS_OUT_ERRORS;
        break;
    case DOUT_V_FW_ERROR:
        fw_event(st, 3);
        counter = DS_OUT_ERRORS;
        filter_drop = 1;
        break;
    case DOUT_V_FW_DROP:
        fw_event(st, 4);
        filter_drop = 1;
        break;
    case DOUT_V_FW_PASS:
        fw_event(st, 5);
        passes = 1;
        break;
    case DOUT_V_TOO_BIG:
    case DOUT_V_ICMP_SENT: /* reported where it was found */
        break;
    case DOUT_V_REASM_INVALID:
    case DOUT_V_REASM_DUPFRAG:
    case DOUT_V_REASM_NOMEM: {
        static const uint32_t procs[] = {DLO_REASM_INVALID, DLO_REASM_DUPFRAG, DLO_REASM_NOMEM};
        if (global >= 2) disp_log_packet_event(0, procs[verdict - DOUT_V_REASM_INVALID], h, NULL, NULL);
        counter = DS_OUT_ERRORS;
        break;
    }
    case DOUT_V_NO_FILTER:
        if (global >= 2) disp_log_packet_event(0, DLO_NO_FLT, h, NULL, NULL);
        break;
    case DOUT_V_FILT_PASS:
        filt_event(f, h, 1, 3);
        passes = 1;
        break;
    case DOUT_V_FILT_DROP:
        filt_event(f, h, 0, 3);
        filter_drop = 1;
        break;
    case DOUT_V_APPLY_PASS_PLAIN:
        filt_event(f, h, 11, 2);
        passes = 1;
        break;
    case DOUT_V_NO_BUNDLE:
        filt_event(f, h, 12, 2);
        filter_drop = 1;
        break;
    case DOUT_V_EXPIRED_BUNDLE:
        filt_event(f, h, 6, 2);
        filter_drop = 1;
        break;
    case DOUT_V_QUEUE_FULL:
    case DOUT_V_DUP_REQUEST:
        if (f && f->log_level >= 2)
            disp_log_filt_packet_event(0, verdict == DOUT_V_QUEUE_FULL ? DLO_FILT_QOVF : DLO_FILT_DUP_PKT, f, h, NULL,
                                       NULL);
        filter_drop = 1;
        break;
    case DOUT_V_REQUEST_FAILED:
        filt_event(f, h, 15, 1);
        counter = DS_OUT_ERRORS;
        filter_drop = 1;
        break;
    case DOUT_V_LATER_FRAGMENT:
        filt_event(f, h, 16, 2);
        filter_drop = 1;
        break;
    default: /* no verdict reached, fragmentation failed */
        counter = DS_OUT_ERRORS;
        break;
    }
    disp_log_notify("disp_out_verdict", f, (uint32_t)verdict);
    if (passes && !st->mtu_checked &&
        ((h->flags & PCAP_F_OUT_FRAG_CHAIN) || (f && (f->flags & FLT_STAGE(FW_STAGE_WHOLE))))) {
        plain_datagram(st, verdict);
        return;
    }
    if (filter_drop && f) filt_count(f, FILT_DROP_OUT, chain_packets(h));
    release_refs(st);
    if (passes) {
        disp_stat_out_add(DS_OUT_PLAIN, chain_buffers(h));
        mrv_pkt_pass(h);
    } else {
        disp_stat_out_add(counter, chain_buffers(h));
        mrv_pkt_drop(h);
    }
}

/* The ICMP answer for record r (taken out of the chain), the rest dropped. */
static void answer_too_big(out_state_t* st, pcap_head_t* r, uint32_t limit, uint32_t path_mtu, int bundle_side) {
    pcap_out_rec_t* rec = rec_of(r);
    uint32_t reported = limit > rec->growth ? limit - rec->growth : 0;
    if (bundle_side) {
        in_out_context_t* first = bundle_out_sa(st->b, 0);
        if (first->log) disp_out_log_sa_reduce_mtu(first, st->h, r, NULL, reported, path_mtu);
    } else if (st->f->log_level >= 1) {
        disp_out_log_filt_reduce_mtu(st->f, st->h, reported, path_mtu);
    }
    pcap_head_t** link = &st->h;
    while (*link != r) link = &(*link)->next;
    *link = r->next;
    r->next = NULL;
    disp_stat_out_add(DS_OUT_MTU_REQUESTS, 1);
    if (!st->h) {
        disp_log_notify("disp_out_verdict", st->f, DOUT_V_ICMP_SENT);
        release_refs(st);
    }
    mrv_icmp_dest_unreach(r, reported, rec->head_saved != 0);
    if (st->h) finish(st, DOUT_V_ICMP_SENT);
}

enum { FIT_OK, FIT_TOO_BIG, FIT_BAD_PKT, FIT_FRAGM_FAILED };

/* Makes a packet passed in clear fit its route: a datagram put together
 * here (joined) is cut again to the route's MTU; another one past it
 * without DF is fragmented, with DF it is too big. */
static int fit_route(pcap_head_t* h, int joined, uint32_t* mtu_out) {
    pcap_capture_t* cap = pcap_capture_of_head(h);
    pcap_data_t** ref = &cap->buf;
    uint32_t mtu = pcap_out_pkt_get_mtu(cap), size = _pcap_packet_size(*ref);
    const uint8_t* ip = _pcap_try_linearize_header(ref, 20);
    *mtu_out = mtu;
    if (!ip) return FIT_BAD_PKT;
    if (!mtu || size <= mtu || (!joined && (h->flags & PCAP_F_OUT_NOT_PLAIN_TCP))) return FIT_OK;
    if (has_df(ip) && !joined) return FIT_TOO_BIG;
    if ((h->flags & PCAP_F_CSUM_PARTIAL) && !pcap_complete_out_checksum(ref)) return FIT_BAD_PKT;
    uint32_t before = chain_buffers(h);
    if (fragm_packet(ref, size, mtu, (h->flags & PCAP_F_OUT_CSUM_LATER) != 0) != 0) return FIT_FRAGM_FAILED;
    disp_stat_out_add(DS_OUT_FRAGS_CREATED, chain_buffers(h) - before);
    return FIT_OK;
}

/* A datagram put together here, or a packet of a filter whose procedures
 * work on whole datagrams (and may have grown it), passed in clear. */
static void plain_datagram(out_state_t* st, int verdict) {
    uint32_t mtu;
    st->mtu_checked = 1;
    switch (fit_route(st->h, (st->h->flags & PCAP_F_OUT_FRAG_CHAIN) != 0, &mtu)) {
    case FIT_OK:
        finish(st, verdict);
        break;
    case FIT_TOO_BIG:
        answer_too_big(st, st->h, mtu, mtu, 0);
        break;
    case FIT_FRAGM_FAILED:
        if (st->f->log_level >= 1) disp_log_filt_packet_event(0, DLO_FILT_FRAGM_FAILED, st->f, st->h, NULL, &mtu);
        finish(st, DOUT_V_FRAGM_FAILED);
        break;
    default:
        finish(st, DOUT_V_BAD_PKT);
        break;
    }
}

/* ---- the bundle's MTU and encapsulation ---- */

/* Without a tunnel SA, the SA whose bits decide the DF override (against
 * entry 0's marker): entry 0, or when it is optional the first later group
 * leader that is not. */
static in_out_context_t* df_decider(bundle_t* b) {
    in_out_context_t* first = bundle_out_sa(b, 0);
    if (!has(first, SA_F_OPTIONAL)) return first;
    for (uint32_t i = 1; i < bundle_sa_count(b); i++) {
        in_out_context_t* c = bundle_out_sa(b, i);
        if (has(c, SA_F_LEADER) && !has(c, SA_F_OPTIONAL)) return c;
    }
    return first;
}

/* Hands the packet to the bundle's SAs (its record takes the bundle reference). */
static void encapsulate(out_state_t* st) {
    filt_t* f = st->f;
    bundle_t* b = st->b;
    pcap_head_t* h = st->h;
    if (f && f->log_level >= 3)
        disp_log_filt_apply_event(0, st->from_queue ? DLO_FILT_APPLY_QUEUE : DLO_FILT_APPLY, f, h, NULL,
                                  bundle_out_sa(b, 0)->c.spi, 0, NULL);
    disp_log_notify("disp_out_verdict", f, DOUT_V_ENCAPSULATE);
    rec_of(h)->bundle = b;
    st->b = NULL;
    if (f) filt_put(f);
    st->f = NULL;
    h->mark = 0;
    _disp_out_encapsulate(h);
}

/* The bundle limits for the header length: fit limit, maximum inner size. */
static void bundle_limits(bundle_t* b, pcap_head_t* h, uint32_t hlen_words, uint32_t* fit, uint32_t* inner_max) {
    uint64_t w = (uint64_t)KI_ATOMIC64_CELL_GET(&b->sas.limits);
    if ((w & 0xFFu) != hlen_words) w = _bundle_determine_updated_limits(b, bundle_determine_mtu(b, h), hlen_words);
    *fit = (uint32_t)(w >> 16 & 0xFFFFu);
    *inner_max = (uint32_t)(w >> 48 & 0xFFFFu);
}

static uint32_t record_total(pcap_head_t* r, uint32_t* hlen_words) {
    const uint8_t* ip = _pcap_header_net(*ref_of(r));
    *hlen_words = ip[0] & 0x0Fu;
    return ki_load_be16(ip + 2);
}

/* After fragm_packet or segm_packet: the new pieces are protected one by one. */
static void prepared(out_state_t* st, int result, uint32_t before, uint32_t limit) {
    if (result != 0) {
        in_out_context_t* first = bundle_out_sa(st->b, 0);
        if (first->log) disp_log_sa_packet_event(0, DLO_SA_SEGM_FRAGM_FAILED, first, st->h, &limit, 1);
        finish(st, DOUT_V_FRAGM_FAILED);
        return;
    }
    disp_stat_out_add(DS_OUT_FRAGS_CREATED, chain_buffers(st->h) - before);
    st->h->flags |= PCAP_F_OUT_PREPARED;
    encapsulate(st);
}

/* Makes the packet fit the bundle's path MTU, then encapsulates it; or
 * answers it with ICMP fragmentation needed, or drops it. Consumes the
 * packet and the references. */
static void bundle_mtu_stage(out_state_t* st) {
    bundle_t* b = st->b;
    pcap_head_t* h = st->h;
    pcap_capture_t* cap = pcap_capture_of_head(h);
    pcap_data_t** ref = &cap->buf;
    const uint8_t* ip = _pcap_try_linearize_header(ref, 20);
    if (!ip || !(ip = _pcap_try_linearize_header(ref, ihl_of(ip)))) {
        finish(st, DOUT_V_BAD_PKT);
        return;
    }
    uint32_t hlen_words = ip[0] & 0x0Fu, total = ki_load_be16(ip + 2), ihl = hlen_words * 4u;
    int df = has_df(ip), csum_later = (h->flags & PCAP_F_OUT_CSUM_LATER) != 0;
    uint32_t fit, inner_max;
    bundle_limits(b, h, hlen_words, &fit, &inner_max);
    in_out_context_t* first = bundle_out_sa(b, 0);
    in_out_context_t* t = _find_tunnel_sa(&b->sas);
    if (h->next) {
        /* A datagram's fragments decided together: under DF each must fit. */
        if (df) {
            for (pcap_head_t* r = h; r; r = r->next) {
                uint32_t words, size = record_total(r, &words), limit, unused;
                bundle_limits(b, r, words, &limit, &unused);
                if (size > limit) {
                    answer_too_big(st, r, limit, bundle_determine_mtu(b, r), 1);
                    return;
                }
            }
        }
        encapsulate(st);
        return;
    }
    if (is_fragment(ip)) {
        if (total <= fit) {
            encapsulate(st);
        } else if (df) {
            answer_too_big(st, h, fit, bundle_determine_mtu(b, h), 1);
        } else {
            uint32_t before = chain_buffers(h);
            prepared(st, fragm_packet(ref, _pcap_packet_size(*ref), fit, csum_later), before, fit);
        }
        return;
    }
    uint32_t mss = (h->flags & PCAP_F_OUT_NOT_PLAIN_TCP) && !(h->flags & PCAP_F_OUT_FRAG_CHAIN) && ip[9] == 6
                       ? pcap_out_tcp_mss(cap)
                       : 0;
    if (mss) {
        /* A super-packet of the stack: cut into segments that each fit. */
        const uint8_t* l = mss >= 8 && total >= ihl + 20 ? _pcap_try_linearize_header(ref, ihl + 20) : NULL;
        uint32_t thl = l ? (uint32_t)(l[ihl + 12] >> 4) * 4u : 0;
        if (!l || thl < 20 || total < ihl + thl || !_pcap_try_linearize_header(ref, ihl + thl)) {
            prepared(st, -1, 0, fit);
            return;
        }
        if (fit < ihl + thl + mss) {
            answer_too_big(st, h, fit, bundle_determine_mtu(b, h), 1);
            return;
        }
        uint32_t before = chain_buffers(h);
        /* Every segment gets its own TCP checksum: the super-packet's fits none of them. */
        prepared(st, segm_packet(ref, total, mss, ihl, thl, 1, csum_later),
                 before, fit);
        return;
    }
    if ((h->flags & PCAP_F_CSUM_PARTIAL) && !(h->flags & PCAP_F_OUT_FRAG_CHAIN) && !pcap_complete_out_checksum(ref)) {
        finish(st, DOUT_V_BAD_PKT);
        return;
    }
    if (total <= fit) {
        encapsulate(st);
        return;
    }
    if (df && !(h->flags & PCAP_F_OUT_FRAG_CHAIN) &&
        !bundle_governing_bit(b, t ? t : df_decider(b), SA_F_DF_OVERRIDE, SA_F_DF_OVERRIDE_BINDS)) {
        answer_too_big(st, h, fit, bundle_determine_mtu(b, h), 1);
        return;
    }
    if (t && bundle_governing_bit(b, t, SA_F_FRAG_AFTER, SA_F_FRAG_AFTER_BINDS) && total <= inner_max) {
        encapsulate(st); /* the outer packet is fragmented after the tunnel */
        return;
    }
    if (!t) {
        if (total <= inner_max) {
            encapsulate(st);
            return;
        }
        if (first->log) disp_out_log_sa_too_big_pkt(first, h, inner_max, bundle_determine_mtu(b, h));
        finish(st, DOUT_V_TOO_BIG);
        return;
    }
    uint32_t before = chain_buffers(h);
    prepared(st, fragm_packet(ref, _pcap_packet_size(*ref), fit, csum_later), before, fit);
}

/* ---- the filter's decision ---- */

/* The packet selector from the header (remote = destination); ports for
 * ICMP, TCP and UDP when the packet is whole or an offset-0 fragment with
 * the 8 transport bytes. 0 for a whole packet too short for them. */
static int fill_selector(out_state_t* st) {
    const uint8_t* ip = st->ip;
    uint32_t ihl = ihl_of(ip), total = ki_load_be16(ip + 2), proto = ip[9];
    uint32_t pp = proto << 24;
    int fragment = is_fragment(ip), first = (ki_load_be16(ip + 6) & 0x1FFFu) == 0;
    st->sel.remote_addr = ki_load_be32(ip + 16);
    st->sel.local_addr = ki_load_be32(ip + 12);
    st->sel.remote_pp = st->sel.local_pp = pp;
    st->ports = !(proto == 1 || proto == 6 || proto == 17);
    if (st->ports || (fragment && !first)) return 1;
    if (total <= ihl + 7 || _pcap_packet_size(*ref_of(st->h)) < ihl + 8) return fragment;
    uint8_t th[8];
    _pcap_copy_bits(*ref_of(st->h), (int32_t)ihl, th, 8);
    if (proto == 1) {
        uint32_t type = th[0], low = type == 0 || type == 8 ? ki_load_be16(th + 4) : (uint32_t)th[1] << 8;
        st->sel.remote_pp = st->sel.local_pp = pp | type << 16 | low;
    } else {
        st->sel.remote_pp = pp | ki_load_be16(th + 2);
        st->sel.local_pp = pp | ki_load_be16(th);
    }
    st->ports = 1;
    return 1;
}

/* Looks the packet's filter up: 1 with st->f, 0 with none (*state: how
 * many transport bytes the answer still needs, 0 for none). */
static int lookup_state(out_state_t* st, uint32_t* state) {
    *state = st->ports ? 1u : 0u;
    st->f = filt_table_lookup(st->h, st->ip, &st->sel, state, &st->quoted, &st->quoted_match);
    if (st->f) *state = 0;
    return st->f != NULL;
}

static int lookup(out_state_t* st, int* more) {
    uint32_t state;
    int found = lookup_state(st, &state);
    *more = !found && state != 0;
    return found;
}

/* The filter's procedures over the packet, then its action: a verdict, or
 * DOUT_V_WAITING when a bundle is to be asked for. */
static int filter_action(out_state_t* st, int run) {
    filt_t* f = st->f;
    int32_t res = FW_STOP;
    if (run && runs_procs(f)) {
        pcap_out_rec_t* rec = rec_of(st->h);
        uint32_t before = _pcap_packet_size(*ref_of(st->h));
        if (f->flags & FLT_STAGE(FW_STAGE_HEADERS)) {
            /* An ICMP answer about the packet quotes it as it was captured. */
            for (pcap_head_t* r = st->h; r; r = r->next) {
                pcap_out_rec_t* rr = rec_of(r);
                const uint8_t* ip = _pcap_header_net(*ref_of(r));
                uint32_t n = ki_load_be16(ip + 2);
                if (n > PCAP_OUT_SAVED_BYTES) n = PCAP_OUT_SAVED_BYTES;
                if (n > _pcap_packet_size(*ref_of(r))) n = _pcap_packet_size(*ref_of(r));
                _pcap_copy_bits(*ref_of(r), 0, rr->saved, n);
                rr->head_saved = n >= 20;
            }
        }
        res = mrv_fwrun(f, st->h, &st->sel, st->quoted_match, &st->quoted, NULL, &st->stage);
        if (res == FW_ERROR) return DOUT_V_FW_ERROR;
        if (res == FW_DROP) return DOUT_V_FW_DROP;
        if (f->flags & FLT_STAGE(FW_STAGE_LENGTH)) {
            uint32_t after = _pcap_packet_size(*ref_of(st->h));
            rec->growth = after > before ? after - before : 0;
        }
        st->ip = _pcap_header_net(*ref_of(st->h));
    }
    switch (f->action) {
    case FILT_ACTION_PASS:
        return res == FW_PASS ? DOUT_V_FW_PASS : DOUT_V_FILT_PASS;
    case FILT_ACTION_DROP:
        return res == FW_PASS ? DOUT_V_FW_PASS : DOUT_V_FILT_DROP;
    case FILT_ACTION_APPLY_DROP:
    case FILT_ACTION_APPLY_PASS:
    case FILT_ACTION_APPLY:
        return DOUT_V_WAITING;
    default:
        return DOUT_V_FILT_DROP;
    }
}

/* The bundle for the packet: 1 with st->b; 0 with *verdict (DOUT_V_WAITING:
 * the filter database took the packet; DOUT_V_NONE with defer: the datagram
 * must be whole first). */
static int bundle_request(out_state_t* st, int defer, int* verdict) {
    filt_t* f = st->f;
    uint32_t code = BUNDLE_NONE;
    const _kpair_sel* sel = st->quoted_match ? &st->quoted : &st->sel;
    st->b = filt_out_bundle_needed(f, sel, &code, !st->ports, defer, f->action == FILT_ACTION_APPLY, st->h);
    if (st->b) return 1;
    switch (code) {
    case BUNDLE_REQ_NO_EVENT:
        *verdict = DOUT_V_REQUEST_FAILED;
        break;
    case BUNDLE_DEAD_OUT:
        *verdict = DOUT_V_EXPIRED_BUNDLE;
        break;
    case BUNDLE_NONE_PASS:
        *verdict = DOUT_V_APPLY_PASS_PLAIN;
        break;
    case BUNDLE_WAIT_FULL:
        *verdict = DOUT_V_QUEUE_FULL;
        break;
    case BUNDLE_WAIT_DUP:
        *verdict = DOUT_V_DUP_REQUEST;
        break;
    case BUNDLE_WAITING:
        *verdict = DOUT_V_WAITING;
        break;
    case BUNDLE_NEED_TRANSPORT:
    case BUNDLE_DEFER:
        *verdict = DOUT_V_NONE;
        break;
    default:
        *verdict = DOUT_V_NO_BUNDLE;
        break;
    }
    return 0;
}

/* A whole packet (or a datagram put together here) with its header read. */
static void decide_packet(out_state_t* st) {
    int more;
    if (!fill_selector(st)) {
        finish(st, DOUT_V_BAD_PKT);
        return;
    }
    if (!lookup(st, &more)) {
        finish(st, DOUT_V_NO_FILTER);
        return;
    }
    count_filter(st->f, st->h);
    int v = filter_action(st, 1);
    if (v == DOUT_V_WAITING) {
        if (bundle_request(st, 0, &v)) {
            bundle_mtu_stage(st);
            return;
        }
        if (v == DOUT_V_WAITING) {
            filt_put(st->f); /* the packet is the filter database's now */
            return;
        }
    }
    finish(st, v);
}

/* ---- fragments ---- */

enum { RO_ICMP, RO_UDP, RO_TCP, RO_OTHER, RO_COUNT };
static reassembler_t g_reasm[RO_COUNT];
static int g_reasm_up;

/* A queue's decision, taken on its first fragment. */
typedef struct out_frag_decision {
    filt_t* f;   /* with a reference, or none: no filter */
    bundle_t* b; /* with a reference on its outbound half (verdict 21) */
    uint32_t verdict;
    uint32_t spare;
} out_frag_decision_t;

static void frag_queue_killed_cb(void* record) {
    out_frag_decision_t* d = record;
    if (d->b) bundle_half_put(d->b, 0);
    if (d->f) filt_put(d->f);
    d->b = NULL;
    d->f = NULL;
}

static void drop_data_cb(pcap_data_t* chain) { disp_fragments_expired(0, chain); }

int mrv_disp_out_init(void) {
    disp_tunnel_reset_ids();
    if (!reasm_disp_set_init(g_reasm, RO_COUNT, sizeof(out_frag_decision_t), frag_queue_killed_cb, drop_data_cb))
        return 0;
    g_reasm_up = 1;
    return 1;
}

void mrv_disp_out_fini(void) {
    if (!g_reasm_up) return;
    g_reasm_up = 0;
    reasm_set_fini(g_reasm, RO_COUNT);
}

static reassembler_t* reasm_for(uint8_t proto) {
    return &g_reasm[proto == 1 ? RO_ICMP : proto == 17 ? RO_UDP : proto == 6 ? RO_TCP : RO_OTHER];
}

/* The datagram a queue put together (its fragments the data buffers of d):
 * decided as one packet. */
static void whole_datagram(pcap_head_t* d) {
    pcap_data_t** ref = ref_of(d);
    uint32_t pieces = 0;
    for (pcap_data_t* b = *ref; b; b = _pcap_get_next_data(b)) pieces++;
    out_state_t st;
    ki_memset(&st, 0, sizeof st);
    st.h = d;
    pcap_data_t* one = pcap_glue_frags(*ref, _pcap_packet_size(*ref), 0, 0);
    if (!one) {
        finish(&st, DOUT_V_REASM_NOMEM);
        return;
    }
    *ref = one;
    if (pieces > 1) disp_stat_out_add(DS_OUT_FRAGS_CONSUMED, pieces - 1);
    d->flags |= PCAP_F_OUT_FRAG_CHAIN;
    const uint8_t* ip = _pcap_try_linearize_header(ref, ihl_of(_pcap_header_net(one)));
    if (!ip) {
        finish(&st, DOUT_V_BAD_PKT);
        return;
    }
    st.ip = ip;
    decide_packet(&st);
}

/* The queue collects every fragment; the datagram is decided when whole. */
static void to_full_mode(reassembler_t* r, void* record, reasm_frag_t* e, pcap_head_t* chain) {
    for (pcap_head_t* p = chain; p;) {
        pcap_head_t* next = p->next;
        p->next = NULL;
        p = next;
    }
    reasm_frag_t* first = reasm_partial_switch_to_reasm_mode(record);
    pcap_head_t* whole = reasm_full_attach_data_release_queue(r, record, e, first, 0);
    if (whole) whole_datagram(whole);
}

/* Types 3, 4, 5, 11 and 12 quote the packet they are about. */
static int icmp_error_type(uint8_t type) { return type == 3 || type == 4 || type == 5 || type == 11 || type == 12; }

/* The fragments wait (in the order the queue keeps them) until the leading
 * need bytes of the datagram are there. */
static void wait_for_leading(reassembler_t* r, void* record, reasm_frag_t* e, pcap_head_t* chain, uint32_t need) {
    for (pcap_head_t* p = chain; p;) {
        pcap_head_t* next = p->next;
        p->next = NULL;
        p = next;
    }
    reasm_set_need(record, need);
    pcap_head_t* whole = reasm_pending_attach_fragment_release_queue(r, record, e);
    if (whole) whole_datagram(whole);
}

/* Whether the filter's procedures look at the ports of this protocol. */
static int ports_matter(const out_state_t* st) {
    const filt_t* f = st->f;
    uint32_t proto = st->ip[9];
    int tcp_header = (f->flags & FLT_STAGE(FW_STAGE_TCP_HEADER)) != 0;
    int icmp_header = (f->flags & FLT_STAGE(FW_STAGE_ICMP_HEADER)) != 0;
    return (f->flags & FLT_STAGE(FW_STAGE_PORTS)) || (tcp_header && proto == 6) ||
           (tcp_header && icmp_header && proto == 1);
}

/* Whether the filter lets the datagram be decided on its first fragment
 * (st: that fragment, looked up). */
static int decidable_by_first(const out_state_t* st) {
    const filt_t* f = st->f;
    const uint8_t* ip = st->ip;
    uint32_t proto = ip[9], ihl = ihl_of(ip), total = ki_load_be16(ip + 2);
    if (f->flags & FLT_STAGE(FW_STAGE_WHOLE)) return 0;
    if (runs_procs(f) && st->quoted_match) return 0;
    int tcp_header = (f->flags & FLT_STAGE(FW_STAGE_TCP_HEADER)) != 0;
    int icmp_header = (f->flags & FLT_STAGE(FW_STAGE_ICMP_HEADER)) != 0;
    if (ports_matter(st) && !st->ports) return 0;
    if (tcp_header && proto == 6 && total < ihl + 20) return 0;
    if (icmp_header && proto == 1 && total < ihl + 76) {
        uint8_t type = 0;
        if (_pcap_packet_size(*ref_of(st->h)) > ihl) _pcap_copy_bits(*ref_of(st->h), (int32_t)ihl, &type, 1);
        if (icmp_error_type(type)) return 0;
    }
    return 1;
}

/* Whether a datagram's fragments may be protected one by one: behind a
 * tunnel, without DF when the packet is not to be fragmented after the
 * tunnel and every fragment present fits; with DF where the tunnel allows it. */
static int protectable_one_by_one(bundle_t* b, pcap_head_t* chain, int df) {
    in_out_context_t* t = _find_tunnel_sa(&b->sas);
    if (!t) return 0;
    if (df) return bundle_governing_bit(b, t, SA_F_FRAG_EACH, SA_F_FRAG_EACH_BINDS);
    if (bundle_governing_bit(b, t, SA_F_FRAG_AFTER, SA_F_FRAG_AFTER_BINDS)) return 0;
    for (pcap_head_t* r = chain; r; r = r->next) {
        uint32_t words, size = record_total(r, &words), fit, unused;
        bundle_limits(b, r, words, &fit, &unused);
        if (size > fit) return 0;
    }
    return 1;
}

/* The first fragment to arrive (queue locked): the decision for the datagram. */
static void first_fragment(reassembler_t* r, void* record, reasm_frag_t* e) {
    out_frag_decision_t* d = record;
    pcap_head_t* chain = reasm_partial_chain_packets(record);
    out_state_t st;
    ki_memset(&st, 0, sizeof st);
    st.h = chain;
    st.ip = _pcap_try_linearize_header(ref_of(chain), 20);
    if (st.ip) st.ip = _pcap_try_linearize_header(ref_of(chain), ihl_of(st.ip));
    int more = 0, v;
    uint32_t state = 0;
    int found = st.ip && fill_selector(&st) && lookup_state(&st, &state);
    if (st.ip && !st.ports && (found ? ports_matter(&st) : state != 0) && (ki_load_be16(st.ip + 6) & 0x1FFFu)) {
        /* The decision needs the transport header: wait for the offset-0 fragment. */
        if (st.f) filt_put(st.f);
        wait_for_leading(r, record, e, chain, state > 8 ? state : 8);
        return;
    }
    more = !found && state != 0;
    if (!st.ip || (!found && more) || (st.f && !decidable_by_first(&st))) {
        if (st.f) filt_put(st.f);
        to_full_mode(r, record, e, chain);
        return;
    }
    if (!st.f) {
        v = DOUT_V_NO_FILTER;
    } else {
        count_filter(st.f, chain);
        v = filter_action(&st, 1);
        if (v == DOUT_V_WAITING) {
            if (bundle_request(&st, 1, &v)) {
                if (!protectable_one_by_one(st.b, chain, has_df(st.ip))) {
                    release_refs(&st);
                    to_full_mode(r, record, e, chain);
                    return;
                }
                v = DOUT_V_ENCAPSULATE;
            } else if (v == DOUT_V_NONE || v == DOUT_V_WAITING) {
                filt_put(st.f);
                to_full_mode(r, record, e, chain);
                return;
            }
        }
        filt_get(st.f);
        d->f = st.f;
        if (st.b) {
            bundle_half_get(st.b, 0);
            d->b = st.b;
        }
    }
    d->verdict = (uint32_t)v;
    /* The rest of the datagram follows this decision one fragment at a time. */
    st.h = reasm_partial_switch_to_pseudo_mode(r, record);
    reasm_release_queue(r, record);
    if (v == DOUT_V_ENCAPSULATE)
        bundle_mtu_stage(&st);
    else
        finish(&st, v);
}

/* Another fragment of a datagram already decided. */
static void later_fragment(out_state_t* st, reassembler_t* r, void* record) {
    out_frag_decision_t* d = record;
    int v = (int)d->verdict;
    if (d->f) {
        st->f = d->f;
        filt_get(st->f);
        count_filter(st->f, st->h);
    }
    if (v == DOUT_V_ENCAPSULATE && d->b) {
        st->b = d->b;
        bundle_half_get(st->b, 0);
    }
    reasm_release_queue(r, record);
    if (!st->f) {
        finish(st, DOUT_V_NO_FILTER);
    } else if (v == DOUT_V_FW_PASS || v == DOUT_V_FILT_PASS || v == DOUT_V_APPLY_PASS_PLAIN) {
        if (st->f->flags & FLT_STAGE(FW_STAGE_EVERY_FRAG)) {
            int again = filter_action(st, 1);
            if (again == DOUT_V_FW_ERROR || again == DOUT_V_FW_DROP) v = again;
        }
        finish(st, v);
    } else if (v == DOUT_V_ENCAPSULATE) {
        bundle_mtu_stage(st);
    } else {
        finish(st, DOUT_V_LATER_FRAGMENT);
    }
}

static void fragment(out_state_t* st) {
    if (!g_reasm_up) {
        finish(st, DOUT_V_NONE);
        return;
    }
    reassembler_t* r = reasm_for(st->ip[9]);
    pcap_head_t* slot = st->h;
    void* record = NULL;
    reasm_frag_t* e = NULL;
    int code = __reasm_packet(r, st->ip, &slot, &record, &e);
    pcap_head_t* whole = NULL;
    switch (code) {
    case REASM_INVALID:
        finish(st, DOUT_V_REASM_INVALID);
        return;
    case REASM_NOMEM:
        finish(st, DOUT_V_REASM_NOMEM);
        return;
    case REASM_DUPLICATE:
        finish(st, DOUT_V_REASM_DUPFRAG);
        return;
    case REASM_TRIM_FAILED:
        finish(st, DOUT_V_BAD_PKT);
        return;
    case REASM_GATHERING:
        whole = reasm_pending_attach_fragment_release_queue(r, record, e);
        break;
    case REASM_LEADING:
        first_fragment(r, record, e);
        return;
    case REASM_COMPLETE:
        /* Every fragment came before the first one: put together at once. */
        if (!reasm_join_gathered(r, record, e)) {
            finish(st, DOUT_V_REASM_NOMEM);
            return;
        }
        whole = slot;
        break;
    case REASM_PSEUDO:
        later_fragment(st, r, record);
        return;
    case REASM_FULL_WAIT:
    case REASM_FULL_DONE:
        whole = reasm_full_attach_data_release_queue(r, record, e, NULL, code == REASM_FULL_DONE);
        break;
    case REASM_JOINED:
        whole = slot;
        break;
    default:
        finish(st, DOUT_V_NONE);
        return;
    }
    if (whole) whole_datagram(whole);
}

/* ---- entries ---- */

void disp_filter_out(pcap_head_t* head) {
    pcap_data_t** ref = ref_of(head);
    disp_stat_out_add(DS_OUT_PACKETS, 1);
    disp_stat_out_add(DS_OUT_BYTES, _pcap_packet_size(*ref));
    rec_of(head)->bundle = NULL;
    uint32_t reason = 0, ihl = 0, total = 0;
    const uint8_t* ip = _pcap_try_linearize_header(ref, 20);
    if (!ip) {
        reason = 2;
    } else {
        ihl = ihl_of(ip);
        total = ki_load_be16(ip + 2);
        if (ip[0] >> 4 != 4)
            reason = 3;
        else if (ihl < 20)
            reason = 4;
        else if (total < ihl)
            reason = 5;
    }
    if (!reason) {
        uint32_t have = _pcap_fragment_size(*ref);
        if (have < total)
            reason = 8;
        else if (have > total && !_pcap_trim_packet(ref, total))
            reason = 9;
        else if (!(ip = _pcap_try_linearize_header(ref, ihl)))
            reason = (uint32_t)-1;
    }
    if (reason) {
        if (ksystem_log_level > 1) disp_out_log_bad_header(head, reason);
        disp_log_notify("disp_out_bad_header", NULL, reason);
        disp_stat_out_add(DS_OUT_ERRORS, chain_buffers(head));
        mrv_pkt_drop(head);
        return;
    }
    out_state_t st;
    ki_memset(&st, 0, sizeof st);
    st.h = head;
    st.ip = ip;
    if (is_fragment(ip))
        fragment(&st);
    else
        decide_packet(&st);
}

void disp_filter_out_released(pcap_head_t* head, filt_t* f) {
    pcap_out_rec_t* rec = rec_of(head);
    out_state_t st;
    ki_memset(&st, 0, sizeof st);
    st.h = head;
    st.f = f;
    st.b = rec->bundle;
    st.from_queue = 1;
    rec->bundle = NULL;
    if (st.b)
        bundle_mtu_stage(&st);
    else
        finish(&st, DOUT_V_NONE);
}

void _mrv_disp_out_filt_queue_action(struct filt* f, pcap_head_t* run, uint32_t reason) {
    count_filter(f, run);
    uint64_t packets = chain_packets(run);
    uint32_t buffers = chain_buffers(run);
    switch (reason) {
    case 8: /* a pass bundle: the packets leave in clear */
        filt_event(f, run, 8, 2);
        while (run) {
            pcap_head_t* h = run;
            uint32_t mtu;
            run = h->next;
            h->next = NULL;
            if ((h->flags & PCAP_F_OUT_FRAG_CHAIN) && fit_route(h, 1, &mtu) != FIT_OK) {
                filt_count(f, FILT_DROP_OUT, 1);
                disp_stat_out_add(DS_OUT_ERRORS, chain_buffers(h));
                mrv_pkt_drop(h);
                continue;
            }
            disp_stat_out_add(DS_OUT_PLAIN, chain_buffers(h));
            mrv_pkt_pass(h);
        }
        return;
    case 0:
        filt_event(f, run, 0, 3);
        disp_stat_out_add(DS_OUT_DROPPED, buffers);
        break;
    case 6:
    case 7:
        filt_event(f, run, reason, 2);
        disp_stat_out_add(DS_OUT_DROPPED, buffers);
        break;
    default:
        disp_stat_out_add(DS_OUT_ERRORS, buffers);
        break;
    }
    filt_count(f, FILT_DROP_OUT, packets);
    mrv_pkt_drop(run);
}
