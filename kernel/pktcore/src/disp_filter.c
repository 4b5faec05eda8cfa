/* The dispatcher's filter stage: every captured packet is looked up in the
 * filter database and its filter's procedures and action decide it. No SA
 * transform is in the module yet, so a packet that would need one (an
 * inbound packet under an applying filter, an outbound packet with an SA
 * bundle) is dropped; one without a bundle under an on-demand filter waits
 * for the daemon's bundle. Packets that waited end here too. */
#include "ki/ki.h"
#include "ki/ki_byteorder.h"
#include "pktcore/disp_filt.h"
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

/* The filter's action on an outbound packet that asks for SAs. 1 when the
 * packet now belongs to the filter database (it waits for a bundle). */
static int outbound_apply(filt_t* f, pcap_head_t* head, const _kpair_sel* sel, int transport, int* passes) {
    uint32_t code = BUNDLE_NONE;
    bundle_t* b = filt_out_bundle_needed(f, sel, &code, !transport, 0, f->action == FILT_ACTION_APPLY, head);
    *passes = 0;
    if (b) {
        bundle_half_put(b, 0); /* the transforms that would apply it are not in the module */
        return 0;
    }
    if (code == BUNDLE_WAITING) return 1;
    *passes = code == BUNDLE_NONE_PASS;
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
            if (inbound) {
                passes = f->action == FILT_ACTION_APPLY_PASS; /* a plain packet under an applying filter */
            } else if (outbound_apply(f, head, &sel, transport, &passes)) {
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

void disp_filter_in(pcap_head_t* head) { decide(head, 1); }
void disp_filter_out(pcap_head_t* head) { decide(head, 0); }

void disp_filter_out_released(pcap_head_t* head, filt_t* f) {
    pcap_out_rec_t* rec = pcap_record_of(pcap_capture_of_head(head));
    bundle_t* b = rec->bundle;
    rec->bundle = NULL;
    if (b) bundle_half_put(b, 0);
    drop(head, 0, f, 0);
    filt_put(f);
}
