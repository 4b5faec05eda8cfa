/* Release of finished packets: hand-back to the stack in the order the
 * workers took them (when ordering is on), parking, and the dispatcher's
 * head-based wrappers. */
#include "ki/ki.h"
#include "pktcore/pcap.h"
#include "pktcore/filt_bundle.h"
#include "pktcore/sadb.h"
#include "pcap_queue.h"

/* Hands one finished record back to the stack (or frees it) and frees it. */
static void release_one(pcap_capture_t* cap) {
    void* rec = pcap_record_of(cap);
    uint8_t flags = cap->flags;
    if (cap->verdict == PCAP_VERDICT_DROP) {
        if (cap->in_dev) ki_dev_put(cap->in_dev);
        pcap_drop_packet(cap->buf);
    } else if (flags & PCAP_F_INBOUND) {
        ki_local_bh_disable();
        pcap_transmit_in_packet(cap->buf, cap->in_dev, cap->okfn, flags, cap->verdict == PCAP_VERDICT_PASS_TRANSFORMED);
        ki_local_bh_enable();
        if (cap->in_dev) ki_dev_put(cap->in_dev);
    } else {
        pcap_transmit_out_packet(cap->buf, cap->okfn, flags, cap->verdict == PCAP_VERDICT_PASS_TRANSFORMED);
    }
    pcap_free_packet_mem(rec, flags);
}

/* Inserts in ascending order; the caller holds the ordering lock. */
static void pending_insert(pcap_queue_t* q, pcap_order_entry_t* e) {
    pcap_order_entry_t** p = &q->pending;
    while (*p && (*p)->seq < e->seq) p = &(*p)->next;
    e->next = *p;
    *p = e;
}

/* With the ordering lock held (released on return): unless another thread
 * is releasing already, hands back every pending record whose turn has come,
 * in order and one at a time, outside the lock; parked numbers are stepped
 * over. One releaser at a time: two threads handing back neighbours at once
 * could put them on the wire the other way round. */
static void drain_locked(pcap_queue_t* q) {
    if (q->releasing) {
        _ki_spin_unlock_enable_irq(q->order_lock);
        return;
    }
    q->releasing = 1;
    for (;;) {
        pcap_order_entry_t* e = q->pending;
        if (!e || e->seq > q->head) break;
        q->pending = e->next;
        if (e->seq == q->head) q->head++;
        _ki_spin_unlock_enable_irq(q->order_lock);
        if (e->cap)
            release_one(e->cap);
        else
            _ki_kfree(e);
        _ki_spin_lock_disable_irq(q->order_lock);
    }
    q->releasing = 0;
    _ki_spin_unlock_enable_irq(q->order_lock);
}

static void complete(pcap_capture_t* cap, uint8_t verdict) {
    pcap_queue_t* q = &g_pcap_queue;
    cap->verdict = verdict;
    if (!q->order || !cap->ordered) {
        release_one(cap);
        return;
    }
    uint64_t s = cap->seq;
    _ki_spin_lock_disable_irq(q->order_lock);
    if (s < q->head) {
        /* Its turn was stepped over: nothing waits for it. */
        _ki_spin_unlock_enable_irq(q->order_lock);
        release_one(cap);
        return;
    }
    cap->pending.seq = s;
    cap->pending.cap = cap;
    pending_insert(q, &cap->pending);
    int far = s - q->head > q->order;
    uint64_t next = q->pending ? q->pending->seq : 0, head = q->head;
    drain_locked(q);
    if (far)
        ki_printk("[%p] pcap_order_fifo_put_entry2(): e_index=%lld, order_index=%lld, q->head=%lld\n",
                  (void*)ki_task_current(), (long long)s, (long long)next, (long long)head);
}

void pcap_pkt_pass(void* record, uint8_t flags, pcap_capture_t* cap, int transformed) {
    (void)record;
    (void)flags;
    complete(cap, transformed ? PCAP_VERDICT_PASS_TRANSFORMED : PCAP_VERDICT_PASS);
}

void pcap_pkt_drop(void* record, uint8_t flags, pcap_capture_t* cap) {
    (void)record;
    (void)flags;
    complete(cap, PCAP_VERDICT_DROP);
}

/* A parked packet leaves the order. Its number is remembered so that the
 * head steps over it when it gets there; otherwise every later packet would
 * wait behind a number that is never finished. */
static void park(pcap_capture_t* cap) {
    pcap_queue_t* q = &g_pcap_queue;
    if (!q->order || !cap->ordered) return;
    uint64_t s = cap->seq;
    cap->ordered = 0;
    _ki_spin_lock_disable_irq(q->order_lock);
    int at_head = s == q->head;
    _ki_spin_unlock_enable_irq(q->order_lock);
    pcap_order_entry_t* mark = at_head ? NULL : _ki_kmalloc(sizeof *mark, 0);
    _ki_spin_lock_disable_irq(q->order_lock);
    if (s == q->head) {
        q->head = s + 1;
    } else if (s > q->head && mark) {
        mark->seq = s;
        mark->cap = NULL;
        pending_insert(q, mark);
        mark = NULL;
    } else if (s > q->head) {
        /* No memory for the mark: let everything up to it go now rather than stall. */
        q->head = s + 1;
    }
    _ki_kfree(mark);
    drain_locked(q);
}

void pcap_out_pkt_pend(pcap_capture_t* cap) { park(cap); }
void pcap_in_pkt_pend(pcap_capture_t* cap) { park(cap); }

/* ---- the dispatcher's wrappers ---- */
void* mrv_pkt_destroy(pcap_head_t* head) {
    pcap_capture_t* cap = pcap_capture_of_head(head);
    if (head->flags & PCAP_F_INBOUND) {
        /* The inbound SAs the packet went through, each referenced. */
        pcap_in_rec_t* rec = pcap_record_of(cap);
        for (uint32_t i = 0; i < head->mark && i < PCAP_IN_SA_SLOTS; i++) {
            if (rec->sa[i]) mrv_sa_release(rec->sa[i]);
            rec->sa[i] = NULL;
        }
        head->mark = 0;
    } else if (!(head->flags & PCAP_F_ARP)) {
        pcap_out_rec_t* rec = pcap_record_of(cap);
        bundle_t* b = rec->bundle;
        rec->bundle = NULL;
        if (b) bundle_half_put(b, 0);
    }
    return pcap_record_of(cap);
}

void mrv_pkt_pass(pcap_head_t* head) {
    while (head) {
        pcap_head_t* next = head->next;
        int transformed = head->mark != 0;
        mrv_pkt_destroy(head);
        pcap_capture_t* cap = pcap_capture_of_head(head);
        pcap_pkt_pass(pcap_record_of(cap), head->flags, cap, transformed);
        head = next;
    }
}

void mrv_pkt_drop(pcap_head_t* head) {
    while (head) {
        pcap_head_t* next = head->next;
        mrv_pkt_destroy(head);
        pcap_capture_t* cap = pcap_capture_of_head(head);
        pcap_pkt_drop(pcap_record_of(cap), head->flags, cap);
        head = next;
    }
}

void mrv_give_out_pkt(pcap_head_t* head) {
    for (; head; head = head->next) pcap_give_out_pkt(pcap_capture_of_head(head));
}

void mrv_icmp_dest_unreach(pcap_head_t* head, uint32_t mtu, int restore) {
    pcap_capture_t* cap = pcap_capture_of_head(head);
    pcap_out_rec_t* rec = pcap_record_of(cap);
    rec->bundle = NULL;
    if (restore) {
        uint32_t total = (uint32_t)rec->saved[2] << 8 | rec->saved[3];
        uint32_t n = total < PCAP_OUT_SAVED_BYTES ? total : PCAP_OUT_SAVED_BYTES;
        pcap_data_t** ref = &cap->buf;
        uint8_t* p = NULL;
        if (_pcap_packet_size(*ref) >= n && _pcap_trim_packet(ref, n) && _pcap_linearize_packet(ref, n, 0, 0))
            p = _pcap_header_cow(ref);
        if (!p) {
            pcap_pkt_drop(rec, head->flags, cap);
            return;
        }
        ki_memcpy(p, rec->saved, n);
    }
    pcap_out_pkt_icmp_reply(rec, head->flags, cap, mtu);
}

void mrv_out_pkt_pend_one(pcap_head_t* head) { pcap_out_pkt_pend(pcap_capture_of_head(head)); }
void mrv_in_pkt_pend_one(pcap_head_t* head) { pcap_in_pkt_pend(pcap_capture_of_head(head)); }
void mrv_arp_pkt_pass(pcap_arp_rec_t* rec) { pcap_pkt_pass(rec, rec->flags, &rec->cap, 0); }
void mrv_arp_pkt_drop(pcap_arp_rec_t* rec) { pcap_pkt_drop(rec, rec->flags, &rec->cap); }
int mrv_arp_pkt_reply(pcap_arp_rec_t* rec) { return pcap_in_pkt_arp_reply(rec, rec->flags, &rec->cap); }
