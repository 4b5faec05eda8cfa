/* The IPv4 reassembler (see reasm.h). Locking: the index lock orders
 * lookups against insertion and removal; a queue's lock orders changes to its
 * list and state; the two are never held together. A queue lives while
 * anyone holds a reference: the index one, each caller and each timer pass. */
#include "pktcore/reasm.h"

#include "ki/ki.h"
#include "ki/ki_byteorder.h"
#include "pktcore/ipcsum.h"

#define IP_MF 0x2000u
#define IP_OFFMASK 0x1FFFu
#define ALLOC_CTX 1u /* the packet path */

typedef struct reasm_key {
    uint16_t id;
    uint8_t proto;
    uint32_t src, dst;
} reasm_key_t;

static int cmp_key(const reasm_key_t* k, const reasm_queue_t* q) {
    if (k->id != q->id) return k->id < q->id ? -1 : 1;
    if (k->proto != q->proto) return k->proto < q->proto ? -1 : 1;
    if (k->src != q->src) return k->src < q->src ? -1 : 1;
    if (k->dst != q->dst) return k->dst < q->dst ? -1 : 1;
    return 0;
}

static int key_node_cmp(const void* key, const ktree_node_t* n) {
    return cmp_key(key, KTREE_ENTRY(n, reasm_queue_t, node));
}

static int node_cmp(const ktree_node_t* a, const ktree_node_t* b) {
    const reasm_queue_t* qa = KTREE_ENTRY(a, reasm_queue_t, node);
    reasm_key_t k = {qa->id, qa->proto, qa->src, qa->dst};
    return cmp_key(&k, KTREE_ENTRY(b, reasm_queue_t, node));
}

static uint32_t frag_size(const reasm_frag_t* e) { return e->size_mf & ~REASM_FRAG_MF; }
static int frag_mf(const reasm_frag_t* e) { return (e->size_mf & REASM_FRAG_MF) != 0; }
static uint32_t frag_end(const reasm_frag_t* e) { return (uint32_t)e->offset + e->len; }

/* Where the fragment's data lies: in its record, or in the entry. */
static pcap_data_t** frag_link(reasm_frag_t* e) { return e->pkt ? &pcap_capture_of_head(e->pkt)->buf : &e->data; }

static void budget_return(reassembler_t* r, uint32_t bytes) { KI_ATOMIC_ADD(&r->budget, bytes); }

/* Drops a record whose data the queue took (or handed on). */
static void drop_shell(pcap_head_t* pkt) {
    pcap_capture_of_head(pkt)->buf = NULL;
    pkt->next = NULL;
    mrv_pkt_drop(pkt);
}

/* Links every fragment's data behind the one before it, in list order. On
 * failure every link made is undone and 0 comes back. */
static int chain_links(reasm_frag_t* list) {
    for (reasm_frag_t* e = list; e && e->next; e = e->next) {
        if (!_pcap_set_next_data(frag_link(e), *frag_link(e->next))) {
            for (reasm_frag_t* u = list; u != e; u = u->next) *_pcap_get_next_data_ptr(*frag_link(u)) = NULL;
            return 0;
        }
    }
    return 1;
}

/* Takes the queue out of the index when it is still there, dropping the
 * index's reference (never the last: the caller holds one). */
static void unindex(reassembler_t* r, reasm_queue_t* q) {
    i_KDISP_RWSEMA_ENTER_DISABLE_DISP(r->lock, 1);
    int was = q->indexed;
    if (was) {
        ktree_remove(&r->index, &q->node);
        q->indexed = 0;
    }
    i_KDISP_RWSEMA_EXIT_ENABLE_DISP(r->lock, 1);
    if (was) KI_ATOMIC_DEC(&q->refs);
}

void _x__reasm_delete_frag_queue(reassembler_t* r, reasm_queue_t* q) {
    reasm_frag_t* e = q->frags;
    while (e) {
        reasm_frag_t* next = e->next;
        if (q->state != REASM_STATE_PSEUDO) {
            pcap_data_t** link = frag_link(e);
            pcap_data_t* data = *link;
            *link = NULL;
            if (data) {
                if (r->drop_data)
                    r->drop_data(data);
                else
                    pcap_drop_packet(data);
            }
            if (e->pkt) drop_shell(e->pkt);
        }
        _ki_kfree(e);
        e = next;
    }
    if (r->queue_killed) r->queue_killed(q->record);
    i_KDISP_MUTEX_DESTROY(q->lock);
    budget_return(r, REASM_QUEUE_COST + r->record_size + q->accounted);
    _ki_kfree(q);
}

/* Joins the full-mode queue's data into its target: 1, or 0 with every
 * fragment keeping its own data. */
static int join_into_target(reasm_queue_t* q) {
    if (!q->frags || !chain_links(q->frags)) return 0;
    pcap_capture_t* cap = pcap_capture_of_head(q->target);
    if (cap->buf && cap->buf != *frag_link(q->frags)) pcap_drop_packet(cap->buf);
    cap->buf = *frag_link(q->frags);
    for (reasm_frag_t* e = q->frags; e; e = e->next) {
        if (e->pkt && e->pkt != q->target) pcap_capture_of_head(e->pkt)->buf = NULL;
        if (e->pkt == q->target) e->pkt = NULL;
        e->data = NULL;
    }
    return 1;
}

/* Drops one reference. The last one destroys the queue; a full-mode target
 * then receives the joined data and comes back, unless it was marked by the
 * full-mode drop or keep is 0 (then it is dropped). */
static pcap_head_t* queue_put(reassembler_t* r, reasm_queue_t* q, int keep) {
    if (!KI_ATOMIC_DEC_AND_TEST(&q->refs)) return NULL;
    pcap_head_t* out = NULL;
    if (q->target) {
        pcap_head_t* t = q->target;
        if (keep && !q->drop_target && join_into_target(q)) {
            out = t;
        } else {
            for (reasm_frag_t* e = q->frags; e; e = e->next)
                if (e->pkt == t) e->pkt = NULL;
            mrv_pkt_drop(t);
        }
        q->target = NULL;
    }
    _x__reasm_delete_frag_queue(r, q);
    return out;
}

pcap_head_t* reasm_release_queue(reassembler_t* r, void* record) { return queue_put(r, reasm_queue_of(record), 1); }

static void tick_cb(unsigned long data) { reasm_timer_tick((reassembler_t*)data); }

int _reassembler_init(reassembler_t* r, uint32_t limit, uint32_t period_usec, uint32_t lifetime, uint32_t leading,
                      uint32_t record_size, reasm_queue_killed_fn killed, reasm_drop_data_fn drop) {
    ki_memset(r, 0, sizeof *r);
    ktree_init(&r->index);
    KI_ATOMIC_INIT(&r->budget, limit > 0x7FFFFFFFu ? 0x7FFFFFFFu : limit);
    KI_ATOMIC_INIT(&r->flush, 0);
    if (!_KDISP_RWSEMA_INIT_DISP(&r->lock)) return 0;
    r->lifetime = lifetime > 255 ? 255 : lifetime;
    r->leading = leading;
    r->record_size = (record_size + 7u) & ~7u;
    r->queue_killed = killed;
    r->drop_data = drop;
    if (period_usec) {
        r->timer = _KDISP_TIMER_START(period_usec, tick_cb, (unsigned long)r);
        if (!r->timer) {
            i_KDISP_RWSEMA_DESTROY(r->lock);
            r->lock = NULL;
            return 0;
        }
    }
    return 1;
}

void reassembler_fini(reassembler_t* r) {
    if (r->timer) KDISP_TIMER_STOP(r->timer);
    r->timer = NULL;
    if (!r->lock) return;
    for (;;) {
        i_KDISP_RWSEMA_ENTER_DISABLE_DISP(r->lock, 1);
        ktree_node_t* n = ktree_first(&r->index);
        reasm_queue_t* q = n ? KTREE_ENTRY(n, reasm_queue_t, node) : NULL;
        if (q) {
            ktree_remove(&r->index, n);
            q->indexed = 0;
        }
        i_KDISP_RWSEMA_EXIT_ENABLE_DISP(r->lock, 1);
        if (!q) break;
        queue_put(r, q, 0);
    }
    i_KDISP_RWSEMA_DESTROY(r->lock);
    r->lock = NULL;
}

void reasm_flush(reassembler_t* r) { KI_ATOMIC_SET(&r->flush, 1); }

uint32_t reasm_queue_count(reassembler_t* r) {
    i_KDISP_RWSEMA_ENTER_DISABLE_DISP(r->lock, 0);
    uint32_t n = r->index.count;
    i_KDISP_RWSEMA_EXIT_ENABLE_DISP(r->lock, 0);
    return n;
}

void reasm_timer_tick(reassembler_t* r) {
    int flush = KI_ATOMIC_XCHG(&r->flush, 0);
    uint32_t tick = ++r->tick;
    reasm_queue_t* batch[REASM_TICK_BATCH];
    for (;;) {
        uint32_t n = 0;
        i_KDISP_RWSEMA_ENTER_DISABLE_DISP(r->lock, 0);
        for (ktree_node_t* it = ktree_first(&r->index); it && n < REASM_TICK_BATCH; it = ktree_next(it)) {
            reasm_queue_t* q = KTREE_ENTRY(it, reasm_queue_t, node);
            /* Only the timer touches the countdown; a later pass of the same
             * tick sees the queues it already counted. */
            if (q->ticked != tick) {
                q->ticked = tick;
                if (q->countdown) q->countdown--;
            }
            if (flush || q->countdown == 0) {
                KI_ATOMIC_INC(&q->refs);
                batch[n++] = q;
            }
        }
        i_KDISP_RWSEMA_EXIT_ENABLE_DISP(r->lock, 0);
        if (!n) return;
        i_KDISP_RWSEMA_ENTER_DISABLE_DISP(r->lock, 1);
        for (uint32_t i = 0; i < n; i++) {
            if (!batch[i]->indexed) continue;
            ktree_remove(&r->index, &batch[i]->node);
            batch[i]->indexed = 0;
            KI_ATOMIC_DEC(&batch[i]->refs);
        }
        i_KDISP_RWSEMA_EXIT_ENABLE_DISP(r->lock, 1);
        for (uint32_t i = 0; i < n; i++) queue_put(r, batch[i], 0);
        if (n < REASM_TICK_BATCH) return;
    }
}

/* A fragment the call does not file: its entry goes, and with it the
 * caller's reference. When that was the last reference of a full-mode queue
 * with a target, the caller's slot receives the joined datagram and its own
 * data goes to the drop callback. */
static int refuse(reassembler_t* r, reasm_queue_t* q, reasm_frag_t* e, uint32_t cost, pcap_head_t** slot, int code) {
    _ki_kfree(e);
    if (cost) budget_return(r, cost);
    if (!q) return code;
    pcap_head_t* joined = queue_put(r, q, 1);
    if (!joined) return code;
    pcap_capture_t* cap = pcap_capture_of_head(*slot);
    pcap_data_t* own = cap->buf;
    cap->buf = NULL;
    if (own) {
        if (r->drop_data)
            r->drop_data(own);
        else
            pcap_drop_packet(own);
    }
    drop_shell(*slot);
    *slot = joined;
    return REASM_JOINED;
}

/* Trims the fragment at *slot to [off + front, off + len - back): the
 * payload moves down by front, the packet is cut, and the header's offset
 * and total length are rewritten with the checksum kept right. */
static int trim(pcap_head_t* pkt, uint32_t hl, uint32_t front, uint32_t newlen, uint16_t new_off) {
    pcap_data_t** ref = &pcap_capture_of_head(pkt)->buf;
    if (front && !_pcap_linearize_packet(ref, hl, -(int32_t)front, 0)) return 0;
    if (!_pcap_trim_packet(ref, hl + newlen)) return 0;
    uint8_t* ip = _pcap_header_cow(ref);
    if (!ip) return 0;
    uint16_t frag = ki_load_be16(ip + 6);
    ipcsum_set_be16(ip + 6, (uint16_t)((frag & ~IP_OFFMASK) | (new_off >> 3)), ip + 10, 0);
    ipcsum_set_be16(ip + 2, (uint16_t)(hl + newlen), ip + 10, 0);
    return 1;
}

int __reasm_packet(reassembler_t* r, const uint8_t* iph, pcap_head_t** slot, void** record, reasm_frag_t** entry) {
    if (record) *record = NULL;
    if (entry) *entry = NULL;
    pcap_data_t* buf = pcap_capture_of_head(*slot)->buf;
    uint32_t hl = (uint32_t)(iph[0] & 0x0F) * 4u;
    uint32_t total = ki_load_be16(iph + 2);
    uint16_t frag = ki_load_be16(iph + 6);
    /* A header longer than the datagram, or a datagram longer than its
     * buffer, would make the length below wrap. */
    if (hl < 20 || total < hl || _pcap_packet_size(buf) < total) return REASM_INVALID;
    uint16_t off = (uint16_t)((frag & IP_OFFMASK) << 3);
    uint16_t len = (uint16_t)(total - hl);
    int mf = (frag & IP_MF) != 0;
    if ((uint16_t)(off + len) <= off || (mf && (len & 7u))) return REASM_INVALID;

    reasm_frag_t* e = _kdisp_malloc(sizeof *e, ALLOC_CTX);
    if (!e) return REASM_NOMEM;
    uint32_t size = _pcap_data_allocated_size(buf) & ~REASM_FRAG_MF;
    e->next = NULL;
    e->pkt = *slot;
    e->data = NULL;
    e->size_mf = size | (mf ? REASM_FRAG_MF : 0);
    e->offset = off;
    e->len = len;

    reasm_key_t key = {ki_load_be16(iph + 4), iph[9], 0, 0};
    ki_memcpy(&key.src, iph + 12, 4);
    ki_memcpy(&key.dst, iph + 16, 4);
    i_KDISP_RWSEMA_ENTER_DISABLE_DISP(r->lock, 0);
    ktree_node_t* n = ktree_find(&r->index, &key, key_node_cmp);
    reasm_queue_t* q = n ? KTREE_ENTRY(n, reasm_queue_t, node) : NULL;
    if (q) KI_ATOMIC_INC(&q->refs);
    i_KDISP_RWSEMA_EXIT_ENABLE_DISP(r->lock, 0);

    uint32_t entry_cost = REASM_ENTRY_COST + size;
    uint32_t queue_cost = REASM_QUEUE_COST + r->record_size;
    uint32_t cost = entry_cost + (q ? 0 : queue_cost);
    if (KI_ATOMIC_SUB_RETURN(&r->budget, cost) < 0) {
        budget_return(r, cost);
        /* The datagram cannot be finished within the budget: its queue goes
         * so that its fragments stop holding memory. */
        if (q) unindex(r, q);
        return refuse(r, q, e, 0, slot, REASM_NOMEM);
    }
    if (!q) {
        reasm_queue_t* nq = _kdisp_zalloc(sizeof *nq + r->record_size, ALLOC_CTX);
        if (nq && !_KDISP_MUTEX_INIT_DISP(&nq->lock)) {
            _ki_kfree(nq);
            nq = NULL;
        }
        if (!nq) return refuse(r, NULL, e, cost, slot, REASM_NOMEM);
        nq->id = key.id;
        nq->proto = key.proto;
        nq->src = key.src;
        nq->dst = key.dst;
        nq->countdown = (uint8_t)r->lifetime;
        nq->state = (int32_t)r->leading;
        nq->indexed = 1;
        KI_ATOMIC_INIT(&nq->refs, 2);
        i_KDISP_RWSEMA_ENTER_DISABLE_DISP(r->lock, 1);
        nq->ticked = r->tick;
        ktree_node_t* other = ktree_insert(&r->index, &nq->node, node_cmp);
        if (other) {
            q = KTREE_ENTRY(other, reasm_queue_t, node);
            KI_ATOMIC_INC(&q->refs);
        } else {
            q = nq;
        }
        i_KDISP_RWSEMA_EXIT_ENABLE_DISP(r->lock, 1);
        if (other) {
            i_KDISP_MUTEX_DESTROY(nq->lock);
            _ki_kfree(nq);
            budget_return(r, queue_cost);
        }
    }

    i_KDISP_MUTEX_ENTER(q->lock);
    reasm_frag_t *prev = NULL, *next = q->frags;
    while (next && next->offset <= off) {
        prev = next;
        next = next->next;
    }
    if (prev && !frag_mf(prev)) {
        i_KDISP_MUTEX_EXIT(q->lock);
        return refuse(r, q, e, entry_cost, slot, REASM_DUPLICATE);
    }
    uint32_t front = prev && frag_end(prev) > off ? frag_end(prev) - off : 0;
    uint32_t back = next && (uint32_t)off + len > next->offset ? (uint32_t)off + len - next->offset : 0;
    if (front + back >= len) {
        i_KDISP_MUTEX_EXIT(q->lock);
        return refuse(r, q, e, entry_cost, slot, REASM_DUPLICATE);
    }
    if (front || back) {
        uint32_t newlen = len - front - back;
        if (!trim(*slot, hl, front, newlen, (uint16_t)(off + front))) {
            i_KDISP_MUTEX_EXIT(q->lock);
            return refuse(r, q, e, entry_cost, slot, REASM_TRIM_FAILED);
        }
        off = (uint16_t)(off + front);
        len = (uint16_t)newlen;
        e->offset = off;
        e->len = len;
    }
    e->next = next;
    if (prev)
        prev->next = e;
    else
        q->frags = e;
    q->accounted += entry_cost;
    if (record) *record = q->record;
    if (entry) *entry = e;

    /* Extend the run from offset 0. */
    uint32_t added = 0;
    reasm_frag_t* c = q->contig_end;
    reasm_frag_t* it = NULL;
    if (c) {
        it = c->next;
    } else if (q->frags->offset == 0) {
        c = q->frags;
        added = c->len;
        it = c->next;
    }
    while (c && it && it->offset == frag_end(c)) {
        added += it->len;
        c = it;
        it = it->next;
    }
    q->contig_end = c;
    int complete = c && !frag_mf(c);

    if (q->state < 0) {
        int full = q->state == REASM_STATE_FULL;
        if (full && complete) q->target = *slot;
        if (!full) {
            /* Pseudo mode: the fragment passes on its own. */
            e->pkt = NULL;
            q->accounted -= size;
            budget_return(r, size);
        }
        i_KDISP_MUTEX_EXIT(q->lock);
        if (complete) unindex(r, q);
        if (!full) return REASM_PSEUDO;
        return complete ? REASM_FULL_DONE : REASM_FULL_WAIT;
    }
    if (q->state == 0) return REASM_LEADING;
    if (added == 0) return REASM_GATHERING;
    if (added >= (uint32_t)q->state) return complete ? REASM_COMPLETE : REASM_LEADING;
    q->state -= (int32_t)added;
    return complete ? REASM_COMPLETE : REASM_GATHERING;
}

void reasm_set_need(void* record, uint32_t bytes) { reasm_queue_of(record)->state = (int32_t)bytes; }

int32_t reasm_state(void* record) { return reasm_queue_of(record)->state; }

pcap_head_t* reasm_pending_attach_fragment_release_queue(reassembler_t* r, void* record, reasm_frag_t* e) {
    reasm_queue_t* q = reasm_queue_of(record);
    if (e->pkt) {
        if (e->pkt->flags & PCAP_F_INBOUND)
            mrv_in_pkt_pend_one(e->pkt);
        else
            mrv_out_pkt_pend_one(e->pkt);
    }
    i_KDISP_MUTEX_EXIT(q->lock);
    return queue_put(r, q, 1);
}

void reasm_pending_detach_fragment_release_queue(reassembler_t* r, void* record, reasm_frag_t* e) {
    reasm_queue_t* q = reasm_queue_of(record);
    reasm_frag_t *prev = NULL, *it = q->frags;
    while (it && it != e) {
        prev = it;
        it = it->next;
    }
    if (it) {
        reasm_frag_t* c = q->contig_end;
        if (c && q->frags->offset == 0 && e->offset <= c->offset) {
            /* The run now ends before the entry; its bytes are missing again. */
            uint32_t removed = frag_end(c) - e->offset;
            q->contig_end = prev;
            if (q->state >= 0) q->state += (int32_t)removed;
        }
        if (prev)
            prev->next = e->next;
        else
            q->frags = e->next;
        uint32_t cost = REASM_ENTRY_COST + (e->pkt ? frag_size(e) : 0);
        q->accounted -= cost;
        budget_return(r, cost);
        _ki_kfree(e);
    }
    i_KDISP_MUTEX_EXIT(q->lock);
    queue_put(r, q, 1);
}

int reasm_join_gathered(reassembler_t* r, void* record, reasm_frag_t* e) {
    if (!reasm_before_try_chain_fragments(r, record, e)) return 0;
    reasm_release_queue(r, record); /* its end drops the other records' empty shells */
    return 1;
}

int reasm_disp_set_init(reassembler_t* set, uint32_t n, uint32_t record_size, reasm_queue_killed_fn killed,
                        reasm_drop_data_fn drop) {
    for (uint32_t i = 0; i < n; i++) {
        if (!_reassembler_init(&set[i], REASM_DISP_BUDGET_BYTES, REASM_DISP_PERIOD_USEC, REASM_DISP_LIFETIME_TICKS, 0u,
                               record_size, killed, drop)) {
            reasm_set_fini(set, i);
            return 0;
        }
    }
    return 1;
}

void reasm_set_fini(reassembler_t* set, uint32_t n) {
    while (n-- > 0) reassembler_fini(&set[n]);
}

int reasm_before_try_chain_fragments(reassembler_t* r, void* record, reasm_frag_t* e) {
    reasm_queue_t* q = reasm_queue_of(record);
    int ok = chain_links(q->frags);
    if (ok) {
        pcap_data_t* head = *frag_link(q->frags);
        for (reasm_frag_t* it = q->frags; it; it = it->next)
            if (it->pkt) pcap_capture_of_head(it->pkt)->buf = NULL;
        pcap_capture_of_head(e->pkt)->buf = head;
        /* The caller's record carries the datagram on; the other records are
         * empty shells the queue drops. */
        e->pkt = NULL;
    }
    i_KDISP_MUTEX_EXIT(q->lock);
    unindex(r, q);
    if (!ok) queue_put(r, q, 1);
    return ok;
}

pcap_head_t* reasm_partial_chain_packets(void* record) {
    reasm_queue_t* q = reasm_queue_of(record);
    pcap_head_t *first = NULL, **link = &first;
    for (reasm_frag_t* e = q->frags; e; e = e->next) {
        if (!e->pkt) continue;
        *link = e->pkt;
        link = &e->pkt->next;
    }
    *link = NULL;
    return first;
}

pcap_head_t* reasm_partial_switch_to_pseudo_mode(reassembler_t* r, void* record) {
    reasm_queue_t* q = reasm_queue_of(record);
    q->state = REASM_STATE_PSEUDO;
    pcap_head_t* chain = reasm_partial_chain_packets(record);
    uint32_t freed = 0;
    for (reasm_frag_t* e = q->frags; e; e = e->next) {
        if (!e->pkt) continue;
        freed += frag_size(e);
        e->pkt = NULL;
    }
    q->accounted -= freed;
    i_KDISP_MUTEX_EXIT(q->lock);
    budget_return(r, freed);
    return chain;
}

reasm_frag_t* reasm_partial_switch_to_reasm_mode(void* record) {
    reasm_queue_t* q = reasm_queue_of(record);
    q->state = REASM_STATE_FULL;
    i_KDISP_MUTEX_EXIT(q->lock);
    return q->frags;
}

/* The queue takes the fragment's data; its record is let go. */
static void take_data(reasm_queue_t* q, reasm_frag_t* e, int park) {
    pcap_head_t* pkt = e->pkt;
    if (!pkt) return;
    pcap_capture_t* cap = pcap_capture_of_head(pkt);
    e->data = cap->buf;
    e->pkt = NULL;
    cap->buf = NULL;
    if (pkt == q->target) {
        if (!(pkt->flags & PCAP_F_INBOUND)) mrv_give_out_pkt(pkt);
        return;
    }
    if (park) {
        if (pkt->flags & PCAP_F_INBOUND)
            mrv_in_pkt_pend_one(pkt);
        else
            mrv_out_pkt_pend_one(pkt);
    }
    drop_shell(pkt);
}

pcap_head_t* reasm_full_attach_data_release_queue(reassembler_t* r, void* record, reasm_frag_t* e, reasm_frag_t* first,
                                                  int complete) {
    reasm_queue_t* q = reasm_queue_of(record);
    (void)complete; /* the target says which record goes on */
    i_KDISP_MUTEX_ENTER(q->lock);
    for (reasm_frag_t* it = first; it; it = it->next)
        if (it != e) take_data(q, it, 0); /* parked when they were gathered */
    if (e) take_data(q, e, 1);
    i_KDISP_MUTEX_EXIT(q->lock);
    return queue_put(r, q, 1);
}

void _reasm_full_drop_and_release_queue(reassembler_t* r, void* record, reasm_frag_t* e) {
    reasm_queue_t* q = reasm_queue_of(record);
    i_KDISP_MUTEX_ENTER(q->lock);
    reasm_frag_t *prev = NULL, *it = q->frags;
    while (it && it != e) {
        prev = it;
        it = it->next;
    }
    if (it) {
        if (q->contig_end == e) q->contig_end = prev;
        if (prev)
            prev->next = e->next;
        else
            q->frags = e->next;
        q->accounted -= REASM_ENTRY_COST + frag_size(e);
        budget_return(r, REASM_ENTRY_COST + frag_size(e));
        if (q->target == e->pkt) q->target = NULL; /* the caller's own record stays the caller's */
        _ki_kfree(e);
    }
    if (q->target) q->drop_target = 1;
    i_KDISP_MUTEX_EXIT(q->lock);
    unindex(r, q);
    queue_put(r, q, 1);
}

int __reasm_copy_partially_reassembled_data(const pcap_data_t* chain, const uint8_t* iph, uint32_t off, uint32_t len,
                                            void* to) {
    uint32_t copied = 0;
    uint8_t h[60];
    for (const pcap_data_t* b = chain; b; b = _pcap_get_next_data(b)) {
        const uint8_t* ip = iph;
        if (b != chain) {
            if (ki_skb_copy_bits(b, 0, h, 20) < 0) return 0;
            ip = h;
        }
        uint32_t hl = (uint32_t)(ip[0] & 0x0F) * 4u;
        uint32_t total = ki_load_be16(ip + 2);
        uint32_t foff = (uint32_t)(ki_load_be16(ip + 6) & IP_OFFMASK) << 3;
        uint32_t blen = _pcap_fragment_size(b);
        if (hl < 20 || total < hl) return 0;
        if (total > blen) total = blen;
        uint32_t fend = foff + (total - hl);
        uint32_t s = off > foff ? off : foff;
        uint32_t t = off + len < fend ? off + len : fend;
        if (s >= t) continue;
        if (ki_skb_copy_bits(b, hl + (s - foff), (uint8_t*)to + (s - off), t - s) < 0) return 0;
        copied += t - s;
    }
    return copied == len;
}
