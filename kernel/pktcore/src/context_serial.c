/* Import of the serialized SA contexts the daemon sends: the fields every
 * protocol shares, the inbound and outbound parts, the protocol tails and
 * the delayed-delete form. Every read and every skip is checked against the
 * end of the input; a context is built in one allocation with its optional
 * areas in front (icfg node, serialization queue, traffic limits) and its
 * replay window behind. */
#include "sadb_internal.h"
#include "ki/ki_byteorder.h"
#include "pktcore/ipsec.h"
#include "pktcore/pmodule.h"

/* Device requests allocate with the sleeping allocator. */
#define IMPORT_ALLOC_CONTEXT 0u

/* Cursor over the input. The import helpers test the remaining length before they move pos, so pos
   does not pass end, and a single field that does not fit leaves pos where it was. */
typedef struct reader {
    const uint8_t* pos;
    const uint8_t* end;
} reader_t;

/* Compares the remaining length instead of computing pos + n, which could run past the buffer for
   a large n taken from the input. */
static int have(const reader_t* r, uint32_t n) { return (size_t)(r->end - r->pos) >= n; }

/* A NULL target moves the cursor without copying; skip() is built on this, so skipped fields get
   the same bounds check. */
static int import_memory(reader_t* r, void* to, uint32_t n) {
    if (!have(r, n)) return 0;
    if (to) ki_memcpy(to, r->pos, n);
    r->pos += n;
    return 1;
}
static int skip(reader_t* r, uint32_t n) { return import_memory(r, NULL, n); }
static int import_fields_uint8_t(reader_t* r, uint8_t* v) { return import_memory(r, v, 1); }
static int import_fields_uint16_t(reader_t* r, uint16_t* v) {
    if (!have(r, 2)) return 0;
    *v = ki_load_le16(r->pos);
    r->pos += 2;
    return 1;
}
static int import_fields_uint32_t(reader_t* r, uint32_t* v) {
    if (!have(r, 4)) return 0;
    *v = ki_load_le32(r->pos);
    r->pos += 4;
    return 1;
}
/* Two little-endian words, low half first. If only the low half is there, it has been consumed but
   *v is untouched; callers give up the whole import then. */
static int import_fields_uint64_t(reader_t* r, uint64_t* v) {
    uint32_t lo, hi;
    if (!import_fields_uint32_t(r, &lo) || !import_fields_uint32_t(r, &hi)) return 0;
    *v = (uint64_t)hi << 32 | lo;
    return 1;
}

/* Fields 5 to 8: DPD interval, reference, peer address and port. */
static ike_sa_t* import_ike_sa(reader_t* r) {
    ike_sa_t* ike = _kdisp_zalloc(sizeof *ike, IMPORT_ALLOC_CONTEXT);
    if (!ike) return NULL;
    if (!import_fields_uint32_t(r, &ike->dpd_interval) || !import_fields_uint64_t(r, &ike->ref) ||
        !import_fields_uint32_t(r, &ike->peer.addr) || !import_fields_uint16_t(r, &ike->peer.port)) {
        /* A plain free is enough here, as the locks that free_imported_ike_sa destroys are made
           later, at installation. */
        _ki_kfree(ike);
        return NULL;
    }
    ike->reported_ref = ike->ref;
    return ike;
}

/* Also destroys what installation made in it (its mutexes). */
void free_imported_ike_sa(ike_sa_t* ike) {
    if (!ike) return;
    if (ike->event_lock) i_KSYNC_DESTROY(ike->event_lock);
    if (ike->peer_lock) i_KSYNC_DESTROY(ike->peer_lock);
    _ki_kfree(ike);
}

/* Works on a half-built group: the memory starts zeroed, so a part that was not reached is NULL
   and is passed over. */
static void free_imported_ctx_group(sa_group_t* g) {
    if (!g) return;
    free_imported_ike_sa(g->ike);
    if (g->lock) i_KSYNC_DESTROY(g->lock);
    _ki_kfree(g);
}

static void free_imported_ctx_pair(sa_pair_t* p) {
    if (!p) return;
    free_imported_ctx_group(p->group);
    _ki_kfree(p);
}

/* ---- the allocation ---- */

#define ALIGN8(n) (((n) + 7u) & ~(size_t)7u)

/* Byte sizes of the areas in the order they lie in memory. A size of 0 means the context does not
   have that area. */
typedef struct layout {
    size_t icfg, serial, limits, ctx, window, total;
} layout_t;

/* The sizes are rounded up to 8, so that each following area starts at a multiple of 8 from the
   base: 13 becomes 20 & ~7 = 16. */
static layout_t context_layout(uint32_t flags, int inbound, uint32_t window_size) {
    /* window_size is 0 for a context without a window (outbound, IPComp, replay mode 0). */
    layout_t l = {0};
    if (inbound && sa_mode_bits(flags) == SA_ADDR_MODE_ICFG) l.icfg = ALIGN8(sizeof(sa_icfg_area_t));
    /* Only a context that is not parallel gets the serialization queue; elsewhere ctx->serial
       stays NULL. */
    if (!(flags & SA_F_PARALLEL)) l.serial = ALIGN8(sizeof(sa_serial_t));
    if (flags & SA_F_LIMITS) l.limits = ALIGN8(sizeof(sa_limits_t));
    l.ctx = ALIGN8(sizeof(in_out_context_t));
    if (inbound && window_size) l.window = ipsec_replay_window_bytes(window_size, (flags & SA_F_PARALLEL) != 0);
    l.total = l.icfg + l.serial + l.limits + l.ctx + l.window;
    return l;
}

/* Walks through the block in the order context_layout adds the sizes up; a new area has to be
   added in both functions at the same place. The memory is zeroed, and the cleanup relies on that
   for all pointers not yet set. */
static in_out_context_t* alloc_context(uint32_t flags, int inbound, uint32_t window_size) {
    layout_t l = context_layout(flags, inbound, window_size);
    uint8_t* base = _kdisp_zalloc(l.total, IMPORT_ALLOC_CONTEXT);
    if (!base) return NULL;
    uint8_t* at = base;
    sa_icfg_area_t* icfg = l.icfg ? (sa_icfg_area_t*)at : NULL;
    at += l.icfg;
    sa_serial_t* serial = l.serial ? (sa_serial_t*)at : NULL;
    at += l.serial;
    sa_limits_t* limits = l.limits ? (sa_limits_t*)at : NULL;
    at += l.limits;
    in_out_context_t* ctx = (in_out_context_t*)at;
    at += l.ctx;
    /* The context usually does not start the block, so the base is remembered: this pointer, not
       ctx, is the one to free. */
    ctx->alloc = base;
    ctx->c.flags = flags;
    ctx->serial = serial;
    ctx->limits = limits;
    if (inbound) {
        if (icfg) {
            /* Links the area in front back to its context, while the context holds the address of
               the node within it. */
            icfg->ctx = ctx;
            ctx->d.in.icfg_node = &icfg->node;
        }
        /* Only the place is recorded here; init_sequence_state fills the window once the other
           fields are read. */
        if (l.window) ctx->d.in.window = at;
    }
    return ctx;
}

/* ---- inbound and outbound contexts ---- */

static int import_fields_in_out_context_t(reader_t* r, in_out_context_t* ctx) {
    sa_pair_t* pair = _kdisp_zalloc(sizeof *pair, IMPORT_ALLOC_CONTEXT);
    if (!pair) return 0;
    /* Attached before it is filled. On a failure further down the function just returns 0, and
       import_in_out_context frees whatever hangs on ctx. */
    ctx->pair = pair;
    if (!(pair->group = _kdisp_zalloc(sizeof *pair->group, IMPORT_ALLOC_CONTEXT))) return 0;
    if (!(pair->group->ike = import_ike_sa(r))) return 0;
    uint32_t soft, hard;
    if (!import_fields_uint32_t(r, &soft) || !import_fields_uint32_t(r, &hard)) return 0;
    /* Lifetimes arrive as seconds from now and are kept as absolute times: at 1000, a soft 300 and
       hard 360 become 1300 and 1360. */
    if (soft || hard) {
        uint32_t now = ki_kgetseconds();
        pair->group->soft = now + soft;
        pair->group->hard = now + hard;
    } else {
        /* A soft second after the hard one: no time lifetime. */
        pair->group->soft = 1;
        pair->group->hard = 0;
    }
    /* The two limits take 16 bytes of input whether or not the flag is set, so they are skipped
       when there is no place for them; otherwise the fields behind would be read from the wrong
       position. */
    if (ctx->limits) {
        if (!import_fields_uint64_t(r, &ctx->limits->soft) || !import_fields_uint64_t(r, &ctx->limits->hard)) return 0;
    } else if (!skip(r, 16)) {
        return 0;
    }
    uint8_t level, has_name;
    /* Levels 0 to 3 are accepted; a larger one fails the import. */
    if (!import_fields_uint8_t(r, &level) || level > 3) return 0;
    ctx->log = level;
    if (!import_fields_uint8_t(r, &has_name) || !has_name) return 0;
    uint32_t len;
    /* The length is checked against the input before the allocation, so a false length cannot ask
       for more memory than the input has bytes, plus one for the terminator. */
    if (!import_fields_uint32_t(r, &len) || !have(r, len)) return 0;
    if (!(ctx->name = _kdisp_malloc((size_t)len + 1u, IMPORT_ALLOC_CONTEXT))) return 0;
    /* The result can be ignored, since have() has just confirmed len bytes. */
    import_memory(r, ctx->name, len);
    ctx->name[len] = 0;
    return import_memory(r, ctx->identity, sizeof ctx->identity);
}

static int import_fields_in_context_t(reader_t* r, in_out_context_t* ctx) {
    if (!skip(r, 7)) return 0; /* outer TOS, local port, local address */
    /* In mode 0 the address field is present but unused. In the other modes it must be nonzero and
       the SA must be a tunnel. */
    if (sa_mode_bits(ctx->c.flags) == 0) {
        if (!skip(r, 4)) return 0;
    } else {
        if (!import_fields_uint32_t(r, &ctx->d.in.icfg_addr)) return 0;
        if (ctx->d.in.icfg_addr == 0 || !(ctx->c.flags & SA_F_TUNNEL)) return 0;
    }
    uint8_t present;
    if (!import_fields_uint32_t(r, &ctx->d.in.orig_src) || !import_fields_uint32_t(r, &ctx->d.in.orig_dst) ||
        !import_fields_uint8_t(r, &present) || !present)
        return 0;
    uint32_t total, src;
    if (!import_fields_uint32_t(r, &total) || !import_fields_uint32_t(r, &src)) return 0;
    /* A selector takes 16 bytes of input. With 40 bytes left, 40 / 16 allows 2, so a total of 3 is
       refused. Dividing the remainder avoids a product that could overflow, and src may not exceed
       total. */
    if (src > total || total > (uint32_t)(r->end - r->pos) / 16u) return 0;
    sa_selectors_t* sel = _kdisp_malloc(sizeof *sel + (size_t)total * sizeof(krange_sel_t), IMPORT_ALLOC_CONTEXT);
    if (!sel) return 0;
    ctx->d.in.sel = sel;
    sel->src_count = src;
    sel->total = total;
    /* The reads are not checked one by one because the test on total above already covers all of
       them. */
    for (uint32_t i = 0; i < total; i++) {
        krange_sel_t* k = &sel->ranges[i];
        import_fields_uint32_t(r, &k->lo_addr);
        import_fields_uint32_t(r, &k->lo_word);
        import_fields_uint32_t(r, &k->hi_addr);
        import_fields_uint32_t(r, &k->hi_word);
    }
    return 1;
}

static int import_fields_out_context_t(reader_t* r, in_out_context_t* ctx) {
    uint8_t present;
    if (!import_fields_uint8_t(r, &ctx->d.out.tos) || !import_fields_uint16_t(r, &ctx->d.out.local_port) ||
        !import_fields_uint32_t(r, &ctx->d.out.local_addr) || !skip(r, 12) || !import_fields_uint8_t(r, &present))
        return 0;
    return present == 0; /* an outbound context carries no selectors */
}

/* Reads the part that differs by protocol. Algorithm handles are stored only as numbers here; for
   AH, ah_open_ctx later turns the number into an instance. */
static int import_tail(reader_t* r, sa_tail_kind_t tail, sa_proto_data_t* p) {
    switch (tail) {
        case SA_TAIL_ESP: /* import_fields___esp_in_out_context_t */
            return import_fields_uint16_t(r, &p->block) && import_fields_uint16_t(r, &p->iv_len) &&
                   import_fields_uint16_t(r, &p->icv_len) && import_fields_uint64_t(r, &p->cipher_handle) &&
                   import_fields_uint64_t(r, &p->integ_handle);
        case SA_TAIL_AH: /* import_fields___ah_in_out_context_t */
            return import_fields_uint16_t(r, &p->icv_len) && import_fields_uint64_t(r, &p->integ_handle);
        case SA_TAIL_PCP: return import_fields_uint64_t(r, &p->cipher_handle);
    }
    return 0;
}

/* The replay window (inbound) or the sequence counter (outbound). */
static int init_sequence_state(sa_tail_kind_t tail, in_out_context_t* ctx, uint32_t window_size) {
    uint32_t f = ctx->c.flags;
    /* This protocol kind has neither a sequence number nor a replay window. */
    if (tail == SA_TAIL_PCP) return 1;
    if (sa_kind(f) == SA_KIND_IN) {
        if (sa_replay_mode(f) == SA_REPLAY_NONE) return 1;
        /* Setting up the parallel window can fail, and the result is passed on so that the import
           fails with it. */
        if (f & SA_F_PARALLEL) return ipsec_init_parallel_replay_window(ctx->d.in.window, window_size);
        ipsec_init_replay_window(ctx->d.in.window, window_size);
        return 1;
    }
    if (!(f & SA_F_PARALLEL)) {
        /* A 32-bit SA starts 2^32 short of the wrap, so that one test ends both spaces. */
        ctx->d.out.seq.plain = sa_replay_mode(f) == SA_REPLAY_ESN ? 0 : 0xFFFFFFFF00000000ull;
    } else if (sa_replay_mode(f) == SA_REPLAY_ESN) {
        /* A parallel ESN counter is a separate 64-bit cell that can fail to initialise.
           free_imported_in_out_context tests the same flags before it destroys the cell, so the
           two conditions must stay in step. */
        return _ki_atomic64_init(&ctx->d.out.seq.cell, 1, 0);
    } else {
        KI_ATOMIC_SET(&ctx->d.out.seq.a32, 0);
    }
    return 1;
}

/* Builds one context from the input at *pos. Only success moves *pos to the byte behind the
   context; on NULL it is unchanged and everything allocated on the way has been freed. */
in_out_context_t* import_in_out_context(sa_tail_kind_t tail, int inbound, const uint8_t** pos, const uint8_t* end) {
    reader_t r = {*pos, end};
    uint32_t window_size = 0, flags;
    if (tail == SA_TAIL_PCP) {
        /* This kind starts directly with the flags; the others have a 32-bit word in front, which
           is the window size inbound and is skipped outbound. */
        if (!import_fields_uint32_t(&r, &flags)) return NULL;
    } else if (inbound) {
        if (!import_fields_uint32_t(&r, &window_size) || !import_fields_uint32_t(&r, &flags)) return NULL;
        /* Window size and replay mode must agree: a size with replay off is refused, and so is
           replay without a size, which would leave no window to initialise. */
        if ((window_size == 0) != (sa_replay_mode(flags) == SA_REPLAY_NONE)) return NULL;
        if (window_size && !ipsec_replay_size_valid(window_size)) return NULL;
    } else {
        if (!skip(&r, 4) || !import_fields_uint32_t(&r, &flags)) return NULL;
    }
    /* The allocation goes by the inbound argument, but initialisation and cleanup go by the kind
       in the flags, so the two must say the same before anything is built. */
    if (sa_kind(flags) != (inbound ? SA_KIND_IN : SA_KIND_OUT)) return NULL;
    in_out_context_t* ctx = alloc_context(flags, inbound, window_size);
    if (!ctx) return NULL;
    /* The calls follow the order of the fields in the input. The sequence state comes last, when
       nothing is left to read. */
    if (!import_fields_uint32_t(&r, &ctx->c.idx) || !import_fields_uint32_t(&r, &ctx->c.spi) ||
        !import_fields_in_out_context_t(&r, ctx) ||
        !(inbound ? import_fields_in_context_t(&r, ctx) : import_fields_out_context_t(&r, ctx)) ||
        !import_tail(&r, tail, &ctx->p) || !init_sequence_state(tail, ctx, window_size)) {
        free_imported_in_out_context(ctx);
        return NULL;
    }
    *pos = r.pos;
    return ctx;
}

/* Entries can be NULL when installation stopped part way, and those are passed over. */
static void destroy_counters(ki_atomic64_t** cells, int n) {
    for (int i = 0; i < n; i++)
        if (cells[i]) _ki_atomic64_destroy(cells[i]);
}

/* Frees the context with what installation made in it (counters, locks,
 * cells), however far installation got. */
void free_imported_in_out_context(in_out_context_t* ctx) {
    if (!ctx) return;
    uint32_t f = ctx->c.flags;
    if (ctx->bundle_lock) i_KRWSYNC_DESTROY(ctx->bundle_lock);
    if ((f & SA_F_PARALLEL) && ctx->traffic.cell) _ki_atomic64_destroy(ctx->traffic.cell);
    if (ctx->serial && ctx->serial->lock) i_KDISP_LOCK_DESTROY(ctx->serial->lock);
    if (sa_kind(f) == SA_KIND_IN) {
        destroy_counters(ctx->d.in.stats, SA_IN_STATS);
    } else {
        destroy_counters(ctx->d.out.stats, SA_OUT_STATS);
        if (ctx->d.out.peer_cell) _ki_atomic64_destroy(ctx->d.out.peer_cell);
    }
    if (sa_kind(f) == SA_KIND_IN) {
        /* The window lies inside the context's own block, so it is only destroyed, not freed; the
           selectors are a separate allocation and are freed. */
        if ((f & SA_F_PARALLEL) && ctx->d.in.window) ipsec_destroy_parallel_replay_window(ctx->d.in.window);
        _ki_kfree(ctx->d.in.sel); /* destroy_imported_fields_in_context_t */
    } else if ((f & SA_F_PARALLEL) && sa_replay_mode(f) == SA_REPLAY_ESN && ctx->d.out.seq.cell) {
        _ki_atomic64_destroy(ctx->d.out.seq.cell);
    }
    _ki_kfree(ctx->name); /* destroy_imported_fields_in_out_context_t */
    free_imported_ctx_pair(ctx->pair);
    /* Must stay last: ctx itself, its queue, limits and window all lie in this block. */
    _ki_kfree(ctx->alloc);
}

/* ---- delayed-delete contexts ---- */

del_context_t* import_del_context(const uint8_t** pos, const uint8_t* end) {
    /* Works on a copy of the position, so the caller's *pos moves only when the whole record,
       including the skipped bytes at its end, was present. */
    reader_t r = {*pos, end};
    del_context_t* d = _kdisp_zalloc(sizeof *d, IMPORT_ALLOC_CONTEXT);
    if (!d) return NULL;
    if (!import_fields_uint32_t(&r, &d->c.flags) || sa_kind(d->c.flags) != SA_KIND_DEL ||
        !import_fields_uint32_t(&r, &d->c.idx) || !import_fields_uint32_t(&r, &d->c.spi) ||
        !(d->ike = import_ike_sa(&r)) || !skip(&r, 4) || !import_fields_uint32_t(&r, &d->expiry) || !skip(&r, 58)) {
        free_imported_del_context(d);
        return NULL;
    }
    *pos = r.pos;
    return d;
}

void free_imported_del_context(del_context_t* d) {
    if (!d) return;
    /* NULL when the import stopped before the IKE part was read. */
    if (d->ike) free_imported_ike_sa(d->ike);
    _ki_kfree(d);
}
