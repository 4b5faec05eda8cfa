/* The selector of the packet quoted in an ICMP error message. */
#include "ki/ki.h"
#include "ki/ki_byteorder.h"
#include "pktcore/ip_helpers.h"

void icmp_quoted_selector(const uint8_t* qh, const uint8_t* th, int inbound, pkt_sel_t* out) {
    uint32_t proto = qh[9];
    uint32_t src = ki_load_be32(qh + 12), dst = ki_load_be32(qh + 16);
    /* The quoted packet travelled the other way. */
    out->remote_addr = inbound ? dst : src;
    out->local_addr = inbound ? src : dst;
    uint32_t pp = proto << 24, rp = pp, lp = pp;
    if (proto == 1) {
        uint32_t type = th[0], code = th[1];
        uint32_t low = type == 0 || type == 8 ? ki_load_be16(th + 4) : code << 8;
        rp = lp = pp | type << 16 | low;
    } else if (proto == 6 || proto == 17) {
        uint32_t sport = ki_load_be16(th), dport = ki_load_be16(th + 2);
        rp = pp | (inbound ? dport : sport);
        lp = pp | (inbound ? sport : dport);
    }
    out->remote_pp = rp;
    out->local_pp = lp;
}

int _icmp_unreach_fill_inner_selector(pcap_head_t* pkt, const uint8_t* ip, pkt_sel_t* out) {
    pcap_data_t* b = pcap_capture_of_head(pkt)->buf;
    uint32_t ihl = (uint32_t)(ip[0] & 0x0F) * 4u;
    uint32_t at = ihl + 8; /* the quoted header */
    uint8_t q[60 + 8];
    uint32_t linear = _pcap_header_net_size(b);
    uint32_t size = _pcap_packet_size(b);
    if (size < at + 28) return 0;
    const uint8_t* qh;
    if (linear >= at + 28) {
        qh = ip + at;
    } else {
        _pcap_copy_bits(b, (int32_t)at, q, 28);
        qh = q;
    }
    uint32_t qihl = (uint32_t)(qh[0] & 0x0F) * 4u;
    if (qihl < 20) return 0;
    if (qihl > 20) {
        /* Options: the 8 transport bytes lie further on. */
        if (size < at + qihl + 8) return 0;
        if (linear >= at + qihl + 8) {
            qh = ip + at;
        } else {
            _pcap_copy_bits(b, (int32_t)at, q, qihl + 8);
            qh = q;
        }
    }
    icmp_quoted_selector(qh, qh + qihl, (pkt->flags & PCAP_F_INBOUND) != 0, out);
    return 1;
}
