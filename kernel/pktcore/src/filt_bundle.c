/* SA bundles and the packets that wait for one (see filt_bundle.h). */
#include "pktcore/filt_bundle.h"

#include "pktcore/disp_filt.h"
#include "pktcore/filt_chan.h"
#include "pktcore/filt_wire.h"
#include "pktcore/kern_wrap.h"
#include "wire_reader.h"

static ki_atomic_t g_bundles;

uint32_t bundle_count(void) { return (uint32_t)KI_ATOMIC_GET(&g_bundles); }

int mrv_bundles_init(void) {
    KI_ATOMIC_SET(&g_bundles, 0);
    return 1;
}
void mrv_bundles_fini(void) {}

static uint32_t sa_flags(const in_out_context_t* c) { return c->c.flags; }
static ki_atomic_t* half_count(bundle_t* b, int inbound) { return inbound ? &b->sas.in_holds : &b->sas.out_holds; }

/* ---- reference counts ---- */
static void bundle_destroy(bundle_t* b) {
    filt_t* owner = b->owner;
    _ki_kfree(b);
    KI_ATOMIC_DEC(&g_bundles);
    if (owner) filt_put(owner);
}

void bundle_put(bundle_t* b) {
    if (KI_ATOMIC_DEC_AND_TEST(&b->refs)) bundle_destroy(b);
}

static sa_bundle_entry_t* half_entry(bundle_t* b, int inbound, uint32_t i) {
    return &b->entries[(inbound ? b->sas.count : 0) + i];
}

void bundle_contexts_destroy(bundle_t* b, int inbound) {
    for (uint32_t i = b->sas.count; i-- > 0;) {
        sa_bundle_entry_t* e = half_entry(b, inbound, i);
        if (e->ctx) mrv_sa_release(&e->ctx->c);
        e->ctx = NULL;
    }
    bundle_put(b);
}

void bundle_half_put(bundle_t* b, int inbound) {
    if (KI_ATOMIC_DEC_AND_TEST(half_count(b, inbound))) bundle_contexts_destroy(b, inbound);
}

void bundle_half_get(bundle_t* b, int inbound) { KI_ATOMIC_INC(half_count(b, inbound)); }

/* Takes the half's entries off their contexts' lists (those a kill took off already stay off). */
static void unlink_half(bundle_t* b, int inbound) {
    for (uint32_t i = 0; i < b->sas.count; i++) {
        sa_bundle_entry_t* e = half_entry(b, inbound, i);
        if (e->ctx) sa_bundle_entry_unhang(e);
    }
}

/* ---- import ---- */
static int direction_fits(const in_out_context_t* c, int inbound) {
    return sa_kind(c->c.flags) == (inbound ? SA_KIND_IN : SA_KIND_OUT);
}

/* The SA database's kill of a half: the hold it took is dropped here. */
static void on_sas_killed(sa_bundle_sas_t* s, int inbound) {
    bundle_t* b = bundle_of_sas(s);
    bundle_kill(b, inbound);
    bundle_half_put(b, inbound);
}

bundle_t* _import_bundle(const uint8_t** cursor, const uint8_t* limit, filt_t* owner) {
    wire_reader_t r = wire_reader(*cursor, limit);
    uint32_t n = wire_u32(&r);
    if (!r.ok || n > wire_left(&r) / 8) return NULL;
    const uint8_t* idx = wire_take(&r, (size_t)n * 8);
    uint32_t count = wire_u32(&r);
    uint32_t split = wire_u32(&r);
    if (!r.ok || split > count || count > wire_left(&r) / WIRE_RANGE_SIZE) return NULL;
    const uint8_t* ranges = wire_take(&r, (size_t)count * WIRE_RANGE_SIZE);
    uint32_t flags = wire_u32(&r);
    if (!r.ok || r.p != limit) return NULL;
    if ((flags & BUNDLE_VERDICT_DROP) && n != 0) return NULL;
    if ((uint32_t)KI_ATOMIC_INC_RETURN(&g_bundles) > BUNDLE_MAX) {
        KI_ATOMIC_DEC(&g_bundles);
        return NULL;
    }
    size_t head = sizeof(bundle_t) + (size_t)2 * n * sizeof(sa_bundle_entry_t);
    bundle_t* b = _kdisp_zalloc(head + krange_sel_size(count), 0);
    if (!b) {
        KI_ATOMIC_DEC(&g_bundles);
        return NULL;
    }
    b->sas.count = n;
    b->sas.entries = b->entries;
    b->sas.kill = on_sas_killed;
    b->flags = flags & BUNDLE_VERDICT_DROP;
    b->sel = (_krange_sel*)((uint8_t*)b + head);
    b->sel->split = split;
    b->sel->count = count;
    wire_load_ranges(ranges, b->sel->ranges, count);
    for (uint32_t i = 0; i < 2 * n; i++) {
        in_out_context_t* sa = mrv_sadb_find_sa_by_idx(ki_load_le32(idx + 4 * i));
        b->entries[i].ctx = sa;
        b->entries[i].pos = i;
        b->entries[i].bundle = &b->sas;
        if (!sa || !direction_fits(sa, i >= n)) {
            for (uint32_t j = 0; j <= i; j++)
                if (b->entries[j].ctx) mrv_sa_release(&b->entries[j].ctx->c);
            _ki_kfree(b);
            KI_ATOMIC_DEC(&g_bundles);
            return NULL;
        }
    }
    KI_ATOMIC_SET(&b->refs, 3);
    KI_ATOMIC_SET(&b->sas.out_holds, 1);
    KI_ATOMIC_SET(&b->sas.in_holds, 1);
    b->owner = owner;
    *cursor = r.p;
    return b;
}

/* ---- attaching ---- */
static void list_push(filt_owner_t* o, bundle_t* b) {
    b->prev = NULL;
    b->next = o->bundles;
    if (o->bundles) o->bundles->prev = b;
    o->bundles = b;
    b->listed = 1;
}
static int listed(const bundle_t* b) { return b->listed; }
static void list_unlink(filt_owner_t* o, bundle_t* b) {
    if (b->prev)
        b->prev->next = b->next;
    else
        o->bundles = b->next;
    if (b->next) b->next->prev = b->prev;
    b->next = b->prev = NULL;
    b->listed = 0;
}

int filt_push_bundle(bundle_t* b, int temporary, int* out_unusable) {
    filt_t* owner = b->owner;
    filt_owner_t* o = owner->owner;
    *out_unusable = 0;
    i_KRWSYNC_ENTER_USER_DISABLE_DISP(o->lock, 1);
    filt_db_store_lock(temporary, 0);
    if (!filt_in_store(owner)) {
        filt_db_store_unlock(temporary, 0);
        i_KRWSYNC_EXIT_USER_ENABLE_DISP(o->lock, 1);
        bundle_half_put(b, 0);
        bundle_half_put(b, 1);
        *out_unusable = 1; /* both halves are gone: nothing may be sent through them */
        return 1;
    }
    sa_group_t* groups = NULL;
    sa_pair_t* pairs = NULL;
    int dead = 0;
    int ok = link_contexts_unlocked(&b->sas, &dead, &pairs, &groups);
    if (ok) {
        list_push(o, b);
        if (dead)
            b->flags |= BUNDLE_OUT_DEAD;
        else
            bundle_half_get(b, 0); /* the hand-over's: a kill may come once the lock is off */
    }
    filt_db_store_unlock(temporary, 0);
    i_KRWSYNC_EXIT_USER_ENABLE_DISP(o->lock, 1);
    free_fake_groups_and_pairs(pairs, groups);
    if (!ok) {
        bundle_half_put(b, 0);
        bundle_half_put(b, 1);
        return 0;
    }
    if (dead) {
        *out_unusable = 1;
        unlink_half(b, 0);
        bundle_half_put(b, 0);
    }
    return 1;
}

/* ---- waiting packets ---- */
typedef struct breq_event {
    kapi_prep_event_t ev;
    filt_t* filt; /* the filter the packet matched */
    _kpair_sel sel;
    pcap_head_t* pkt;
    struct breq_event* next; /* in the owner's waiting list, newest first */
} breq_event_t;

static breq_event_t* req_of(pcap_head_t* pkt) { return (breq_event_t*)pkt->disp_word; }

static int breq_cb(kapi_channel_t* ch, kapi_prep_event_t* ev, kapi_read_ctx_t* rc) {
    breq_event_t* e = (breq_event_t*)ev;
    if (!rc) return KAPI_EV_FINISHED; /* the record stays with its packet */
    uint8_t payload[BUNDLE_REQUEST_SIZE];
    filt_t* owner = filt_bundle_owner(e->filt);
    wire_store_pair(wire_store_handle(payload, owner->handle), &e->sel);
    int r = filt_event_write(rc, payload, sizeof payload);
    if (r == KAPI_EV_WRITTEN) _kapi_event_written(ch, ev);
    return r;
}

static void post_request(breq_event_t* e) {
    filt_t* owner = filt_bundle_owner(e->filt);
    uint32_t proc = filt_is_dynamic(owner) ? FWRAP_DFILT_BUNDLE_REQUEST : FWRAP_SFILT_BUNDLE_REQUEST;
    e->ev.q.callback = breq_cb;
    e->ev.q.next = e->ev.q.prev = NULL;
    e->ev.removal = NULL;
    if (!_kern_wrap_try_add_event_for_daemon(&fwrap_required, proc, &e->ev)) breq_cb(NULL, &e->ev, NULL);
}

/* A withdrawal that met the event while it was being read: the reference
 * taken then goes and the record is freed once the read is over. */
static int on_breq_event_removed(kapi_channel_t* ch, kapi_prep_event_t* ev, int written) {
    (void)ch;
    (void)written;
    breq_event_t* e = (breq_event_t*)ev;
    filt_put(e->filt);
    _ki_kfree(e);
    return 1;
}

static void withdraw_request(breq_event_t* e) {
    int r = kern_wrap_try_remove_event_from_daemon(&e->ev, on_breq_event_removed);
    if (r == -1) {
        filt_get(e->filt);
        return;
    }
    _ki_kfree(e);
}

uint32_t filt_out_bundle_request_unlocked(filt_t* f, const _kpair_sel* sel, pcap_head_t* pkt) {
    filt_t* owner = filt_bundle_owner(f);
    filt_owner_t* o = owner->owner;
    i_KSYNC_ENTER_DISP(o->wait_lock);
    if (o->full) {
        i_KSYNC_EXIT_DISP(o->wait_lock);
        return BUNDLE_WAIT_FULL;
    }
    breq_event_t* head = o->waiting ? req_of(o->waiting) : NULL;
    for (breq_event_t* e = head; e; e = e->next) {
        if (ki_memcmp(&e->sel, sel, sizeof *sel) == 0) {
            i_KSYNC_EXIT_DISP(o->wait_lock);
            return BUNDLE_WAIT_DUP;
        }
    }
    breq_event_t* e = _kdisp_zalloc(sizeof *e, 1);
    if (!e) {
        i_KSYNC_EXIT_DISP(o->wait_lock);
        return BUNDLE_REQ_NO_EVENT;
    }
    e->filt = f;
    e->sel = *sel;
    e->pkt = pkt;
    mrv_out_pkt_pend_one(pkt);
    pkt->disp_word = e;
    uint32_t reason;
    if (!(owner->flags & FILT_F_ONE_REQUEST) || !head) {
        post_request(e);
        reason = 9;
    } else {
        reason = 13; /* the request of the first packet stands for all */
    }
    if (f->log_level > 1) disp_out_log_filt_action_disabled_disp(f, pkt, reason);
    e->next = head;
    o->waiting = pkt;
    if (o->waiting_count > FILT_WAITING_FULL_AT) o->full = 1;
    o->waiting_count++;
    filt_get(f);
    i_KSYNC_EXIT_DISP(o->wait_lock);
    return BUNDLE_WAITING;
}

/* Takes the packets whose selector the bundle covers (all with none) off the
 * waiting list; they come back oldest first, chained through their requests. */
static breq_event_t* take_waiting(filt_owner_t* o, const bundle_t* b) {
    breq_event_t* taken = NULL; /* oldest first */
    breq_event_t** tail = &taken;
    breq_event_t* keep = NULL;
    uint32_t kept = 0;
    /* The list runs newest first; rebuild both in arrival order, then restore. */
    breq_event_t* rev = NULL;
    for (breq_event_t* e = o->waiting ? req_of(o->waiting) : NULL; e;) {
        breq_event_t* next = e->next;
        e->next = rev;
        rev = e;
        e = next;
    }
    for (breq_event_t* e = rev; e;) {
        breq_event_t* next = e->next;
        e->next = NULL;
        if (!b || sel_ranges_test(b->sel->ranges, b->sel->split, b->sel->count, &e->sel, 1) == SEL_MATCH) {
            *tail = e;
            tail = &e->next;
        } else {
            e->next = keep; /* the kept ones end newest first again */
            keep = e;
            kept++;
        }
        e = next;
    }
    o->waiting = keep ? keep->pkt : NULL;
    if (taken) o->full = 0;
    o->waiting_count = kept;
    return taken;
}

/* The oldest of the packets still waiting (the list runs newest first). */
static breq_event_t* oldest_waiting(filt_owner_t* o) {
    breq_event_t* e = o->waiting ? req_of(o->waiting) : NULL;
    while (e && e->next) e = e->next;
    return e;
}

/* Ends released packets: each leaves with its filter's reference. */
static void end_waiting(breq_event_t* list, uint32_t reason) {
    while (list) {
        breq_event_t* e = list;
        list = e->next;
        pcap_head_t* pkt = e->pkt;
        filt_t* f = e->filt;
        pkt->disp_word = NULL;
        withdraw_request(e);
        _mrv_disp_out_filt_queue_action(f, pkt, reason);
        filt_put(f);
    }
}

void _pass_drop_pending_packets(filt_t* owner, uint32_t reason) {
    filt_owner_t* o = owner->owner;
    if (!o || !o->wait_lock) return;
    i_KSYNC_ENTER_UNKNOWN_DISABLE_DISP(o->wait_lock);
    breq_event_t* all = take_waiting(o, NULL);
    i_KSYNC_EXIT_UNKNOWN_ENABLE_DISP(o->wait_lock);
    end_waiting(all, reason);
}

static void hand_over_waiting(filt_t* owner, bundle_t* b, int unusable) {
    filt_owner_t* o = owner->owner;
    i_KSYNC_ENTER_USER_DISABLE_DISP(o->wait_lock);
    breq_event_t* released = take_waiting(o, b);
    if ((owner->flags & FILT_F_ONE_REQUEST) && released && o->waiting) {
        breq_event_t* next = oldest_waiting(o);
        post_request(next);
        if (next->filt->log_level > 1) disp_out_log_filt_action_disabled_disp(next->filt, next->pkt, 14);
    }
    i_KSYNC_EXIT_USER_ENABLE_DISP(o->wait_lock);
    if (unusable) {
        end_waiting(released, 6);
    } else if (b->sas.count == 0) {
        end_waiting(released, (b->flags & BUNDLE_VERDICT_DROP) ? 7 : 8);
    } else {
        while (released) {
            breq_event_t* e = released;
            released = e->next;
            pcap_head_t* pkt = e->pkt;
            filt_t* f = e->filt;
            pkt->disp_word = NULL;
            withdraw_request(e);
            bundle_half_get(b, 0);
            ((pcap_out_rec_t*)pcap_record_of(pcap_capture_of_head(pkt)))->bundle = b;
            _mrv_disp_out(pkt, f);
        }
    }
}

int filt_attach_bundle(filt_t* f, const uint8_t* desc, uint32_t len, int temporary) {
    if (f->action < FILT_ACTION_APPLY_DROP || !f->owner) {
        filt_put(f);
        return 0;
    }
    const uint8_t* cur = desc;
    bundle_t* b = _import_bundle(&cur, desc + len, f);
    if (!b) {
        filt_put(f);
        return 0;
    }
    int unusable = 0;
    int ok = 1;
    if (b->sas.count > 0) ok = filt_push_bundle(b, temporary, &unusable);
    if (ok && !temporary && f->action == FILT_ACTION_APPLY) hand_over_waiting(f, b, unusable);
    if (b->sas.count == 0) {
        bundle_half_put(b, 0);
        bundle_half_put(b, 1);
    } else if (ok && !unusable) {
        bundle_half_put(b, 0); /* the hand-over's hold from filt_push_bundle */
    }
    bundle_put(b);
    return ok;
}

/* ---- removal ---- */
void bundle_kill(bundle_t* b, int inbound) {
    filt_owner_t* o = b->owner->owner;
    uint32_t dead = inbound ? BUNDLE_IN_DEAD : BUNDLE_OUT_DEAD;
    i_KRWSYNC_ENTER_UNKNOWN_DISABLE_DISP(o->lock, 1);
    if (!listed(b) || (b->flags & dead)) {
        i_KRWSYNC_EXIT_UNKNOWN_ENABLE_DISP(o->lock, 1);
        return;
    }
    b->flags |= dead;
    if ((b->flags & (BUNDLE_IN_DEAD | BUNDLE_OUT_DEAD)) == (BUNDLE_IN_DEAD | BUNDLE_OUT_DEAD)) list_unlink(o, b);
    i_KRWSYNC_EXIT_UNKNOWN_ENABLE_DISP(o->lock, 1);
    unlink_half(b, inbound);
    bundle_half_put(b, inbound);
}

void _dead_filter_kill_bundles(filt_t* owner) {
    filt_owner_t* o = owner->owner;
    if (!o) return;
    i_KRWSYNC_ENTER_UNKNOWN_DISABLE_DISP(o->lock, 1);
    bundle_t* list = o->bundles;
    o->bundles = NULL;
    for (bundle_t* b = list; b; b = b->next) b->listed = 0; /* in no list: the SA side leaves them alone */
    i_KRWSYNC_EXIT_UNKNOWN_ENABLE_DISP(o->lock, 1);
    while (list) {
        bundle_t* b = list;
        list = b->next;
        b->next = NULL;
        uint32_t flags = b->flags;
        for (int half = 0; half < 2; half++) {
            if (flags & (half ? BUNDLE_IN_DEAD : BUNDLE_OUT_DEAD)) continue;
            unlink_half(b, half);
            bundle_half_put(b, half);
        }
    }
    if (owner->action == FILT_ACTION_APPLY) _pass_drop_pending_packets(owner, 0);
}

/* ---- outbound choice ---- */
/* Whether the bundle's outbound SAs, examined from the outside in through
 * the group boundaries, are all confirmed. */
static int outbound_confirmed(bundle_t* b) {
    int32_t k = (int32_t)b->sas.count - 1;
    for (;;) {
        in_out_context_t* sa = bundle_out_sa(b, (uint32_t)k);
        if (__atomic_load_n(&sa->awaiting_first, __ATOMIC_RELAXED)) return 0;
        if (k == 0) return 1;
        if (sa_flags(sa) & SA_F_LEADER) {
            k--;
            continue;
        }
        int32_t j = k - 1;
        while (j >= 0 && !(sa_flags(bundle_out_sa(b, (uint32_t)j)) & SA_F_LEADER)) j--;
        if (j <= 0) return 1; /* nothing further in, or only its innermost */
        k = j - 1;
    }
}

bundle_t* filt_out_bundle_needed(filt_t* f, const _kpair_sel* sel, uint32_t* code, int transport_missing, int defer,
                                 int may_request, pcap_head_t* pkt) {
    filt_t* owner = filt_bundle_owner(f);
    filt_owner_t* o = owner->owner;
    if (!o) {
        *code = BUNDLE_NONE;
        return NULL;
    }
    bundle_t* fallback = NULL;
    int dead_seen = 0;
    i_KRWSYNC_ENTER_DISP(o->lock, 0);
    for (bundle_t* b = o->bundles; b; b = b->next) {
        int g = sel_ranges_test(b->sel->ranges, b->sel->split, b->sel->count, sel, !transport_missing);
        if (g == SEL_NONE) continue;
        if (g == SEL_MAYBE) {
            if (fallback) break;
            i_KRWSYNC_EXIT_DISP(o->lock, 0);
            *code = BUNDLE_NEED_TRANSPORT;
            return NULL;
        }
        if (b->flags & BUNDLE_OUT_DEAD) {
            dead_seen = 1;
            continue;
        }
        if (outbound_confirmed(b)) {
            bundle_half_get(b, 0);
            i_KRWSYNC_EXIT_DISP(o->lock, 0);
            return b;
        }
        fallback = b; /* a later one replaces an earlier one */
    }
    if (fallback) {
        bundle_half_get(fallback, 0);
        i_KRWSYNC_EXIT_DISP(o->lock, 0);
        return fallback;
    }
    if (may_request) {
        if (defer) {
            *code = BUNDLE_DEFER;
        } else {
            filt_db_read_lock();
            *code = filt_in_store(owner) ? filt_out_bundle_request_unlocked(f, sel, pkt) : BUNDLE_NONE;
            filt_db_read_unlock();
        }
    } else {
        *code = f->action == FILT_ACTION_APPLY_PASS ? BUNDLE_NONE_PASS : dead_seen ? BUNDLE_DEAD_OUT : BUNDLE_NONE;
    }
    i_KRWSYNC_EXIT_DISP(o->lock, 0);
    return NULL;
}

/* ---- inbound check ---- */
/* The removed SAs, last removed first, against the inbound entries from the innermost out. */
static int chain_matches(bundle_t* b, in_out_context_t* const* sa, uint32_t m) {
    uint32_t n = b->sas.count;
    if (m > n) return 0;
    uint32_t i = 0;
    int32_t r = (int32_t)m - 1;
    while (r >= 0 && i < n) {
        in_out_context_t* entry_sa = bundle_in_sa(b, i);
        if (entry_sa == sa[r]) {
            r--;
            i++;
        } else if (sa_flags(entry_sa) & SA_F_MAY_BE_ABSENT) {
            i++;
        } else {
            return 0;
        }
    }
    return r < 0 && i == n;
}

int filt_match_in_bundle(filt_t* owner, in_out_context_t* const* sa, uint32_t m, const _kpair_sel* sel,
                         int* transport_missing) {
    int loose = *transport_missing;
    if (m == 0) {
        /* A packet without SAs matches only a bundle without SAs. */
        filt_owner_t* o = owner->owner;
        if (!o) return 0;
        int found = 0;
        i_KRWSYNC_ENTER_DISP(o->lock, 0);
        for (bundle_t* b = o->bundles; b && !found; b = b->next)
            found = b->sas.count == 0 &&
                    sel_ranges_test(b->sel->ranges, b->sel->split, b->sel->count, sel, !loose) == SEL_MATCH;
        i_KRWSYNC_EXIT_DISP(o->lock, 0);
        if (!found) *transport_missing = 0;
        return found;
    }
    in_out_context_t* first = sa[0];
    int result = 0, undecided = 0, w = 0;
    i_KRWSYNC_ENTER_DISP(first->bundle_lock, w);
    for (sa_link_t* l = first->bundles.next; l != &first->bundles; l = l->next) {
        sa_bundle_entry_t* e = sa_bundle_entry_of(l);
        bundle_t* b = bundle_of_sas(e->bundle);
        if (b->owner != owner || e->pos < b->sas.count) continue;
        int g = sel_ranges_test(b->sel->ranges, b->sel->split, b->sel->count, sel, !loose);
        if (g == SEL_MAYBE) {
            undecided = 1; /* the flag stays: the dispatcher waits for the transport part */
            break;
        }
        if (g == SEL_MATCH && chain_matches(b, sa, m)) {
            result = 1;
            break;
        }
    }
    i_KRWSYNC_EXIT_DISP(first->bundle_lock, w);
    if (!result && !undecided) *transport_missing = 0;
    return result;
}

/* ---- path MTU and limits ---- */
uint32_t bundle_determine_mtu(bundle_t* b, pcap_head_t* pkt) {
    for (uint32_t i = b->sas.count; i-- > 0;) {
        in_out_context_t* sa = bundle_out_sa(b, i);
        uint32_t mtu = (uint32_t)KI_ATOMIC_GET(&sa->d.out.pmtu);
        if (mtu) return mtu;
        if (!(sa_flags(sa) & SA_F_MAY_BE_ABSENT)) break;
    }
    return pcap_out_pkt_get_mtu(pcap_capture_of_head(pkt));
}

/* The outbound SAs of a bundle from slot base on, as one run. */
typedef struct {
    bundle_t* b;
    uint32_t base;
    uint32_t count;
} sa_run_t;

static in_out_context_t* run_sa(const sa_run_t* r, uint32_t i) { return bundle_out_sa(r->b, r->base + i); }
static uint32_t run_flags(const sa_run_t* r, uint32_t i) { return sa_flags(run_sa(r, i)); }

/* The next SA after i with 0x10 that has 0x02 or lacks 0x20; -1 when none. */
static int32_t look_ahead(const sa_run_t* r, uint32_t i) {
    for (uint32_t q = i + 1; q < r->count; q++) {
        uint32_t fl = run_flags(r, q);
        if ((fl & SA_F_LEADER) && ((fl & SA_F_TUNNEL) || !(fl & SA_F_OPTIONAL))) return (int32_t)q;
    }
    return -1;
}

/* The size after the SAs of an inner packet of s bytes, l of them a header that a tunnel SA wraps. */
static uint64_t encap_size(const sa_run_t* r, uint32_t s, uint32_t l) {
    uint64_t x = s - l, pending = l;
    uint32_t boundary = 0;
    for (uint32_t i = 0; i < r->count; i++) {
        uint32_t fl = run_flags(r, i);
        if (i >= boundary && (fl & SA_F_LEADER)) {
            if (fl & SA_F_TUNNEL) {
                x += pending;
                pending = 20;
            } else if (fl & SA_F_OPTIONAL) {
                int32_t q = look_ahead(r, i);
                if (q < 0) {
                    boundary = r->count;
                } else {
                    uint32_t fq = run_flags(r, (uint32_t)q);
                    if ((fq & SA_F_TUNNEL) && (fq & SA_F_OPTIONAL)) {
                        boundary = (uint32_t)q;
                    } else if (fq & SA_F_TUNNEL) {
                        boundary = (uint32_t)q + 1;
                        x += pending;
                        pending = 20;
                    } else {
                        boundary = (uint32_t)q + 1;
                    }
                }
            }
        }
        x = sa_size_after(run_sa(r, i), (uint32_t)(x > 0xFFFFFFFFu ? 0xFFFFFFFFu : x));
    }
    return x + pending;
}

/* The largest size in [l, m] whose encapsulation stays within m; 0 when only l fits. */
static uint32_t max_packet_size(const sa_run_t* r, uint32_t l, uint32_t m) {
    uint32_t lo = l, hi = m + 1;
    while (hi - lo > 1) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (encap_size(r, mid, l) <= m)
            lo = mid;
        else
            hi = mid;
    }
    return lo == l ? 0 : lo;
}

/* The SA where the part that may be fragmented outside begins (-1: none); *h2 the header it wraps. */
static int32_t split_sa(const sa_run_t* r, uint32_t* h2) {
    for (uint32_t i = 0; i < r->count; i++) {
        uint32_t fl = run_flags(r, i);
        if (!(fl & SA_F_LEADER)) continue;
        if (fl & SA_F_TUNNEL) {
            if (!(fl & SA_F_FRAG_AFTER)) return (int32_t)i;
            *h2 = 20;
            continue;
        }
        if (!(fl & SA_F_OPTIONAL)) continue;
        int32_t q = look_ahead(r, i);
        if (q < 0) return -1;
        uint32_t fq = run_flags(r, (uint32_t)q);
        uint32_t decides;
        int32_t split;
        if (!(fq & SA_F_TUNNEL)) {
            i = (uint32_t)q;
            continue;
        }
        if (fq & SA_F_OPTIONAL) {
            decides = fq;
            split = q;
        } else {
            decides = (fq & SA_F_FRAG_AFTER_BINDS) ? fq : (fl & SA_F_FRAG_AFTER_BINDS) ? fl : fq;
            split = (int32_t)i;
        }
        if (!(decides & SA_F_FRAG_AFTER)) return split;
        *h2 = 20;
        i = (uint32_t)q;
    }
    return -1;
}

uint64_t _bundle_determine_updated_limits(bundle_t* b, uint32_t mtu, uint32_t hlen_words) {
    uint32_t h = hlen_words * 4u;
    uint64_t word = hlen_words & 0xFFu;
    if (mtu > h) {
        uint32_t n = b->sas.count;
        sa_run_t all = {b, 0, n};
        uint32_t v1 = max_packet_size(&all, h, mtu);
        uint32_t h2 = h;
        int32_t split = split_sa(&all, &h2);
        uint32_t v2, v3;
        if (split < 0) {
            v2 = mtu;
            v3 = n ? max_packet_size(&all, h, 65535) : 0xFFFFu;
        } else if (split == 0) {
            v2 = v1;
            v3 = 0xFFFFu;
        } else {
            sa_run_t outer = {b, (uint32_t)split, n - (uint32_t)split};
            sa_run_t inner = {b, 0, (uint32_t)split};
            v2 = max_packet_size(&outer, h2, mtu);
            v3 = max_packet_size(&inner, h, 65535);
        }
        word |= (uint64_t)(v1 & 0xFFFFu) << 16 | (uint64_t)(v2 & 0xFFFFu) << 32 | (uint64_t)(v3 & 0xFFFFu) << 48;
    }
    KI_ATOMIC64_CELL_SET(&b->sas.limits, (int64_t)word);
    return word;
}
