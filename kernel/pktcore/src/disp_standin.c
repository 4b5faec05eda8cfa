/* The dispatcher's entries: inbound packets go to the inbound dispatcher
 * (disp_in.c), outbound ones to the filter stage (disp_filter.c); tests may
 * take them instead. */
#include "ki/ki.h"
#include "ki/ki_byteorder.h"
#include "pktcore/ip_helpers.h"
#include "pktcore/disp_arp.h"
#include "pktcore/disp_eth.h"
#include "pktcore/disp_filt.h"
#include "pktcore/disp_in.h"
#include "pktcore/disp_stat.h"
#include "pktcore/pcap.h"

static const pcap_disp_override_t* g_override;

void pcap_disp_set_override(const pcap_disp_override_t* o) { __atomic_store_n(&g_override, o, __ATOMIC_SEQ_CST); }

static const pcap_disp_override_t* override_now(void) { return __atomic_load_n(&g_override, __ATOMIC_SEQ_CST); }

void _mrv_disp_in_arp(pcap_arp_rec_t* rec) {
    const pcap_disp_override_t* o = override_now();
    if (o && o->in_arp) {
        o->in_arp(rec);
        return;
    }
    disp_in_arp_answer(rec);
}

void _mrv_disp_in(pcap_head_t* head) {
    const pcap_disp_override_t* o = override_now();
    if (o && o->in) {
        o->in(head);
        return;
    }
    disp_in_dispatch(head);
}

void _mrv_disp_out(pcap_head_t* head, void* filter) {
    const pcap_disp_override_t* o = override_now();
    if (o && o->out) {
        o->out(head);
        return;
    }
    if (filter)
        disp_filter_out_released(head, filter);
    else
        disp_filter_out(head);
}

int pcap_wrap_process_eth_input_packet(pcap_data_t** ref, uint16_t index, uint16_t ethertype, uint16_t vlan) {
    const pcap_disp_override_t* o = override_now();
    return o && o->eth_input ? o->eth_input(ref, index, ethertype, vlan) : _mrv_disp_in_eth(index, ref, ethertype, vlan);
}

int pcap_wrap_process_ip_forward_packet(pcap_data_t** ref, uint16_t index, uint16_t* vlan) {
    const pcap_disp_override_t* o = override_now();
    return o && o->ip_forward ? o->ip_forward(ref, index, vlan) : _mrv_disp_forward_ip(index, ref, vlan);
}

/* ---- the host's test mode for the capture path: every packet passes ---- */
static void pass_in(pcap_head_t* head) {
    disp_stat_in_add(DS_IN_PACKETS, 1);
    disp_stat_in_add(DS_IN_BYTES, _pcap_packet_size(pcap_capture_of_head(head)->buf));
    disp_stat_in_add(DS_IN_PLAIN, 1);
    mrv_pkt_pass(head);
}

static void pass_out(pcap_head_t* head) {
    disp_stat_out_add(DS_OUT_PACKETS, 1);
    disp_stat_out_add(DS_OUT_BYTES, _pcap_packet_size(pcap_capture_of_head(head)->buf));
    disp_stat_out_add(DS_OUT_PLAIN, 1);
    mrv_pkt_pass(head);
}

const pcap_disp_override_t pcap_disp_pass_all = {NULL, pass_in, pass_out, NULL, NULL};

/* ---- the host's test mode: every outbound packet leaves transformed ----
 * The module then sends each packet itself, as it will ESP: a super-packet
 * is cut with the module's own segmentation (checksums computed), a partial
 * checksum is completed, a packet past the MTU without DF is fragmented. */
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

static int make_sendable(pcap_capture_t* cap, uint8_t flags) {
    pcap_data_t** ref = &cap->buf;
    uint32_t size = _pcap_packet_size(*ref);
    uint8_t* ip = _pcap_try_linearize_header(ref, 20);
    if (!ip) return 0;
    uint32_t ihl = (uint32_t)(ip[0] & 0x0F) * 4u;
    uint8_t proto = ip[9];
    uint32_t mss = pcap_out_tcp_mss(cap);
    if (ihl < 20 || size < ihl || !(ip = _pcap_try_linearize_header(ref, ihl))) return 0;
    if (mss && proto == 6 && size >= ihl + 20 && (ip = _pcap_try_linearize_header(ref, ihl + 20)) != NULL) {
        uint32_t thl = (uint32_t)(ip[ihl + 12] >> 4) * 4u;
        if (thl < 20 || size < ihl + thl || !_pcap_try_linearize_header(ref, ihl + thl)) return 0;
        return size <= ihl + thl + mss || segm_packet(ref, size, mss, ihl, thl, 1, 0) == 0;
    }
    if ((flags & PCAP_F_CSUM_PARTIAL) && !complete_checksum_at(ref, size, ihl, proto)) return 0;
    uint32_t mtu = pcap_out_pkt_get_mtu(cap);
    int df = (ki_load_be16((*ref)->data + 6) & 0x4000u) != 0;
    return mtu == 0 || size <= mtu || df || fragm_packet(ref, size, mtu, 0) == 0;
}

static void transform_out(pcap_head_t* head) {
    pcap_capture_t* cap = pcap_capture_of_head(head);
    disp_stat_out_add(DS_OUT_PACKETS, 1);
    disp_stat_out_add(DS_OUT_BYTES, _pcap_packet_size(cap->buf));
    if (!make_sendable(cap, head->flags)) {
        mrv_pkt_drop(head);
        return;
    }
    head->mark = 1;
    mrv_pkt_pass(head);
}

const pcap_disp_override_t pcap_disp_transform_out = {NULL, pass_in, transform_out, NULL, NULL};
