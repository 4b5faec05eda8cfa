/* The dispatcher's test modes: tables for pcap_disp_set_override that take
 * every packet in place of the dispatcher (see disp_test_modes.h). */
#include "disp_test_modes.h"

#include "ki/ki.h"
#include "ki/ki_byteorder.h"
#include "pktcore/disp_filt.h"
#include "pktcore/disp_stat.h"
#include "pktcore/ip_helpers.h"

/* ---- pass: every packet passes, as the capture path's tests want ---- */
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

/* ---- transform-out: every outbound packet leaves transformed ----
 * The module then sends each packet itself, as it will ESP: a super-packet
 * is cut with the module's own segmentation (checksums computed), a partial
 * checksum is completed, a packet past the MTU without DF is fragmented. */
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
    if ((flags & PCAP_F_CSUM_PARTIAL) && !pcap_complete_out_checksum(ref)) return 0;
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
