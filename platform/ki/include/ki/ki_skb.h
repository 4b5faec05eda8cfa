/* Socket buffers in user space: the subset of the kernel's buffer model that
 * the packet module's buffer code works on - linear head room, data and tail
 * room, paged data, clones sharing their data, shared buffers and chains -
 * so that module code meets the same cases it would meet in the kernel. */
#ifndef KI_KI_SKB_H
#define KI_KI_SKB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KI_PAGE_SIZE 4096u
#define KI_SKB_MAX_FRAGS 17u

enum { KI_CHECKSUM_NONE = 0, KI_CHECKSUM_UNNECESSARY = 1, KI_CHECKSUM_COMPLETE = 2, KI_CHECKSUM_PARTIAL = 3 };

typedef struct ki_net_device {
    char name[16];
    uint16_t hard_header_len;
    uint16_t needed_headroom;
    int has_header_ops;
    uint8_t dev_addr[6];
    uint32_t mtu;
    int ifindex;
    uint32_t flags;    /* KI_IFF_* */
    uint32_t features; /* KI_NETIF_F_* */
    int refcnt;        /* references held by captured packets */
} ki_net_device_t;

#define KI_IFF_LOOPBACK 0x8u
#define KI_NETIF_F_HW_VLAN_TX 0x80u
#define KI_VLAN_TAG_PRESENT 0x1000u

static inline void ki_dev_hold(ki_net_device_t* d) { __atomic_add_fetch(&d->refcnt, 1, __ATOMIC_SEQ_CST); }
static inline void ki_dev_put(ki_net_device_t* d) { __atomic_sub_fetch(&d->refcnt, 1, __ATOMIC_SEQ_CST); }

typedef struct ki_dst {
    ki_net_device_t* dev;
    uint32_t mtu;
} ki_dst_t;

typedef struct ki_page {
    int refs;
    uint8_t bytes[KI_PAGE_SIZE];
} ki_page_t;

typedef struct ki_skb_frag {
    ki_page_t* page;
    uint32_t off;
    uint32_t size;
} ki_skb_frag_t;

/* Shared by a buffer and its clones: the data reference count, the head and the pages. */
typedef struct ki_skb_shinfo {
    int dataref;
    uint8_t cls; /* the size class the data came from */
    uint8_t* head;
    uint32_t nr_frags;
    ki_skb_frag_t frags[KI_SKB_MAX_FRAGS];
    uint16_t gso_size;
    uint16_t gso_segs;
} ki_skb_shinfo_t;

typedef struct ki_skb {
    struct ki_skb* next;
    int users;
    uint8_t cloned;
    uint8_t ip_summed;
    uint16_t mac_len;
    uint16_t protocol; /* network order, as the kernel keeps it */
    uint8_t* head;
    uint8_t* data;
    uint32_t tail; /* offsets from head */
    uint32_t end;
    uint32_t len;
    uint32_t data_len;  /* paged part of len */
    int32_t mac_header; /* offsets from head, -1 unset */
    int32_t network_header;
    int32_t transport_header;
    uint32_t csum_start;  /* CHECKSUM_PARTIAL: the sum starts here (offset from head) */
    uint16_t csum_offset; /* and is stored this far behind csum_start */
    uint32_t mark;
    uint32_t priority;
    uint32_t truesize;
    uint16_t vlan_tci; /* accelerated tag, KI_VLAN_TAG_PRESENT when set */
    /* Run when the last user frees the buffer (not copied to clones or copies):
     * the capture back ends learn here that a packet was dropped. */
    void (*destructor)(struct ki_skb* skb);
    void* nf_owner; /* the capture back end's record of a queued packet */
    ki_net_device_t* dev;
    ki_dst_t* dst;
    ki_skb_shinfo_t* shinfo;
} ki_skb_t;

/* A buffer with at least size bytes of room (not cleared); none when memory is short. */
ki_skb_t* ki_alloc_skb(uint32_t size, int may_sleep);
/* Drops one reference on buffer data (a capture back end that holds the data
 * of a queued packet releases it with this). */
void ki_skb_data_put(ki_skb_shinfo_t* shinfo);
void ki_kfree_skb(ki_skb_t* skb);
ki_skb_t* ki_skb_get(ki_skb_t* skb);
ki_skb_t* ki_skb_clone(ki_skb_t* skb, int may_sleep);
/* A private linear copy with the given room (skb_copy keeps the buffer's own). */
ki_skb_t* ki_skb_copy(const ki_skb_t* skb, int may_sleep);
ki_skb_t* ki_skb_copy_expand(const ki_skb_t* skb, uint32_t headroom, uint32_t tailroom, int may_sleep);
/* Private data with more room at the head and the tail; 0, or -12. */
int ki_pskb_expand_head(ki_skb_t* skb, uint32_t nhead, uint32_t ntail, int may_sleep);
/* Pulls delta paged bytes into the linear part; the new tail, or none. */
uint8_t* ki_pskb_pull_tail(ki_skb_t* skb, uint32_t delta);
int ki_skb_linearize(ki_skb_t* skb);
/* Cuts to len bytes (the buffer's data is made private when shared); 0 or -12. */
int ki_pskb_trim(ki_skb_t* skb, uint32_t len);
/* Appends n bytes as paged data (tests build paged buffers with it). */
int ki_skb_add_frag(ki_skb_t* skb, const void* bytes, uint32_t n);
int ki_skb_copy_bits(const ki_skb_t* skb, uint32_t offset, void* to, uint32_t len);
/* Calls fn for each contiguous piece of [offset, offset + len) of the data, in
 * order (linear part, then pages); 0, or -14 when the range is not all there. */
typedef void (*ki_skb_chunk_fn)(const uint8_t* bytes, uint32_t n, void* arg);
int ki_skb_walk(const ki_skb_t* skb, uint32_t offset, uint32_t len, ki_skb_chunk_fn fn, void* arg);
/* The Internet checksum (RFC 1071) of [offset, offset + len) of the data plus
 * initial (a pseudo-header sum in big-endian words), to be stored big-endian:
 * what the stack computes for a packet the platform builds or completes. */
uint16_t ki_skb_checksum(const ki_skb_t* skb, uint32_t offset, uint32_t len, uint32_t initial);
/* Copies the fields that describe the packet, not where its headers lie. */
void ki_skb_copy_meta(ki_skb_t* to, const ki_skb_t* from);
/* The same, and the header offsets, shifted to the other buffer's headroom. */
void ki_skb_copy_header(ki_skb_t* to, const ki_skb_t* from);

static inline uint8_t* ki_skb_put(ki_skb_t* s, uint32_t n) {
    uint8_t* p = s->head + s->tail;
    s->tail += n;
    s->len += n;
    return p;
}
static inline uint8_t* ki_skb_push(ki_skb_t* s, uint32_t n) {
    s->data -= n;
    s->len += n;
    return s->data;
}
static inline uint8_t* ki_skb_pull(ki_skb_t* s, uint32_t n) {
    s->data += n;
    s->len -= n;
    return s->data;
}
static inline void ki_skb_reserve(ki_skb_t* s, uint32_t n) {
    s->data += n;
    s->tail += n;
}
static inline uint32_t ki_skb_headroom(const ki_skb_t* s) { return (uint32_t)(s->data - s->head); }
static inline uint32_t ki_skb_headlen(const ki_skb_t* s) { return s->len - s->data_len; }
static inline uint32_t ki_skb_tailroom(const ki_skb_t* s) { return s->data_len ? 0 : s->end - s->tail; }
static inline uint32_t ki_skb_end_room(const ki_skb_t* s) { return s->end - s->tail; }
static inline int ki_skb_shared(const ki_skb_t* s) { return s->users > 1; }
static inline int ki_skb_cloned(const ki_skb_t* s) { return s->cloned && s->shinfo->dataref > 1; }
static inline uint8_t* ki_skb_network_header(const ki_skb_t* s) { return s->head + s->network_header; }
static inline uint8_t* ki_skb_mac_header(const ki_skb_t* s) { return s->head + s->mac_header; }
static inline void ki_skb_reset_network_header(ki_skb_t* s) { s->network_header = (int32_t)(s->data - s->head); }
static inline void ki_skb_set_transport_header(ki_skb_t* s, int off) {
    s->transport_header = (int32_t)(s->data - s->head) + off;
}

#ifdef __cplusplus
}
#endif

#endif
