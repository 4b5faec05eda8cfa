/* The eight packet rings, the per-CPU worker threads that empty them highest
 * ring first, the ordered release of finished packets and the overflow
 * report. The hook side only takes a ring lock and the thread-list lock. */
#include "ki/ki.h"
#include "pktcore/kern_wrap.h"
#include "pktcore/pcap.h"
#include "pktcore/pktcore.h"

#include "pcap_queue.h"

pcap_queue_t g_pcap_queue;

typedef struct thread_node {
    struct thread_node* next_idle;
    struct thread_node* next;
    ki_thread_t* task;
    ki_event_t* wake;
    int idle;
    int woken; /* taken off the idle list by the hook side, not running yet */
    unsigned int cpu;
} thread_node_t;

static struct {
    thread_node_t* idle_head;
    thread_node_t* idle_tail;
    thread_node_t* all;
    int wake_pending;
    int stopping;
    int count;
    int starting; /* workers woken that have not looked at the rings yet */
} g_pcap_threads;
static ki_spin_t* g_pcap_threads_lock;

/* ---- packet records ---- */
static ki_kmem_cache_t* arp_pkt_cache;
static ki_kmem_cache_t* in_pkt_cache;
static ki_kmem_cache_t* out_pkt_cache;

int pcap_create_caches(int arp) {
    if (arp) {
        arp_pkt_cache = ki_kmem_cache_create("arp_pkt_cache", sizeof(pcap_arp_rec_t), 4);
        if (!arp_pkt_cache) return 0;
    }
    in_pkt_cache = ki_kmem_cache_create("in_pkt_cache", sizeof(pcap_in_rec_t), 4);
    out_pkt_cache = in_pkt_cache ? ki_kmem_cache_create("out_pkt_cache", sizeof(pcap_out_rec_t), 4) : NULL;
    return out_pkt_cache != NULL;
}

void free_packet_caches(void) {
    ki_kmem_cache_destroy(out_pkt_cache);
    ki_kmem_cache_destroy(in_pkt_cache);
    ki_kmem_cache_destroy(arp_pkt_cache);
    out_pkt_cache = in_pkt_cache = arp_pkt_cache = NULL;
}

static ki_kmem_cache_t* cache_of(uint8_t flags) {
    return flags & PCAP_F_ARP ? arp_pkt_cache : flags & PCAP_F_INBOUND ? in_pkt_cache : out_pkt_cache;
}

void* pcap_alloc_record(uint8_t flags) {
    ki_kmem_cache_t* c = cache_of(flags);
    return c ? ki_kmem_cache_alloc(c, 0) : NULL;
}

void pcap_free_packet_mem(void* record, uint8_t flags) { ki_kmem_cache_free(cache_of(flags), record); }

pcap_capture_t* pcap_wrap_init_packet(void* record, uint8_t flags, pcap_data_t* buf, int32_t action) {
    pcap_capture_t* cap;
    uint16_t index = pcap_action_index(action);
    if (flags & PCAP_F_ARP) {
        pcap_arp_rec_t* r = record;
        r->index = index;
        r->flags = flags;
        cap = &r->cap;
    } else if (flags & PCAP_F_INBOUND) {
        pcap_in_rec_t* r = record;
        ki_memset(&r->head, 0, sizeof r->head);
        r->head.flags = flags;
        r->head.index = index;
        cap = &r->cap;
    } else {
        pcap_out_rec_t* r = record;
        r->bundle = NULL;
        r->head_saved = 0;
        r->growth = 0;
        ki_memset(&r->head, 0, sizeof r->head);
        r->head.flags = flags;
        r->head.index = index;
        cap = &r->cap;
    }
    cap->buf = buf;
    cap->flags = flags;
    cap->verdict = 0;
    cap->distance = (uint16_t)((char*)cap - (char*)record);
    cap->ordered = 0;
    cap->seq = 0;
    cap->pending.next = NULL;
    cap->pending.cap = cap;
    return cap;
}

/* ---- rings ---- */
int process_threads_init(void) {
    pcap_queue_t* q = &g_pcap_queue;
    uint32_t slots = pkt_core_param_pkt_queue();
    ki_memset(q, 0, sizeof *q);
    for (int i = 0; i < PKTCORE_RING_COUNT; i++) {
        q->ring[i].slots = slots;
        q->ring[i].mask = slots - 1;
        q->ring[i].slot = _ki_kzalloc(sizeof(pcap_capture_t*) * slots, 1);
        /* A ring without its slot array would fault at the first packet. */
        if (!q->ring[i].slot || !_ki_spin_lock_alloc(&q->ring[i].lock, 1)) goto fail;
    }
    if (!_ki_atomic64_init(&q->seq, 1, -1) || !_ki_spin_lock_alloc(&q->order_lock, 1) ||
        !_ki_spin_lock_alloc(&g_pcap_threads_lock, 1))
        goto fail;
    q->order = pkt_core_param_pkt_queue_order();
    q->head = 0;
    return 1;
fail:
    pcap_stop_threads();
    return 0;
}

uint32_t pcap_ring_slots(void) { return g_pcap_queue.ring[0].slot ? g_pcap_queue.ring[0].slots : 0; }

static int ring_of(const pcap_data_t* buf) {
    if (!pkt_core_param_var_diffserv || buf->network_header < 0) return 7;
    if (buf->len < 2) return 0;
    return ki_skb_network_header(buf)[1] >> 5;
}
static int ring_for(const pcap_capture_t* cap) { return ring_of(cap->buf); }

int pcap_ring_busy(const ki_skb_t* skb, unsigned hands) {
    const pcap_ring_t* r = &g_pcap_queue.ring[ring_of(skb)];
    if (!r->slot || !r->slots) return 0;
    uint32_t used = __atomic_load_n(&r->put, __ATOMIC_ACQUIRE) - __atomic_load_n(&r->take, __ATOMIC_ACQUIRE);
    return used && (used >= r->slots || r->slots - used <= hands);
}

static int is_fragment(const pcap_data_t* b) {
    const uint8_t* ip = b->data;
    return (ip[6] & 0x20) || ((ip[6] & 0x1F) | ip[7]);
}

/* depth: packets waiting in the ring, this one included. */
static void wake_one(uint32_t depth, uint32_t slots) {
    /* A worker woken for an earlier packet has not looked at the rings yet:
     * it will take this one too, and a second wake-up would only cost (until
     * a quarter of the ring waits: then more hands are woken). Or every
     * worker is busy and one was already told to look again. Either way the
     * worker clears its mark before it looks, so it sees this packet, and the
     * thread-list lock stays off the hook path. */
    if ((__atomic_load_n(&g_pcap_threads.starting, __ATOMIC_SEQ_CST) > 0 && depth * 4 < slots) ||
        (!__atomic_load_n(&g_pcap_threads.idle_head, __ATOMIC_SEQ_CST) &&
         __atomic_load_n(&g_pcap_threads.wake_pending, __ATOMIC_SEQ_CST)))
        return;
    _ki_spin_lock_disable_irq(g_pcap_threads_lock);
    /* The idle worker of this CPU first, when there is one: the packet then
     * stays where it was captured and no other CPU has to be woken. */
    unsigned cpu = (unsigned)ki_get_cpu();
    thread_node_t **link = &g_pcap_threads.idle_head, *prev = NULL;
    for (thread_node_t* t = g_pcap_threads.idle_head; t && t->cpu != cpu; prev = t, t = t->next_idle)
        link = &t->next_idle;
    if (!*link) {
        link = &g_pcap_threads.idle_head;
        prev = NULL;
    }
    thread_node_t* n = *link;
    if (n) {
        __atomic_store_n(link, n->next_idle, __ATOMIC_SEQ_CST);
        if (g_pcap_threads.idle_tail == n) g_pcap_threads.idle_tail = prev;
        n->next_idle = NULL;
        __atomic_add_fetch(&g_pcap_threads.starting, 1, __ATOMIC_SEQ_CST);
        __atomic_store_n(&n->woken, 1, __ATOMIC_SEQ_CST);
        __atomic_store_n(&n->idle, 0, __ATOMIC_SEQ_CST);
    } else {
        __atomic_store_n(&g_pcap_threads.wake_pending, 1, __ATOMIC_SEQ_CST);
    }
    _ki_spin_unlock_enable_irq(g_pcap_threads_lock);
    if (n) _ki_event_wake_up_interruptible(n->wake);
}

int pcap_threads_process_packet(pcap_capture_t* cap, uint8_t flags) {
    pcap_queue_t* q = &g_pcap_queue;
    if (q->order) {
        cap->ordered = !(flags & PCAP_F_ARP) && ki_skb_headlen(cap->buf) >= 20 && !is_fragment(cap->buf);
    }
    pcap_ring_t* r = &q->ring[ring_for(cap)];
    int queued = 0;
    uint32_t depth = 0;
    _ki_spin_lock_disable_irq(r->lock);
    if (r->put - r->take < r->slots) {
        r->slot[r->put & r->mask] = cap;
        r->put++;
        depth = r->put - r->take;
        queued = 1;
    }
    _ki_spin_unlock_enable_irq(r->lock);
    if (!queued) {
        pcap_wrap_overflow();
        return -1;
    }
    wake_one(depth, r->slots);
    return 0;
}

/* One record from the highest non-empty ring, or none. */
static pcap_capture_t* take_one(void) {
    pcap_queue_t* q = &g_pcap_queue;
    for (int i = PKTCORE_RING_COUNT - 1; i >= 0; i--) {
        pcap_ring_t* r = &q->ring[i];
        if (__atomic_load_n(&r->put, __ATOMIC_ACQUIRE) == __atomic_load_n(&r->take, __ATOMIC_ACQUIRE)) continue;
        pcap_capture_t* cap = NULL;
        _ki_spin_lock_disable_irq(r->lock);
        if (r->put != r->take) {
            cap = r->slot[r->take & r->mask];
            r->take++;
            /* Numbered as taken: under the ring's lock, so that two workers
             * taking one after the other get their numbers in that order. */
            if (cap->ordered) cap->seq = (uint64_t)_ki_atomic64_inc_return(q->seq);
        }
        _ki_spin_unlock_enable_irq(r->lock);
        if (!cap) continue;
        return cap;
    }
    return NULL;
}

/* ---- workers ---- */
static int woken(void* arg) {
    thread_node_t* n = arg;
    return !__atomic_load_n(&n->idle, __ATOMIC_SEQ_CST) || __atomic_load_n(&g_pcap_threads.stopping, __ATOMIC_SEQ_CST);
}

static int worker_thread_fn(void* arg) {
    thread_node_t* n = arg;
    for (;;) {
        pcap_capture_t* cap = take_one();
        if (cap) {
            pcap_wrap_process_packet(cap);
            continue;
        }
        _ki_spin_lock_disable_irq(g_pcap_threads_lock);
        if (g_pcap_threads.wake_pending) {
            __atomic_store_n(&g_pcap_threads.wake_pending, 0, __ATOMIC_SEQ_CST);
            _ki_spin_unlock_enable_irq(g_pcap_threads_lock);
            continue;
        }
        if (g_pcap_threads.stopping || ki_thread_should_stop()) {
            _ki_spin_unlock_enable_irq(g_pcap_threads_lock);
            break;
        }
        __atomic_store_n(&n->idle, 1, __ATOMIC_SEQ_CST);
        n->next_idle = NULL;
        if (g_pcap_threads.idle_tail)
            g_pcap_threads.idle_tail->next_idle = n;
        else
            __atomic_store_n(&g_pcap_threads.idle_head, n, __ATOMIC_SEQ_CST);
        g_pcap_threads.idle_tail = n;
        _ki_spin_unlock_enable_irq(g_pcap_threads_lock);
        _ki_event_wait_interruptible(n->wake, woken, n);
        if (__atomic_exchange_n(&n->woken, 0, __ATOMIC_SEQ_CST))
            __atomic_sub_fetch(&g_pcap_threads.starting, 1, __ATOMIC_SEQ_CST);
    }
    /* Stopping: what is left in the rings is still processed. */
    for (pcap_capture_t* cap; (cap = take_one()) != NULL;) pcap_wrap_process_packet(cap);
    return 0;
}

static int hex_part(const char* s, size_t n, uint32_t* out) {
    if (n >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s += 2;
        n -= 2;
    }
    if (n && s[n - 1] == '\n') n--;
    if (n == 0 || n > 8) return -22;
    uint32_t v = 0;
    for (size_t i = 0; i < n; i++) {
        char c = s[i];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return -22;
        v = v << 4 | (uint32_t)d;
    }
    *out = v;
    return 0;
}

static void stop_workers(void) {
    if (!g_pcap_threads_lock) return; /* the rings were never set up: no worker */
    _ki_spin_lock_disable_irq(g_pcap_threads_lock);
    g_pcap_threads.stopping = 1;
    for (thread_node_t* n = g_pcap_threads.all; n; n = n->next) n->idle = 0;
    g_pcap_threads.idle_head = g_pcap_threads.idle_tail = NULL;
    _ki_spin_unlock_enable_irq(g_pcap_threads_lock);
    while (g_pcap_threads.all) {
        thread_node_t* n = g_pcap_threads.all;
        g_pcap_threads.all = n->next;
        ki_thread_t* t = n->task;
        n->task = NULL;
        _ki_event_wake_up_interruptible(n->wake);
        ki_thread_stop(t);
        _ki_event_free(n->wake);
        _ki_kfree(n);
    }
    g_pcap_threads.count = 0;
    g_pcap_threads.starting = 0;
    g_pcap_threads.stopping = 0;
    g_pcap_threads.wake_pending = 0;
}

int pcap_spawn_threads(const char* mask) {
    char text[18];
    ki_strncpy(text, mask, sizeof text - 1);
    text[sizeof text - 1] = 0;
    if (ki_strcmp(text, "00000000,00000000") == 0) ki_strcpy(text, "00000000,0000ffff");
    uint32_t hi = 0, lo = 0;
    const char* comma = ki_strchr(text, ',');
    int rc;
    if (comma && comma - text < 16) {
        if ((rc = hex_part(text, (size_t)(comma - text), &hi)) != 0) {
            ki_printk("<0>pktcore: thread mask malformed, err=%d, %smask=%s\n", rc, "first ", text);
            return -1;
        }
        if ((rc = hex_part(comma + 1, ki_strlen(comma + 1), &lo)) != 0) {
            ki_printk("<0>pktcore: thread mask malformed, err=%d, second mask=%s\n", rc, comma + 1);
            return -1;
        }
    } else if ((rc = hex_part(text, ki_strlen(text), &lo)) != 0) {
        ki_printk("<0>pktcore: thread mask malformed, err=%d, %smask=%s\n", rc, "", text);
        return -1;
    }
    (void)hi; /* CPUs from 32 on are not served */
    int online = ki_online_cpus();
    thread_node_t** tail = &g_pcap_threads.all;
    for (unsigned int cpu = 0; cpu < 32 && (int)cpu < online; cpu++) {
        if (!(lo & (1u << cpu))) continue;
        thread_node_t* n = _ki_kzalloc(sizeof *n, 0);
        char name[16];
        ki_snprintf(name, sizeof name, "pcap/%u", cpu);
        if (n && _ki_event_alloc(&n->wake, 0)) {
            n->cpu = cpu;
            n->task = ki_thread_run(worker_thread_fn, n, name, (int)cpu);
        }
        if (!n || !n->task) {
            ki_printk("<0>pktcore: thread startup failed, cpu=%u, Online CPUs=%u, Running Threads=%u\n", cpu,
                           (unsigned)online, (unsigned)g_pcap_threads.count);
            if (n) _ki_event_free(n->wake);
            _ki_kfree(n);
            stop_workers();
            return -1;
        }
        *tail = n;
        tail = &n->next;
        g_pcap_threads.count++;
    }
    ki_printk("\npktcore: Max CPUs Supported=%u, Online CPUs=%u, Running Threads=%u\n", 32u, (unsigned)online,
                   (unsigned)g_pcap_threads.count);
    return g_pcap_threads.count ? 0 : -1;
}

int pcap_worker_count(void) { return g_pcap_threads.count; }

int pcap_worker_cpus(int* cpus, int max) {
    int n = 0;
    for (thread_node_t* t = g_pcap_threads.all; t && n < max; t = t->next) cpus[n++] = (int)t->cpu;
    return n;
}
void pcap_stop_workers(void) { stop_workers(); }

void pcap_stop_threads(void) {
    stop_workers();
    pcap_queue_t* q = &g_pcap_queue;
    for (int i = 0; i < PKTCORE_RING_COUNT; i++) {
        _ki_kfree(q->ring[i].slot);
        q->ring[i].slot = NULL;
        if (q->ring[i].lock) _ki_spin_lock_free(q->ring[i].lock);
        q->ring[i].lock = NULL;
    }
    /* Parked numbers the order never reached. */
    while (q->pending) {
        pcap_order_entry_t* e = q->pending;
        q->pending = e->next;
        if (!e->cap) _ki_kfree(e);
    }
    if (q->seq) _ki_atomic64_destroy(q->seq);
    if (q->order_lock) _ki_spin_lock_free(q->order_lock);
    if (g_pcap_threads_lock) _ki_spin_lock_free(g_pcap_threads_lock);
    q->seq = NULL;
    q->order_lock = NULL;
    g_pcap_threads_lock = NULL;
}

void pcap_wrap_process_packet(pcap_capture_t* cap) {
    void* rec = pcap_record_of(cap);
    if (cap->flags & PCAP_F_ARP)
        _mrv_disp_in_arp(rec);
    else if (cap->flags & PCAP_F_INBOUND)
        _mrv_disp_in(pcap_head_of_capture(cap));
    else
        _mrv_disp_out(pcap_head_of_capture(cap), NULL);
}
