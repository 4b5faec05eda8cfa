/* SA bundles of filters with actions 3 to 5: the outbound and inbound SAs
 * that protect a part of the filter's traffic, how the daemon attaches
 * them, how the outbound path picks one or asks for a missing one while
 * packets wait on the filter, the inbound check, packet-size limits, and
 * removal from either side. Lock order: the owner's bundle-list lock, then
 * the store's main (or temporary) lock; the store's main lock, then an
 * owner's waiting-list mutex. */
#ifndef PKTCORE_FILT_BUNDLE_H
#define PKTCORE_FILT_BUNDLE_H

#include <stdint.h>

#include "pktcore/filt.h"
#include "pktcore/sa_bundle.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BUNDLE_MAX 2000000u
/* Bundle flags: a half is dead; a bundle without SAs passes (bit 0 clear) or drops. */
#define BUNDLE_OUT_DEAD 0x1u
#define BUNDLE_IN_DEAD 0x2u
#define BUNDLE_VERDICT_DROP 0x1u
/* Waiting packets: the list is marked full when a packet joins more than this many. */
#define FILT_WAITING_FULL_AT 1022u

/* Codes of filt_out_bundle_needed when it gives no bundle. */
enum {
    BUNDLE_REQ_NO_EVENT = 0,   /* a request was needed but its event cannot be allocated */
    BUNDLE_DEAD_OUT = 1,       /* a bundle covers the packet but its outbound half is dead */
    BUNDLE_NEED_TRANSPORT = 2, /* undecided until the transport part is known */
    BUNDLE_NONE = 3,
    BUNDLE_NONE_PASS = 4, /* no bundle, action 4 */
    BUNDLE_DEFER = 5,     /* a request is needed; the caller defers */
    BUNDLE_WAIT_FULL = 6,
    BUNDLE_WAIT_DUP = 7, /* a packet with the same selector already waits */
    BUNDLE_WAITING = 8,  /* the packet now waits for a bundle */
};

/* A bundle: its SAs as the SA database sees them (sas, entries 0..N-1
 * outbound innermost first, then inbound innermost first; each entry holds a
 * reference on its context and hangs on that context's bundle list while
 * linked), and what the filter database keeps. The halves' counts are
 * sas.out_holds and sas.in_holds. */
typedef struct bundle {
    struct bundle* next; /* in the owner's list, newest first */
    struct bundle* prev;
    uint8_t listed; /* in the owner's list (its lock guards the links) */
    _krange_sel* sel;
    uint32_t flags;
    filt_t* owner;    /* holds a reference */
    ki_atomic_t refs; /* one per half and one for the attaching operation */
    sa_bundle_sas_t sas;
    sa_bundle_entry_t entries[];
} bundle_t;

static inline uint32_t bundle_sa_count(const bundle_t* b) { return b->sas.count; }
static inline bundle_t* bundle_of_sas(sa_bundle_sas_t* s) {
    return (bundle_t*)((char*)s - __builtin_offsetof(bundle_t, sas));
}
static inline in_out_context_t* bundle_out_sa(bundle_t* b, uint32_t i) { return b->entries[i].ctx; }
static inline in_out_context_t* bundle_in_sa(bundle_t* b, uint32_t i) { return b->entries[b->sas.count + i].ctx; }

/* Reads a bundle description (cursor advanced); its SAs are looked up by
 * index and must fit their half. None when the record is not consumed
 * exactly, bit 0 is set with SAs, at the limit, or when an SA is missing. */
bundle_t* _import_bundle(const uint8_t** cursor, const uint8_t* limit, filt_t* owner);
/* Attaches a bundle the daemon pushed (the handle search's reference moves
 * to the bundle). 1 done, 0 refused. */
int filt_attach_bundle(filt_t* f, const uint8_t* desc, uint32_t len, int temporary);
/* Links the bundle into its owner's list; *out_unusable when the outbound half
 * must not be used. When it returns 1 with the half usable, the caller owns one
 * more hold on the outbound half, taken before any kill could reach it. */
int filt_push_bundle(bundle_t* b, int temporary, int* out_unusable);
/* The SA side's removal of one half (0 outbound, 1 inbound) when an SA dies. */
void bundle_kill(bundle_t* b, int inbound);
/* Releases one half's SAs and one bundle reference (the half reached 0). */
void bundle_contexts_destroy(bundle_t* b, int inbound);
/* Takes and drops one reference on a half (outbound 0, inbound 1). */
void bundle_half_get(bundle_t* b, int inbound);
void bundle_half_put(bundle_t* b, int inbound);
void bundle_put(bundle_t* b);
/* Kills the bundles of an owner taken out of the store, then drops its waiting packets. */
void _dead_filter_kill_bundles(filt_t* owner);
/* The bundle for an outbound packet with a reference on its outbound half,
 * or none with *code set. f is the filter the packet matched. */
bundle_t* filt_out_bundle_needed(filt_t* f, const _kpair_sel* sel, uint32_t* code, int transport_missing, int defer,
                                 int may_request, pcap_head_t* pkt);
/* Queues the packet on the owner and asks the daemon (owner's waiting mutex taken inside). */
uint32_t filt_out_bundle_request_unlocked(filt_t* f, const _kpair_sel* sel, pcap_head_t* pkt);
/* Whether an inbound packet came through one of owner's bundles: sa[0] is
 * the SA removed first. *transport_missing in/out as the lookup's state. */
int filt_match_in_bundle(filt_t* owner, in_out_context_t* const* sa, uint32_t sa_count, const _kpair_sel* sel,
                         int* transport_missing);
/* The path MTU for a packet sent through the bundle. */
uint32_t bundle_determine_mtu(bundle_t* b, pcap_head_t* pkt);
/* Recomputes and stores the limits word for an MTU and an inner header of hlen_words. */
uint64_t _bundle_determine_updated_limits(bundle_t* b, uint32_t mtu, uint32_t hlen_words);
/* Ends the packets waiting on an owner with a reason (8 passes, others drop);
 * their filter references are dropped afterwards. */
void _pass_drop_pending_packets(filt_t* owner, uint32_t reason);
/* Bundles in existence. */
uint32_t bundle_count(void);
int mrv_bundles_init(void);
void mrv_bundles_fini(void);

#ifdef __cplusplus
}
#endif

#endif
