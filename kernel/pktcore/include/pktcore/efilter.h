/* Ethernet filters: which frames of a bridged segment are carried through
 * the tunnel wrapped in IPv4, and how. Two lookup tables (wrapping by the
 * receiving interface, unwrapping by the interface the IPv4 packet came on),
 * each of four buckets of interface entries with per-VLAN sets; a set holds
 * exact filters in a tree, partial ones in a list and one catch-all. */
#ifndef PKTCORE_EFILTER_H
#define PKTCORE_EFILTER_H

#include <stdint.h>

#include "ki/ki.h"
#include "pktcore/kapi_drv_base.h"
#include "pktcore/ktree.h"

#ifdef __cplusplus
extern "C" {
#endif

#define EFILT_MAX 200000u
#define EFILT_LOAD_MIN 40u
#define EFILT_LOAD_MAX 1064u
#define EFILT_NAME_MAX 1024u

/* Classes: A, B and the type all zero; some zero; none zero. */
enum { EFILT_CATCH_ALL = 0, EFILT_PARTIAL = 1, EFILT_EXACT = 2 };

/* The frame selector: MAC A, MAC B, Ethernet type and VLAN (the tag control
 * field without its priority bits), all as in the frame; zero is "any". */
typedef struct efilt_sel {
    uint8_t a[6];
    uint8_t b[6];
    uint8_t type[2];
    uint8_t vlan[2];
} efilt_sel_t;

typedef struct efilter {
    ki_atomic_t refs;
    uint32_t handle[2];
    efilt_sel_t sel;
    uint16_t wrap_itf;
    uint16_t unwrap_itf;
    uint32_t remote_addr;
    uint32_t local_addr;
    uint8_t daemon_byte;
    uint8_t proto;
    uint8_t tos;
    uint8_t ttl;
    uint8_t cls;
    ktree_node_t hnode;
    kapi_prep_event_t ev; /* destroyed */
    struct {
        struct efilter* next; /* class 1 list */
        struct efilter* prev;
        ktree_node_t node; /* class 2 tree */
    } in_table[2];
    char name[];
} efilter_t;

int eth_filter_table_init(void);
void eth_filter_table_fini(void);
/* A record (reference count 1); none at the limit or without memory. */
efilter_t* eth_filter_create(uint16_t wrap_itf, uint16_t unwrap_itf, const efilt_sel_t* sel, uint32_t remote_addr,
                             uint32_t local_addr, uint8_t daemon_byte, uint8_t proto, uint8_t tos, uint8_t ttl,
                             const char* name, uint32_t name_len);
/* Enters it in the handle tree and both tables: 1, or 0 when the handle
 * exists, its place is taken or an entry cannot be made (nothing entered;
 * the caller frees the record). */
int eth_push_filter(efilter_t* f);
/* Reads a load request (40 to 1064 bytes) and loads the filter; 1 or 0. */
int eth_filter_load(const uint8_t* in, uint32_t len);
void efilt_kill_by_handle(const uint32_t handle[2]);
void kill_all_eth_filters(void);
/* The filter for a frame on an interface, with one more reference, or none:
 * macs are the frame's destination and source addresses; wrapping compares
 * A with the destination and B with the source, unwrapping the other way
 * round. ethertype and vlan are the frame's words as they stand in it (vlan
 * 0 without a tag; its priority bits are ignored). */
efilter_t* efilter_lookup(uint16_t itf, const uint8_t* macs, int wrapping, uint16_t ethertype, uint16_t vlan);
/* Drops a reference; the last one tells the daemon and frees the record. */
void eth_filter_put(efilter_t* f);
/* Ethernet filter records in existence. */
uint32_t eth_filter_records(void);

#ifdef __cplusplus
}
#endif

#endif
