/* The filter store: static filters from the daemon (active, temporary,
 * auxiliary and the default policy's pass filters) and dynamic filters made
 * in the packet path by firewall procedures, with their sets, handle trees,
 * reference counts, activation and the expiry of dynamic filters.
 *
 * Lock order: the main lock, then the temporary lock; the main lock, then a
 * filter's bundle-list lock; the main lock, then the hash cache. Chains of
 * dead filters are built under the lock and processed after it. */
#ifndef PKTCORE_FILT_H
#define PKTCORE_FILT_H

#include <stdint.h>

#include "ki/ki.h"
#include "pktcore/filt_alt.h"
#include "pktcore/filt_sel.h"
#include "pktcore/kapi_drv_base.h"
#include "pktcore/kdisp.h"
#include "pktcore/ktree.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Actions. */
#define FILT_ACTION_DROP 1
#define FILT_ACTION_PASS 2
#define FILT_ACTION_APPLY_DROP 3
#define FILT_ACTION_APPLY_PASS 4
#define FILT_ACTION_APPLY 5

/* Flags (the same bit means one thing on a static and another on a dynamic filter). */
#define FILT_F_DYNAMIC 0x00000001u
#define FILT_F_PROCS 0x00000002u      /* static: carries firewall procedures */
#define FILT_F_CONTAINED 0x00000002u  /* dynamic: uses its ancestor's bundles */
#define FILT_F_RANGE 0x00000004u      /* dynamic: a range pair, not an exact selector */
#define FILT_F_REFUSE_TCP 0x00000004u /* static: inbound TCP connection attempts are refused */
#define FILT_F_AUX 0x00000008u        /* static: auxiliary (kinds 2 and 3) */
#define FILT_F_NO_TIMEOUT 0x00000008u /* dynamic: expiry word holds a holder count */
#define FILT_F_LOCK 0x00000010u       /* dynamic: no expiry by time while it has children */
#define FILT_F_ONE_REQUEST 0x00000020u
#define FILT_F_STAGE_SHIFT 6 /* stage flag bits 0-7 land on bits 6-13 */
#define FILT_F_STAGE_MASK 0x00003FC0u
#define FILT_F_SEL_CB 0x00004000u     /* a stage has a selector callback */
#define FILT_F_TRANSLATED 0x00008000u /* a second (translated) selector */
#define FILT_F_STAGE_100 0x00010000u  /* stage flag 0x100 */

/* Log level byte: 0 to 3, bit 7 the verbose marker. */
#define FILT_LOG_VERBOSE 0x80u

/* Kinds of a static filter load. */
enum { FILT_KIND_ORDINARY = 0, FILT_KIND_TEMPORARY = 1, FILT_KIND_AUX = 2, FILT_KIND_AUX_DEFAULT = 3 };

/* The store's lists, in the order the lookup walks the first four. */
enum { FILT_LIST_DEFAULT, FILT_LIST_DYNAMIC, FILT_LIST_AUX, FILT_LIST_ACTIVE, FILT_LIST_TEMPORARY, FILT_LIST_COUNT };

enum filt_ctr {
    FILT_PKT_IN,
    FILT_PKT_OUT,
    FILT_BYTES_IN,
    FILT_BYTES_OUT,
    FILT_DROP_IN,
    FILT_DROP_OUT,
    FILT_MISS_IN,
    FILT_MISS_OUT,
    FILT_CTR_COUNT
};

/* Record limits. */
#define FILT_MAX_STATIC 200000u
#define FILT_MAX_DYNAMIC 1000000u
/* A push finding more dynamic filters than this evicts one first. */
#define FILT_DYNAMIC_EVICT_ABOVE 999743u
/* Expired dynamic filters selected per pass of the timer. */
#define FILT_EXPIRY_BATCH 240u

#define FILT_MARKER_GROUP 0xFFu

/* An element of a filter list: a filter or a selector-group marker. Its
 * previous link is cleared when it leaves the store. */
typedef struct filt_elem {
    struct filt_elem* next;
    struct filt_elem* prev;
    uint8_t marker; /* 0 for a filter */
} filt_elem_t;

struct bundle;
struct filth_entry;
struct fw_cb_arg;
struct nat_ranges;
struct sel_group;

/* The bundle-list part of a filter with action 3 to 5 that owns its list. */
typedef struct filt_owner {
    struct bundle* bundles; /* newest first */
    KRWSYNC lock;
    /* action 5: packets waiting for a bundle, newest first */
    pcap_head_t* waiting;
    uint32_t waiting_count;
    uint8_t full;
    KSYNC wait_lock;
} filt_owner_t;

struct filt {
    filt_elem_t e;
    uint8_t log_level;
    uint8_t action;
    uint32_t flags;
    ki_atomic_t refs;
    ki_atomic64_cell_t ctr[FILT_CTR_COUNT];
    struct filth_entry* cache_entries; /* guarded by the cache's writer mutex */
    uint32_t cache_count;
    ktree_node_t hnode; /* in a handle tree */
    uint32_t handle[2];
    ktree_t children;    /* dynamic children */
    uint32_t proc_count; /* procedure references (a dynamic filter: its static root's count) */
    struct fw_cb_arg** procs;
    filt_owner_t* owner;  /* the filter's own bundle list, or none */
    kapi_prep_event_t ev; /* static: destroyed; dynamic: expired */
    filt_t* chain;        /* link of a chain of dead filters */
};

typedef struct sfilt {
    filt_t f;
    _krange_sel* sel;
    _krange_sel* sel2; /* with FILT_F_TRANSLATED */
    uint16_t itf_count;
    uint16_t* itfs;
    char* name;
} sfilt_t;

typedef struct dfilt {
    filt_t f;
    filt_t* parent; /* holds a reference */
    sfilt_t* root;  /* the static filter at the top of the parent chain */
    ktree_node_t cnode;
    ki_atomic_t expiry; /* second of expiry, or the holder count with FILT_F_NO_TIMEOUT */
    struct sel_group* group;
    ktree_node_t gnode[2];
    uint8_t dup[2];
    union {
        _kpair_sel exact[2];    /* first, then the translated selector */
        _sel_range range[2][2]; /* (remote, local) pairs */
    } sel;
} dfilt_t;

typedef struct dyn_info_event dyn_info_event_t;

static inline int filt_is_dynamic(const filt_t* f) { return (f->flags & FILT_F_DYNAMIC) != 0; }
static inline sfilt_t* filt_static(filt_t* f) { return (sfilt_t*)f; }
static inline dfilt_t* filt_dynamic(filt_t* f) { return (dfilt_t*)f; }
static inline int filt_in_store(const filt_t* f) { return f->e.prev != NULL; }
/* The static filter at the root of a filter's parent chain. */
static inline sfilt_t* filt_root(filt_t* f) { return filt_is_dynamic(f) ? filt_dynamic(f)->root : filt_static(f); }
/* The owner of the bundle list a filter uses: itself, or its nearest non-contained ancestor. */
filt_t* filt_bundle_owner(filt_t* f);
static inline void filt_count(filt_t* f, enum filt_ctr c, uint64_t n) { KI_ATOMIC64_CELL_ADD(&f->ctr[c], n); }

/* ---- records ---- */
/* One allocation: the record with its blocks, procedure references,
 * interfaces and name (NUL added), and the bundle-list part for actions 3-5.
 * Counts toward FILT_MAX_STATIC. None at the limit or without memory. */
sfilt_t* filt_alloc_sfilter(uint32_t range_count, uint8_t action, uint32_t proc_count, uint32_t range_count2,
                            uint16_t itf_count, const char* name, uint32_t name_len);
void filt_free_sfilter(sfilt_t* f);
/* A dynamic record (its own bundle list when not contained and action 3-5);
 * reference count 0, counters 0. Counts toward FILT_MAX_DYNAMIC. */
dfilt_t* filt_alloc_dfilter(uint8_t action, uint32_t flags, uint32_t proc_count, unsigned alloc_context);
void filt_free_dfilter(dfilt_t* f);
/* Takes and drops a reference; the last one destroys the filter. */
static inline void filt_get(filt_t* f) { KI_ATOMIC_INC(&f->refs); }
void filt_put(filt_t* f);
/* Destroys a filter whose count reached 0: procedure references, parent,
 * locks; a static filter with a non-zero handle goes to the daemon first. */
void _filt_destroy(filt_t* f);
/* Takes a record apart that never entered the store (its references dropped
 * as destruction would, but no event to the daemon). */
void filt_destroy_fields_and_free(filt_t* f);
/* Records allocated and not yet freed; the counts start at 0 with the store. */
void filt_records_reset(void);
uint32_t filt_static_records(void);
uint32_t filt_dynamic_records(void);

/* ---- static filters ---- */
/* Loads a filter read from the daemon (consumes nat in every case). 1, or 0
 * when the handle is in the target tree or the NAT addresses cannot be merged. */
int filt_push_static_filter(sfilt_t* f, uint8_t kind, struct nat_ranges* nat);
/* The static filter with the handle, with one more reference, or none. */
filt_t* sfilt_find_by_handle(const uint32_t handle[2], int temporary);
/* Removes an active static filter and its dynamic descendants. */
void sfilt_kill_by_handle(const uint32_t handle[2]);
/* Discards the temporary set. */
void filt_kill_tmp_filters(void);
/* 0: activates the temporary set; 1: empties the whole store. */
void _filt_kill_filters(int everything);

/* ---- dynamic filters ---- */
/* The dynamic filter with the handle (second word 0), with one more reference, or none. */
filt_t* dfilt_find_by_handle(const uint32_t handle[2]);
/* Inserts a dynamic filter made by the procedure engine (its parent and
 * selectors set, references counted as the engine gives them). Returns the
 * filter now in the store for the connection: the new one (the event is then
 * posted), or an equal one already there with refs (and, for a no-timeout
 * one, holders) added; none when the parent left the store or the groups
 * refused it. The caller takes the new record apart unless it is returned. */
filt_t* filt_push_dynamic_filter(dfilt_t* nf, filt_t* replace, dyn_info_event_t* info, uint32_t refs, uint32_t holders);
/* Kills a dynamic filter and its descendants as if they had expired. */
void dfilt_kill_by_handle_request(const uint32_t handle[2]);
/* The end of a dynamic filter's life: out of the handle tree, its tree reference dropped. */
void dfilt_kill_by_handle(const uint32_t handle[2]);
/* One pass of the expiry timer (the timer calls it every second). */
void dyn_filt_timer(unsigned long unused);
/* Dynamic filters in the store. */
uint32_t filt_dynamic_count(void);
/* The remaining seconds of a timed dynamic filter (never below 0), else 0. */
uint32_t dfilt_remaining(const dfilt_t* f);

/* ---- the default policy ---- */
/* A pass filter from the 40-byte description (u32 action, u32 element
 * count, elements of 16 bytes: the first half remote, the rest local). */
filt_t* _filt_alt_add_ddp_filter(const uint8_t* desc, const char* name);
int _filt_alt_kill_ddp_filter(filt_t* f);

/* ---- whole store ---- */
void filt_db_change_verbose_mode(int on);
int nat_ranges_check_addr(uint32_t addr);
/* Takes and releases the main lock (the lookup reads under it). */
void filt_db_read_lock(void);
void filt_db_read_unlock(void);
/* The main (temporary 0) or the temporary lock, for reading or writing (the bundles take it). */
void filt_db_store_lock(int temporary, int write);
void filt_db_store_unlock(int temporary, int write);
/* The sentinel of a list; walk e.next until it comes back (tests and inspection). */
filt_elem_t* filt_db_list_head(int list);
/* Tests and benchmarks: evict above this many dynamic filters instead of
 * FILT_DYNAMIC_EVICT_ABOVE (until the next start). */
void filt_db_set_eviction_threshold(uint32_t above);
/* Statistics of the expiry timer: passes that selected filters, filters it killed. */
void filt_db_timer_stats(uint32_t* batches, uint32_t* killed);

#ifdef __cplusplus
}
#endif

#endif
