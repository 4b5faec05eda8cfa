/* The outbound dispatcher's fragments. They meet in one of four
 * reassemblers. A datagram is decided once, on the first of its fragments to
 * arrive (by the port-less selector unless that is the offset-0 one); the
 * queue then lets the other fragments through one by one under that
 * decision. Where the decision needs more of the datagram (its ports, whole
 * datagrams for the filter's procedures, a bundle still to be asked for, or
 * MTU rules that forbid protecting the fragments one by one) the queue
 * collects every fragment and the joined datagram is decided as one packet. */
#include "disp_out_internal.h"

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
        dout_finish(&st, DOUT_V_REASM_NOMEM);
        return;
    }
    *ref = one;
    if (pieces > 1) disp_stat_out_add(DS_OUT_FRAGS_CONSUMED, pieces - 1);
    d->flags |= PCAP_F_OUT_FRAG_CHAIN;
    const uint8_t* ip = _pcap_try_linearize_header(ref, ihl_of(_pcap_header_net(one)));
    if (!ip) {
        dout_finish(&st, DOUT_V_BAD_PKT);
        return;
    }
    st.ip = ip;
    dout_decide_packet(&st);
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
        uint32_t words, size = dout_record_total(r, &words), fit, unused;
        dout_bundle_limits(b, r, words, &fit, &unused);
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
    int found = st.ip && dout_fill_selector(&st) && dout_lookup_state(&st, &state);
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
        v = dout_filter_action(&st, 1);
        if (v == DOUT_V_WAITING) {
            if (dout_bundle_request(&st, 1, &v)) {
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
        dout_bundle_mtu_stage(&st);
    else
        dout_finish(&st, v);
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
        dout_finish(st, DOUT_V_NO_FILTER);
    } else if (v == DOUT_V_FW_PASS || v == DOUT_V_FILT_PASS || v == DOUT_V_APPLY_PASS_PLAIN) {
        if (st->f->flags & FLT_STAGE(FW_STAGE_EVERY_FRAG)) {
            int again = dout_filter_action(st, 1);
            if (again == DOUT_V_FW_ERROR || again == DOUT_V_FW_DROP) v = again;
        }
        dout_finish(st, v);
    } else if (v == DOUT_V_ENCAPSULATE) {
        dout_bundle_mtu_stage(st);
    } else {
        dout_finish(st, DOUT_V_LATER_FRAGMENT);
    }
}

void dout_fragment(out_state_t* st) {
    if (!g_reasm_up) {
        dout_finish(st, DOUT_V_NONE);
        return;
    }
    reassembler_t* r = reasm_for(st->ip[9]);
    pcap_head_t* slot = st->h;
    void* record = NULL;
    reasm_frag_t* e = NULL;
    int code = __reasm_packet(r, st->ip, &slot, &record, &e);
    pcap_head_t* whole = NULL;
    switch (code) {
        case REASM_INVALID: dout_finish(st, DOUT_V_REASM_INVALID); return;
        case REASM_NOMEM: dout_finish(st, DOUT_V_REASM_NOMEM); return;
        case REASM_DUPLICATE: dout_finish(st, DOUT_V_REASM_DUPFRAG); return;
        case REASM_TRIM_FAILED: dout_finish(st, DOUT_V_BAD_PKT); return;
        case REASM_GATHERING: whole = reasm_pending_attach_fragment_release_queue(r, record, e); break;
        case REASM_LEADING: first_fragment(r, record, e); return;
        case REASM_COMPLETE:
            /* Every fragment came before the first one: put together at once. */
            if (!reasm_join_gathered(r, record, e)) {
                dout_finish(st, DOUT_V_REASM_NOMEM);
                return;
            }
            whole = slot;
            break;
        case REASM_PSEUDO: later_fragment(st, r, record); return;
        case REASM_FULL_WAIT:
        case REASM_FULL_DONE:
            whole = reasm_full_attach_data_release_queue(r, record, e, NULL, code == REASM_FULL_DONE);
            break;
        case REASM_JOINED: whole = slot; break;
        default: dout_finish(st, DOUT_V_NONE); return;
    }
    if (whole) whole_datagram(whole);
}
