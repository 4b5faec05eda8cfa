/* The dispatcher's entries: inbound packets go to the inbound dispatcher
 * (disp_in.c), outbound ones to the filter stage (disp_filter.c); a test may
 * install a table that takes them instead. */
#include "ki/ki.h"
#include "pktcore/disp_arp.h"
#include "pktcore/disp_eth.h"
#include "pktcore/disp_filt.h"
#include "pktcore/disp_in.h"
#include "pktcore/pcap.h"

/* Routes a captured packet either to a member of an installed override table or to the built-in
   dispatcher. A table may fill only some members: an empty one, like no table at all, leaves that
   entry to the default code. The pointer is shared by the entries and is read and written
   atomically; the table itself is not copied, so it must stay valid while it is installed. */
static const pcap_disp_override_t* g_override;

void pcap_disp_set_override(const pcap_disp_override_t* o) { __atomic_store_n(&g_override, o, __ATOMIC_SEQ_CST); }

static const pcap_disp_override_t* override_now(void) { return __atomic_load_n(&g_override, __ATOMIC_SEQ_CST); }

void _mrv_disp_in_arp(pcap_arp_rec_t* rec) {
    /* The pointer is loaded once per call, so a table change in between cannot separate the null
       test from the call. */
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
    return o && o->eth_input ? o->eth_input(ref, index, ethertype, vlan)
                             : _mrv_disp_in_eth(index, ref, ethertype, vlan);
}

int pcap_wrap_process_ip_forward_packet(pcap_data_t** ref, uint16_t index, uint16_t* vlan) {
    const pcap_disp_override_t* o = override_now();
    return o && o->ip_forward ? o->ip_forward(ref, index, vlan) : _mrv_disp_forward_ip(index, ref, vlan);
}
