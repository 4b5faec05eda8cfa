/* Filter records: one allocation per record with its variable parts, the
 * record limits, reference counting and destruction. */
#include "pktcore/filt.h"
#include "pktcore/filt_bundle.h"
#include "pktcore/filt_chan.h"
#include "pktcore/fwrun.h"

static ki_atomic_t g_static_records;
static ki_atomic_t g_dynamic_records;

void filt_records_reset(void) {
    KI_ATOMIC_SET(&g_static_records, 0);
    KI_ATOMIC_SET(&g_dynamic_records, 0);
}

uint32_t filt_static_records(void) { return (uint32_t)KI_ATOMIC_GET(&g_static_records); }
uint32_t filt_dynamic_records(void) { return (uint32_t)KI_ATOMIC_GET(&g_dynamic_records); }

static size_t align8(size_t n) { return (n + 7u) & ~(size_t)7u; }

/* Takes a place under a record limit. */
static int take_place(ki_atomic_t* count, uint32_t limit) {
    if ((uint32_t)KI_ATOMIC_INC_RETURN(count) > limit) {
        KI_ATOMIC_DEC(count);
        return 0;
    }
    return 1;
}

static int owner_init(filt_owner_t* o, uint8_t action) {
    if (!_KRWSYNC_INIT_USER(&o->lock)) return 0;
    if (action == FILT_ACTION_APPLY && !_KSYNC_INIT_USER(&o->wait_lock)) {
        i_KRWSYNC_DESTROY(o->lock);
        o->lock = NULL;
        return 0;
    }
    return 1;
}

static void owner_fini(filt_owner_t* o) {
    if (!o) return;
    if (o->lock) i_KRWSYNC_DESTROY(o->lock);
    if (o->wait_lock) i_KSYNC_DESTROY(o->wait_lock);
    o->lock = NULL;
    o->wait_lock = NULL;
}

static void common_init(filt_t* f, uint8_t action, uint32_t flags) {
    f->action = action;
    f->flags = flags;
    ktree_init(&f->children);
}

sfilt_t* filt_alloc_sfilter(uint32_t range_count, uint8_t action, uint32_t proc_count, uint32_t range_count2,
                            uint16_t itf_count, const char* name, uint32_t name_len) {
    /* Counts come from records whose bytes were all there; these bounds only keep the sum in range. */
    if (range_count > 0x1000000u || range_count2 > 0x1000000u || proc_count > 0x1000000u || name_len > 0x1000000u)
        return NULL;
    if (!take_place(&g_static_records, FILT_MAX_STATIC)) return NULL;
    size_t own = action >= FILT_ACTION_APPLY_DROP ? align8(sizeof(filt_owner_t)) : 0;
    size_t procs = align8((size_t)proc_count * sizeof(fw_cb_arg_t*));
    size_t sel1 = align8(krange_sel_size(range_count));
    size_t sel2 = range_count2 ? align8(krange_sel_size(range_count2)) : 0;
    size_t itfs = align8((size_t)itf_count * sizeof(uint16_t));
    size_t total = align8(sizeof(sfilt_t)) + own + procs + sel1 + sel2 + itfs + name_len + 1;
    char* p = _kdisp_zalloc(total, 0);
    if (!p) {
        KI_ATOMIC_DEC(&g_static_records);
        return NULL;
    }
    sfilt_t* f = (sfilt_t*)p;
    p += align8(sizeof(sfilt_t));
    common_init(&f->f, action, 0);
    KI_ATOMIC_SET(&f->f.refs, 1);
    if (own) {
        f->f.owner = (filt_owner_t*)p;
        p += own;
        if (!owner_init(f->f.owner, action)) {
            _ki_kfree(f);
            KI_ATOMIC_DEC(&g_static_records);
            return NULL;
        }
    }
    f->f.proc_count = proc_count;
    f->f.procs = proc_count ? (fw_cb_arg_t**)p : NULL;
    p += procs;
    f->sel = (_krange_sel*)p;
    f->sel->count = range_count;
    p += sel1;
    if (sel2) {
        f->sel2 = (_krange_sel*)p;
        f->sel2->count = range_count2;
        p += sel2;
    }
    f->itf_count = itf_count;
    f->itfs = (uint16_t*)p;
    p += itfs;
    f->name = p;
    if (name_len) ki_memcpy(f->name, name, name_len);
    f->name[name_len] = 0;
    return f;
}

void filt_free_sfilter(sfilt_t* f) {
    _ki_kfree(f);
    KI_ATOMIC_DEC(&g_static_records);
}

dfilt_t* filt_alloc_dfilter(uint8_t action, uint32_t flags, uint32_t proc_count, unsigned alloc_context) {
    if (proc_count > 0x1000000u) return NULL;
    if (!take_place(&g_dynamic_records, FILT_MAX_DYNAMIC)) return NULL;
    int owns = !(flags & FILT_F_CONTAINED) && action >= FILT_ACTION_APPLY_DROP;
    size_t own = owns ? align8(sizeof(filt_owner_t)) : 0;
    size_t total = align8(sizeof(dfilt_t)) + own + (size_t)proc_count * sizeof(fw_cb_arg_t*);
    char* p = _kdisp_zalloc(total, alloc_context);
    if (!p) {
        KI_ATOMIC_DEC(&g_dynamic_records);
        return NULL;
    }
    dfilt_t* f = (dfilt_t*)p;
    p += align8(sizeof(dfilt_t));
    common_init(&f->f, action, flags | FILT_F_DYNAMIC);
    if (own) {
        f->f.owner = (filt_owner_t*)p;
        p += own;
        if (!owner_init(f->f.owner, action)) {
            _ki_kfree(f);
            KI_ATOMIC_DEC(&g_dynamic_records);
            return NULL;
        }
    }
    f->f.proc_count = proc_count;
    f->f.procs = proc_count ? (fw_cb_arg_t**)p : NULL;
    return f;
}

void filt_free_dfilter(dfilt_t* f) {
    _ki_kfree(f);
    KI_ATOMIC_DEC(&g_dynamic_records);
}

filt_t* filt_bundle_owner(filt_t* f) {
    while (filt_is_dynamic(f) && (f->flags & FILT_F_CONTAINED)) f = filt_dynamic(f)->parent;
    return f;
}

static void release_fields(filt_t* f) {
    for (uint32_t i = f->proc_count; i-- > 0;) {
        if (f->procs[i]) fw_release_cb_arg(f->procs[i]);
        f->procs[i] = NULL;
    }
    owner_fini(f->owner);
}

static void destroy(filt_t* f, int tell_daemon) {
    release_fields(f);
    if (filt_is_dynamic(f)) {
        filt_t* parent = filt_dynamic(f)->parent;
        filt_free_dfilter(filt_dynamic(f));
        if (parent) filt_put(parent);
        return;
    }
    sfilt_t* s = filt_static(f);
    if (tell_daemon && (f->handle[0] || f->handle[1]))
        notify_filt_destroyed_and_free(s);
    else
        filt_free_sfilter(s);
}

void _filt_destroy(filt_t* f) { destroy(f, 1); }
void filt_destroy_fields_and_free(filt_t* f) { destroy(f, 0); }

void filt_put(filt_t* f) {
    if (KI_ATOMIC_DEC_AND_TEST(&f->refs)) _filt_destroy(f);
}
