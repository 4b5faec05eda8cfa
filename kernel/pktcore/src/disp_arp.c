/* Proxy ARP for addresses that live only inside the module: inner addresses
 * IKE configuration gave to remote clients and the NAT ranges. The host
 * answers for them with the receiving interface's MAC address; every other
 * ARP packet passes untouched. */
#include "pktcore/disp_arp.h"

#include "ki/ki_byteorder.h"
#include "pktcore/disp_log.h"
#include "pktcore/filt.h"
#include "pktcore/kern_wrap.h"
#include "pktcore/ldef.h"
#include "pktcore/pcap_data.h"
#include "pktcore/sadb.h"

#define ARP_MIN 8u
#define ARP_SIZE 28u

static void drop(pcap_arp_rec_t* rec) {
    if (ksystem_log_level >= 1) disp_log_arp_event(DLI_ARP_DROP, rec->cap.buf);
    mrv_arp_pkt_drop(rec);
}

static int is_ethernet_ipv4_request(const uint8_t* a) {
    return ki_load_be16(a) == 1 && ki_load_be16(a + 2) == 0x0800 && a[4] == 6 && a[5] == 4 && ki_load_be16(a + 6) == 1;
}

/* Whether the module owns the address (as the packet carries it). */
static int module_owned(const uint8_t* addr) {
    uint32_t wire;
    ki_memcpy(&wire, addr, 4);
    return mrv_in_sadb_is_icfg(wire) || nat_ranges_check_addr(ki_load_be32(addr));
}

void disp_in_arp_answer(pcap_arp_rec_t* rec) {
    pcap_data_t** ref = &rec->cap.buf;
    uint32_t size = _pcap_packet_size(*ref);
    if (size < ARP_MIN) {
        drop(rec);
        return;
    }
    if (pktcore_disp_ha_is_passive()) {
        mrv_arp_pkt_pass(rec);
        return;
    }
    const uint8_t* a = _pcap_try_linearize_header(ref, ARP_MIN);
    if (!a) {
        drop(rec);
        return;
    }
    if (!is_ethernet_ipv4_request(a)) {
        mrv_arp_pkt_pass(rec);
        return;
    }
    if (size < ARP_SIZE || !(a = _pcap_try_linearize_header(ref, ARP_SIZE))) {
        drop(rec);
        return;
    }
    /* An announcement, or an address the module does not own: not ours to answer. */
    if (ki_memcmp(a + 14, a + 24, 4) == 0 || !module_owned(a + 24)) {
        mrv_arp_pkt_pass(rec);
        return;
    }
    uint8_t* w = _pcap_header_cow(ref);
    uint8_t* eth = w ? _pcap_header_ethernet_writable(*ref) : NULL;
    uint8_t hw[6];
    if (!w || !eth || pcap_in_pkt_arp_get_dev_hw(&rec->cap, hw, 6) != 0) {
        drop(rec);
        return;
    }
    uint8_t sender_ip[4];
    ki_store_be16(w + 6, 2);
    ki_memcpy(sender_ip, w + 14, 4);
    ki_memcpy(w + 14, w + 24, 4);
    ki_memcpy(w + 24, sender_ip, 4);
    ki_memcpy(eth, eth + 6, 6); /* back to whoever asked */
    ki_memcpy(eth + 6, hw, 6);
    ki_memcpy(w + 18, w + 8, 6); /* target hardware: the asker's */
    ki_memcpy(w + 8, hw, 6);
    if (ksystem_log_level > 1) disp_log_arp_event(DLI_ARP_SEND, *ref);
    mrv_arp_pkt_reply(rec);
}
