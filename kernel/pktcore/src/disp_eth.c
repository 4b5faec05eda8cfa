/* Ethernet over IPv4 (see disp_eth.h): frames that match an Ethernet filter
 * travel as the payload of an IPv4 header the filter describes, behind a
 * 2-byte VLAN word. */
#include "pktcore/disp_eth.h"

#include "ki/ki_byteorder.h"
#include "pktcore/efilter.h"

#define WRAP_HEAD 16u /* VLAN word, destination and source MAC, ethertype */

int _mrv_disp_in_eth(uint16_t index, pcap_data_t** ref, uint16_t ethertype, uint16_t vlan) {
    /* The filters compare the ethertype as it stands in the frame. */
    efilter_t* f = efilter_lookup(index, _pcap_header_mac(*ref), 1, ki_htons(ethertype), vlan);
    if (!f) return 0;
    int rc = 1;
    if (!_pcap_l2_ip_encap(ref, 0)) {
        rc = -1;
    } else {
        for (pcap_data_t* b = *ref; b; b = _pcap_get_next_data(b)) {
            uint8_t* ip = _pcap_header_net_writable(b);
            if (!ip) {
                rc = -1;
                break;
            }
            ip[0] = 0x45;
            ip[1] = f->tos;
            ki_store_be16(ip + 2, (uint16_t)_pcap_fragment_size(b));
            ki_store_be16(ip + 4, 0);
            ki_store_be16(ip + 6, 0x4000); /* DF: the frame is never cut */
            ip[8] = f->ttl;
            ip[9] = f->proto;
            ip[10] = ip[11] = 0;
            ki_memcpy(ip + 12, &f->local_addr, 4);
            ki_memcpy(ip + 16, &f->remote_addr, 4);
            ki_store_le16(ip + 10, _pcap_ip_checksum(ip, 5));
            ki_memcpy(ip + 20, &vlan, 2);
        }
    }
    eth_filter_put(f);
    return rc;
}

int _mrv_disp_forward_ip(uint16_t index, pcap_data_t** ref, uint16_t* vlan_out) {
    uint32_t size = _pcap_packet_size(*ref);
    if (size <= 35) return 0;
    uint8_t ip[20];
    _pcap_copy_bits(*ref, 0, ip, sizeof ip);
    uint32_t hl = (ip[0] & 0x0Fu) * 4u;
    uint32_t total = ki_load_be16(ip + 2);
    if ((ip[0] >> 4) != 4 || hl < 20 || hl + WRAP_HEAD > size || total > size || total < hl + WRAP_HEAD) return 0;
    uint8_t w[WRAP_HEAD];
    _pcap_copy_bits(*ref, (int32_t)hl, w, sizeof w);
    uint16_t vlan, ethertype;
    ki_memcpy(&vlan, w, 2);
    ki_memcpy(&ethertype, w + 14, 2);
    efilter_t* f = efilter_lookup(index, w + 2, 0, ethertype, vlan);
    if (!f) return 0;
    int rc = 0;
    /* Only the filter's own peer may hand us a frame. */
    if (ki_memcmp(ip + 12, &f->remote_addr, 4) == 0 && ki_memcmp(ip + 16, &f->local_addr, 4) == 0 &&
        ip[9] == f->proto) {
        if (_pcap_l2_ip_decap(ref, hl - 20) == 0) {
            *vlan_out = vlan;
            rc = 1;
        } else {
            rc = -1;
        }
    }
    eth_filter_put(f);
    return rc;
}
