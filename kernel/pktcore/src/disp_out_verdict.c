/* The ends of the outbound dispatcher's packets: each verdict's event and
 * counters, the ICMP answer for a packet too big, a datagram put together
 * here made to fit its route again, and the end of packets that waited for
 * a bundle. */
#include "disp_out_internal.h"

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

/* ---- verdicts ---- */

static void plain_datagram(out_state_t* st, int verdict);

/* Ends the packet (every record of the chain) with a verdict other than
 * encapsulation, with its event and counters; consumes the references. */
void dout_finish(out_state_t* st, int verdict) {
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
        case DOUT_V_ICMP_SENT: /* reported where it was found */ break;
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
                disp_log_filt_packet_event(0, verdict == DOUT_V_QUEUE_FULL ? DLO_FILT_QOVF : DLO_FILT_DUP_PKT, f, h,
                                           NULL, NULL);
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
        default: /* no verdict reached, fragmentation failed */ counter = DS_OUT_ERRORS; break;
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
void dout_answer_too_big(out_state_t* st, pcap_head_t* r, uint32_t limit, uint32_t path_mtu, int bundle_side) {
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
    if (st->h) dout_finish(st, DOUT_V_ICMP_SENT);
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
        case FIT_OK: dout_finish(st, verdict); break;
        case FIT_TOO_BIG: dout_answer_too_big(st, st->h, mtu, mtu, 0); break;
        case FIT_FRAGM_FAILED:
            if (st->f->log_level >= 1) disp_log_filt_packet_event(0, DLO_FILT_FRAGM_FAILED, st->f, st->h, NULL, &mtu);
            dout_finish(st, DOUT_V_FRAGM_FAILED);
            break;
        default: dout_finish(st, DOUT_V_BAD_PKT); break;
    }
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
        default: disp_stat_out_add(DS_OUT_ERRORS, buffers); break;
    }
    filt_count(f, FILT_DROP_OUT, packets);
    mrv_pkt_drop(run);
}
