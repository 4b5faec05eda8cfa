/* SA database internals shared by its sources (and its tests): the trees
 * with their comparators, the lists, the global state. */
#ifndef PKTCORE_SADB_INTERNAL_H
#define PKTCORE_SADB_INTERNAL_H

#include <stddef.h>

#include "pktcore/sa_bundle.h"
#include "pktcore/sadb.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SA_CONTAINER(ptr, type, member) ((type*)((char*)(ptr)-offsetof(type, member)))

/* The icfg area in front of an inbound context in address mode 1. */
typedef struct sa_icfg_area {
    sa_node_t node;
    in_out_context_t* ctx;
} sa_icfg_area_t;

/* ---- trees ---- */

/* A comparator half: key less than (or bigger than) the node's member. */
typedef int (*sa_cmp_fn)(const void* key, const sa_node_t* node);
typedef int (*sa_visit_fn)(sa_node_t* node, void* arg);

/* Inserts n under key (the full key of n); when an equal member is present
 * it is returned and n is not inserted; none once n is in. */
sa_node_t* sa_tree_insert(sa_node_t** root, sa_node_t* n, const void* key, sa_cmp_fn less, sa_cmp_fn bigger);
/* Removes n, found by its full key; its colour becomes SA_NODE_OUT. 1, or 0
 * when n is in no tree (SA_NODE_OUT) or not in this one. */
int sa_tree_remove(sa_node_t** root, sa_node_t* n, const void* key, sa_cmp_fn less, sa_cmp_fn bigger);
/* The member with that key, or none. */
sa_node_t* sa_tree_find(sa_node_t* root, const void* key, sa_cmp_fn less, sa_cmp_fn bigger);
/* Visits a subtree, node before its left and right subtrees; stops at the first
 * non-zero visit and returns it. */
int _btree_walk_recursive(sa_node_t* node, sa_visit_fn visit, void* arg);
/* Visits every member whose key neither less nor bigger tells apart from key,
 * in tree order; stops at the first non-zero visit and returns it, 0 when
 * the range is empty. */
int _btree_walk_key_recursive(sa_cmp_fn less, sa_cmp_fn bigger, sa_node_t* root, const void* key, sa_visit_fn visit,
                              void* arg);
/* Depth of the tree (tests check the balance). */
uint32_t sa_tree_height(const sa_node_t* root);

/* Keys. */
typedef struct out_spi_peer_key {
    uint32_t spi;
    sa_addr_port_t peer;
    const void* ctx; /* tie-break of the full key */
} out_spi_peer_key_t;
typedef struct loc_key {
    uint16_t port;
    uint32_t addr;
    const void* ctx;
} loc_key_t;
typedef struct icfg_key {
    uint32_t addr;
    const void* ctx;
} icfg_key_t;

int idx_key_less(const void* key, const sa_node_t* n); /* key: const uint32_t* */
int idx_key_bigger(const void* key, const sa_node_t* n);
int isar_key_less(const void* key, const sa_node_t* n); /* key: const uint64_t* */
int isar_key_bigger(const void* key, const sa_node_t* n);
int in_spi_key_less(const void* key, const sa_node_t* n); /* key: const uint32_t* */
int in_spi_key_bigger(const void* key, const sa_node_t* n);
int out_spi_peer_key_ptr_less(const void* key, const sa_node_t* n); /* key: out_spi_peer_key_t, full */
int out_spi_peer_key_ptr_bigger(const void* key, const sa_node_t* n);
int out_spi_peer_any_key_less(const void* key, const sa_node_t* n); /* SPI and peer only */
int out_spi_peer_any_key_bigger(const void* key, const sa_node_t* n);
int loc_key_ptr_less(const void* key, const sa_node_t* n); /* key: loc_key_t, full */
int loc_key_ptr_bigger(const void* key, const sa_node_t* n);
int loc_any_key_less(const void* key, const sa_node_t* n); /* port and address */
int loc_any_key_bigger(const void* key, const sa_node_t* n);
int loc_any_port_less(const void* key, const sa_node_t* n); /* port only */
int loc_any_port_bigger(const void* key, const sa_node_t* n);
int icfg_key_ptr_less(const void* key, const sa_node_t* n); /* key: icfg_key_t, full */
int icfg_key_ptr_bigger(const void* key, const sa_node_t* n);
int icfg_any_key_less(const void* key, const sa_node_t* n); /* address only */
int icfg_any_key_bigger(const void* key, const sa_node_t* n);

/* Members of the trees. */
static inline __sa_base_t* sa_of_idx_node(const sa_node_t* n) { return SA_CONTAINER(n, __sa_base_t, idx_node); }
static inline __sa_base_t* sa_of_spi_node(const sa_node_t* n) { return SA_CONTAINER(n, __sa_base_t, spi_node); }
static inline in_out_context_t* sa_of_loc_node(const sa_node_t* n) {
    return SA_CONTAINER(n, in_out_context_t, d.out.loc_node);
}
static inline in_out_context_t* sa_of_icfg_node(const sa_node_t* n) {
    return SA_CONTAINER(n, sa_icfg_area_t, node)->ctx;
}
static inline ike_sa_t* ike_of_node(const sa_node_t* n) { return SA_CONTAINER(n, ike_sa_t, node); }
static inline in_out_context_t* io_of(__sa_base_t* c) { return SA_CONTAINER(c, in_out_context_t, c); }
static inline del_context_t* del_of(__sa_base_t* c) { return SA_CONTAINER(c, del_context_t, c); }

/* ---- lists ---- */
void sa_list_init(sa_link_t* head);
int sa_list_empty(const sa_link_t* head);
void sa_list_add_tail(sa_link_t* head, sa_link_t* link);
void sa_list_add_head(sa_link_t* head, sa_link_t* link);
/* Takes a member out; its prev becomes none. */
void sa_list_del(sa_link_t* link);
/* Moves every member of from to the end of to. */
void sa_list_splice_tail(sa_link_t* to, sa_link_t* from);
/* Expiry-sorted lists (earliest first): a member goes after the last member
 * whose expiry is not later (signed difference, so the clock may wrap), so
 * equal seconds keep their insertion order. A member keeps the second it had
 * when inserted. */
void sa_expiry_list_init(sa_expiry_list_t* list);
void insert_into_lifetime_list_unlocked(sa_expiry_list_t* list, sa_expiry_link_t* member,
                                        uint32_t (*expiry_of)(const sa_link_t*));
/* Takes a member out of its list, sorted or not; nothing when in none. */
void sa_expiry_del(sa_expiry_link_t* member);
uint32_t group_soft_exp_time_cb(const sa_link_t* l);
uint32_t group_hard_exp_time_cb(const sa_link_t* l);
uint32_t del_sa_exp_time_cb(const sa_link_t* l);

/* ---- global state ---- */
extern sa_tree_t _idx_tree;
extern sa_tree_t _in_spi_tree[SA_PROTO_COUNT];
extern sa_tree_t _out_spi_peer_tree[SA_PROTO_COUNT];
extern sa_tree_t _isar_tree;
extern sa_tree_t _loc_tree[2];
extern sa_tree_t _arp_tree;
extern sa_expiry_list_t _group_lifetime_list;
extern sa_expiry_list_t _group_lifetime_soft_expired_list;
extern sa_link_t _group_expired_list;
extern sa_expiry_list_t _del_lifetime_list;
extern sa_link_t _del_expired_list;
extern KSYNC _del_lifetime_sync;
extern KSYNC _group_lifetime_sync;
extern ki_atomic_t esp_udp_local_port;
extern ki_atomic_t _inv_spi_last_seconds;
extern ki_atomic_t _inv_spi_count;

/* Takes every bundle entry off the context's list and marks its bundle
 * expired; each entry's half is held and the entry chained on *held (through
 * link.next; link.prev stays none) for sa_run_bundle_kills, which the caller
 * runs once every database lock is off. */
void sa_kill_context_bundles(in_out_context_t* ctx, sa_bundle_entry_t** held);
/* Tells each held bundle's owner that its half lost an SA, then drops the hold. */
void sa_run_bundle_kills(sa_bundle_entry_t* held);
/* Gives a floating context the peer (an outbound one re-sorted in its SPI
 * tree, unless a kill took it out already). */
void sa_move_floating_peer(in_out_context_t* ctx, sa_addr_port_t peer);

/* The protocol index of a context (from its owning SPI tree). */
uint32_t sa_proto_index(const __sa_base_t* c);
/* The IP protocol number of a protocol index: 51, 50 or 108. */
uint8_t sa_proto_number(uint32_t proto);
/* The local-endpoint tree of an outbound context's ESP-in-UDP header length (8: 0, 16: 1), or -1. */
int sa_loc_tree_index(uint32_t flags);

/* Full keys of a context's members. */
out_spi_peer_key_t sa_out_key(const in_out_context_t* ctx);
loc_key_t sa_loc_key(const in_out_context_t* ctx);
icfg_key_t sa_icfg_key(const in_out_context_t* ctx);

/* Destroys a group's mutex and frees it (not its record). */
void sa_group_destroy(sa_group_t* g);

/* The invalid-SPI report limiter: 1 when this miss may be reported. */
int sadb_inv_spi_may_report(uint32_t now);

#ifdef __cplusplus
}
#endif

#endif
