/* The static filter description and its load answer, and the dynamic
 * filter description (see filt_wire.h). */
#include "pktcore/filt_wire.h"

#include "pktcore/fwrun.h"
#include "wire_reader.h"

/* ---- the auxiliary procedure list ---- */
typedef struct {
    char* buf;
    uint32_t len; /* without the final NUL */
    uint32_t cap;
    int started;
    int failed;
} aux_list_t;

static void aux_append(aux_list_t* a, const char* name, uint32_t name_len, const char* opts, uint32_t opts_len) {
    if (a->failed) return;
    uint32_t need = a->len + name_len + opts_len + 3 + 1;
    if (need > a->cap) {
        uint32_t cap = need * 2;
        char* b = _kdisp_malloc(cap, 0);
        if (!b) {
            a->failed = 1;
            return;
        }
        if (a->len) ki_memcpy(b, a->buf, a->len);
        _ki_kfree(a->buf);
        a->buf = b;
        a->cap = cap;
    }
    char* p = a->buf + a->len;
    ki_memcpy(p, name, name_len);
    p[name_len] = '<';
    ki_memcpy(p + name_len + 1, opts, opts_len);
    p[name_len + 1 + opts_len] = '>';
    p[name_len + 2 + opts_len] = 0;
    a->len += name_len + opts_len + 3;
    a->buf[a->len] = 0;
}

/* One procedure entry of the description: "name<options>". */
typedef struct {
    char* name; /* NUL-terminated in the copy */
    uint32_t name_len;
    char* opts;
    uint32_t opts_len;
} proc_entry_t;

/* Splits the copied texts into entries (in place); 0 when they are malformed. */
static int split_entries(char* texts, uint32_t m, proc_entry_t* out, uint32_t* count, uint32_t max) {
    uint32_t n = 0, at = 0;
    while (at < m && texts[at] != 0) {
        char* s = texts + at;
        uint32_t len = (uint32_t)ki_strlen(s);
        char* lt = ki_strchr(s, '<');
        if (!lt || len < 2 || s[len - 1] != '>' || lt == s + len - 1) return 0;
        if (out) {
            if (n >= max) return 0;
            out[n].name = s;
            out[n].name_len = (uint32_t)(lt - s);
            out[n].opts = lt + 1;
            out[n].opts_len = (uint32_t)(s + len - 1 - (lt + 1));
            *lt = 0;
            s[len - 1] = 0;
        }
        n++;
        at += len + 1;
    }
    /* After the list's end only padding NULs may follow. */
    for (; at < m; at++)
        if (texts[at] != 0) return 0;
    *count = n;
    return n > 0;
}

static int flags_fit_kind(uint32_t flags, uint8_t kind, uint8_t action) {
    int aux_kind = kind == FILT_KIND_AUX || kind == FILT_KIND_AUX_DEFAULT;
    if (flags & (SFILT_WIRE_KERNEL_BITS | SFILT_WIRE_STAGE_BITS)) return 0;
    if ((flags & FILT_F_PROCS) && aux_kind) return 0;
    if (((flags & FILT_F_AUX) != 0) != aux_kind) return 0;
    if (kind == FILT_KIND_AUX_DEFAULT && !(flags & FILT_F_ONE_REQUEST)) return 0;
    if ((flags & FILT_F_AUX) && action != FILT_ACTION_DROP && action != FILT_ACTION_PASS) return 0;
    if ((flags & FILT_F_ONE_REQUEST) && kind != FILT_KIND_AUX_DEFAULT && action != FILT_ACTION_APPLY) return 0;
    return 1;
}

static uint32_t stage_filter_bits(const fw_stage_t* st) {
    uint32_t bits = (st->flags & 0xFFu) << FILT_F_STAGE_SHIFT;
    if (st->flags & FW_STAGE_INSIDE_PARENT) bits |= FILT_F_STAGE_100;
    if (st->sel_cb) bits |= FILT_F_SEL_CB;
    return bits;
}

/* The copy of a bound entry in the auxiliary list: the stage name's first
 * characters stand for the procedure. */
static void aux_append_bound(aux_list_t* a, const proc_entry_t* e, fw_cb_arg_t* arg) {
    const char* stage = fw_arg_stage(arg)->name;
    uint32_t n = e->name_len;
    uint32_t have = (uint32_t)ki_strlen(stage);
    aux_append(a, stage, n < have ? n : have, e->opts, e->opts_len);
}

sfilt_t* import_sfilter(const uint8_t** cursor, const uint8_t* limit, uint8_t kind, char** aux_out,
                        uint32_t* aux_len_out, nat_ranges_t** nat) {
    *aux_out = NULL;
    *aux_len_out = 0;
    wire_reader_t r = wire_reader(*cursor, limit);
    uint32_t handle[2];
    handle[0] = wire_u32(&r);
    handle[1] = wire_u32(&r); /* the daemon's handle, two words */
    uint32_t flags = wire_u32(&r);
    uint8_t action = wire_u8(&r);
    uint8_t log_level = wire_u8(&r);
    uint32_t count = wire_u32(&r);
    uint32_t split = wire_u32(&r);
    if (!r.ok || action < FILT_ACTION_DROP || action > FILT_ACTION_APPLY || log_level > 3) return NULL;
    if (handle[0] == 0 && handle[1] == 0) return NULL;
    if (!flags_fit_kind(flags, kind, action)) return NULL;
    if (split == 0 || split >= count || count > wire_left(&r) / WIRE_RANGE_SIZE) return NULL;
    const uint8_t* ranges = wire_take(&r, (size_t)count * WIRE_RANGE_SIZE);
    uint16_t itf_count = wire_u16(&r);
    const uint8_t* itfs = wire_take(&r, (size_t)itf_count * 2);
    uint32_t name_len = wire_u32(&r);
    const char* name = (const char*)wire_take(&r, name_len);
    uint8_t has_procs = wire_u8(&r);
    if (!r.ok || has_procs > 1 || has_procs != ((flags & FILT_F_PROCS) != 0)) return NULL;

    char* texts = NULL;
    proc_entry_t* entries = NULL;
    fw_cb_arg_t** bound = NULL;
    _krange_sel* initial = NULL;
    _krange_sel* work = NULL;
    uint32_t nproc = 0, nbound = 0;
    aux_list_t aux = {NULL, 0, 0, 0, 0};
    sfilt_t* f = NULL;
    uint32_t filter_bits = 0;
    size_t block = krange_sel_size(count);

    if (has_procs) {
        uint32_t m = wire_u32(&r);
        const uint8_t* src = wire_take(&r, m);
        if (!r.ok) return NULL;
        texts = _kdisp_malloc((size_t)m + 1, 0);
        if (!texts) return NULL;
        ki_memcpy(texts, src, m);
        texts[m] = 0;
        uint32_t n;
        if (!split_entries(texts, m, NULL, &n, 0)) goto fail;
        entries = _kdisp_malloc((size_t)n * sizeof *entries, 0);
        bound = _kdisp_zalloc((size_t)n * sizeof *bound, 0);
        initial = _kdisp_malloc(2 * block, 0);
        if (!entries || !bound || !initial) goto fail;
        split_entries(texts, m, entries, &nproc, n);
        /* The working block holds the description's block twice, the second behind the first's ranges. */
        _krange_sel* second = (_krange_sel*)((uint8_t*)initial + block);
        initial->split = second->split = split;
        initial->count = second->count = count;
        wire_load_ranges(ranges, initial->ranges, count);
        wire_load_ranges(ranges, second->ranges, count);
        work = initial;
        for (uint32_t i = 0; i < nproc; i++) {
            fw_aux_request_t* req = NULL;
            _krange_sel* before = work;
            fw_cb_arg_t* arg = fw_bind_procedure(name, name_len, entries[i].name, entries[i].opts, &work, &req, nat);
            if (work != before && before != initial) _ki_kfree(before);
            if (!arg) {
                fw_free_aux_request(req);
                goto fail;
            }
            bound[nbound++] = arg;
            filter_bits |= stage_filter_bits(fw_arg_stage(arg));
            if (req) {
                if (!aux.started) {
                    aux.started = 1;
                    for (uint32_t j = 0; j < i; j++) aux_append_bound(&aux, &entries[j], bound[j]);
                }
                aux_append(&aux, req->name, req->name_len, req->params, req->params_len);
                fw_free_aux_request(req);
            } else if (aux.started) {
                aux_append_bound(&aux, &entries[i], arg);
            }
        }
        if (aux.failed) goto fail;
    }
    {
        const _krange_sel* s1 = work;
        const _krange_sel* s2 = NULL;
        if (work) {
            const _krange_sel* w2 =
                (const _krange_sel*)((const uint8_t*)work->ranges + (size_t)work->count * sizeof(_sel_range));
            if (!krange_sel_equal(work, w2)) s2 = w2;
        }
        uint32_t c1 = s1 ? s1->count : count;
        f = filt_alloc_sfilter(c1, action, nbound, s2 ? s2->count : 0, itf_count, name, name_len);
        if (!f) goto fail;
        f->f.handle[0] = handle[0];
        f->f.handle[1] = handle[1];
        f->f.flags = flags | filter_bits | (s2 ? FILT_F_TRANSLATED : 0);
        f->f.log_level = log_level;
        if (s1) {
            ki_memcpy(f->sel, s1, krange_sel_size(s1->count));
        } else {
            f->sel->split = split;
            f->sel->count = count;
            wire_load_ranges(ranges, f->sel->ranges, count);
        }
        if (s2) ki_memcpy(f->sel2, s2, krange_sel_size(s2->count));
        for (uint16_t i = 0; i < itf_count; i++) f->itfs[i] = ki_load_le16(itfs + 2 * i);
        for (uint32_t i = 0; i < nbound; i++) f->f.procs[i] = bound[i];
        nbound = 0;
    }
    if (work && work != initial) _ki_kfree(work);
    _ki_kfree(initial);
    _ki_kfree(bound);
    _ki_kfree(entries);
    _ki_kfree(texts);
    if (aux.started) {
        *aux_out = aux.buf;
        *aux_len_out = aux.len + 1;
    } else {
        _ki_kfree(aux.buf);
    }
    *cursor = r.p;
    return f;
fail:
    while (nbound > 0) fw_release_cb_arg(bound[--nbound]);
    if (work && work != initial) _ki_kfree(work);
    _ki_kfree(initial);
    _ki_kfree(bound);
    _ki_kfree(entries);
    _ki_kfree(texts);
    _ki_kfree(aux.buf);
    return NULL;
}

uint32_t sfilt_load_answer_size(const sfilt_t* f, uint32_t aux_len) {
    const _krange_sel* s2 = f->sel2 ? f->sel2 : f->sel;
    return 20u + 16u * f->sel->count + 16u * s2->count + aux_len;
}

static uint8_t* put_block(uint8_t* p, const _krange_sel* b) {
    p = wire_store_u32(p, b->count);
    p = wire_store_u32(p, b->split);
    for (uint32_t i = 0; i < b->count; i++) p = wire_store_range(p, &b->ranges[i]);
    return p;
}

void sfilt_write_load_answer(const sfilt_t* f, const char* aux, uint32_t aux_len, uint8_t* out) {
    uint8_t* p = wire_store_u32(out, sfilt_load_answer_size(f, aux_len));
    p = put_block(p, f->sel);
    p = put_block(p, f->sel2 ? f->sel2 : f->sel);
    if (aux_len) ki_memcpy(p, aux, aux_len);
}

void dfilt_write_desc(const dfilt_t* f, uint8_t out[DFILT_DESC_SIZE]) {
    uint8_t* p = wire_store_u32(out, f->f.flags);
    p[0] = f->f.action;
    p[1] = (uint8_t)(f->f.log_level & ~FILT_LOG_VERBOSE);
    p += 2;
    uint32_t left = f->f.flags & FILT_F_NO_TIMEOUT ? 0xFFFFFFFFu : dfilt_remaining(f);
    p = wire_store_u32(p, left);
    p = wire_store_handle(p, f->f.handle);
    const filt_t* parent = f->parent;
    p = wire_store_handle(p, parent->handle);
    for (int k = 0; k < 2; k++) {
        int which = (f->f.flags & FILT_F_TRANSLATED) ? k : 0;
        _sel_range pair[2];
        if (f->f.flags & FILT_F_RANGE) {
            pair[0] = f->sel.range[which][0];
            pair[1] = f->sel.range[which][1];
        } else {
            const _kpair_sel* x = &f->sel.exact[which];
            pair[0].low = pair[0].high = sel_remote(x);
            pair[1].low = pair[1].high = sel_local(x);
        }
        p = wire_store_range(p, &pair[0]);
        p = wire_store_range(p, &pair[1]);
    }
    p[0] = filt_is_dynamic(parent) ? 0 : 1;
}
