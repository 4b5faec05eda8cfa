/* The kernel SA database: the records of every IPsec SA the daemon installed
 * (inbound, outbound and delayed-delete contexts), the pairs and groups that
 * tie them together for expiry, one record per IKE SA reference, the lookup
 * trees and the ordered lifetime lists.
 *
 * Every tree is a root with a reader/writer lock; the packet path takes only
 * the read lock of the one tree it searches, and a lookup returns its context
 * with one more reference, which the holder drops with mrv_sa_release. A
 * context is destroyed when its count reaches zero, on whatever thread that
 * is. Lock order: _idx_tree, _isar_tree, one SPI tree, a bundle-list lock;
 * _idx_tree (read) before a _loc_tree, the _arp_tree or a lifetime mutex. */
#ifndef PKTCORE_SADB_H
#define PKTCORE_SADB_H

#include <stdint.h>

#include "ki/ki.h"
#include "pktcore/cp_kernel.h"
#include "pktcore/kapi_drv_base.h"
#include "pktcore/kdisp.h"
#include "pktcore/pcap_data.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the context flags word ---- */
#define SA_KIND_MASK 0x3u
#define SA_KIND_IN 0u
#define SA_KIND_OUT 1u
#define SA_KIND_DEL 2u
#define SA_F_UDP_SHIFT 2
#define SA_F_UDP_MASK (0x1Fu << SA_F_UDP_SHIFT) /* ESP-in-UDP header length: 0, 8 or 16 */
#define SA_F_FLOATING (1u << 7)                 /* the peer's UDP endpoint may move */
#define SA_F_LIMITS (1u << 8)                   /* traffic (byte) limits present */
#define SA_F_TUNNEL (1u << 9)
#define SA_F_AWAIT_FIRST (1u << 10)   /* awaiting the first inbound packet */
#define SA_F_MAY_BE_ABSENT (1u << 11) /* a packet may lack this SA's layer */
#define SA_F_LEADER (1u << 12)        /* group leader in the context's direction */
#define SA_F_OPTIONAL (1u << 13)
#define SA_F_PARALLEL (1u << 14) /* transformed on several workers at once */
#define SA_F_MODE_SHIFT 15
#define SA_F_MODE_MASK (3u << SA_F_MODE_SHIFT) /* inbound address mode / outbound DF mode */
#define SA_F_FIXED_TOS (1u << 17)
/* Outbound fragmentation: a tunnel's packet may be fragmented after the
 * tunnel (18); with DF, a datagram's fragments may be protected one by one
 * (19); DF may be overridden (20); 21 to 23 make this SA's own 18 to 20 binding. */
#define SA_F_FRAG_AFTER (1u << 18)
#define SA_F_FRAG_EACH (1u << 19)
#define SA_F_DF_OVERRIDE (1u << 20)
#define SA_F_FRAG_AFTER_BINDS (1u << 21)
#define SA_F_FRAG_EACH_BINDS (1u << 22)
#define SA_F_DF_OVERRIDE_BINDS (1u << 23)
#define SA_F_TFC (1u << 24) /* ESP pads short packets */
#define SA_F_REPLAY_SHIFT 28
#define SA_F_REPLAY_MASK (3u << SA_F_REPLAY_SHIFT)
#define SA_F_INTEG_SHIFT 30
#define SA_F_INTEG_MASK (3u << SA_F_INTEG_SHIFT)

#define SA_REPLAY_NONE 0u
#define SA_REPLAY_32 1u
#define SA_REPLAY_ESN 2u
#define SA_INTEG_NONE 0u
#define SA_INTEG_COMBINED 1u
#define SA_INTEG_SEPARATE 2u
#define SA_ADDR_MODE_ICFG 1u

static inline uint32_t sa_kind(uint32_t f) { return f & SA_KIND_MASK; }
static inline uint32_t sa_udp_len(uint32_t f) { return (f & SA_F_UDP_MASK) >> SA_F_UDP_SHIFT; }
static inline uint32_t sa_mode_bits(uint32_t f) { return (f & SA_F_MODE_MASK) >> SA_F_MODE_SHIFT; }
static inline uint32_t sa_replay_mode(uint32_t f) { return (f & SA_F_REPLAY_MASK) >> SA_F_REPLAY_SHIFT; }
static inline uint32_t sa_integ_mode(uint32_t f) { return (f & SA_F_INTEG_MASK) >> SA_F_INTEG_SHIFT; }

/* Protocol indexes (the order of the protocol module table). */
#define SA_PROTO_AH 0u
#define SA_PROTO_ESP 1u
#define SA_PROTO_PCP 2u
#define SA_PROTO_COUNT 3u
/* The protocol's character in requests ('3', '2', 'l'), or SA_PROTO_COUNT. */
uint32_t sa_proto_of_char(uint8_t c);

/* Notification state bits of a group. */
#define SA_NS_IN_TRAFFIC_HARD 0x01u
#define SA_NS_OUT_TRAFFIC_HARD 0x02u
#define SA_NS_TIME_HARD 0x04u
#define SA_NS_SEQ_EXHAUSTED 0x08u
#define SA_NS_SOFT_REPORTED 0x10u
#define SA_NS_HARD_REPORTED 0x20u
#define SA_NS_RECENT_TRAFFIC 0x40u
/* Link flags of a group. */
#define SA_LF_UNLINKED 0x01u
#define SA_LF_IN_KILLED 0x02u
#define SA_LF_OUT_KILLED 0x04u

/* The value a last-traffic second starts with: never. */
#define SA_NEVER_OFFSET 0x80000000u

/* ---- building blocks ---- */

/* A tree node; colour -1: in no tree (a node that carries it is not removed again). */
typedef struct sa_node {
    struct sa_node* left;
    struct sa_node* right;
    int32_t colour;
} sa_node_t;
#define SA_NODE_OUT (-1)

/* A link of a circular list; prev is none while the member is in no list. */
typedef struct sa_link {
    struct sa_link* next;
    struct sa_link* prev;
} sa_link_t;

struct sa_expiry_list;

/* A member of a list sorted by an expiry second. Besides its link it has a
 * node in the list's tree, so that an insertion finds its place in
 * logarithmic time instead of walking the list. */
typedef struct sa_expiry_link {
    sa_link_t link; /* prev none while in no list */
    sa_node_t node;
    uint32_t second;             /* its expiry second when it was inserted */
    uint64_t seq;                /* insertion order among equal seconds */
    struct sa_expiry_list* list; /* the sorted list holding it, or none */
} sa_expiry_link_t;

/* The head of such a list and its tree, in the same order. */
typedef struct sa_expiry_list {
    sa_link_t head;
    sa_node_t* root;
    uint64_t next_seq;
    uint32_t anchor; /* seconds order as offsets from it */
} sa_expiry_list_t;

/* A tree: root and reader/writer lock. */
typedef struct sa_tree {
    sa_node_t* root;
    KRWSYNC lock;
} sa_tree_t;

/* An address and port side, both as the packet carries them (network order
 * bytes loaded little-endian, as the channel records are read). */
typedef struct sa_addr_port {
    uint32_t addr;
    uint16_t port;
} sa_addr_port_t;

/* A selector range of one side of a flow (_krange_sel), host-order words:
 * the protocol in the top byte of a protocol-and-port word. */
typedef struct krange_sel {
    uint32_t lo_addr, lo_word, hi_addr, hi_word;
} krange_sel_t;

/* The selector block: source-side ranges first. */
typedef struct sa_selectors {
    uint32_t src_count;
    uint32_t total;
    krange_sel_t ranges[];
} sa_selectors_t;

/* ---- records ---- */

/* One record per IKE SA reference. */
typedef struct ike_sa {
    sa_node_t node;
    sa_link_t contexts; /* every context installed under the reference */
    uint64_t ref;       /* current reference */
    uint64_t reported_ref;
    sa_addr_port_t peer;
    uint32_t dpd_interval; /* seconds; 0 = no dead-peer detection */
    KSYNC event_lock;      /* guards the two references */
    KSYNC peer_lock;       /* guards the peer endpoint */
    ki_atomic_t last_inbound;
    kapi_prep_event_t peer_changed_ev; /* sa_app 2 */
    kapi_prep_event_t ref_updated_ev;  /* sa_app 3 */
    kapi_prep_event_t start_dpd_ev;    /* sa_app 0 */
} ike_sa_t;

struct in_out_context;

/* The SAs that expire together. */
typedef struct sa_group {
    sa_expiry_link_t lifetime; /* link.prev none while in no lifetime list */
    sa_link_t pairs;
    ike_sa_t* ike;
    uint32_t soft; /* absolute seconds; soft later than hard: no time lifetime */
    uint32_t hard;
    KSYNC lock;
    uint8_t state;      /* SA_NS_* */
    uint8_t link_flags; /* SA_LF_* */
    uint8_t delisted;   /* left the lifetime lists for good (reported hard) */
} sa_group_t;

/* The two directions of one SA. */
typedef struct sa_pair {
    sa_group_t* group;
    sa_link_t link; /* in the group's pair list */
    struct in_out_context* in;
    struct in_out_context* out;
} sa_pair_t;

struct pmodule;

/* The part every context starts with (__sa_base_t holds SPI and index). */
typedef struct __sa_base_t {
    uint32_t flags;
    sa_link_t ike_link; /* in the record's context list */
    sa_node_t idx_node;
    sa_node_t spi_node;
    sa_tree_t* spi_tree; /* owning SPI tree; also names the protocol */
    uint32_t spi;        /* as carried in the packet */
    uint32_t idx;
    ki_atomic_t refs;
    const struct pmodule* pmodule;
} __sa_base_t;

/* A delayed-delete marker. */
typedef struct del_context {
    __sa_base_t c;
    sa_expiry_link_t del_link;
    ike_sa_t* ike;
    uint32_t expiry; /* absolute second */
} del_context_t;

typedef struct sa_limits {
    uint64_t soft, hard; /* bytes */
} sa_limits_t;

/* The queue through which the dispatcher runs a non-parallel SA's packets one at a time. */
typedef struct sa_serial {
    void* head;
    void* tail;
    uint8_t busy;
    KDISP_LOCK lock;
} sa_serial_t;

/* Statistics counters. */
#define SA_IN_STATS 8
#define SA_OUT_STATS 6
#define SA_OUT_STAT_PACKETS 0
#define SA_IN_STAT_PACKETS 0
#define SA_OUT_STAT_COMP_PACKETS 3
#define SA_OUT_STAT_COMP_BEFORE 4
#define SA_OUT_STAT_COMP_AFTER 5
#define SA_IN_STAT_DECOMP_BYTES 7

/* Protocol data (the open operations check and normalise it). */
typedef struct sa_proto_data {
    uint16_t block;  /* ESP padding boundary */
    uint16_t iv_len; /* ESP */
    uint16_t icv_len;
    uint64_t cipher_handle; /* ESP cipher; IPComp compressor */
    uint64_t integ_handle;  /* ESP integrity (mode 2); AH */
    CP_KALG* cipher;        /* referenced by open_ctx, dropped by close_crypto */
    CP_KALG* integ;
} sa_proto_data_t;

/* An inbound or outbound context. */
typedef struct in_out_context {
    __sa_base_t c;
    sa_pair_t* pair;   /* none once unlinked by a kill */
    sa_link_t bundles; /* entries of the bundles that use the context */
    KRWSYNC bundle_lock;
    ki_atomic_t last_traffic;
    uint8_t awaiting_first;
    uint8_t log;  /* bits 0-6 level, bit 7 verbose */
    uint32_t dpd; /* 1 when the record had a DPD interval at installation */
    union {
        uint64_t plain;
        ki_atomic64_t* cell; /* parallel SA */
    } traffic;
    char* name;           /* transform name */
    uint8_t identity[20]; /* the SA identity block the packet events carry */
    sa_limits_t* limits;  /* optional areas of the allocation, or none */
    sa_serial_t* serial;
    void* alloc; /* the allocation's true start */
    union {
        struct {
            sa_selectors_t* sel;
            ki_atomic64_t* stats[SA_IN_STATS];
            uint8_t not_bound;
            uint8_t soft_reported;
            uint8_t hard_reported;
            sa_addr_port_t peer;
            uint32_t icfg_addr;
            uint32_t orig_src, orig_dst; /* NAT original addresses, 0 unknown */
            sa_node_t* icfg_node;        /* address mode 1: its node in the icfg area */
            void* window;                /* replay mode: the plain or the parallel window (ipsec.h) */
        } in;
        struct {
            ki_atomic64_t* stats[SA_OUT_STATS];
            ki_atomic_t pmtu; /* 0: none learnt */
            uint32_t local_addr;
            uint16_t local_port;
            uint8_t tos;
            uint8_t reported;
            sa_node_t loc_node;
            sa_addr_port_t peer;
            ki_atomic64_t* peer_cell; /* floating: address low 32 bits, port the next 16 */
            union {
                uint64_t plain;
                ki_atomic_t a32;
                ki_atomic64_t* cell;
            } seq;
        } out;
    } d;
    sa_proto_data_t p;
} in_out_context_t;

static inline int sa_is_parallel(const in_out_context_t* ctx) { return (ctx->c.flags & SA_F_PARALLEL) != 0; }

/* The peer endpoint of an outbound context (the atomic cell when floating). */
sa_addr_port_t sa_out_peer(const in_out_context_t* ctx);
/* The traffic byte counter. */
uint64_t sa_traffic_get(const in_out_context_t* ctx);

/* ---- the database ---- */

/* Starts the database: its trees, locks and lists, the daemon module sa_app,
 * and the procedure modules sa_stat and mrv_sa. 1, or 0 with nothing left. */
int mrv_sadb_init(void);
void mrv_sadb_fini(void);
/* Sets (on) or clears the verbose flag of every inbound and outbound context. */
void sadb_change_verbose_mode(int on);
/* Removes every SA from the database; contexts in use go when their holders release them. */
void mrv_sadb_clear(void);

/* Procedure 0 of mrv_sa: installs one context (protocol character, kind,
 * serialized context). 1 installed, 0 refused with nothing left of it. */
int mrv_sadb_add_sa_wrapper(kapi_channel_t* ch, uint8_t* block, const void* proc);
/* The same on a bare payload (what follows the call head), for the channel
 * procedure, the fuzz target and the tests. */
int mrv_sadb_add_sa(const uint8_t* payload, uint32_t len);

/* Drops a reference taken by a lookup; the last one destroys the context. */
void mrv_sa_release(__sa_base_t* ctx);
/* Destroys a context whose count reached zero: closes its protocol state and
 * algorithm references and frees it. */
void mrv_sa_destroy_and_free(__sa_base_t* ctx);

/* ---- lookups for the packet path (each returns a referenced context) ---- */

/* Inbound or delayed-delete context of the protocol by SPI; a miss posts an
 * invalid-SPI report (at most 1001 a second). iph is the packet's IPv4 header;
 * the ports are those of ESP in UDP, 0 for plain IPsec. */
__sa_base_t* mrv_sadb_find_in_or_del_sa(uint32_t proto, uint32_t spi, const uint8_t* iph, uint16_t sport,
                                        uint16_t dport);
/* Inbound or outbound context by index (delayed-delete contexts are not returned). */
in_out_context_t* mrv_sadb_find_sa_by_idx(uint32_t idx);
/* A packet arrived on a delayed-delete context: reports it (sa_app 10) and
 * drops the caller's reference. */
void mrv_lp_delnotify_and_release_sa(del_context_t* ctx, const uint8_t* iph, uint16_t sport);
/* Whether a decapsulated packet's flow (source address, source word,
 * destination address, destination word) lies in the inbound context's
 * selectors; with *loose non-zero the loose rules apply and *loose is
 * cleared when nothing matched at all. 1 or 0. */
int check_policy_violation(const in_out_context_t* ctx, const uint32_t flow[4], int* loose);
/* Learns a path MTU from an ICMP fragmentation-needed message quoting a
 * packet this system sent: the quoted IPv4 header lies at packet offset
 * quoted_off of pkt (quoted: its bytes, quoted_len of them), mtu is the
 * next-hop MTU. 1, or 0 (MTU of 575 or less, or an unreadable quoted IPsec
 * header). */
int mrv_out_sadb_set_pmtu(const pcap_data_t* pkt, uint32_t quoted_off, const uint8_t* quoted, uint32_t quoted_len,
                          uint32_t mtu);
/* 1 when address is the icfg inner address of an inbound SA serving a bundle. */
int mrv_in_sadb_is_icfg(uint32_t address);
/* The first inbound packet on the SA has been decapsulated. */
void _in_sa_packet_decapsulated(in_out_context_t* ctx);

/* ---- read-only views for inspection and the other subsystems ---- */
uint32_t sadb_context_count(void);
uint32_t sadb_ike_sa_count(void);

#ifdef __cplusplus
}
#endif

#endif
