/* The inbound dispatcher (see disp_in.h). One captured packet is checked,
 * then taken through _disp_in_process once per IPsec layer: the SA found by
 * SPI removes its layer and the inner packet is processed again with that SA
 * as the previous one, until a packet without further layers reaches the
 * filter, whose bundle must be the SAs that were removed.
 *
 * Fragments are decided one by one with the port-less selector where the
 * filter allows that. A fragment whose decision needs more of its datagram
 * (ports, the whole datagram, or an IPsec layer to remove) goes to one of
 * eight reassemblers in full mode: the datagram is decided once it is whole.
 * Every fragment of a datagram must have come through the same SAs (and
 * tunnel) as its first one; one that did not is dropped and ends its queue. */
#include "pktcore/disp_in.h"

#include "ki/ki.h"
#include "ki/ki_byteorder.h"
#include "pktcore/disp_encap.h"
#include "pktcore/disp_filt.h"
#include "pktcore/disp_log.h"
#include "pktcore/disp_stat.h"
#include "pktcore/esp_udp.h"
#include "pktcore/filt.h"
#include "pktcore/filt_bundle.h"
#include "pktcore/filt_lookup.h"
#include "pktcore/fwrun.h"
#include "pktcore/kern_wrap.h"
#include "pktcore/niid.h"
#include "pktcore/pmodule.h"
#include "pktcore/reasm.h"
#include "pktcore/sa_ike.h"
#include "pktcore/sa_lifetime.h"
#include "pktcore/subsystems.h"

/* Takes an inbound packet from its raw header to one end: mrv_pkt_pass, mrv_pkt_drop, or a hold in
   a serial or reassembly queue. disp_in_dispatch checks the header, _disp_in_process classifies
   the packet, and main_line reassembles, decapsulates or filters it; decapsulate_one and
   whole_datagram feed their result back into _disp_in_process. An in_state_t serves one such round
   on the stack, while the SAs removed so far stay in the record's slots, h->mark of them in use.
   After drop_verdict, drop_counted or filter_stage the packet is given away and must not be
   touched again. */
#define FLT_STAGE(bit) ((uint32_t)(bit) << FILT_F_STAGE_SHIFT)

/* The working state of one round. prev and tun are borrowed: the references that keep those SAs
   alive belong to the packet's slots. found and f own a reference each, which has to be moved on
   or released before the round ends. */
typedef struct in_state {
    pcap_head_t* h;
    const uint8_t* ip;
    in_out_context_t* prev;  /* the SA removed last */
    in_out_context_t* tun;   /* the tunnel SA whose header was removed */
    in_out_context_t* found; /* the SA of the lookup while it is in no slot */
    filt_t* f;               /* with a reference */
    /* Set by decapsulate_one when the tunnel's policy did not hold but policy_holds left its loose
       flag set; main_line then tests the selectors again. */
    int recheck;
    int ports; /* sel holds the transport part */
    int quoted_match;
    uint32_t udp_len; /* the packet's ESP-in-UDP header: 0, 8 or 16 */
    /* Filled by esp_udp_check_input for UDP addressed to this host and 0 otherwise; the SA lookup
       takes both. */
    uint16_t sport, dport;
    uint32_t spi;
    /* Written through mrv_fwrun and passed on to the filter events. */
    const char* stage;
    pkt_sel_t sel, quoted;
} in_state_t;

static pcap_in_rec_t* rec_of(pcap_head_t* h) { return pcap_record_of(pcap_capture_of_head(h)); }
static pcap_data_t** ref_of(pcap_head_t* h) { return &pcap_capture_of_head(h)->buf; }
static int has(const in_out_context_t* c, uint32_t f) { return c && (c->c.flags & f) != 0; }
/* The mask 0x3FFF covers the more-fragments bit and the offset but not DF: 0x4000 is a whole
   packet, 0x2000 a first fragment, 0x00B9 a last one at byte 185 * 8 = 1480. */
static int is_fragment(const uint8_t* ip) { return (ki_load_be16(ip + 6) & 0x3FFFu) != 0; }
/* The low nibble counts 4-byte words: 0x45 gives 20, 0x46 gives 24. A value under 20 is possible
   here, so callers have to test for it. */
static uint32_t ihl_of(const uint8_t* ip) { return (uint32_t)(ip[0] & 0x0Fu) * 4u; }
static const uint8_t* identity_of(const in_state_t* st) { return st->prev ? st->prev->identity : NULL; }
/* Types 3, 4, 5, 11 and 12 quote the packet they are about. */
static int icmp_error_type(uint8_t type) { return type == 3 || type == 4 || type == 5 || type == 11 || type == 12; }

/* The inbound statistics count buffers, not packets: a head with two buffers linked to a head with
   one counts 3. */
static uint32_t chain_buffers(pcap_head_t* h) {
    uint32_t n = 0;
    for (; h; h = h->next)
        for (pcap_data_t* d = pcap_capture_of_head(h)->buf; d; d = _pcap_get_next_data(d)) n++;
    return n;
}

/* The two references are never held together: main_line looks an SA up only for UDP or IPsec
   addressed to this host, and the early filter lookup in _disp_in_process runs only for other
   packets. Clearing the pointers makes a second call harmless. */
static void release_refs(in_state_t* st) {
    if (st->f) {
        filt_put(st->f);
        st->f = NULL;
    } else if (st->found) {
        mrv_sa_release(&st->found->c);
    }
    st->found = NULL;
}

/* ---- verdicts outside the filter stage: all drop ---- */

static void post(in_state_t* st, uint32_t proc, const in_out_context_t* sa, const uint32_t* value) {
    if (sa)
        disp_log_sa_packet_event(1, proc, sa, st->h, value, value ? 1 : 0);
    else
        disp_log_packet_event(1, proc, st->h, identity_of(st), value);
}

/* Ends the packet: event, counter, release of the references and drop, in that order. Events about
   an SA obey that SA's own log level, those without one the global level, which is read once so
   that one verdict sees one level. */
static void drop_verdict(in_state_t* st, int verdict) {
    unsigned char global = ksystem_log_level;
    in_out_context_t* s = st->found;
    int counter = DS_IN_DROPPED;
    switch (verdict) {
        case DIN_V_CANT_GET_SPI:
            if (global >= 2) post(st, DLI_CANT_GET_SPI, NULL, NULL);
            counter = DS_IN_ERRORS;
            break;
        case DIN_V_NO_TUNNEL_HEADER:
            if (st->prev && st->prev->log >= 2) post(st, DLI_NO_TUNNEL_HEADER, st->prev, NULL);
            break;
        case DIN_V_UNEXPECTED_TUNNEL:
            if (st->prev && st->prev->log >= 2) post(st, DLI_UNEXPECTED_TUNNEL, st->prev, NULL);
            break;
        case DIN_V_MIDDLE_TUNNEL:
            if (s && s->log >= 2) post(st, DLI_MIDDLE_TUNNEL, s, NULL);
            break;
        case DIN_V_BAD_PKT:
            if (global >= 2) post(st, DLI_BAD_PKT, NULL, NULL);
            counter = DS_IN_ERRORS;
            break;
        case DIN_V_BAD_ICF_CLIENT:
            if (st->tun && st->tun->log >= 2) post(st, DLI_BAD_ICF_CLIENT, st->tun, NULL);
            break;
        case DIN_V_NO_FILTER:
            if (global >= 2) post(st, DLI_NO_FLT, NULL, NULL);
            break;
        case DIN_V_SA_NOT_FOUND:
            if (global >= 2) disp_log_bad_sa_event(DLI_SA_NOT_FOUND, st->h, identity_of(st), st->spi);
            break;
        case DIN_V_SA_DELETED:
            if (global >= 1) disp_log_bad_sa_event(DLI_SA_DELETED, st->h, identity_of(st), st->spi);
            break;
        case DIN_V_BAD_ESP_UDP:
            if (s && s->log >= 1) post(st, DLI_BAD_ESP_UDP, s, &st->udp_len);
            break;
        case DIN_V_FAKE_IN_SA:
        case DIN_V_NOT_LEADER:
        case DIN_V_OPTIONAL_TUNNEL:
        case DIN_V_EXPIRED_IN_SA: {
            /* The table is indexed by the distance from DIN_V_FAKE_IN_SA, so the four verdicts
               must keep consecutive values in this order. */
            static const uint32_t procs[] = {DLI_FAKE_IN_SA, DLI_NOT_LEADER, DLI_OPTIONAL_TUNNEL, DLI_EXPIRED_IN_SA};
            if (s && s->log >= 2) post(st, procs[verdict - DIN_V_FAKE_IN_SA], s, NULL);
            break;
        }
        case DIN_V_TOO_MANY_CONTEXTS:
            if (global >= 2) disp_in_log_too_many_contexts(st->h, identity_of(st), PCAP_IN_SA_SLOTS);
            counter = DS_IN_ERRORS;
            break;
        case DIN_V_TUNNEL_POLICY:
            if (st->tun && st->tun->log >= 1) post(st, DLI_TUNNEL_POLICY, st->tun, NULL);
            break;
        case DIN_V_WRONG_FRAGMENT_PATH:
            if (global >= 1) post(st, DLI_WRONG_FRAGMENT_PATH, NULL, NULL);
            counter = DS_IN_ERRORS;
            break;
        /* A verdict without a case of its own is dropped with no event here and counts as an
           error. */
        default: counter = DS_IN_ERRORS; break;
    }
    /* The notification still names the filter, so it has to come before release_refs; the buffers
       likewise have to be counted before the packet is dropped. */
    disp_log_notify("disp_in_verdict", st->f, (uint32_t)verdict);
    release_refs(st);
    disp_stat_in_add(counter, chain_buffers(st->h));
    mrv_pkt_drop(st->h);
}

/* A drop inside the decapsulation: the SA is in the packet's slots already. */
static void drop_counted(pcap_head_t* h, int counter, uint32_t verdict) {
    disp_log_notify("disp_in_verdict", NULL, verdict);
    disp_stat_in_add(counter, chain_buffers(h));
    mrv_pkt_drop(h);
}

/* ---- the filter stage ---- */

static void filter_stage(in_state_t* st, int verdict) {
    filt_t* f = st->f;
    pcap_head_t* h = st->h;
    int decap = st->prev != NULL;
    uint64_t packets = 0, bytes = 0;
    /* The filter's own counters work in packets and bytes over the whole chain, unlike the global
       ones, which count buffers. */
    for (pcap_head_t* r = h; r; r = r->next) {
        packets++;
        bytes += _pcap_packet_size(pcap_capture_of_head(r)->buf);
    }
    filt_count(f, FILT_PKT_IN, packets);
    filt_count(f, FILT_BYTES_IN, bytes);
    if (verdict == DIN_V_FRAGMENT_ALONE || verdict == DIN_V_FILTER || verdict == DIN_V_FILT_PASS ||
        verdict == DIN_V_FW_PASS || verdict == DIN_V_APPLY_PASS_PLAIN) {
        uint16_t field = ki_load_be16(st->ip + 6);
        /* A first fragment has more-fragments set and offset 0: 0x2000 qualifies, 0x2001 and
           0x0000 do not. */
        int first_fragment = (field & 0x2000u) && !(field & 0x1FFFu);
        /* FW_STOP stands for no decision by a procedure and leaves the result to the filter's
           action; it also holds when no procedure is run. */
        int32_t res = FW_STOP;
        if ((f->flags & (FILT_F_DYNAMIC | FILT_F_PROCS)) &&
            (verdict == DIN_V_FRAGMENT_ALONE || verdict == DIN_V_FILTER ||
             (f->flags & FLT_STAGE(FW_STAGE_EVERY_FRAG)) ||
             ((f->flags & FLT_STAGE(FW_STAGE_TCP_HEADER)) && first_fragment)))
            res = mrv_fwrun(f, h, &st->sel, st->quoted_match, &st->quoted, st->prev, &st->stage);
        /* A drop or an error from the procedures wins over every action, even one that would pass. */
        if (res == FW_DROP) {
            verdict = DIN_V_FW_DROP;
        } else if (res == FW_ERROR) {
            verdict = DIN_V_FW_ERROR;
        } else {
            switch (f->action) {
                case FILT_ACTION_DROP:
                    /* FW_PASS overrides a dropping action: FILT_ACTION_DROP with FW_PASS ends as
                       DIN_V_FW_PASS, with FW_STOP as DIN_V_FILT_DROP. */
                    verdict = res == FW_PASS || verdict == DIN_V_FW_PASS ? DIN_V_FW_PASS : DIN_V_FILT_DROP;
                    break;
                case FILT_ACTION_APPLY_PASS:
                    /* Without a removed SA this action admits the packet as plain traffic, under a
                       verdict of its own whether the procedures said FW_PASS or FW_STOP. With one
                       it is handled like the other applying actions. */
                    if (!decap) {
                        verdict = DIN_V_APPLY_PASS_PLAIN;
                        break;
                    }
                    /* fall through */
                case FILT_ACTION_PASS:
                case FILT_ACTION_APPLY_DROP:
                case FILT_ACTION_APPLY:
                    if (verdict != DIN_V_FILT_PASS && verdict != DIN_V_FW_PASS)
                        verdict = res == FW_PASS ? DIN_V_FW_PASS : DIN_V_FILT_PASS;
                    break;
                default: verdict = DIN_V_FILT_DROP;
            }
        }
    }
    uint8_t level = f->log_level;
    const uint8_t* id = identity_of(st);
    if (verdict == DIN_V_FILT_PASS || verdict == DIN_V_FW_PASS || verdict == DIN_V_APPLY_PASS_PLAIN) {
        /* The event thresholds differ by path: a pass after decapsulation is logged from level 3,
           a plain pass by a procedure from 2, a plain pass by the action from 3. */
        int fw = verdict == DIN_V_FW_PASS;
        if (verdict == DIN_V_APPLY_PASS_PLAIN) {
            if (level >= 2) disp_log_filt_action_event(1, f, h, id, 11, 0, NULL, 1);
        } else if (decap) {
            if (level >= 3)
                disp_log_filt_apply_event(1, fw ? DLI_FW_APPLY : DLI_FILT_APPLY, f, h, id, st->prev->c.spi, fw,
                                          fw ? st->stage : NULL);
        } else if (fw ? level >= 2 : level >= 3) {
            disp_log_filt_action_event(1, f, h, id, fw ? 5 : 1, fw, fw ? st->stage : NULL, 1);
        }
        /* A packet that came through an SA was already counted as decapsulated, so counting it
           here would put it in both classes. */
        if (!decap) disp_stat_in_add(DS_IN_PLAIN, chain_buffers(h));
        disp_log_notify("disp_in_verdict", f, (uint32_t)verdict);
        /* The filter is released only after the last event that names it, and the packet is passed
           on last because it is no longer ours afterwards. */
        filt_put(f);
        st->f = NULL;
        mrv_pkt_pass(h);
        return;
    }
    filt_count(f, FILT_DROP_IN, packets);
    /* All remaining verdicts drop; only DIN_V_FW_ERROR moves the count from dropped packets to
       errors. */
    int counter = DS_IN_DROPPED;
    switch (verdict) {
        case DIN_V_FILT_DROP:
            if (level >= 3) disp_log_filt_action_event(1, f, h, id, 0, 0, NULL, 1);
            break;
        case DIN_V_FW_DROP:
            if (level >= 2) disp_log_filt_action_event(1, f, h, id, 4, 1, st->stage, 1);
            break;
        case DIN_V_FW_ERROR:
            if (level >= 2) disp_log_filt_action_event(1, f, h, id, 3, 1, st->stage, 1);
            counter = DS_IN_ERRORS;
            break;
        case DIN_V_WRONG_BUNDLE:
            if (level >= 2) disp_log_filt_action_event(1, f, h, id, 12, 0, NULL, 1);
            break;
        case DIN_V_TCP_SYN:
            if (level >= 2) disp_log_filt_packet_event(1, DLI_TCP_SYN, f, h, id, NULL);
            break;
        case DIN_V_WRONG_IPSEC:
            if (level >= 2) disp_log_filt_packet_event(1, DLI_WRONG_IPSEC, f, h, id, NULL);
            break;
        default: /* DIN_V_PLAIN_UNDER_APPLY */
            if (level >= 2) disp_log_filt_action_event(1, f, h, id, 2, 0, NULL, 1);
            break;
    }
    disp_log_notify("disp_in_verdict", f, (uint32_t)verdict);
    filt_put(f);
    st->f = NULL;
    disp_stat_in_add(counter, chain_buffers(h));
    mrv_pkt_drop(h);
}

/* ---- selectors ---- */

/* The packet selector from the header; ports when the packet is whole or
 * the first fragment and carries 8 transport bytes. 0 for a whole TCP, UDP
 * or ICMP packet too short for them. */
static int fill_selector(in_state_t* st, int want_ports) {
    const uint8_t* ip = st->ip;
    uint32_t ihl = ihl_of(ip), total = ki_load_be16(ip + 2), proto = ip[9];
    /* The protocol fills the top byte and the port the low 16 bits: TCP port 443 gives 0x06000000
       | 0x01BB = 0x060001BB. */
    uint32_t pp = proto << 24;
    uint16_t field = ki_load_be16(ip + 6);
    int fragment = (field & 0x3FFFu) != 0, first = (field & 0x1FFFu) == 0;
    /* Inbound, the remote side is the sender: source address at byte 12, destination at 16. The
       ports below follow the same rule. */
    st->sel.remote_addr = ki_load_be32(ip + 12);
    st->sel.local_addr = ki_load_be32(ip + 16);
    st->sel.remote_pp = st->sel.local_pp = pp;
    /* A protocol other than ICMP, TCP and UDP has no transport part to wait for, so its selector
       counts as complete at once. */
    st->ports = !(proto == 1 || proto == 6 || proto == 17);
    if (st->ports || !want_ports || (fragment && !first)) return 1;
    /* A fragment too short for 8 transport bytes is accepted without ports (returns 1, st->ports
       stays 0); a whole packet this short is refused (returns 0). */
    if (total <= ihl + 7 || ihl == 0 || _pcap_packet_size(*ref_of(st->h)) < ihl + 8) return fragment;
    uint8_t th[8];
    _pcap_copy_bits(*ref_of(st->h), (int32_t)ihl, th, 8);
    if (proto == 1) {
        /* Echo requests and replies are told apart by their identifier, other types by their code
           in the high byte. Type 8 with identifier 0x1234 gives 0x01081234; type 3 code 4 gives
           0x01030400. Both sides get the same value, as ICMP has no port pair. */
        uint32_t type = th[0], low = type == 0 || type == 8 ? ki_load_be16(th + 4) : (uint32_t)th[1] << 8;
        st->sel.remote_pp = st->sel.local_pp = pp | type << 16 | low;
    } else {
        st->sel.remote_pp = pp | ki_load_be16(th);
        st->sel.local_pp = pp | ki_load_be16(th + 2);
    }
    st->ports = 1;
    return 1;
}

/* loose goes in and out: a caller sets it when ports may be missing and reads it after a failed
   check. Callers that want a final answer pass in 0 and ignore what comes back. */
static int policy_holds(const in_out_context_t* t, const pkt_sel_t* s, int* loose) {
    const uint32_t flow[4] = {s->remote_addr, s->remote_pp, s->local_addr, s->local_pp};
    return check_policy_violation(t, flow, loose);
}

/* ---- SA order: the tunnel SA before a group boundary ---- */

/* Walks the slots from the last backwards: at a group leader the SA before
 * it decides (a non-optional tunnel SA is the answer, an optional
 * non-tunnel SA lets the walk go on, anything else ends it). */
static in_out_context_t* scan_tunnel(in_out_context_t* const* slots, uint32_t n) {
    /* Example: slots T (leader, tunnel), O (leader, optional), S (leader). At S the SA before it
       is O, which lets the walk go on; at O it is T, which is returned. A leader in slot 0 has
       nothing before it, so the answer there is NULL. */
    for (uint32_t i = n; i-- > 0;) {
        if (!has(slots[i], SA_F_LEADER)) continue;
        if (i == 0) return NULL;
        in_out_context_t* c = slots[i - 1];
        if (has(c, SA_F_TUNNEL) && !has(c, SA_F_OPTIONAL)) return c;
        if (!(has(c, SA_F_OPTIONAL) && !has(c, SA_F_TUNNEL))) return NULL;
    }
    return NULL;
}

static in_out_context_t* const* slots_of(pcap_head_t* h) { return (in_out_context_t* const*)rec_of(h)->sa; }

/* The nesting rules for S under the previous SA P and the tunnel SA T: 0 accepted, else a verdict. */
static int nesting(in_state_t* st, in_out_context_t* s) {
    in_out_context_t* p = st->prev;
    int t = st->tun != NULL;
    /* An SA that is no leader continues the group of the one before it, so no tunnel header may
       have been removed in between. */
    if (!has(s, SA_F_LEADER)) return t ? DIN_V_MIDDLE_TUNNEL : 0;
    int p_tun = has(p, SA_F_TUNNEL), p_opt = has(p, SA_F_OPTIONAL);
    int s_opt_plain = has(s, SA_F_OPTIONAL) && !has(s, SA_F_TUNNEL);
    if (p_tun && p_opt) return t ? 0 : DIN_V_NO_TUNNEL_HEADER;
    /* After a mandatory tunnel SA, an optional non-tunnel SA may only follow while the tunnel
       header is still in place; any other leader may only follow once it has been removed. */
    if (p_tun) return s_opt_plain ? (t ? DIN_V_UNEXPECTED_TUNNEL : 0) : (t ? 0 : DIN_V_NO_TUNNEL_HEADER);
    if (p_opt) {
        if (s_opt_plain) return t ? DIN_V_UNEXPECTED_TUNNEL : 0;
        if (t) return 0;
        /* P could have stood between a tunnel SA and its header, so a header is missing only if
           the slots before P really hold such a tunnel SA. */
        return scan_tunnel(slots_of(st->h), st->h->mark) ? DIN_V_NO_TUNNEL_HEADER : 0;
    }
    /* P neither opens a tunnel nor may be left out, so a removed tunnel header has no place here. */
    return t ? DIN_V_UNEXPECTED_TUNNEL : 0;
}

/* ---- decapsulation ---- */

static void refresh_sas(pcap_head_t* h);
static void decapsulate_one(pcap_head_t* h, in_out_context_t* s);

/* Removes S's layer (its reference goes into the packet's next slot). */
static void decapsulate(in_state_t* st) {
    in_out_context_t* s = st->found;
    pcap_head_t* h = st->h;
    if (!_pcap_linearize_packet(ref_of(h), 0, 0, 0)) {
        drop_verdict(st, DIN_V_BAD_PKT); /* the SA's reference goes with it */
        return;
    }
    /* The index is in range because ipsec_input refused the packet at PCAP_IN_SA_SLOTS. Clearing
       found matters: the slot owns the reference now, and a later release_refs would drop it
       twice. */
    rec_of(h)->sa[h->mark++] = s;
    st->found = NULL;
    /* Only SAs with a serial queue that are not parallel need their packets taken one at a time. */
    if (sa_is_parallel(s) || !s->serial) {
        decapsulate_one(h, s);
        return;
    }
    /* On 0 the packet already belongs to the other worker, so h must not be read any more. */
    if (!disp_serial_enter(s->serial, h)) return; /* the worker busy on s takes it */
    /* The packet may be gone once processed: s is held for the epilogue. */
    KI_ATOMIC_INC(&s->c.refs);
    /* Besides its own packet, this worker handles those that other workers queued on the SA in the
       meantime; disp_serial_next ends the loop with NULL. */
    for (pcap_head_t* p = h; p; p = disp_serial_next(s->serial)) decapsulate_one(p, s);
    mrv_sa_release(&s->c);
}

/* The SA's mode and the packet's kind pass the ESP-in-UDP check, so a UDP
 * packet carries exactly the SA's header. */
static void decapsulate_one(pcap_head_t* h, in_out_context_t* s) {
    pcap_data_t** ref = ref_of(h);
    const uint8_t* outer = _pcap_header_net(*ref);
    uint32_t udp_len = outer[9] == 17 ? sa_udp_len(s->c.flags) : 0;
    /* The outer addresses and port are copied before the module runs, since the header is fetched
       anew afterwards. They stay in network byte order. */
    uint32_t outer_src = 0, outer_dst = 0;
    uint16_t outer_sport = 0;
    /* Only s in the slots means the outermost layer is being removed. The packet is counted as
       decapsulated just for that layer, so a packet with three SAs adds 1 and not 3. */
    int first = h->mark == 1;
    ki_memcpy(&outer_src, outer + 12, 4);
    ki_memcpy(&outer_dst, outer + 16, 4);
    if (udp_len) ki_memcpy(&outer_sport, outer + ihl_of(outer), 2);
    uint32_t status[2] = {0, 0};
    int v = s->c.pmodule->decapsulate(ref, udp_len, s, status);
    in_state_t st;
    ki_memset(&st, 0, sizeof st);
    st.h = h;
    /* s already sits in slot mark - 1, so the SA before it is in mark - 2: with mark 2 that is
       slot 0, with mark 1 there is none. */
    st.prev = h->mark > 1 ? slots_of(h)[h->mark - 2] : NULL; /* for the events: the SA removed before */
    switch (v) {
        case SA_V_DONE:
        case SA_V_SOFT_LIMIT: break;
        /* Both verdicts end the SA's use. If the soft limit was never reported it is reported
           first, so that the soft event precedes the hard one. */
        case SA_V_HARD_LIMIT:
        case SA_V_WEAK_KEY:
            if (!s->d.in.soft_reported) _mrv_in_out_sa_trf_or_seq_soft_exceeded(s, 1);
            mrv_in_sa_traffic_hard_exceeded(s);
            if (s->log >= 1) {
                if (v == SA_V_HARD_LIMIT)
                    disp_in_log_traffic_exceeded(s, h, s->limits ? s->limits->hard : 0);
                else
                    disp_log_sa_packet_event(1, DLI_IPSEC_AUTH_FAILURE_LIMIT, s, h, NULL, 0);
            }
            _ki_atomic64_add(s->d.in.stats[v == SA_V_HARD_LIMIT ? 5 : 3], 1);
            drop_counted(h, v == SA_V_HARD_LIMIT ? DS_IN_DROPPED : DS_IN_AUTH_FAILURES, DIN_V_DECAPSULATE);
            return;
        case SA_V_REPLAY:
            if (s->log >= 1) disp_in_log_ipsec_replay_failure(s, h, status[0], status[1]);
            _ki_atomic64_add(s->d.in.stats[4], 1);
            drop_counted(h, DS_IN_REPLAY_FAILURES, DIN_V_DECAPSULATE);
            return;
        case SA_V_ICV_MISMATCH:
            if (s->log >= 1) disp_log_sa_packet_event(1, DLI_IPSEC_AUTH_FAILURE, s, h, NULL, 0);
            _ki_atomic64_add(s->d.in.stats[3], 1);
            drop_counted(h, DS_IN_AUTH_FAILURES, DIN_V_DECAPSULATE);
            return;
        default: {
            int alg = v == SA_V_ALG_FAILED || v == SA_V_MALFORMED || v == SA_V_AH_LENGTH;
            if (s->log >= 1) disp_in_log_ipsec_failure(s, h, status[0]);
            _ki_atomic64_add(s->d.in.stats[alg ? 2 : 6], 1);
            drop_counted(h, DS_IN_DROPPED, DIN_V_DECAPSULATE);
            return;
        }
    }
    uint8_t* ip = _pcap_header_net(*ref);
    _ki_atomic64_add(s->d.in.stats[SA_IN_STAT_PACKETS], 1);
    /* Bytes are counted from the total length of the header as it stands after the layer is gone,
       not from the size on the wire. */
    _ki_atomic64_add(s->d.in.stats[1], ki_load_be16(ip + 2));
    if (first) disp_stat_in_add(DS_IN_DECAPSULATED, 1);
    /* The order of the conditions matters: the soft limit is raised only if not reported yet, and
       the event is written only when that call returns nonzero. */
    if (v == SA_V_SOFT_LIMIT && !s->d.in.soft_reported && _mrv_in_out_sa_trf_or_seq_soft_exceeded(s, 1) && s->log >= 1)
        disp_in_log_soft_traffic(s);
    /* From here s counts as the SA removed last, and events carry its identity instead of that of
       the SA before. */
    st.prev = s;
    if (udp_len && !esp_udp_decap(s, ip, outer_src, outer_sport)) {
        if (s->log >= 1) post(&st, DLI_ESP_UDP_FAILED, s, NULL);
        drop_counted(h, DS_IN_ERRORS, DIN_V_DECAPSULATE);
        return;
    }
    in_out_context_t* t = NULL;
    /* Protocol 4 (IP in IP) is opened only if an SA accounts for it: s itself, or, when s is
       optional, the tunnel SA that scan_tunnel finds before it. Otherwise t stays NULL and the
       packet goes on with its header in place. */
    if (ip[9] == 4) t = has(s, SA_F_TUNNEL) ? s : has(s, SA_F_OPTIONAL) ? scan_tunnel(slots_of(h), h->mark) : NULL;
    if (t) {
        uint32_t reason = 0, oihl = ihl_of(ip);
        uint32_t size = _pcap_packet_size(*ref);
        /* If the packet is shorter than its outer header nothing is pulled and ip is NULL. The
           subtraction below then wraps, but size is not used in that case, because the test for ip
           comes first in each condition. */
        ip = size >= oihl ? _pcap_pull_header_net_writable(*ref, 0, oihl, 0) : NULL;
        size -= oihl;
        uint32_t ihl = ip ? ihl_of(ip) : 0, total = ip && size >= 20 ? ki_load_be16(ip + 2) : 0;
        /* The tests build on each other: the header fields are only trusted once 20 bytes are
           there, and the checksum over ihl / 4 words runs only after ihl bytes are known to be
           present. Bytes beyond the total length are cut: with size 84 and total 60 the last 24
           go. */
        if (!ip || size < 20)
            reason = 22;
        else if (ip[0] >> 4 != 4)
            reason = 23;
        else if (ihl < 20)
            reason = 24;
        else if (total < ihl)
            reason = 25;
        else if (size < total || size < ihl)
            reason = 28;
        else if (_pcap_ip_checksum(ip, ihl / 4) != 0)
            reason = 27;
        else if (size > total && !_pcap_trim_packet(ref, total))
            reason = 28;
        else if (!(ip = _pcap_header_net(*ref)))
            reason = (uint32_t)-1;
        if (reason) {
            if (t->log >= 1) disp_in_log_inv_tunnel_outer(t, outer_dst, outer_src, h->index, reason);
            drop_counted(h, DS_IN_DROPPED, DIN_V_DECAPSULATE);
            return;
        }
        st.ip = ip;
        st.tun = t;
        int proto_ports = ip[9] == 1 || ip[9] == 6 || ip[9] == 17;
        /* The inner packet must agree with what the tunnel SA was negotiated for, so its selector
           is read here, before any filter is consulted. */
        if (!fill_selector(&st, 1)) {
            if (t->log >= 1) post(&st, DLI_INV_TUNNEL_INNER, t, NULL);
            drop_counted(h, DS_IN_DROPPED, DIN_V_DECAPSULATE);
            return;
        }
        int loose = proto_ports && is_fragment(ip);
        if (policy_holds(t, &st.sel, &loose)) {
            st.recheck = 0;
        } else if (loose) {
            st.recheck = 1;
        } else {
            /* An ICMP error may be sent by a router whose own address the tunnel does not cover.
               It is still accepted if the packet it quotes fits the tunnel's policy. */
            int ok = 0;
            /* ihl + 28 is the ICMP header (8) plus a minimal quoted header (20). The next test
               also wants 8 quoted transport bytes: with ihl 20 and qihl 20 the total must reach
               56, with qihl 24 it must reach 60. */
            uint32_t qihl = total >= ihl + 28 ? ihl_of(ip + ihl + 8) : 0;
            if (ip[9] == 1 && !is_fragment(ip) && icmp_error_type(ip[ihl]) && total >= ihl + 36 &&
                total >= ihl + qihl + 16) {
                pkt_sel_t q;
                int strict = 0;
                ok = _icmp_unreach_fill_inner_selector(h, ip, &q) && policy_holds(t, &q, &strict);
            }
            if (!ok) {
                if (t->log >= 1) post(&st, DLI_TUNNEL_POLICY, t, NULL);
                drop_counted(h, DS_IN_DROPPED, DIN_V_TUNNEL_POLICY);
                return;
            }
        }
    } else {
        st.ip = ip;
        ki_memset(&st.sel, 0, sizeof st.sel);
    }
    /* This closes the loop over the layers. Its depth is bounded, since each removed layer fills a
       slot and ipsec_input refuses the packet once the slots are used up. */
    _disp_in_process(h, st.ip, s, t, st.recheck, &st.sel, &st.quoted);
}

/* Every group leader among the packet's SAs saw traffic now. */
static void refresh_sas(pcap_head_t* h) {
    in_out_context_t* const* slots = slots_of(h);
    for (uint32_t i = h->mark; i-- > 0;) {
        in_out_context_t* c = slots[i];
        if (!has(c, SA_F_LEADER)) continue;
        KI_ATOMIC_SET(&c->last_traffic, (int32_t)ki_kgetseconds());
        if (c->dpd) _mrv_dpd_process_in(c);
        if (c->awaiting_first) _in_sa_packet_decapsulated(c);
    }
}

/* ---- IPsec input: the SA of the packet's SPI and the checks on it ---- */

static int ipsec_input(in_state_t* st, uint32_t proto) {
    pcap_head_t* h = st->h;
    const uint8_t* ip = st->ip;
    if (h->mark >= PCAP_IN_SA_SLOTS) return DIN_V_TOO_MANY_CONTEXTS;
    /* AH needs 8 bytes because its SPI stands in bytes 4 to 7; for the others the first 4 are
       enough. ESP behind a 20-byte header and 8 bytes of UDP starts at 28, so the packet must hold
       32 bytes. */
    uint32_t ihl = ihl_of(ip), at = ihl + st->udp_len, need = proto == 51 ? 8u : 4u;
    uint32_t module = proto == 51 ? SA_PROTO_AH : proto == 108 ? SA_PROTO_PCP : SA_PROTO_ESP;
    /* Both the captured size and the length the header claims must cover the SPI. */
    if (_pcap_packet_size(*ref_of(h)) < at + need || ki_load_be16(ip + 2) < at + need) return DIN_V_CANT_GET_SPI;
    uint8_t spi_bytes[8];
    _pcap_copy_bits(*ref_of(h), (int32_t)at, spi_bytes, need);
    const pmodule_t* m = _mrv_pmodule_tab[module];
    st->spi = m->get_spi(spi_bytes);
    __sa_base_t* b = mrv_sadb_find_in_or_del_sa(module, st->spi, ip, st->sport, st->dport);
    if (!b) return DIN_V_SA_NOT_FOUND;
    uint32_t mode = sa_udp_len(b->flags);
    /* An SA with the 8-byte UDP mode also accepts packets without a UDP header; otherwise the
       header found must be exactly the one of the SA's mode. */
    int mode_fits = mode == st->udp_len || (mode == 8 && st->udp_len == 0);
    if (sa_kind(b->flags) == SA_KIND_DEL) {
        if (mode_fits) {
            /* This call takes over the reference, so st->found stays empty. The source port is
               passed as 0 when the packet did not come in UDP. */
            mrv_lp_delnotify_and_release_sa((del_context_t*)b, ip, st->udp_len ? st->sport : 0);
            return DIN_V_SA_DELETED;
        }
        /* A deleted SA that does not fit the packet's encapsulation is treated as if the SPI were
           unknown. */
        mrv_sa_release(b);
        return DIN_V_SA_NOT_FOUND;
    }
    in_out_context_t* s = (in_out_context_t*)b;
    st->found = s;
    if (!st->prev) {
        /* The outermost SA must open a group; nesting, which judges every later SA, needs a
           previous one to compare with. */
        if (!has(s, SA_F_LEADER)) return DIN_V_NOT_LEADER;
        if (has(s, SA_F_LEADER) && has(s, SA_F_MAY_BE_ABSENT) && has(s, SA_F_TUNNEL)) return DIN_V_OPTIONAL_TUNNEL;
    }
    if (!mode_fits) return DIN_V_BAD_ESP_UDP;
    if (s->d.in.not_bound) return DIN_V_FAKE_IN_SA;
    if (s->d.in.hard_reported) return DIN_V_EXPIRED_IN_SA;
    if (st->prev) {
        int v = nesting(st, s);
        if (v) return v;
    }
    return DIN_V_DECAPSULATE;
}

/* ---- ICMP to this host: path MTU learning ---- */

static int icmp_to_host(in_state_t* st) {
    pcap_data_t** ref = ref_of(st->h);
    const uint8_t* ip = st->ip;
    uint32_t ihl = ihl_of(ip), total = ki_load_be16(ip + 2), size = _pcap_packet_size(*ref);
    if (total < ihl + 8) return DIN_V_BAD_PKT;
    uint8_t icmp[8];
    _pcap_copy_bits(*ref, (int32_t)ihl, icmp, 8);
    /* Only type 3 code 4, fragmentation needed, carries an MTU; other messages pass untouched. */
    if (icmp[0] != 3 || icmp[1] != 4) return 0;
    if (!(ip = _pcap_try_linearize_header(ref, ihl + 28))) return DIN_V_BAD_PKT;
    /* Linearizing may move the header, so st->ip is renewed each time and main_line reads it again
       after the call. */
    st->ip = ip;
    const uint8_t* q = ip + ihl + 8;
    uint32_t qihl = ihl_of(q);
    if (qihl < 20 || ihl + 8 + qihl + 16 > size) return DIN_V_BAD_PKT;
    /* The sum runs over the ICMP message including its checksum field, so an intact message folds
       to 0xFFFF. */
    if (ipcsum_fold(_pcap_checksum_bits(*ref, (int32_t)ihl, size - ihl)) != 0xFFFFu) return DIN_V_BAD_PKT;
    if (!(ip = _pcap_try_linearize_header(ref, ihl + 8 + qihl))) return DIN_V_BAD_PKT;
    st->ip = ip;
    q = ip + ihl + 8;
    /* The next-hop MTU stands in bytes 6 and 7 of the ICMP header, the quoted packet behind byte
       8. */
    if (!mrv_out_sadb_set_pmtu(*ref, ihl + 8, q, qihl, ki_load_be16(ip + ihl + 6))) return DIN_V_BAD_PKT;
    return 0;
}

/* ---- fragments ---- */

enum { R_ESP_UDP, R_ESP, R_AH, R_PCP, R_ICMP, R_TCP, R_UDP, R_OTHER, R_COUNT };
static reassembler_t g_reasm[R_COUNT];
/* Nonzero between a successful init and fini; while it is 0, reassemble drops fragments instead of
   queuing them. */
static int g_reasm_up;

/* A queue's decision record: the SAs its first fragment came through (with
 * a reference each; those a packet may lack are left out) and whether it
 * came out of a tunnel. */
typedef struct frag_path {
    in_out_context_t* sa[PCAP_IN_SA_SLOTS];
    uint8_t count;
    uint8_t tunnel;
    /* Tells a path not recorded yet from a recorded one without SAs, which is what plain fragments
       have. path_check relies on a new record starting with 0 here. */
    uint8_t known;
    uint8_t spare[5];
} frag_path_t;

static void frag_queue_killed_cb(void* record) {
    frag_path_t* p = record;
    for (uint32_t i = 0; i < p->count; i++) mrv_sa_release(&p->sa[i]->c);
    /* With the count at 0, another call on the same record releases nothing. */
    p->count = 0;
}

static void drop_data_cb(pcap_data_t* chain) { disp_fragments_expired(1, chain); }

int mrv_disp_in_init(void) {
    if (!reasm_disp_set_init(g_reasm, R_COUNT, sizeof(frag_path_t), frag_queue_killed_cb, drop_data_cb)) return 0;
    g_reasm_up = 1;
    return 1;
}

void mrv_disp_in_fini(void) {
    /* Does nothing when init failed or fini has already run. */
    if (!g_reasm_up) return;
    g_reasm_up = 0;
    reasm_set_fini(g_reasm, R_COUNT);
}

/* The SAs of the packet that a fragment's path is compared by. */
static uint32_t path_sas(pcap_head_t* h, in_out_context_t** out) {
    uint32_t n = 0;
    in_out_context_t* const* slots = slots_of(h);
    for (uint32_t i = 0; i < h->mark; i++)
        if (!has(slots[i], SA_F_MAY_BE_ABSENT)) out[n++] = slots[i];
    return n;
}

/* Records the first fragment's path, or compares a later one with it: 1 same. */
static int path_check(frag_path_t* p, in_state_t* st) {
    in_out_context_t* sas[PCAP_IN_SA_SLOTS];
    uint32_t n = path_sas(st->h, sas);
    if (!p->known) {
        for (uint32_t i = 0; i < n; i++) {
            /* The references keep the recorded SAs alive while the queue waits, so their addresses
               cannot be reused and comparing pointers below is enough. frag_queue_killed_cb gives
               them back. */
            KI_ATOMIC_INC(&sas[i]->c.refs);
            p->sa[i] = sas[i];
        }
        p->count = (uint8_t)n;
        p->tunnel = st->tun != NULL;
        p->known = 1;
        return 1;
    }
    /* Example: the first fragment came through one tunnel SA and a later one arrives plain. Their
       counts are 1 and 0, so the later one is refused. */
    if (n != p->count || (st->tun != NULL) != p->tunnel) return 0;
    for (uint32_t i = 0; i < n; i++)
        if (sas[i] != p->sa[i]) return 0;
    return 1;
}

static int reasm_class(const uint8_t* ip, int reasm_udp, int ipsec_path) {
    switch (ip[9]) {
        /* UDP for this host may carry ESP and is kept apart from other UDP. IPsec protocols get
           their own class only when addressed to this host. */
        case 17: return reasm_udp ? R_ESP_UDP : R_UDP;
        case 50: return ipsec_path ? R_ESP : R_OTHER;
        case 51: return ipsec_path ? R_AH : R_OTHER;
        case 108: return ipsec_path ? R_PCP : R_OTHER;
        case 1: return R_ICMP;
        case 6: return R_TCP;
        default: return R_OTHER;
    }
}

static void whole_datagram(in_state_t* st, pcap_head_t* d);

/* Files the fragment for full reassembly; the datagram, once whole, is
 * decided as an unfragmented packet. */
static void reassemble(in_state_t* st, int reasm_udp, int ipsec_path) {
    if (!g_reasm_up) {
        drop_verdict(st, DIN_V_WRONG_FRAGMENT_PATH);
        return;
    }
    if (st->f) {
        filt_put(st->f); /* the datagram is looked up again when whole */
        st->f = NULL;
    }
    reassembler_t* r = &g_reasm[reasm_class(st->ip, reasm_udp, ipsec_path)];
    /* slot goes in as the fragment's head; when the call reports a joined datagram, it holds the
       datagram's head. */
    pcap_head_t* slot = st->h;
    void* record = NULL;
    reasm_frag_t* entry = NULL;
    int code = __reasm_packet(r, st->ip, &slot, &record, &entry);
    pcap_head_t* whole = NULL;
    switch (code) {
        case REASM_INVALID: drop_verdict(st, 20); return;
        case REASM_NOMEM: drop_verdict(st, 22); return;
        case REASM_DUPLICATE: drop_verdict(st, 21); return;
        case REASM_TRIM_FAILED: drop_verdict(st, DIN_V_BAD_PKT); return;
        case REASM_GATHERING:
        case REASM_LEADING: {
            /* The queue's first fragment here: everything goes to full reassembly. */
            if (!path_check(record, st)) {
                /* The fragment is taken out of the queue before drop_verdict gives it away;
                   otherwise the queue would still refer to a dropped packet. */
                reasm_pending_detach_fragment_release_queue(r, record, entry);
                drop_verdict(st, DIN_V_WRONG_FRAGMENT_PATH);
                return;
            }
            reasm_frag_t* first = reasm_partial_switch_to_reasm_mode(record);
            whole = reasm_full_attach_data_release_queue(r, record, entry, first, 0);
            break;
        }
        case REASM_FULL_WAIT:
        case REASM_FULL_DONE:
            if (!path_check(record, st)) {
                _reasm_full_drop_and_release_queue(r, record, entry);
                drop_verdict(st, DIN_V_WRONG_FRAGMENT_PATH);
                return;
            }
            whole = reasm_full_attach_data_release_queue(r, record, entry, NULL, code == REASM_FULL_DONE);
            break;
        case REASM_JOINED: whole = slot; break;
        case REASM_COMPLETE:
            /* Every fragment came while the queue gathered: joined at once. */
            if (!path_check(record, st)) {
                reasm_pending_detach_fragment_release_queue(r, record, entry);
                drop_verdict(st, DIN_V_WRONG_FRAGMENT_PATH);
                return;
            }
            if (!reasm_join_gathered(r, record, entry)) {
                drop_verdict(st, 22);
                return;
            }
            whole = slot;
            break;
        default: /* pseudo mode: never chosen here */
            reasm_release_queue(r, record);
            drop_verdict(st, DIN_V_WRONG_FRAGMENT_PATH);
            return;
    }
    /* NULL means pieces are still missing: the queue keeps the fragment and this round is over. */
    if (whole) whole_datagram(st, whole);
}

/* The joined datagram of the record d: one buffer, processed again. */
static void whole_datagram(in_state_t* st, pcap_head_t* d) {
    pcap_data_t** ref = ref_of(d);
    uint32_t pieces = 0;
    /* Counted before the pieces are joined, since one buffer is left afterwards. */
    for (pcap_data_t* b = *ref; b; b = _pcap_get_next_data(b)) pieces++;
    pcap_data_t* one = pcap_glue_frags(*ref, _pcap_packet_size(*ref), 0, 0);
    /* A fresh state is used so that the drops below hit the datagram d and its own SAs, not the
       fragment that completed it. */
    in_state_t ds;
    ki_memset(&ds, 0, sizeof ds);
    ds.h = d;
    ds.prev = d->mark ? slots_of(d)[d->mark - 1] : NULL;
    ds.tun = st->tun;
    if (!one) {
        drop_verdict(&ds, 22);
        return;
    }
    *ref = one;
    const uint8_t* ip = _pcap_header_net(one);
    ip = _pcap_try_linearize_header(ref, ihl_of(ip));
    if (!ip) {
        drop_verdict(&ds, DIN_V_BAD_PKT);
        return;
    }
    /* Later counters see the datagram as one buffer. Of 3 pieces, 2 are booked as consumed here
       and the last is counted with the final verdict. */
    if (pieces > 1) disp_stat_in_add(DS_IN_FRAGS_CONSUMED, pieces - 1);
    _disp_in_process(d, ip, ds.prev, ds.tun, st->recheck, &st->sel, &st->quoted);
}

/* ---- one layer ---- */

static int refuses_tcp(const filt_t* f) { return !filt_is_dynamic(f) && (f->flags & FILT_F_REFUSE_TCP); }

/* A connection attempt (SYN without ACK) under a filter that refuses them:
 * DIN_V_TCP_SYN; DIN_V_BAD_PKT when the packet cannot hold the 14 TCP bytes
 * read (fragments come here whole); else 0. */
static int tcp_syn_check(in_state_t* st) {
    uint32_t ihl = ihl_of(st->ip);
    uint8_t tcp[14];
    if (ki_load_be16(st->ip + 2) < ihl + 14 || _pcap_packet_size(*ref_of(st->h)) < ihl + 14) return DIN_V_BAD_PKT;
    _pcap_copy_bits(*ref_of(st->h), (int32_t)ihl, tcp, 14);
    /* Mask 0x12 selects SYN (0x02) and ACK (0x10) in the flags byte: 0x02 is an attempt, 0x12 and
       0x10 are not. */
    return (tcp[13] & 0x12u) == 0x02u ? DIN_V_TCP_SYN : 0;
}

/* The order of the steps matters: fragments leave for reassembly before anything reads a transport
   header, IPsec layers come off before the filter is asked, and the checks on tunnel and client
   address precede the filter stage. Each branch that ends the packet returns at once. */
static void main_line(in_state_t* st, int reasm_udp, int ipsec_path, int icmp_host) {
    pcap_head_t* h = st->h;
    const uint8_t* ip = st->ip;
    uint32_t proto = ip[9];
    int v;
    if (st->recheck && st->tun) {
        /* The tunnel's selectors once more, now that the ports are known. */
        fill_selector(st, 1);
        int strict = 0;
        if (!policy_holds(st->tun, &st->sel, &strict)) {
            pkt_sel_t q;
            int ok = proto == 1 && icmp_error_type(ip[ihl_of(ip)]);
            if (ok && !_icmp_unreach_fill_inner_selector(h, ip, &q)) {
                drop_verdict(st, DIN_V_BAD_PKT);
                return;
            }
            if (!ok || !policy_holds(st->tun, &q, &strict)) {
                drop_verdict(st, DIN_V_TUNNEL_POLICY);
                return;
            }
        }
    }
    if (is_fragment(ip)) {
        /* Decided once the datagram is whole. */
        reassemble(st, reasm_udp, ipsec_path);
        return;
    }
    if (icmp_host && (v = icmp_to_host(st)) != 0) {
        drop_verdict(st, v);
        return;
    }
    /* icmp_to_host may have moved the header. */
    ip = st->ip;
    if (reasm_udp) {
        /* Linearizing can fail for a short datagram; esp_udp_check_input is then told that the
           bytes are not contiguous and gets the buffer as well. */
        const uint8_t* l = _pcap_try_linearize_header(ref_of(h), ihl_of(ip) + 20);
        if (l) ip = st->ip = l;
        int linear = l != NULL;
        st->udp_len = (uint32_t)esp_udp_check_input(linear, ip, *ref_of(h), &st->sport, &st->dport);
        /* A length of 0 means ordinary UDP, which goes on to the filter like any other packet. */
        ipsec_path = st->udp_len != 0;
    }
    if (ipsec_path) {
        /* UDP that passed the check carries ESP, so protocol 50 is passed instead of the header's
           17. */
        v = ipsec_input(st, reasm_udp ? 50u : proto);
        if (v == DIN_V_DECAPSULATE)
            decapsulate(st);
        else
            drop_verdict(st, v);
        return;
    }
    if (st->prev && !st->tun) {
        /* A tunnel SA was removed, directly or before an optional one, yet no inner IP header
           followed: the sender left out the tunnel the SA order calls for. */
        int expected =
            has(st->prev, SA_F_TUNNEL) || (has(st->prev, SA_F_OPTIONAL) && scan_tunnel(slots_of(h), h->mark) != NULL);
        if (expected) {
            drop_verdict(st, DIN_V_NO_TUNNEL_HEADER);
            return;
        }
    }
    if (st->tun && sa_mode_bits(st->tun->c.flags) == SA_ADDR_MODE_ICFG) {
        uint32_t src;
        ki_memcpy(&src, ip + 12, 4);
        /* Under this mode the inner source must be the address stored with the tunnel SA; both are
           compared in network byte order. */
        if (src != st->tun->d.in.icfg_addr) {
            drop_verdict(st, DIN_V_BAD_ICF_CLIENT);
            return;
        }
    }
    /* A plain packet brings its filter along from _disp_in_process; decapsulated packets and those
       addressed to this host as UDP, IPsec or ICMP are looked up here. */
    if (!st->f) {
        if (!fill_selector(st, 1)) {
            drop_verdict(st, DIN_V_BAD_PKT);
            return;
        }
        uint32_t state = st->ports ? 1u : 0u;
        st->f = filt_table_lookup(h, ip, &st->sel, &state, &st->quoted, &st->quoted_match);
        if (!st->f) {
            drop_verdict(st, DIN_V_NO_FILTER);
            return;
        }
    }
    filt_t* f = st->f;
    if (!st->prev && proto == 6 && refuses_tcp(f)) {
        v = tcp_syn_check(st);
        if (v == DIN_V_BAD_PKT) {
            drop_verdict(st, v);
            return;
        }
        if (v) {
            filter_stage(st, v);
            return;
        }
    }
    if (st->prev) {
        /* These actions are meant for plain traffic, so a packet that came through an SA is
           dropped under them, even by a passing filter. */
        if (f->action == FILT_ACTION_DROP || f->action == FILT_ACTION_PASS) {
            filter_stage(st, DIN_V_WRONG_IPSEC);
            return;
        }
        int missing = !st->ports;
        sfilt_t* root = filt_root(f);
        /* The bundle is kept at the root filter. If the filter was found through the packet quoted
           in an ICMP error, that packet's selector is compared instead of the outer one. */
        if (!filt_match_in_bundle(&root->f, slots_of(h), h->mark, st->quoted_match ? &st->quoted : &st->sel,
                                  &missing)) {
            filter_stage(st, DIN_V_WRONG_BUNDLE);
            return;
        }
        refresh_sas(h);
    } else if (f->action == FILT_ACTION_APPLY_DROP || f->action == FILT_ACTION_APPLY) {
        filter_stage(st, DIN_V_PLAIN_UNDER_APPLY);
        return;
    }
    filter_stage(st, DIN_V_FILTER);
}

void _disp_in_process(pcap_head_t* head, const uint8_t* ip, in_out_context_t* prev, in_out_context_t* tun, int recheck,
                      const pkt_sel_t* sel, const pkt_sel_t* quoted) {
    in_state_t st;
    ki_memset(&st, 0, sizeof st);
    st.h = head;
    st.ip = ip;
    st.prev = prev;
    st.tun = tun;
    st.recheck = recheck;
    /* Copied by value, since callers pass selectors that live in their own stack frames. */
    st.sel = *sel;
    st.quoted = *quoted;
    uint32_t proto = ip[9];
    uint32_t dst;
    ki_memcpy(&dst, ip + 16, 4);
    int local = is_local_ipaddress(dst);
    /* Multicast, first byte 224 to 239, counts as addressed to this host along with the local
       addresses. */
    int to_host = local || (ip[16] >= 224 && ip[16] <= 239);
    int reasm_udp = 0, ipsec_path = 0, icmp_host = 0;
    switch (proto) {
        case 17: reasm_udp = to_host; break;
        case 50:
        case 51:
        case 108: ipsec_path = to_host; break;
        /* Path MTU messages are evaluated only when they arrive unprotected and for a local
           address, not for multicast. */
        case 1: icmp_host = !prev && local; break;
        default: break;
    }
    if (!prev && !reasm_udp && !ipsec_path && !icmp_host) {
        /* The plain path of a captured packet: looked up before anything else. */
        int fragment = is_fragment(ip);
        if (!fill_selector(&st, !fragment)) {
            drop_verdict(&st, DIN_V_BAD_PKT);
            return;
        }
        /* state goes in as 1 when the ports are known. A nonzero value after a failed lookup means
           that transport bytes could still change the answer. */
        uint32_t state = st.ports ? 1u : 0u;
        st.f = filt_table_lookup(head, ip, &st.sel, &state, &st.quoted, &st.quoted_match);
        if (!st.f) {
            if (fragment && state)
                reassemble(&st, 0, 0); /* the answer depends on bytes of the datagram */
            else
                drop_verdict(&st, DIN_V_NO_FILTER);
            return;
        }
        if (fragment) {
            filt_t* f = st.f;
            /* A fragment cannot be decided alone if the filter's stages need the whole datagram or
               its ports, or if the filter refuses TCP connections and this is TCP. A stage on the
               TCP header does not hold UDP back, and ICMP only together with the ICMP header
               stage. */
            int whole = (f->flags & FLT_STAGE(FW_STAGE_WHOLE | FW_STAGE_PORTS)) || (refuses_tcp(f) && proto == 6) ||
                        ((f->flags & FLT_STAGE(FW_STAGE_TCP_HEADER)) && proto != 17 && proto != 1) ||
                        ((f->flags & FLT_STAGE(FW_STAGE_TCP_HEADER)) && (f->flags & FLT_STAGE(FW_STAGE_ICMP_HEADER)) &&
                         proto == 1);
            if (whole) {
                reassemble(&st, 0, 0);
                return;
            }
            int apply = f->action == FILT_ACTION_APPLY_DROP || f->action == FILT_ACTION_APPLY;
            /* Fragments that get this far are decided one by one and never reach main_line. */
            filter_stage(&st, apply ? DIN_V_PLAIN_UNDER_APPLY : DIN_V_FRAGMENT_ALONE);
            return;
        }
    }
    main_line(&st, reasm_udp, ipsec_path, icmp_host);
}

/* ---- the captured packet ---- */

void disp_in_dispatch(pcap_head_t* head) {
    pcap_data_t** ref = ref_of(head);
    disp_stat_in_add(DS_IN_PACKETS, 1);
    disp_stat_in_add(DS_IN_BYTES, _pcap_packet_size(*ref));
    uint32_t reason = 0;
    const uint8_t* ip = _pcap_try_linearize_header(ref, 20);
    uint32_t ihl = 0, total = 0;
    if (!ip) {
        reason = 12;
    } else {
        ihl = ihl_of(ip);
        total = ki_load_be16(ip + 2);
        if (ip[0] >> 4 != 4)
            reason = 13;
        else if (ihl < 20)
            reason = 14;
        else if (total < ihl)
            reason = 15;
    }
    /* Packets flagged PCAP_F_INPUT_HOOK skip the checksum test; the others need their options
       linear first, because the sum covers ihl bytes. */
    if (!reason && !(head->flags & PCAP_F_INPUT_HOOK)) {
        if (ihl > 20 && !(ip = _pcap_try_linearize_header(ref, ihl)))
            reason = 16;
        else if (_pcap_ip_checksum(ip, ihl / 4) != 0)
            reason = 17;
    }
    if (!reason) {
        uint32_t have = _pcap_fragment_size(*ref);
        if (have < total) {
            reason = 18;
        } else if (have > total) {
            /* Link padding is cut off: 46 captured bytes with a total length of 40 lose the last
               6. The header is fetched again afterwards, since trimming may move it. */
            if (!_pcap_trim_packet(ref, total))
                reason = 19;
            else if (!(ip = _pcap_try_linearize_header(ref, ihl)))
                reason = (uint32_t)-1;
        } else if (!(ip = _pcap_try_linearize_header(ref, ihl))) {
            reason = 16;
        }
    }
    if (reason) {
        if (ksystem_log_level > 1) disp_in_log_bad_header(head, NULL, reason);
        disp_log_notify("disp_in_bad_header", NULL, reason);
        disp_stat_in_add(DS_IN_ERRORS, 1);
        mrv_pkt_drop(head);
        return;
    }
    pkt_sel_t zero;
    ki_memset(&zero, 0, sizeof zero);
    /* The first round starts without a previous SA, tunnel or selector. */
    _disp_in_process(head, ip, NULL, NULL, 0, &zero, &zero);
}
