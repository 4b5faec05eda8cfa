/* The NAPT binding store: every address-and-port (or ICMP id) translation the
 * translating procedures made, indexed per destination so that no two
 * bindings toward one destination share a translated endpoint, and the
 * choice of the translated endpoint of a new binding. Bindings are endpoint
 * dependent: one translated port serves many destinations at once.
 *
 * The records live inside the procedures' connection arguments; the store
 * only links them and allocates its own index entries (one per destination
 * address, and for TCP/UDP one per destination address and port). */
#ifndef PKTCORE_NAT_BINDING_H
#define PKTCORE_NAT_BINDING_H

#include <stdint.h>

#include "pktcore/ktree.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct napt_binding_rec {
    /* After insertion the index entry holding the record; before it the
     * upper end of the translated port (id) range (napt_binding_set_port_end). */
    void* owner;
    ktree_node_t orig_link;  /* untranslated set (reservations: reservation-endpoint set) */
    uint32_t orig_addr;      /* host order */
    ktree_node_t trans_link; /* translated set (reservations: reservation-port set) */
    uint32_t trans_addr;     /* before insertion: the lower end of the address range */
    ktree_node_t any_link;   /* any set of the destination address (TCP/UDP) */
    uint16_t orig_port;
    uint16_t trans_port; /* before insertion: the lower end of the port range */
    ktree_node_t hole_link;
} napt_binding_rec;

static inline void napt_binding_set_port_end(napt_binding_rec* r, uint16_t end) { r->owner = (void*)(uintptr_t)end; }

#define NAPT_PROTO_UDP 0
#define NAPT_PROTO_TCP 1

/* Results of the adding operations. */
#define NAPT_BIND_NEW 1        /* entered */
#define NAPT_BIND_EXISTS 0     /* same untranslated endpoint bound, its translation copied in */
#define NAPT_BIND_FOREIGN (-1) /* the same, but outside the requested address range */
#define NAPT_BIND_EXHAUSTED (-2)
#define NAPT_BIND_NOMEM (-3)

/* 1, or 0 with nothing left created. */
int napt_binding_init(void);
void napt_binding_fini(void);

/* The record holds the untranslated endpoint, the lower ends of the ranges
 * and the port range end; addr_end is the upper end of the address range. */
int _napt_tcp_udp_binding_add(uint32_t addr_end, uint32_t dst_addr, uint16_t dst_port, int proto, napt_binding_rec* r);
int _napt_icmp_binding_add(uint32_t addr_end, uint32_t dst_addr, napt_binding_rec* r);
void napt_tcp_udp_binding_remove(int proto, napt_binding_rec* r);
void napt_icmp_binding_remove(napt_binding_rec* r);

/* A reservation toward a destination address whose port is not known yet:
 * the record holds the untranslated endpoint, the translated address and the
 * port range. 1, -2 or -3. */
int _napt_tcp_udp_binding_reserve_port(uint32_t dst_addr, int proto, napt_binding_rec* r);
void napt_tcp_udp_binding_unreserve_port(int proto, napt_binding_rec* r);
/* Turns the reservation into a binding toward dst_port, entered as r: 1, 0
 * (the untranslated endpoint is bound there already: r takes its
 * translation), -2 (the reserved port is already bound toward that
 * destination: refused) or -3. The reservation is released in every case. */
int napt_tcp_udp_binding_resolve(uint16_t dst_port, int proto, napt_binding_rec* res, napt_binding_rec* r);

/* Index entries now allocated (destination addresses, destinations) of a
 * protocol (0 UDP, 1 TCP, 2 ICMP); for tests and statistics. */
void napt_binding_counts(int proto, uint32_t* addr_entries, uint32_t* dst_entries);

#ifdef __cplusplus
}
#endif

#endif
