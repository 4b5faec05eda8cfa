/* The dispatcher's entries until the dispatcher itself is in the module:
 * every captured packet is counted and passed, so that capture, rings,
 * workers, release and hand-back run for real. */
#include "ki/ki.h"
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
    mrv_arp_pkt_pass(rec);
}

void _mrv_disp_in(pcap_head_t* head) {
    const pcap_disp_override_t* o = override_now();
    if (o && o->in) {
        o->in(head);
        return;
    }
    pcap_capture_t* cap = pcap_capture_of_head(head);
    disp_stat_in_add(DS_IN_PACKETS, 1);
    disp_stat_in_add(DS_IN_BYTES, _pcap_packet_size(cap->buf));
    disp_stat_in_add(DS_IN_PLAIN, 1);
    mrv_pkt_pass(head);
}

void _mrv_disp_out(pcap_head_t* head, void* bundle) {
    (void)bundle;
    const pcap_disp_override_t* o = override_now();
    if (o && o->out) {
        o->out(head);
        return;
    }
    pcap_capture_t* cap = pcap_capture_of_head(head);
    disp_stat_out_add(DS_OUT_PACKETS, 1);
    disp_stat_out_add(DS_OUT_BYTES, _pcap_packet_size(cap->buf));
    disp_stat_out_add(DS_OUT_PLAIN, 1);
    mrv_pkt_pass(head);
}

int pcap_wrap_process_eth_input_packet(pcap_data_t** ref, uint16_t index, uint16_t ethertype, uint16_t vlan) {
    const pcap_disp_override_t* o = override_now();
    return o && o->eth_input ? o->eth_input(ref, index, ethertype, vlan) : 0;
}

int pcap_wrap_process_ip_forward_packet(pcap_data_t** ref, uint16_t index, uint16_t* vlan) {
    const pcap_disp_override_t* o = override_now();
    return o && o->ip_forward ? o->ip_forward(ref, index, vlan) : 0;
}
