/* Tunnel headers of outbound SAs (see disp_tunnel.h). */
#include "pktcore/disp_tunnel.h"

#include "ki/ki_byteorder.h"
#include "pktcore/ipcsum.h"

#define IPPROTO_IPIP_ 4
#define TUNNEL_TTL 255
#define IP_DF 0x40u /* in the first byte of the fragment field */

static ki_atomic_t _ip_id_counter;

void disp_tunnel_reset_ids(void) { KI_ATOMIC_SET(&_ip_id_counter, 0); }

int ip_prepend_one(pcap_data_t** ref, const in_out_context_t* t, int csum_deferred) {
    uint8_t* outer = _pcap_expand_header_net(ref, 0, 20, 0);
    if (!outer) return 0;
    uint8_t* inner = outer + 20;
    uint16_t old_word, new_word;
    ki_memcpy(&old_word, inner + 8, 2);
    inner[8]--;
    if (csum_deferred) {
        uint32_t words = inner[0] & 0x0Fu;
        inner[10] = inner[11] = 0;
        ki_store_le16(inner + 10, _pcap_ip_checksum(inner, words));
    } else {
        ki_memcpy(&new_word, inner + 8, 2);
        ipcsum_replace2(inner + 10, old_word, new_word);
    }
    uint32_t flags = t->c.flags;
    uint32_t df = sa_mode_bits(flags);
    sa_addr_port_t peer = sa_out_peer(t);
    uint16_t id = (uint16_t)KI_ATOMIC_INC_RETURN(&_ip_id_counter);
    outer[0] = 0x45;
    outer[1] = (flags & SA_F_FIXED_TOS) ? t->d.out.tos : inner[1];
    ki_store_be16(outer + 2, (uint16_t)(ki_load_be16(inner + 2) + 20u));
    ki_store_be16(outer + 4, id);
    outer[6] = df == SA_DF_COPY ? (uint8_t)(inner[6] & IP_DF) : df == SA_DF_SET ? (uint8_t)IP_DF : 0;
    outer[7] = 0;
    outer[8] = TUNNEL_TTL;
    outer[9] = IPPROTO_IPIP_;
    outer[10] = outer[11] = 0;
    ki_memcpy(outer + 12, &t->d.out.local_addr, 4);
    ki_memcpy(outer + 16, &peer.addr, 4);
    if (!csum_deferred) ki_store_le16(outer + 10, _pcap_ip_checksum(outer, 5));
    return 1;
}

static int has(const in_out_context_t* c, uint32_t f) { return (c->c.flags & f) != 0; }

in_out_context_t* _find_tunnel_sa(sa_bundle_sas_t* b) {
    if (b->count == 0) return NULL;
    in_out_context_t* first = sa_bundle_out(b, 0)->ctx;
    if (has(first, SA_F_TUNNEL)) return first;
    if (!has(first, SA_F_OPTIONAL)) return NULL;
    for (uint32_t i = 1; i < b->count; i++) {
        in_out_context_t* c = sa_bundle_out(b, i)->ctx;
        if (!has(c, SA_F_LEADER)) continue;
        if (has(c, SA_F_TUNNEL)) return has(c, SA_F_OPTIONAL) ? NULL : c;
        if (!has(c, SA_F_OPTIONAL)) return NULL;
    }
    return NULL;
}
