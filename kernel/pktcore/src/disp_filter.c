/* The dispatcher's outbound filter stage: every captured outbound packet is
 * looked up in the filter database and its filter's procedures and action
 * decide it. A packet with an SA bundle is made to fit the bundle's path MTU
 * (fragmented, or answered with ICMP fragmentation needed under DF) and
 * encapsulated; one without a bundle under an on-demand filter waits for
 * the daemon's bundle and comes back here with it. Inbound packets have
 * their own dispatcher (disp_in.c). */
#include "ki/ki.h"
#include "ki/ki_byteorder.h"
#include "pktcore/disp_encap.h"
#include "pktcore/disp_filt.h"
#include "pktcore/disp_log.h"
#include "pktcore/disp_tunnel.h"
#include "pktcore/ip_helpers.h"
#include "pktcore/disp_stat.h"
#include "pktcore/filt_bundle.h"
#include "pktcore/filt_lookup.h"
#include "pktcore/fwrun.h"

void _mrv_disp_out_filt_queue_action(struct filt* f, pcap_head_t* run, uint32_t reason) {
    if (reason == 8) {
        mrv_pkt_pass(run);
        return;
    }
    uint64_t packets = 0, bytes = 0;
    for (pcap_head_t* h = run; h; h = h->next) {
        packets++;
        bytes += _pcap_packet_size(pcap_capture_of_head(h)->buf);
    }
    filt_count(f, FILT_PKT_OUT, packets);
    filt_count(f, FILT_BYTES_OUT, bytes);
    filt_count(f, FILT_DROP_OUT, packets);
    disp_stat_out_add(DS_OUT_DROPPED, packets);
    if (f->log_level > 1) disp_out_log_filt_action_disabled_disp(f, run, reason);
    mrv_pkt_drop(run);
}

/* The packet selector from the IPv4 header; 0 when the header is bad.
 * *transport is set when the ports (ICMP type and code) are in it. */
static int build_selector(pcap_head_t* head, const uint8_t** ip_out, _kpair_sel* sel, uint32_t* transport) {
    pcap_data_t** ref = &pcap_capture_of_head(head)->buf;
    const uint8_t* ip = _pcap_try_linearize_header(ref, 20);
    if (!ip || ip[0] >> 4 != 4) return 0;
    uint32_t ihl = (uint32_t)(ip[0] & 0x0F) * 4u, total = ki_load_be16(ip + 2);
    if (ihl < 20 || total < ihl || !(ip = _pcap_try_linearize_header(ref, ihl))) return 0;
    int inbound = (head->flags & PCAP_F_INBOUND) != 0;
    uint32_t src = ki_load_be32(ip + 12), dst = ki_load_be32(ip + 16), proto = ip[9];
    uint32_t pp = proto << 24, rp = pp, lp = pp;
    int fragment = (ki_load_be16(ip + 6) & 0x3FFFu) != 0;
    int first = (ki_load_be16(ip + 6) & 0x1FFFu) == 0;
    *transport = 1;
    if (proto == 1 || proto == 6 || proto == 17) {
        uint8_t th[8];
        if (!first || total < ihl + 8 || _pcap_packet_size(*ref) < ihl + 8) {
            if (!fragment) return 0; /* a whole datagram too short for its transport header */
            *transport = 0;
        } else {
            _pcap_copy_bits(*ref, (int32_t)ihl, th, 8);
            if (proto == 1) {
                uint32_t type = th[0], low = type == 0 || type == 8 ? ki_load_be16(th + 4) : (uint32_t)th[1] << 8;
                rp = lp = pp | type << 16 | low;
            } else {
                uint32_t sport = ki_load_be16(th), dport = ki_load_be16(th + 2);
                rp = pp | (inbound ? sport : dport);
                lp = pp | (inbound ? dport : sport);
            }
        }
    }
    sel->remote_addr = inbound ? src : dst;
    sel->local_addr = inbound ? dst : src;
    sel->remote_pp = rp;
    sel->local_pp = lp;
    *ip_out = ip;
    return 1;
}

static void count_entry(pcap_head_t* head, int inbound) {
    uint64_t size = _pcap_packet_size(pcap_capture_of_head(head)->buf);
    if (inbound) {
        disp_stat_in_add(DS_IN_PACKETS, 1);
        disp_stat_in_add(DS_IN_BYTES, size);
    } else {
        disp_stat_out_add(DS_OUT_PACKETS, 1);
        disp_stat_out_add(DS_OUT_BYTES, size);
    }
}

static void pass(pcap_head_t* head, int inbound) {
    if (inbound)
        disp_stat_in_add(DS_IN_PLAIN, 1);
    else
        disp_stat_out_add(DS_OUT_PLAIN, 1);
    mrv_pkt_pass(head);
}

static void drop(pcap_head_t* head, int inbound, filt_t* f, int error) {
    if (f) filt_count(f, inbound ? FILT_DROP_IN : FILT_DROP_OUT, 1);
    if (inbound)
        disp_stat_in_add(error ? DS_IN_ERRORS : DS_IN_DROPPED, 1);
    else
        disp_stat_out_add(error ? DS_OUT_ERRORS : DS_OUT_DROPPED, 1);
    mrv_pkt_drop(head);
}

/* DF override (bit 20) and its marker (23) in the SA flags word. */
#define SA_F_DF_OVERRIDE (1u << 20)
#define SA_F_DF_OVERRIDE_BINDS (1u << 23)
#define SA_F_FRAG_AFTER (1u << 18)
#define SA_F_FRAG_AFTER_BINDS (1u << 21)

static void filt_event(filt_t* f, pcap_head_t* head, uint32_t code, uint8_t level) {
    if (f->log_level >= level) disp_out_log_filt_action_disabled_disp(f, head, code);
}

/* Without a tunnel SA, the SA whose bits decide the DF override (against
 * entry 0's marker): entry 0, or when it is optional the first later group
 * leader that is not. */
static in_out_context_t* df_decider(bundle_t* b) {
    in_out_context_t* first = bundle_out_sa(b, 0);
    if (!(first->c.flags & SA_F_OPTIONAL)) return first;
    for (uint32_t i = 1; i < bundle_sa_count(b); i++) {
        in_out_context_t* c = bundle_out_sa(b, i);
        if ((c->c.flags & SA_F_LEADER) && !(c->c.flags & SA_F_OPTIONAL)) return c;
    }
    return first;
}

/* Hands the packet to the bundle's SAs (its record takes the bundle reference). */
static void encapsulate(filt_t* f, bundle_t* b, pcap_head_t* head, int from_queue) {
    if (f->log_level >= 3)
        disp_log_filt_apply_event(0, from_queue ? DLO_FILT_APPLY_QUEUE : DLO_FILT_APPLY, f, head, NULL,
                                  bundle_out_sa(b, 0)->c.spi, 0, NULL);
    ((pcap_out_rec_t*)pcap_record_of(pcap_capture_of_head(head)))->bundle = b;
    head->mark = 0;
    _disp_out_encapsulate(head);
}

static void drop_with_bundle(bundle_t* b, pcap_head_t* head, filt_t* f, int error) {
    bundle_half_put(b, 0);
    if (f && !error) filt_count(f, FILT_DROP_OUT, 1);
    disp_stat_out_add(error ? DS_OUT_ERRORS : DS_OUT_DROPPED, 1);
    mrv_pkt_drop(head);
}

/* A TCP super-packet the stack left for the card to cut into segments of
 * mss is cut here when it is larger than fit and each segment fits: 1 when
 * cut, 0 when not such a packet or its segments do not fit either (decided
 * whole: answered with fragmentation needed under DF), -1 when cutting failed. */
static int segments_fit(pcap_data_t** ref, uint32_t total, uint32_t mss, uint32_t fit, int csum_later) {
    if (mss < 8 || total <= fit) return 0;
    const uint8_t* ip = (*ref)->data;
    uint32_t ihl = (ip[0] & 0x0Fu) * 4u;
    if (ip[9] != 6 || ihl < 20 || total < ihl + 20 || !(ip = _pcap_try_linearize_header(ref, ihl + 20))) return 0;
    uint32_t thl = (uint32_t)(ip[ihl + 12] >> 4) * 4u;
    if (thl < 20 || total < ihl + thl || ihl + thl + mss > fit) return 0;
    return segm_packet(ref, _pcap_packet_size(*ref), mss, ihl, thl, 1, csum_later) == 0 ? 1 : -1;
}

/* Makes the packet fit the bundle's path MTU, then encapsulates it; or
 * answers it with ICMP fragmentation needed, or drops it. Consumes the
 * packet and the bundle reference. */
static void bundle_mtu_stage(filt_t* f, bundle_t* b, pcap_head_t* head, int from_queue) {
    pcap_capture_t* cap = pcap_capture_of_head(head);
    pcap_data_t** ref = &cap->buf;
    const uint8_t* ip = _pcap_try_linearize_header(ref, 20);
    if (!ip) {
        drop_with_bundle(b, head, f, 1);
        return;
    }
    uint32_t hlen_words = ip[0] & 0x0Fu, total = ki_load_be16(ip + 2);
    int df = (ip[6] & 0x40u) != 0;
    uint64_t w = (uint64_t)KI_ATOMIC64_CELL_GET(&b->sas.limits);
    if ((w & 0xFFu) != hlen_words) w = _bundle_determine_updated_limits(b, bundle_determine_mtu(b, head), hlen_words);
    uint32_t fit = (uint32_t)(w >> 16 & 0xFFFFu), inner_max = (uint32_t)(w >> 48 & 0xFFFFu);
    int csum_later = (head->flags & PCAP_F_OUT_CSUM_LATER) != 0;
    in_out_context_t* first = bundle_out_sa(b, 0);
    in_out_context_t* t = _find_tunnel_sa(&b->sas);
    const int cut = segments_fit(ref, total, pcap_out_tcp_mss(cap), fit, csum_later);
    if (cut < 0 || (!cut && (head->flags & PCAP_F_CSUM_PARTIAL) && !pcap_complete_out_checksum(ref))) {
        drop_with_bundle(b, head, f, 1);
        return;
    }
    if (cut) {
        /* Each segment carries its own whole checksum now. */
        head->flags = (head->flags & ~PCAP_F_CSUM_PARTIAL) | PCAP_F_OUT_PREPARED;
        encapsulate(f, b, head, from_queue);
        return;
    }
    if (total <= fit) {
        encapsulate(f, b, head, from_queue);
        return;
    }
    if (df && !bundle_governing_bit(b, t ? t : df_decider(b), SA_F_DF_OVERRIDE, SA_F_DF_OVERRIDE_BINDS)) {
        /* Fragmentation needed: the sender learns what fits the bundle. */
        if (first->log) disp_out_log_sa_reduce_mtu(first, head, head, NULL, fit, bundle_determine_mtu(b, head));
        bundle_half_put(b, 0);
        disp_stat_out_add(DS_OUT_MTU_REQUESTS, 1);
        mrv_icmp_dest_unreach(head, fit, 0);
        return;
    }
    if (t && bundle_governing_bit(b, t, SA_F_FRAG_AFTER, SA_F_FRAG_AFTER_BINDS) && total <= inner_max) {
        encapsulate(f, b, head, from_queue); /* the outer packet is fragmented after the tunnel */
        return;
    }
    if (!t) {
        if (total <= inner_max) {
            encapsulate(f, b, head, from_queue);
            return;
        }
        if (first->log) disp_out_log_sa_too_big_pkt(first, head, inner_max, bundle_determine_mtu(b, head));
        drop_with_bundle(b, head, f, 0);
        return;
    }
    if (fragm_packet(ref, _pcap_packet_size(*ref), fit, csum_later) != 0) {
        if (first->log) disp_log_sa_packet_event(0, DLO_SA_SEGM_FRAGM_FAILED, first, head, &fit, 1);
        drop_with_bundle(b, head, NULL, 1);
        return;
    }
    uint32_t pieces = 0;
    for (pcap_data_t* d = *ref; d; d = _pcap_get_next_data(d)) pieces++;
    disp_stat_out_add(DS_OUT_FRAGS_CREATED, pieces - 1);
    head->flags |= PCAP_F_OUT_PREPARED;
    encapsulate(f, b, head, from_queue);
}

/* The filter's action on an outbound packet that asks for SAs. 1 when the
 * packet is taken (encapsulated, answered, dropped with its bundle, or
 * waiting for a bundle); otherwise *passes says how it ends. */
static int outbound_apply(filt_t* f, pcap_head_t* head, const _kpair_sel* sel, int transport, int* passes) {
    uint32_t code = BUNDLE_NONE;
    bundle_t* b = filt_out_bundle_needed(f, sel, &code, !transport, 0, f->action == FILT_ACTION_APPLY, head);
    *passes = 0;
    if (b) {
        bundle_mtu_stage(f, b, head, 0);
        return 1;
    }
    switch (code) {
    case BUNDLE_WAITING:
        return 1;
    case BUNDLE_NONE_PASS:
        filt_event(f, head, 11, 2);
        *passes = 1;
        break;
    case BUNDLE_DEAD_OUT:
        filt_event(f, head, 6, 2); /* its bundle is out of service */
        break;
    case BUNDLE_NONE:
        filt_event(f, head, 12, 2);
        break;
    default:
        break;
    }
    return 0;
}

static void decide(pcap_head_t* head, int inbound) {
    count_entry(head, inbound);
    const uint8_t* ip = NULL;
    _kpair_sel sel, inner;
    uint32_t state;
    if (!build_selector(head, &ip, &sel, &state)) {
        drop(head, inbound, NULL, 1);
        return;
    }
    ki_memset(&inner, 0, sizeof inner);
    int inner_match = 0;
    int transport = state != 0;
    filt_t* f = filt_table_lookup(head, ip, &sel, &state, &inner, &inner_match);
    if (!f) {
        /* No filter, or one that needs more of the datagram than a fragment gives. */
        drop(head, inbound, NULL, 0);
        return;
    }
    filt_count(f, inbound ? FILT_PKT_IN : FILT_PKT_OUT, 1);
    filt_count(f, inbound ? FILT_BYTES_IN : FILT_BYTES_OUT, _pcap_packet_size(pcap_capture_of_head(head)->buf));
    int32_t verdict = FW_STOP;
    if (f->proc_count) {
        const char* stage = NULL;
        verdict = mrv_fwrun(f, head, &sel, inner.remote_pp != 0, &inner, NULL, &stage);
    }
    int passes;
    if (verdict == FW_PASS) {
        passes = 1;
    } else if (verdict != FW_STOP) {
        passes = 0;
    } else {
        switch (f->action) {
        case FILT_ACTION_PASS:
            passes = 1;
            break;
        case FILT_ACTION_APPLY_DROP:
        case FILT_ACTION_APPLY_PASS:
        case FILT_ACTION_APPLY:
            if (outbound_apply(f, head, &sel, transport, &passes)) {
                filt_put(f);
                return;
            }
            break;
        default:
            passes = 0;
        }
    }
    if (passes)
        pass(head, inbound);
    else
        drop(head, inbound, f, 0);
    filt_put(f);
}

void disp_filter_out(pcap_head_t* head) { decide(head, 0); }

void disp_filter_out_released(pcap_head_t* head, filt_t* f) {
    pcap_out_rec_t* rec = pcap_record_of(pcap_capture_of_head(head));
    bundle_t* b = rec->bundle;
    rec->bundle = NULL;
    if (b)
        bundle_mtu_stage(f, b, head, 1);
    else
        drop(head, 0, f, 0);
    filt_put(f);
}
