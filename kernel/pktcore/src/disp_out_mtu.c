/* The outbound dispatcher's bundle stage: a packet with an SA bundle is
 * made to fit the bundle's path MTU (fragmented, segmented, or answered
 * with ICMP fragmentation needed under DF) and handed to the bundle's SAs. */
#include "disp_out_internal.h"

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
void dout_bundle_limits(bundle_t* b, pcap_head_t* h, uint32_t hlen_words, uint32_t* fit, uint32_t* inner_max) {
    uint64_t w = (uint64_t)KI_ATOMIC64_CELL_GET(&b->sas.limits);
    if ((w & 0xFFu) != hlen_words) w = _bundle_determine_updated_limits(b, bundle_determine_mtu(b, h), hlen_words);
    *fit = (uint32_t)(w >> 16 & 0xFFFFu);
    *inner_max = (uint32_t)(w >> 48 & 0xFFFFu);
}

uint32_t dout_record_total(pcap_head_t* r, uint32_t* hlen_words) {
    const uint8_t* ip = _pcap_header_net(*ref_of(r));
    *hlen_words = ip[0] & 0x0Fu;
    return ki_load_be16(ip + 2);
}

/* After fragm_packet or segm_packet: the new pieces are protected one by one. */
static void prepared(out_state_t* st, int result, uint32_t before, uint32_t limit) {
    if (result != 0) {
        in_out_context_t* first = bundle_out_sa(st->b, 0);
        if (first->log) disp_log_sa_packet_event(0, DLO_SA_SEGM_FRAGM_FAILED, first, st->h, &limit, 1);
        dout_finish(st, DOUT_V_FRAGM_FAILED);
        return;
    }
    disp_stat_out_add(DS_OUT_FRAGS_CREATED, chain_buffers(st->h) - before);
    st->h->flags |= PCAP_F_OUT_PREPARED;
    encapsulate(st);
}

/* Makes the packet fit the bundle's path MTU, then encapsulates it; or
 * answers it with ICMP fragmentation needed, or drops it. Consumes the
 * packet and the references. */
void dout_bundle_mtu_stage(out_state_t* st) {
    bundle_t* b = st->b;
    pcap_head_t* h = st->h;
    pcap_capture_t* cap = pcap_capture_of_head(h);
    pcap_data_t** ref = &cap->buf;
    const uint8_t* ip = _pcap_try_linearize_header(ref, 20);
    if (!ip || !(ip = _pcap_try_linearize_header(ref, ihl_of(ip)))) {
        dout_finish(st, DOUT_V_BAD_PKT);
        return;
    }
    uint32_t hlen_words = ip[0] & 0x0Fu, total = ki_load_be16(ip + 2), ihl = hlen_words * 4u;
    int df = has_df(ip), csum_later = (h->flags & PCAP_F_OUT_CSUM_LATER) != 0;
    uint32_t fit, inner_max;
    dout_bundle_limits(b, h, hlen_words, &fit, &inner_max);
    in_out_context_t* first = bundle_out_sa(b, 0);
    in_out_context_t* t = _find_tunnel_sa(&b->sas);
    if (h->next) {
        /* A datagram's fragments decided together: under DF each must fit. */
        if (df) {
            for (pcap_head_t* r = h; r; r = r->next) {
                uint32_t words, size = dout_record_total(r, &words), limit, unused;
                dout_bundle_limits(b, r, words, &limit, &unused);
                if (size > limit) {
                    dout_answer_too_big(st, r, limit, bundle_determine_mtu(b, r), 1);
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
            dout_answer_too_big(st, h, fit, bundle_determine_mtu(b, h), 1);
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
            dout_answer_too_big(st, h, fit, bundle_determine_mtu(b, h), 1);
            return;
        }
        uint32_t before = chain_buffers(h);
        /* Every segment gets its own TCP checksum: the super-packet's fits none of them. */
        prepared(st, segm_packet(ref, total, mss, ihl, thl, 1, csum_later), before, fit);
        return;
    }
    if ((h->flags & PCAP_F_CSUM_PARTIAL) && !(h->flags & PCAP_F_OUT_FRAG_CHAIN) && !pcap_complete_out_checksum(ref)) {
        dout_finish(st, DOUT_V_BAD_PKT);
        return;
    }
    if (total <= fit) {
        encapsulate(st);
        return;
    }
    if (df && !(h->flags & PCAP_F_OUT_FRAG_CHAIN) &&
        !bundle_governing_bit(b, t ? t : df_decider(b), SA_F_DF_OVERRIDE, SA_F_DF_OVERRIDE_BINDS)) {
        dout_answer_too_big(st, h, fit, bundle_determine_mtu(b, h), 1);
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
        dout_finish(st, DOUT_V_TOO_BIG);
        return;
    }
    uint32_t before = chain_buffers(h);
    prepared(st, fragm_packet(ref, _pcap_packet_size(*ref), fit, csum_later), before, fit);
}

/* ---- transport checksums the device was to compute ---- */
static int complete_checksum_at(pcap_data_t** ref, uint32_t size, uint32_t ihl, uint8_t proto) {
    uint32_t at = proto == 6 ? 16u : proto == 17 ? 6u : 0u;
    if (!at || size < ihl + at + 2 || !_pcap_try_linearize_header(ref, ihl + at + 2)) return proto != 6 && proto != 17;
    uint8_t* ip = _pcap_header_cow(ref);
    if (!ip) return 0;
    /* The field holds the pseudo-header sum, so the range's sum includes it. */
    ki_store_le16(ip + ihl + at, (uint16_t)~ipcsum_fold(_pcap_checksum_bits(*ref, (int32_t)ihl, size - ihl)));
    return 1;
}

int pcap_complete_out_checksum(pcap_data_t** ref) {
    uint8_t* ip = _pcap_try_linearize_header(ref, 20);
    if (!ip) return 0;
    uint32_t ihl = (uint32_t)(ip[0] & 0x0F) * 4u;
    if (ihl < 20 || !_pcap_try_linearize_header(ref, ihl)) return 0;
    return complete_checksum_at(ref, _pcap_packet_size(*ref), ihl, (*ref)->data[9]);
}
