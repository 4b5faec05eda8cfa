/* The outbound dispatcher: every captured outbound packet is checked,
 * looked up in the filter database, run through its filter's procedures and
 * decided by its action. A packet with an SA bundle goes on to the bundle
 * stage (disp_out_mtu.c); one without a bundle under an on-demand filter
 * waits for the daemon's bundle and comes back here with it. Fragments go
 * through the reassemblers first (disp_out_frag.c); every end of a packet
 * is in disp_out_verdict.c. */
#include "disp_out_internal.h"

/* ---- the filter's decision ---- */

/* The packet selector from the header (remote = destination); ports for
 * ICMP, TCP and UDP when the packet is whole or an offset-0 fragment with
 * the 8 transport bytes. 0 for a whole packet too short for them. */
int dout_fill_selector(out_state_t* st) {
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
int dout_lookup_state(out_state_t* st, uint32_t* state) {
    *state = st->ports ? 1u : 0u;
    st->f = filt_table_lookup(st->h, st->ip, &st->sel, state, &st->quoted, &st->quoted_match);
    if (st->f) *state = 0;
    return st->f != NULL;
}

static int lookup(out_state_t* st, int* more) {
    uint32_t state;
    int found = dout_lookup_state(st, &state);
    *more = !found && state != 0;
    return found;
}

/* The filter's procedures over the packet, then its action: a verdict, or
 * DOUT_V_WAITING when a bundle is to be asked for. */
int dout_filter_action(out_state_t* st, int run) {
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
        case FILT_ACTION_PASS: return res == FW_PASS ? DOUT_V_FW_PASS : DOUT_V_FILT_PASS;
        case FILT_ACTION_DROP: return res == FW_PASS ? DOUT_V_FW_PASS : DOUT_V_FILT_DROP;
        case FILT_ACTION_APPLY_DROP:
        case FILT_ACTION_APPLY_PASS:
        case FILT_ACTION_APPLY: return DOUT_V_WAITING;
        default: return DOUT_V_FILT_DROP;
    }
}

/* The bundle for the packet: 1 with st->b; 0 with *verdict (DOUT_V_WAITING:
 * the filter database took the packet; DOUT_V_NONE with defer: the datagram
 * must be whole first). */
int dout_bundle_request(out_state_t* st, int defer, int* verdict) {
    filt_t* f = st->f;
    uint32_t code = BUNDLE_NONE;
    const _kpair_sel* sel = st->quoted_match ? &st->quoted : &st->sel;
    st->b = filt_out_bundle_needed(f, sel, &code, !st->ports, defer, f->action == FILT_ACTION_APPLY, st->h);
    if (st->b) return 1;
    switch (code) {
        case BUNDLE_REQ_NO_EVENT: *verdict = DOUT_V_REQUEST_FAILED; break;
        case BUNDLE_DEAD_OUT: *verdict = DOUT_V_EXPIRED_BUNDLE; break;
        case BUNDLE_NONE_PASS: *verdict = DOUT_V_APPLY_PASS_PLAIN; break;
        case BUNDLE_WAIT_FULL: *verdict = DOUT_V_QUEUE_FULL; break;
        case BUNDLE_WAIT_DUP: *verdict = DOUT_V_DUP_REQUEST; break;
        case BUNDLE_WAITING: *verdict = DOUT_V_WAITING; break;
        case BUNDLE_NEED_TRANSPORT:
        case BUNDLE_DEFER: *verdict = DOUT_V_NONE; break;
        default: *verdict = DOUT_V_NO_BUNDLE; break;
    }
    return 0;
}

/* A whole packet (or a datagram put together here) with its header read. */
void dout_decide_packet(out_state_t* st) {
    int more;
    if (!dout_fill_selector(st)) {
        dout_finish(st, DOUT_V_BAD_PKT);
        return;
    }
    if (!lookup(st, &more)) {
        dout_finish(st, DOUT_V_NO_FILTER);
        return;
    }
    count_filter(st->f, st->h);
    int v = dout_filter_action(st, 1);
    if (v == DOUT_V_WAITING) {
        if (dout_bundle_request(st, 0, &v)) {
            dout_bundle_mtu_stage(st);
            return;
        }
        if (v == DOUT_V_WAITING) {
            filt_put(st->f); /* the packet is the filter database's now */
            return;
        }
    }
    dout_finish(st, v);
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
        dout_fragment(&st);
    else
        dout_decide_packet(&st);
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
        dout_bundle_mtu_stage(&st);
    else
        dout_finish(&st, DOUT_V_NONE);
}
