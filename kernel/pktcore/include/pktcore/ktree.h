/* An intrusive balanced search tree (AVL) for the module's indexes: the
 * filter handle trees, the child trees of filters, the selector groups and
 * the Ethernet filter sets. A node lives inside its owner; the tree never
 * allocates. Callers hold whatever lock guards the tree. */
#ifndef PKTCORE_KTREE_H
#define PKTCORE_KTREE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ktree_node {
    struct ktree_node* left;
    struct ktree_node* right;
    struct ktree_node* parent;
    int32_t height; /* 0 while the node is in no tree */
} ktree_node_t;

/* Orders two nodes: negative, 0 (the same key) or positive. */
typedef int (*ktree_cmp_fn)(const ktree_node_t* a, const ktree_node_t* b);
/* Orders a key against a node. */
typedef int (*ktree_key_cmp_fn)(const void* key, const ktree_node_t* n);

typedef struct ktree {
    ktree_node_t* root;
    uint32_t count;
} ktree_t;

#define KTREE_ENTRY(node, type, member) ((type*)((char*)(node)-offsetof(type, member)))

static inline void ktree_init(ktree_t* t) {
    t->root = NULL;
    t->count = 0;
}
static inline int ktree_node_linked(const ktree_node_t* n) { return n->height != 0; }

/* Inserts n; when a node with the same key is there, leaves the tree as it
 * was and returns that node, else returns none. */
ktree_node_t* ktree_insert(ktree_t* t, ktree_node_t* n, ktree_cmp_fn cmp);
/* Takes a linked node out (a node in no tree is left alone). */
void ktree_remove(ktree_t* t, ktree_node_t* n);
/* The node with the key, or none. */
ktree_node_t* ktree_find(const ktree_t* t, const void* key, ktree_key_cmp_fn cmp);
/* In-order walk: the smallest node, the next one, or none. */
ktree_node_t* ktree_first(const ktree_t* t);
ktree_node_t* ktree_next(const ktree_node_t* n);
ktree_node_t* ktree_prev(const ktree_node_t* n);
/* The smallest node not below the key, or none. */
ktree_node_t* ktree_lower_bound(const ktree_t* t, const void* key, ktree_key_cmp_fn cmp);
/* The greatest node not above the key, or none. */
ktree_node_t* ktree_floor(const ktree_t* t, const void* key, ktree_key_cmp_fn cmp);
/* Empties the tree without touching the nodes' owners; every node is marked unlinked. */
void ktree_clear(ktree_t* t);

#ifdef __cplusplus
}
#endif

#endif
