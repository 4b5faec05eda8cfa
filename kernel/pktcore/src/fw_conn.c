/* Connection requests of a firewall procedure run and their dynamic
 * filters: procedures file requests on the run's sixteen slots, naming the
 * procedure positions whose arguments the new connection gets; when the run
 * has its verdict, every request becomes one dynamic filter of the store. */
#include "pktcore/disp_log.h"
#include "pktcore/filt_chan.h"
#include "pktcore/fw_procs.h"

/* A filter with up to this many procedures gets its argument list from an array on create_one's
   stack; a longer list is allocated there and has to be freed on every way out. */
#define FW_MAX_LIST_ON_STACK 16u

/* Returns the zeroed data area of a new argument that starts with one reference, and through out
   the entry that owns it. The caller passes the entry on to _fw_proc_replace_connection or, if its
   own setup fails first, to fw_free_repl_entry. On failure out stays NULL and nothing remains
   allocated. */
void* fw_alloc_cb_arg(fw_run_ctx_t* ctx, uint32_t size, fw_repl_entry_t** out) {
    *out = NULL;
    fw_repl_entry_t* e = _kdisp_zalloc(sizeof *e, 1);
    if (!e) {
        FWP_LOG(ctx, 3, "failed to allocate entry for firewall procedures replace list");
        return NULL;
    }
    fw_cb_arg_t* a = _kdisp_malloc(sizeof *a + size, 1);
    if (!a) {
        FWP_LOG(ctx, 3, "failed to allocate firewall procedure dynamic argument of %u bytes", size);
        _ki_kfree(e);
        return NULL;
    }
    KI_ATOMIC_SET(&a->refs, 1);
    a->size = size;
    ki_memset(fw_arg_data(a), 0, size);
    e->arg = a;
    *out = e;
    return fw_arg_data(a);
}

/* For an entry that was never filed: the argument's memory goes directly, without a look at its
   reference count. wait_run and control_run use it when fw_tcp_state_init fails. */
void fw_free_repl_entry(fw_repl_entry_t* e) {
    if (!e) return;
    if (e->arg) fw_free_cb_arg(e->arg, e->arg->size);
    _ki_kfree(e);
}

static void point_range(_sel_range* r, uint32_t addr, uint32_t pp) {
    r->low.addr = r->high.addr = addr;
    r->low.pp = r->high.pp = pp;
}

static void capture_pair(_sel_range* r, const _kpair_sel* s) {
    point_range(&r[0], s->remote_addr, s->remote_pp);
    point_range(&r[1], s->local_addr, s->local_pp);
}

/* The first call on a slot fixes its selectors, its attach mode and a default lifetime of 120
   seconds; a later call adds just its entry, and its attach value is ignored. The slot indexes the
   array directly, so it must be below FW_CONN_SLOTS. The request owns the entry from here on. */
fw_conn_request_t* _fw_proc_replace_connection(fw_run_ctx_t* ctx, fw_repl_entry_t* e, uint32_t slot, int attach) {
    fw_conn_request_t* r = &ctx->req[slot];
    if (!r->used) {
        r->used = 1;
        r->ttl = 120;
        r->attach = (uint8_t)(attach != 0);
        r->lock = 0;
        r->repl = NULL;
        /* The first pair is the inside view: as the packet was before any
         * translation for outbound packets, as it is now for inbound ones. */
        int in = fwp_inbound(ctx);
        capture_pair(&r->sel[0], in ? ctx->sel : &ctx->orig_sel);
        capture_pair(&r->sel[2], in ? &ctx->orig_sel : ctx->sel);
    }
    e->pos = ctx->pos;
    /* Newest first: create_one takes the first entry it meets for a position, so the last one
       filed there wins. */
    e->next = r->repl;
    r->repl = e;
    return r;
}

static int timed_dynamic(const filt_t* f) { return filt_is_dynamic(f) && !(f->flags & FILT_F_NO_TIMEOUT); }

/* A request on slot 0 answers first, as its filter does not exist yet, then the run's own dynamic
   filter. The result is -1 when that filter is static or has no timeout. */
int64_t fw_proc_get_connection_ttl(fw_run_ctx_t* ctx) {
    if (ctx->req[0].used) return ctx->req[0].ttl;
    if (timed_dynamic(ctx->filt)) return dfilt_remaining(filt_dynamic(ctx->filt));
    return -1;
}

/* A request keeps a duration, a live filter an absolute second: with the clock at 1000, 120
   seconds become ttl 120 in a request but expiry 1120 in a filter. With neither to write to,
   nothing changes. */
void fw_proc_set_connection_ttl(fw_run_ctx_t* ctx, uint32_t seconds) {
    if (ctx->req[0].used)
        ctx->req[0].ttl = seconds;
    else if (timed_dynamic(ctx->filt))
        KI_ATOMIC_SET(&filt_dynamic(ctx->filt)->expiry, (int)(ki_kgetseconds() + seconds));
}

/* ---- the end of the run ---- */
static void drop_repl(fw_conn_request_t* r) {
    while (r->repl) {
        fw_repl_entry_t* e = r->repl;
        r->repl = e->next;
        /* Arguments that create_one moved into a filter are NULL by now. One that is still here,
           such as an argument superseded by a newer entry for its position, gives up the entry's
           reference. */
        if (e->arg) fw_release_cb_arg(e->arg);
        _ki_kfree(e);
    }
    r->used = 0;
}

void fw_conn_drop_requests(fw_run_ctx_t* ctx) {
    for (int i = 0; i < FW_CONN_SLOTS; i++)
        if (ctx->req[i].used) drop_repl(&ctx->req[i]);
}

static int range_within(const _sel_range* in, const _sel_range* out) {
    return out->low.addr <= in->low.addr && in->high.addr <= out->high.addr && out->low.pp <= in->low.pp &&
           in->high.pp <= out->high.pp;
}

static int pair_within_ranges(const _sel_range* req, const _sel_range* ranges, uint32_t split, uint32_t count) {
    int remote = 0, local = 0;
    for (uint32_t i = 0; i < split && !remote; i++) remote = range_within(&req[0], &ranges[i]);
    for (uint32_t i = split; i < count && !local; i++) local = range_within(&req[1], &ranges[i]);
    return remote && local;
}

/* Whether the request's first pair lies inside the parent's selectors (a
 * contained dynamic parent is passed over towards the static filter). */
static int contained_in(const _sel_range* req, filt_t* parent) {
    while (filt_is_dynamic(parent) && (parent->flags & FILT_F_CONTAINED)) parent = filt_dynamic(parent)->parent;
    if (!filt_is_dynamic(parent)) {
        const _krange_sel* b = filt_static(parent)->sel;
        return b && pair_within_ranges(req, b->ranges, b->split, b->count);
    }
    dfilt_t* d = filt_dynamic(parent);
    _sel_range own[2];
    if (parent->flags & FILT_F_RANGE) {
        own[0] = d->sel.range[0][0];
        own[1] = d->sel.range[0][1];
    } else {
        /* An exact selector becomes two one-point ranges, so one comparison serves both forms of
           parent. */
        capture_pair(own, &d->sel.exact[0]);
    }
    return pair_within_ranges(req, own, 1, 2);
}

/* Has to run on the final list, after replacement, because a replaced argument brings its own
   stage. The bits add up: stages with flags 0x31 and 0x39 give 0x39 before the shift. */
static uint32_t stage_bits(fw_cb_arg_t* const* procs, uint32_t n) {
    uint32_t f = 0;
    for (uint32_t i = 0; i < n; i++) {
        const fw_stage_t* st = fw_arg_stage(procs[i]);
        f |= (st->flags & 0xFFu) << FILT_F_STAGE_SHIFT;
        if (st->flags & FW_STAGE_INSIDE_PARENT) f |= FILT_F_STAGE_100;
        if (st->sel_cb) f |= FILT_F_SEL_CB;
    }
    return f;
}

static int range_single(const _sel_range* r) { return r->low.addr == r->high.addr && r->low.pp == r->high.pp; }

static void log_created(fw_run_ctx_t* ctx, filt_t* dyn, const fw_conn_request_t* r, int failed) {
    int in = fwp_inbound(ctx);
    const uint8_t* identity = in && ctx->in_sa ? ((const in_out_context_t*)ctx->in_sa)->identity : NULL;
    int asym = ki_memcmp(&r->sel[0], &r->sel[2], 2 * sizeof(_sel_range)) != 0;
    /* A created asymmetric connection names its second pair first. */
    if (!failed && asym)
        disp_log_dynfilter_event(in, dyn, ctx->filt, ctx->pkt, identity, ctx->stage_name, r->ttl, &r->sel[2],
                                 &r->sel[0]);
    else
        disp_log_dynfilter_event(in, dyn, ctx->filt, ctx->pkt, identity, ctx->stage_name, r->ttl, &r->sel[0],
                                 failed && asym ? &r->sel[2] : NULL);
}

/* Builds and pushes the filter of one request. The filter now in the store
 * for it (with the references the caller asked for), or none. */
static filt_t* create_one(fw_run_ctx_t* ctx, fw_conn_request_t* r, uint32_t slot, filt_t* slot0) {
    filt_t* f = ctx->filt;
    filt_t* parent;
    /* A request on slot 0 or an attached one stands beside the run's dynamic filter, under the
       same parent. The others go beneath slot 0's new filter, or beneath the run's filter if there
       is none. */
    if (slot == 0 || r->attach)
        parent = filt_is_dynamic(f) ? filt_dynamic(f)->parent : f;
    else
        parent = slot0 ? slot0 : f;
    uint32_t n = f->proc_count;
    fw_cb_arg_t* list[FW_MAX_LIST_ON_STACK];
    fw_cb_arg_t** procs = n <= FW_MAX_LIST_ON_STACK ? list : _kdisp_malloc(n * sizeof *procs, 1);
    if (!procs) return NULL;
    for (uint32_t i = 0; i < n; i++) procs[i] = NULL;
    for (fw_repl_entry_t* e = r->repl; e; e = e->next)
        if (e->pos < n && !procs[e->pos]) procs[e->pos] = e->arg;
    uint32_t flags = FILT_F_DYNAMIC | (parent->flags & FILT_F_ONE_REQUEST);
    for (uint32_t i = 0; i < n; i++)
        if (!procs[i]) procs[i] = f->procs[i];
    flags |= stage_bits(procs, n);
    if ((flags & FILT_F_STAGE_100) || contained_in(&r->sel[0], parent)) flags |= FILT_F_CONTAINED;
    /* The first pair alone decides the form. Whoever widens a request must widen both pairs, as
       the exact form keeps just the low end of each range. */
    int range = !range_single(&r->sel[0]) || !range_single(&r->sel[1]);
    if (range) flags |= FILT_F_RANGE;
    if (r->ttl == 0xFFFFFFFFu) flags |= FILT_F_NO_TIMEOUT;
    if (r->lock) flags |= FILT_F_LOCK;
    int translated = ki_memcmp(&r->sel[0], &r->sel[2], 2 * sizeof(_sel_range)) != 0;
    if (translated) flags |= FILT_F_TRANSLATED;

    dfilt_t* d = filt_alloc_dfilter(parent->action, flags, n, 1);
    if (!d) {
        if (procs != list) _ki_kfree(procs);
        if (f->log_level) log_created(ctx, NULL, r, 1);
        return NULL;
    }
    /* The replacement arguments move in (their entries keep no reference);
     * the others are shared with the run's filter. */
    for (uint32_t i = 0; i < n; i++) {
        d->f.procs[i] = procs[i];
        fw_repl_entry_t* owner = NULL;
        /* The position is compared too, so that the reference taken over is that of the very entry
           which supplied this place in the list. */
        for (fw_repl_entry_t* e = r->repl; e && !owner; e = e->next)
            if (e->arg == procs[i] && e->pos == i) owner = e;
        if (owner)
            owner->arg = NULL;
        else
            fw_retain_cb_arg(procs[i]);
    }
    if (procs != list) _ki_kfree(procs);
    /* The new filter holds its own reference to its parent. */
    filt_get(parent);
    d->parent = parent;
    d->root = filt_root(parent);
    d->f.log_level = parent->log_level;
    const _sel_range* pairs[2] = {&r->sel[0], translated ? &r->sel[2] : &r->sel[0]};
    for (int k = 0; k < 2; k++) {
        if (range) {
            d->sel.range[k][0] = pairs[k][0];
            d->sel.range[k][1] = pairs[k][1];
        } else {
            d->sel.exact[k].remote_addr = pairs[k][0].low.addr;
            d->sel.exact[k].remote_pp = pairs[k][0].low.pp;
            d->sel.exact[k].local_addr = pairs[k][1].low.addr;
            d->sel.exact[k].local_pp = pairs[k][1].low.pp;
        }
    }
    if (flags & FILT_F_NO_TIMEOUT)
        KI_ATOMIC_SET(&d->expiry, slot == 0 ? 1 : 0);
    else
        KI_ATOMIC_SET(&d->expiry, (int)(ki_kgetseconds() + r->ttl));
    /* Set before the push, which makes the filter visible to others. Slot 0 gets one more, which
       fw_conn_create_requested gives back once the later slots have used the filter as parent. */
    KI_ATOMIC_SET(&d->f.refs, slot == 0 ? 4 : 3);
    dyn_info_event_t* ev = alloc_dyn_filt_info_event(d, 1);
    /* Slot 0 of a run on a dynamic filter takes that filter's place in the store. */
    filt_t* replace = slot == 0 && filt_is_dynamic(f) ? f : NULL;
    filt_t* got = ev ? filt_push_dynamic_filter(d, replace, ev, slot == 0 ? 1 : 0, 0) : NULL;
    if (got == &d->f) {
        if (f->log_level > 1) log_created(ctx, got, r, 0);
        return got;
    }
    /* The store did not take this filter, so the event and the filter are still owned here. The
       failure is logged before the filter is freed because the log reads it. */
    if (ev) free_dyn_filt_info_event(ev);
    if (!got && ev && f->log_level) log_created(ctx, &d->f, r, 1);
    filt_destroy_fields_and_free(&d->f);
    return got;
}

int fw_conn_create_requested(fw_run_ctx_t* ctx) {
    filt_t* slot0 = NULL;
    int ok = 1;
    /* Ascending order matters: slot 0's filter must exist before the slots that go beneath it.
       After the first failure the remaining requests are dropped, while filters already pushed
       stay. Each used slot is empty afterwards in either case. */
    for (uint32_t i = 0; i < FW_CONN_SLOTS; i++) {
        fw_conn_request_t* r = &ctx->req[i];
        if (!r->used) continue;
        if (!ok) {
            drop_repl(r);
            continue;
        }
        filt_t* got = create_one(ctx, r, i, slot0);
        if (!got) ok = 0;
        if (i == 0) slot0 = got;
        drop_repl(r);
    }
    if (slot0) filt_put(slot0);
    return ok;
}
