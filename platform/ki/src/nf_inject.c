/* The injection capture back end (see ki_inject.h). */
#include "ki/ki_inject.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "ki/ki_byteorder.h"
#include "ki_internal.h"

/* Feeds hand-built packets through the netfilter hooks and notes what becomes of each one. An
   injected buffer carries a heap tag and a destructor. The continuation, the transmit, ARP and
   routed calls of the back end, or the freeing of the buffer takes the tag off and records one
   kind of outcome. Outcomes, their count and the keep flag share g_lock, and each counted outcome
   wakes the waiters on g_cv. Call ki_inject_start before injecting, so that packets sent by the
   hooks are captured too. */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_cv = PTHREAD_COND_INITIALIZER;
static ki_inject_outcome_t* g_outcomes;
static unsigned int g_count, g_cap;
/* When 0, outcomes are only counted: g_count then goes up with no array slot behind it. */
static int g_keep = 1;
static int g_in_flight;

/* The id an injected buffer carries until its outcome is known. */
typedef struct inject_tag {
    uint32_t id;
} inject_tag_t;

/* Copies what it needs, so the caller still owns the buffer and frees it afterwards. */
static void record(int kind, const ki_skb_t* skb, uint32_t id) {
    pthread_mutex_lock(&g_lock);
    if (g_keep) {
        if (g_count == g_cap) {
            unsigned int cap = g_cap ? g_cap * 2 : 64;
            ki_inject_outcome_t* n = realloc(g_outcomes, cap * sizeof *n);
            if (!n) {
                pthread_mutex_unlock(&g_lock);
                return;
            }
            g_outcomes = n;
            g_cap = cap;
        }
        ki_inject_outcome_t* o = &g_outcomes[g_count];
        memset(o, 0, sizeof *o);
        o->kind = kind;
        o->packet_id = id;
        /* The link-layer header in front of the data, when the data starts behind one. */
        int32_t front = skb->mac_header >= 0 ? (int32_t)(skb->data - skb->head) - skb->mac_header : 0;
        o->mac_len = front > 0 ? (uint32_t)front : 0;
        o->len = skb->len + o->mac_len;
        /* At least one byte is asked for, so a null pointer means that memory ran out, not that
           the packet was empty. */
        o->bytes = malloc(o->len ? o->len : 1);
        if (o->bytes) {
            if (o->mac_len) memcpy(o->bytes, skb->data - o->mac_len, o->mac_len);
            ki_skb_copy_bits(skb, 0, o->bytes + o->mac_len, skb->len);
        }
        o->vlan_tci = skb->vlan_tci;
        if (skb->dev) memcpy(o->dev, skb->dev->name, sizeof o->dev);
    }
    /* Counted in both modes, so that waiting works without kept outcomes. */
    g_count++;
    pthread_cond_broadcast(&g_cv);
    pthread_mutex_unlock(&g_lock);
}

/* Takes the buffer's tag off (the outcome is known now); its id, or 0. */
static uint32_t untag(ki_skb_t* skb) {
    inject_tag_t* t = skb->nf_owner;
    if (!t) return 0;
    uint32_t id = t->id;
    free(t);
    skb->nf_owner = NULL;
    skb->destructor = NULL;
    __atomic_sub_fetch(&g_in_flight, 1, __ATOMIC_SEQ_CST);
    return id;
}

/* Reached with a tag only when the buffer is freed before any other outcome took it. */
static void on_free(ki_skb_t* skb) {
    if (skb->nf_owner) record(KI_OUT_DROPPED, skb, untag(skb));
}

/* Taking the tag off also clears the destructor, so the free below does not record a second,
   dropped outcome. A buffer that was never injected is recorded with id 0. */
static int consume(int kind, ki_skb_t* skb) {
    record(kind, skb, untag(skb));
    ki_kfree_skb(skb);
    return 0;
}

static int continued(ki_skb_t* skb) { return consume(KI_OUT_CONTINUED, skb); }
static int xmit(ki_skb_t* skb) { return consume(KI_OUT_XMIT, skb); }
static int arp(ki_skb_t* skb) { return consume(KI_OUT_ARP, skb); }
static int routed(ki_skb_t* skb) { return consume(KI_OUT_ROUTED, skb); }

static const ki_nf_backend_t inject_backend = {xmit, arp, routed};

void ki_inject_clear(void) {
    pthread_mutex_lock(&g_lock);
    for (unsigned int i = 0; i < g_count && g_keep; i++) free(g_outcomes[i].bytes);
    g_count = 0;
    pthread_mutex_unlock(&g_lock);
}

void ki_inject_start(void) {
    ki_inject_clear();
    ki_nf_set_backend(&inject_backend);
}

void ki_inject_stop(void) {
    ki_nf_set_backend(NULL);
    ki_inject_clear();
    pthread_mutex_lock(&g_lock);
    free(g_outcomes);
    g_outcomes = NULL;
    g_cap = 0;
    g_keep = 1;
    pthread_mutex_unlock(&g_lock);
}

/* Clears under the old setting first, while g_count still matches the slots whose bytes must be
   freed. */
void ki_inject_keep_outcomes(int keep) {
    ki_inject_clear();
    pthread_mutex_lock(&g_lock);
    g_keep = keep != 0;
    pthread_mutex_unlock(&g_lock);
}

unsigned int ki_inject_packet_ex(int pf, unsigned int hooknum, const void* bytes, uint32_t len, uint32_t mac_len,
                                 uint16_t protocol, ki_net_device_t* in, ki_net_device_t* out, uint32_t packet_id,
                                 uint16_t vlan_tci, uint16_t gso_size) {
    if (mac_len > len) return KI_NF_DROP;
    ki_skb_t* skb = ki_alloc_skb(128 + len + 64, 0);
    inject_tag_t* tag = malloc(sizeof *tag);
    if (!skb || !tag) {
        ki_kfree_skb(skb);
        free(tag);
        return KI_NF_DROP;
    }
    ki_skb_reserve(skb, 128);
    memcpy(ki_skb_put(skb, len), bytes, len);
    /* For a 60-byte frame with mac_len 14, the pull leaves 46 bytes of data; record() then finds
       14 bytes in front and stores all 60. */
    if (mac_len) skb->mac_header = (int32_t)(skb->data - skb->head);
    skb->mac_len = (uint16_t)mac_len;
    ki_skb_pull(skb, mac_len);
    ki_skb_reset_network_header(skb);
    skb->protocol = ki_htons(protocol);
    skb->dev = in ? in : out;
    skb->vlan_tci = vlan_tci;
    skb->shinfo->gso_size = gso_size;
    skb->shinfo->gso_segs = gso_size ? 2 : 0;
    tag->id = packet_id;
    skb->nf_owner = tag;
    skb->destructor = on_free;
    /* Raised before the hooks run, because they may finish the buffer, and lower the count, before
       returning. */
    __atomic_add_fetch(&g_in_flight, 1, __ATOMIC_SEQ_CST);
    unsigned int v = ki_nf_hook_run(pf, hooknum, skb, in, out, continued);
    /* A stolen buffer belongs to whoever took it and may already be gone, so it is not touched
       here; its outcome can come later, from another thread. */
    if (v == KI_NF_ACCEPT)
        continued(skb);
    else if (v != KI_NF_STOLEN)
        ki_kfree_skb(skb); /* recorded as dropped by the destructor */
    return v;
}

unsigned int ki_inject_packet(int pf, unsigned int hooknum, const void* bytes, uint32_t len, uint32_t mac_len,
                              uint16_t protocol, ki_net_device_t* in, ki_net_device_t* out, uint32_t packet_id) {
    return ki_inject_packet_ex(pf, hooknum, bytes, len, mac_len, protocol, in, out, packet_id, 0, 0);
}

/* Waits until n outcomes in total since the last clear, not n more, and returns the count reached,
   which is lower than n on a timeout. The deadline is absolute, so early wakeups do not lengthen
   it. */
unsigned int ki_inject_wait(unsigned int n, unsigned int timeout_ms) {
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += timeout_ms / 1000;
    until.tv_nsec += (long)(timeout_ms % 1000) * 1000000L;
    /* With 1500 ms from 10.7 s, the sums give 11 s and 1200000000 ns, carried to 12.2 s. */
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&g_lock);
    while (g_count < n && pthread_cond_timedwait(&g_cv, &g_lock, &until) == 0) {
    }
    unsigned int c = g_count;
    pthread_mutex_unlock(&g_lock);
    return c;
}

unsigned int ki_inject_count(void) {
    pthread_mutex_lock(&g_lock);
    unsigned int c = g_count;
    pthread_mutex_unlock(&g_lock);
    return c;
}

const ki_inject_outcome_t* ki_inject_outcome(unsigned int i) {
    pthread_mutex_lock(&g_lock);
    const ki_inject_outcome_t* o = g_keep && i < g_count ? &g_outcomes[i] : NULL;
    pthread_mutex_unlock(&g_lock);
    return o;
}

/* Drops just before the outcome is counted, since untag() runs ahead of record(). */
unsigned int ki_inject_in_flight(void) { return (unsigned int)__atomic_load_n(&g_in_flight, __ATOMIC_SEQ_CST); }
