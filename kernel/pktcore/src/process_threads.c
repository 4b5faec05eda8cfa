/* The packet rings (eight per worker, by IP precedence), the per-CPU worker
 * threads that empty their own rings highest ring first, the ordered release
 * of finished packets and the overflow report. The hook side picks the
 * worker by the packet's flow, so one flow's packets (and so one SA's) are
 * taken in the order they were captured, and takes only that ring's lock.
 * A lone packet for a sleeping worker may be run by the thread that ran the
 * hook, in the worker's stead, once it is out of the hook: waking a thread
 * costs more than most packets' processing. */
#include "ki/ki.h"
#include "pktcore/kern_wrap.h"
#include "pktcore/pcap.h"
#include "pktcore/pktcore.h"

#include "pcap_queue.h"

#define ETH_P_ARP 0x0806u
enum { IP_TCP = 6, IP_UDP = 17, IP_ESP = 50, IP_AH = 51 };

pcap_queue_t g_pcap_queue;

/* Who takes from a worker's rings. One thread at a time does, so a flow's
 * packets are processed one after the other. */
enum {
    W_RUNNING, /* the worker */
    W_IDLE,    /* nobody: the worker sleeps, or looks at its rings a last time before it sleeps */
    W_LENT,    /* a thread that ran a hook, for one packet; the worker sleeps */
    W_WANTED,  /* the same, while the worker waits to have its rings back */
};

typedef struct thread_node {
    struct thread_node* next;
    ki_thread_t* task;
    ki_event_t* wake;
    pcap_rings_t* rings; /* its own */
    int state;           /* W_* */
    unsigned int cpu;
} thread_node_t;

/* Changed only by the start and the stop of the workers, which the module's
 * load and unload run one at a time and while no hook is registered. */
static struct {
    thread_node_t* all;
    thread_node_t* worker[PKTCORE_MAX_WORKERS]; /* by index, the owner of pcap_queue.worker[index] */
    int stopping;
    int count;
    /* Held while a borrowed worker's rings are handed back, its last touch
     * of the worker: the stop frees no worker before that is over. */
    ki_spin_t* hand_back_lock;
} g_pcap_threads;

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
static void free_rings(pcap_queue_t* q) {
    for (uint32_t w = 0; w < PKTCORE_MAX_WORKERS; w++)
        for (int i = 0; i < PKTCORE_RING_COUNT; i++) {
            pcap_ring_t* r = &q->worker[w].ring[i];
            _ki_kfree(r->slot);
            r->slot = NULL;
            if (r->lock) _ki_spin_lock_free(r->lock);
            r->lock = NULL;
        }
    q->sets = 0;
}

int process_threads_init(void) {
    pcap_queue_t* q = &g_pcap_queue;
    uint32_t slots = pkt_core_param_pkt_queue();
    int online = ki_online_cpus();
    ki_memset(q, 0, sizeof *q);
    /* A set for every CPU a worker may be started on; the mask is read later. */
    q->sets = online < PKTCORE_MAX_WORKERS ? (uint32_t)online : PKTCORE_MAX_WORKERS;
    for (uint32_t w = 0; w < q->sets; w++)
        for (int i = 0; i < PKTCORE_RING_COUNT; i++) {
            pcap_ring_t* r = &q->worker[w].ring[i];
            r->slots = slots;
            r->mask = slots - 1;
            r->slot = _ki_kzalloc(sizeof(pcap_capture_t*) * slots, 1);
            /* A ring without its slot array would fault at the first packet. */
            if (!r->slot || !_ki_spin_lock_alloc(&r->lock, 1)) goto fail;
        }
    if (!_ki_atomic64_init(&q->seq, 1, -1) || !_ki_spin_lock_alloc(&q->order_lock, 1) ||
        !_ki_spin_lock_alloc(&g_pcap_threads.hand_back_lock, 1))
        goto fail;
    q->order = pkt_core_param_pkt_queue_order();
    q->head = 0;
    return 1;
fail:
    pcap_stop_threads();
    return 0;
}

uint32_t pcap_ring_slots(void) {
    const pcap_ring_t* r = &g_pcap_queue.worker[0].ring[0];
    return g_pcap_queue.sets && r->slot ? r->slots : 0;
}

static int ring_of(const pcap_data_t* buf) {
    if (!pkt_core_param_var_diffserv || buf->network_header < 0) return 7;
    if (buf->len < 2) return 0;
    return ki_skb_network_header(buf)[1] >> 5;
}

static int is_fragment(const uint8_t* ip) { return (ip[6] & 0x20) || ((ip[6] & 0x1F) | ip[7]); }

static uint32_t mix32(uint32_t h) {
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    return h ^ h >> 16;
}

/* Addresses and protocol, with the ports of TCP and UDP (ESP in UDP too) or
 * the SPI of ESP and AH: the SAs between two gateways still spread over the
 * workers. Fragments, and packets too short for the ports, go by addresses
 * and protocol. */
static uint32_t ip_flow_hash(const uint8_t* ip, uint32_t len) {
    if (len < 20) return 0;
    uint32_t ihl = (uint32_t)(ip[0] & 0x0F) * 4u, at = 0, more = 0;
    if (ihl >= 20 && !is_fragment(ip)) {
        if (ip[9] == IP_TCP || ip[9] == IP_UDP || ip[9] == IP_ESP)
            at = ihl;
        else if (ip[9] == IP_AH)
            at = ihl + 4;
        if (at && len >= at + 4) more = ki_load_be32(ip + at);
    }
    return mix32(mix32(mix32(ki_load_be32(ip + 12) ^ ip[9]) ^ ki_load_be32(ip + 16)) ^ more);
}

/* ARP by its sender's and target's protocol addresses. */
static uint32_t arp_flow_hash(const uint8_t* arp, uint32_t len) {
    return len >= 28 ? mix32(mix32(ki_load_be32(arp + 14)) ^ ki_load_be32(arp + 24)) : 0;
}

/* The worker whose rings take the packet: always the same one for a flow. */
static uint32_t worker_of(const pcap_data_t* buf, int arp) {
    uint32_t n = (uint32_t)__atomic_load_n(&g_pcap_threads.count, __ATOMIC_ACQUIRE);
    if (n <= 1) return 0;
    uint32_t len = ki_skb_headlen(buf);
    uint32_t h = arp ? arp_flow_hash(buf->data, len) : ip_flow_hash(buf->data, len);
    return (uint32_t)(((uint64_t)h * n) >> 32);
}

static pcap_ring_t* ring_for(const pcap_data_t* buf, int arp, uint32_t* worker) {
    *worker = worker_of(buf, arp);
    return &g_pcap_queue.worker[*worker].ring[ring_of(buf)];
}

int pcap_ring_busy(const ki_skb_t* skb, unsigned hands) {
    uint32_t w;
    const pcap_ring_t* r = ring_for(skb, skb->protocol == ki_htons(ETH_P_ARP), &w);
    if (!r->slot || !r->slots) return 0;
    uint32_t used = __atomic_load_n(&r->put, __ATOMIC_ACQUIRE) - __atomic_load_n(&r->take, __ATOMIC_ACQUIRE);
    return used && (used >= r->slots || r->slots - used <= hands);
}

/* One record from the highest non-empty ring of the set, or none. */
static pcap_capture_t* take_one(pcap_rings_t* set) {
    pcap_queue_t* q = &g_pcap_queue;
    for (int i = PKTCORE_RING_COUNT - 1; i >= 0; i--) {
        pcap_ring_t* r = &set->ring[i];
        if (__atomic_load_n(&r->put, __ATOMIC_ACQUIRE) == __atomic_load_n(&r->take, __ATOMIC_ACQUIRE)) continue;
        pcap_capture_t* cap = NULL;
        _ki_spin_lock_disable_irq(r->lock);
        if (r->put != r->take) {
            cap = r->slot[r->take & r->mask];
            __atomic_store_n(&r->take, r->take + 1, __ATOMIC_RELEASE);
            /* Numbered as taken, under the ring's lock: the release order is
             * the order in which the workers took their packets. */
            if (cap->ordered) cap->seq = (uint64_t)_ki_atomic64_inc_return(q->seq);
        }
        _ki_spin_unlock_enable_irq(r->lock);
        if (!cap) continue;
        return cap;
    }
    return NULL;
}

static uint32_t rings_used(const pcap_rings_t* set) {
    uint32_t used = 0;
    for (int i = 0; i < PKTCORE_RING_COUNT; i++)
        used += __atomic_load_n(&set->ring[i].put, __ATOMIC_SEQ_CST) -
                __atomic_load_n(&set->ring[i].take, __ATOMIC_ACQUIRE);
    return used;
}

static int rings_empty(const pcap_rings_t* set) { return rings_used(set) == 0; }

static int move_state(thread_node_t* n, int from, int to) {
    return __atomic_compare_exchange_n(&n->state, &from, to, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

/* The worker marks itself idle and then looks at its rings' put counters a
 * last time; the hook advances a put counter and then looks at the mark;
 * a borrower hands the rings back idle and then looks at the put counters.
 * All are sequentially consistent, so one side sees the other and no packet
 * waits beside a sleeping worker. Only the thread that takes the rings from
 * idle wakes it: a busy or lent worker costs the hook one load. */
static void wake_node(thread_node_t* n) {
    if (__atomic_load_n(&n->state, __ATOMIC_SEQ_CST) == W_IDLE && move_state(n, W_IDLE, W_RUNNING))
        _ki_event_wake_up_interruptible(n->wake);
}

/* ---- a worker's packet run in its stead ---- */
static void hand_back(thread_node_t* n) {
    _ki_spin_lock(g_pcap_threads.hand_back_lock);
    if (move_state(n, W_LENT, W_IDLE)) {
        if (!rings_empty(n->rings)) wake_node(n); /* what came meanwhile */
    } else {
        /* W_WANTED: the worker waits for its rings. */
        __atomic_store_n(&n->state, W_RUNNING, __ATOMIC_SEQ_CST);
        _ki_event_wake_up_interruptible(n->wake);
    }
    _ki_spin_unlock(g_pcap_threads.hand_back_lock);
}

/* One packet of the worker's rings, as the worker would take and process
 * it, and the rings back. */
static void run_lent(void* arg) {
    thread_node_t* n = arg;
    pcap_capture_t* cap = take_one(n->rings);
    if (cap) pcap_wrap_process_packet(cap);
    hand_back(n);
}

/* Borrows the sleeping worker's rings, holding only the packet just put
 * there, for the thread running the hook, which runs the packet once out
 * of the hook. A worker with more to do, or still awake (polling, or about
 * to sleep), is woken instead: the packets behind keep their pipeline. */
static int lend_worker(thread_node_t* n) {
    if (!ki_hook_work_offered() || __atomic_load_n(&n->state, __ATOMIC_SEQ_CST) != W_IDLE ||
        !_ki_event_sleepers(n->wake) || rings_used(n->rings) != 1 || !move_state(n, W_IDLE, W_LENT))
        return 0;
    if (ki_hook_leave_work(run_lent, n, (int)n->cpu)) return 1;
    hand_back(n);
    return 1;
}

static void wake_worker(uint32_t w) {
    thread_node_t* n = __atomic_load_n(&g_pcap_threads.worker[w], __ATOMIC_ACQUIRE);
    if (n && !lend_worker(n)) wake_node(n);
}

int pcap_threads_process_packet(pcap_capture_t* cap, uint8_t flags) {
    pcap_queue_t* q = &g_pcap_queue;
    if (q->order) {
        cap->ordered = !(flags & PCAP_F_ARP) && ki_skb_headlen(cap->buf) >= 20 && !is_fragment(cap->buf->data);
    }
    uint32_t w;
    pcap_ring_t* r = ring_for(cap->buf, flags & PCAP_F_ARP, &w);
    int queued = 0;
    _ki_spin_lock_disable_irq(r->lock);
    if (r->put - r->take < r->slots) {
        r->slot[r->put & r->mask] = cap;
        __atomic_fetch_add(&r->put, 1, __ATOMIC_SEQ_CST);
        queued = 1;
    }
    _ki_spin_unlock_enable_irq(r->lock);
    if (!queued) {
        pcap_wrap_overflow();
        return -1;
    }
    wake_worker(w);
    return 0;
}

/* ---- workers ---- */
static void process_all(pcap_rings_t* set) {
    for (pcap_capture_t* cap; (cap = take_one(set)) != NULL;) pcap_wrap_process_packet(cap);
}

static int stopping(void) { return __atomic_load_n(&g_pcap_threads.stopping, __ATOMIC_SEQ_CST); }

static int running(void* arg) { return __atomic_load_n(&((thread_node_t*)arg)->state, __ATOMIC_SEQ_CST) == W_RUNNING; }
static int woken(void* arg) { return running(arg) || stopping(); }

/* The rings back from idle, or from the thread they are lent to once it is done. */
static void take_back(thread_node_t* n) {
    for (;;) {
        if (move_state(n, W_IDLE, W_RUNNING)) return;
        int s = __atomic_load_n(&n->state, __ATOMIC_SEQ_CST);
        if (s == W_RUNNING) return;
        if (s == W_LENT && !move_state(n, W_LENT, W_WANTED)) continue;
        _ki_event_wait_interruptible(n->wake, running, n);
    }
}

static int worker_thread_fn(void* arg) {
    thread_node_t* n = arg;
    for (;;) {
        pcap_capture_t* cap = take_one(n->rings);
        if (cap) {
            pcap_wrap_process_packet(cap);
            ki_note_work(); /* a run of them keeps it polling before it sleeps */
            continue;
        }
        if (stopping() || ki_thread_should_stop()) break;
        __atomic_store_n(&n->state, W_IDLE, __ATOMIC_SEQ_CST);
        if (rings_empty(n->rings) && !stopping()) _ki_event_wait_interruptible(n->wake, woken, n);
        take_back(n);
    }
    /* Stopping: what is left in its rings is still processed. */
    process_all(n->rings);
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
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0) return -22;
        v = v << 4 | (uint32_t)d;
    }
    *out = v;
    return 0;
}

static void stop_workers(void) {
    __atomic_store_n(&g_pcap_threads.stopping, 1, __ATOMIC_SEQ_CST);
    /* Each worker empties its own rings before it ends. */
    for (thread_node_t* n = g_pcap_threads.all; n; n = n->next) {
        ki_thread_t* t = n->task;
        n->task = NULL;
        _ki_event_wake_up_interruptible(n->wake);
        ki_thread_stop(t);
    }
    /* A thread that ran a lent worker's packet may still be waking it. */
    if (g_pcap_threads.hand_back_lock) {
        _ki_spin_lock(g_pcap_threads.hand_back_lock);
        _ki_spin_unlock(g_pcap_threads.hand_back_lock);
    }
    /* Left behind a worker that had ended already (none when the hooks are
     * gone first, as they are): processed here rather than lost. */
    for (uint32_t w = 0; w < g_pcap_queue.sets; w++) process_all(&g_pcap_queue.worker[w]);
    while (g_pcap_threads.all) {
        thread_node_t* n = g_pcap_threads.all;
        g_pcap_threads.all = n->next;
        _ki_event_free(n->wake);
        _ki_kfree(n);
    }
    ki_memset(g_pcap_threads.worker, 0, sizeof g_pcap_threads.worker);
    __atomic_store_n(&g_pcap_threads.count, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&g_pcap_threads.stopping, 0, __ATOMIC_SEQ_CST);
}

/* A worker per CPU of the mask, free to run on any of the mask's CPUs; the
 * default mask starts one per CPU, free to run anywhere. Bound to one CPU
 * each, a worker whose CPU other programs keep busy waits behind them while
 * others idle, and two module hosts on one machine (two gateways, say),
 * which number their queues alike, would put a flow's two ends on one CPU. */
int pcap_spawn_threads(const char* mask) {
    char text[18];
    ki_strncpy(text, mask, sizeof text - 1);
    text[sizeof text - 1] = 0;
    int every_cpu = ki_strcmp(text, "00000000,00000000") == 0;
    if (every_cpu) ki_strcpy(text, "00000000,0000ffff");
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
    uint32_t cpus = online < 32 ? lo & ((1u << online) - 1u) : lo; /* the mask's online CPUs */
    for (unsigned int cpu = 0; cpu < 32 && (int)cpu < online; cpu++) {
        if (!(lo & (1u << cpu))) continue;
        uint32_t index = (uint32_t)g_pcap_threads.count;
        /* Only when the CPUs came online after the rings were set up. */
        thread_node_t* n = index < g_pcap_queue.sets ? _ki_kzalloc(sizeof *n, 0) : NULL;
        char name[16];
        ki_snprintf(name, sizeof name, "pcap/%u", cpu);
        if (n && _ki_event_alloc(&n->wake, 0)) {
            _ki_event_set_busy_poll(n->wake);
            n->cpu = cpu;
            n->rings = &g_pcap_queue.worker[index];
            n->task = ki_thread_run_on(worker_thread_fn, n, name, every_cpu ? 0u : cpus);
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
        g_pcap_threads.worker[index] = n;
        __atomic_store_n(&g_pcap_threads.count, (int)index + 1, __ATOMIC_RELEASE);
    }
    ki_printk("\npktcore: Max CPUs Supported=%u, Online CPUs=%u, Running Threads=%u\n", 32u, (unsigned)online,
              (unsigned)g_pcap_threads.count);
    return g_pcap_threads.count ? 0 : -1;
}

int pcap_worker_count(void) { return g_pcap_threads.count; }

void pcap_stop_workers(void) { stop_workers(); }

void pcap_stop_threads(void) {
    stop_workers();
    pcap_queue_t* q = &g_pcap_queue;
    free_rings(q);
    /* Parked numbers the order never reached. */
    while (q->pending) {
        pcap_order_entry_t* e = q->pending;
        q->pending = e->next;
        if (!e->cap) _ki_kfree(e);
    }
    if (q->seq) _ki_atomic64_destroy(q->seq);
    if (q->order_lock) _ki_spin_lock_free(q->order_lock);
    if (g_pcap_threads.hand_back_lock) _ki_spin_lock_free(g_pcap_threads.hand_back_lock);
    q->seq = NULL;
    q->order_lock = NULL;
    g_pcap_threads.hand_back_lock = NULL;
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
