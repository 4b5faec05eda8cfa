/* The filter database's procedures on the device channel (modules filt and
 * filt_stat) and its events to the daemon's module fwrap (see filt_chan.h). */
#include "pktcore/filt_chan.h"

#include "pktcore/efilter.h"
#include "pktcore/filt_bundle.h"
#include "pktcore/filt_wire.h"
#include "pktcore/filth.h"
#include "pktcore/kern_wrap.h"
#include "wire_reader.h"

/* ---- events ---- */
int filt_event_write(kapi_read_ctx_t* rc, const void* data, uint32_t n) {
    if (rc->written > rc->capacity || rc->capacity - rc->written < n) {
        rc->written += n;
        return KAPI_EV_TOO_SMALL;
    }
    if (ki_copy_to_user((uint8_t*)rc->ubuf + rc->written, data, n)) return KAPI_EV_FAULT;
    rc->written += n;
    return KAPI_EV_WRITTEN;
}

static filt_t* filt_of_event(kapi_prep_event_t* ev) { return (filt_t*)((char*)ev - __builtin_offsetof(filt_t, ev)); }

/* Posts a record living in its owner; consumed at once when no daemon is there. */
static void post_prepared(uint32_t proc, kapi_prep_event_t* ev, kapi_event_cb cb) {
    ev->q.callback = cb;
    ev->q.next = ev->q.prev = NULL;
    ev->removal = NULL;
    if (!_kern_wrap_try_add_event_for_daemon(&fwrap_required, proc, ev)) cb(NULL, ev, NULL);
}

static int sfilt_destroyed_cb(kapi_channel_t* ch, kapi_prep_event_t* ev, kapi_read_ctx_t* rc) {
    filt_t* f = filt_of_event(ev);
    if (rc) {
        uint8_t h[8];
        wire_store_handle(h, f->handle);
        int r = filt_event_write(rc, h, 8);
        if (r != KAPI_EV_WRITTEN) return r;
        _kapi_event_written(ch, ev);
    }
    filt_free_sfilter(filt_static(f));
    return rc ? KAPI_EV_WRITTEN : KAPI_EV_FINISHED;
}

void notify_filt_destroyed_and_free(sfilt_t* f) { post_prepared(FWRAP_SFILT_DESTROYED, &f->f.ev, sfilt_destroyed_cb); }

static int dfilt_expired_cb(kapi_channel_t* ch, kapi_prep_event_t* ev, kapi_read_ctx_t* rc) {
    filt_t* f = filt_of_event(ev);
    if (rc) {
        uint8_t h[8];
        wire_store_handle(h, f->handle);
        int r = filt_event_write(rc, h, 8);
        if (r != KAPI_EV_WRITTEN) return r;
        _kapi_event_written(ch, ev);
    }
    filt_put(f); /* the reference of the store's lists */
    return rc ? KAPI_EV_WRITTEN : KAPI_EV_FINISHED;
}

void dyn_filter_expired_event(dfilt_t* f) { post_prepared(FWRAP_DFILT_EXPIRED, &f->f.ev, dfilt_expired_cb); }

struct dyn_info_event {
    kapi_prep_event_t ev;
    dfilt_t* f;
};

static int dfilt_info_cb(kapi_channel_t* ch, kapi_prep_event_t* ev, kapi_read_ctx_t* rc) {
    dyn_info_event_t* e = (dyn_info_event_t*)ev;
    if (rc) {
        uint8_t desc[DFILT_DESC_SIZE];
        dfilt_write_desc(e->f, desc);
        int r = filt_event_write(rc, desc, sizeof desc);
        if (r != KAPI_EV_WRITTEN) return r;
        _kapi_event_written(ch, ev);
    }
    filt_put(&e->f->f);
    _ki_kfree(e);
    return rc ? KAPI_EV_WRITTEN : KAPI_EV_FINISHED;
}

dyn_info_event_t* alloc_dyn_filt_info_event(dfilt_t* f, unsigned alloc_context) {
    dyn_info_event_t* e = _kdisp_zalloc(sizeof *e, alloc_context);
    if (e) e->f = f;
    return e;
}

void free_dyn_filt_info_event(dyn_info_event_t* ev) { _ki_kfree(ev); }

void send_dyn_filt_info_event(dyn_info_event_t* ev) {
    if (ev) post_prepared(FWRAP_DFILT_INFO, &ev->ev, dfilt_info_cb);
}

int export_dfilter(uint8_t** cursor, serializer_ctx_t* ser, dfilt_t* f) {
    uint8_t desc[DFILT_DESC_SIZE];
    dfilt_write_desc(f, desc);
    return ser->write(cursor, ser, desc, sizeof desc);
}

/* ---- load messages ---- */
static void post_message(uint32_t proc, const char* filter, uint32_t filter_len, const char* a, const char* b) {
    uint32_t la = (uint32_t)ki_strlen(a);
    uint32_t lb = b ? (uint32_t)ki_strlen(b) : 0;
    uint32_t size = filter_len + 1 + la + 1 + (b ? lb + 1 : 0);
    kapi_msg_t* m = kapi_msg_alloc(size, 0);
    if (!m) return;
    uint8_t* p = kapi_msg_payload(m);
    ki_memcpy(p, filter, filter_len);
    p[filter_len] = 0;
    p += filter_len + 1;
    ki_memcpy(p, a, la + 1);
    if (b) ki_memcpy(p + la + 1, b, lb + 1);
    _kern_wrap_post_to_daemon(&fwrap_required, proc, m, 0);
}

void vlog_fw_proc_load_message(const char* filter, uint32_t filter_len, const char* proc, const char* fmt, va_list ap) {
    char* text = _kdisp_malloc(FW_LOAD_MESSAGE_MAX, 0);
    if (!text) return;
    ki_vsnprintf(text, FW_LOAD_MESSAGE_MAX, fmt, ap);
    post_message(FWRAP_LOAD_MESSAGE, filter, filter_len, proc, text);
    _ki_kfree(text);
}

void log_fw_proc_load_message(const char* filter, uint32_t filter_len, const char* proc, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog_fw_proc_load_message(filter, filter_len, proc, fmt, ap);
    va_end(ap);
}

void log_fw_proc_load_failed(const char* filter, uint32_t filter_len, const char* proc, const char* options) {
    post_message(FWRAP_LOAD_FAILED, filter, filter_len, proc, options);
}

void log_fw_proc_not_found(const char* filter, uint32_t filter_len, const char* proc) {
    post_message(FWRAP_NOT_FOUND, filter, filter_len, proc, NULL);
}

/* ---- module filt ---- */
static void handle_of(const uint8_t* in, uint32_t h[2]) { wire_load_handle(in, h); }

#define FILT_PROC(name) static int name(kapi_channel_t* ch, uint8_t* block, const exported_proc_info_t* p)
#define UNUSED_ARGS \
    (void)ch;       \
    (void)p

/* The procedures that take nothing, or one handle, and answer nothing. */
static int plain_call(uint8_t* block, void (*fn)(void)) {
    if (kapi_ask_in_len(block) != 0) return 0;
    fn();
    kapi_ask_set_answer_len(block, 0);
    return 1;
}

static int handle_call(uint8_t* block, void (*fn)(const uint32_t handle[2])) {
    if (kapi_ask_in_len(block) != 8) return 0;
    uint32_t h[2];
    handle_of(kapi_ask_input(block), h);
    fn(h);
    kapi_ask_set_answer_len(block, 0);
    return 1;
}

FILT_PROC(filt_activate_tmp_filters_wrapper) {
    UNUSED_ARGS;
    if (kapi_ask_in_len(block) != 0) return 0;
    _filt_kill_filters(0);
    kapi_ask_set_answer_len(block, 0);
    return 1;
}

FILT_PROC(filt_kill_tmp_filters_wrapper) {
    UNUSED_ARGS;
    return plain_call(block, filt_kill_tmp_filters);
}

FILT_PROC(filt_push_static_filter_wrapper) {
    UNUSED_ARGS;
    uint32_t len = kapi_ask_in_len(block);
    if (len == 0) return 0;
    const uint8_t* in = kapi_ask_input(block);
    uint8_t kind = in[0];
    const uint8_t* cur = in + 1;
    char* aux = NULL;
    uint32_t aux_len = 0;
    nat_ranges_t* nat = NULL;
    sfilt_t* f = import_sfilter(&cur, in + len, kind, &aux, &aux_len, &nat);
    kapi_ask_set_answer_len(block, 0);
    if (!f || cur != in + len) {
        if (f) filt_destroy_fields_and_free(&f->f);
        _ki_kfree(aux);
        nat_ranges_free(nat);
        return 0;
    }
    if (f->f.flags & FILT_F_PROCS) {
        uint32_t a = sfilt_load_answer_size(f, aux_len);
        if (a > kapi_ask_capacity(block) + 8) {
            /* Too small: the daemon sends the same request with room for a. */
            filt_destroy_fields_and_free(&f->f);
            _ki_kfree(aux);
            nat_ranges_free(nat);
            wire_store_u32(kapi_ask_answer(block), a);
            kapi_ask_set_answer_len(block, 4);
            return 1;
        }
        sfilt_write_load_answer(f, aux, aux_len, kapi_ask_answer(block));
        kapi_ask_set_answer_len(block, a);
    }
    _ki_kfree(aux);
    if (!filt_push_static_filter(f, kind, nat)) {
        /* Refused before it was in the store: the daemon learns it from the result. */
        filt_destroy_fields_and_free(&f->f);
        return 0;
    }
    return 1;
}

FILT_PROC(sfilt_kill_by_handle_wrapper) {
    UNUSED_ARGS;
    return handle_call(block, sfilt_kill_by_handle);
}

static int push_bundle(uint8_t* block, int dynamic, int temporary) {
    uint32_t len = kapi_ask_in_len(block);
    if (len < 8) return 0;
    const uint8_t* in = kapi_ask_input(block);
    uint32_t h[2];
    handle_of(in, h);
    filt_t* f = dynamic ? dfilt_find_by_handle(h) : sfilt_find_by_handle(h, temporary);
    kapi_ask_set_answer_len(block, 0);
    if (!f) return 0;
    return filt_attach_bundle(f, in + 8, len - 8, temporary);
}

FILT_PROC(sfilt_push_bundle_wrapper) {
    UNUSED_ARGS;
    return push_bundle(block, 0, 0);
}

FILT_PROC(sfilt_push_tmp_bundle_wrapper) {
    UNUSED_ARGS;
    return push_bundle(block, 0, 1);
}

FILT_PROC(dfilt_kill_by_handle_request_wrapper) {
    UNUSED_ARGS;
    return handle_call(block, dfilt_kill_by_handle_request);
}

FILT_PROC(dfilt_kill_by_handle_wrapper) {
    UNUSED_ARGS;
    return handle_call(block, dfilt_kill_by_handle);
}

FILT_PROC(dfilt_push_bundle_wrapper) {
    UNUSED_ARGS;
    return push_bundle(block, 1, 0);
}

FILT_PROC(filt_push_eth_filter_wrapper) {
    UNUSED_ARGS;
    uint32_t len = kapi_ask_in_len(block);
    if (len < EFILT_LOAD_MIN || len > EFILT_LOAD_MAX) return 0;
    int ok = eth_filter_load(kapi_ask_input(block), len);
    kapi_ask_set_answer_len(block, 0);
    return ok;
}

FILT_PROC(efilt_kill_by_handle_wrapper) {
    UNUSED_ARGS;
    return handle_call(block, efilt_kill_by_handle);
}

FILT_PROC(efilt_kill_all_filters_wrapper) {
    UNUSED_ARGS;
    return plain_call(block, kill_all_eth_filters);
}

static const exported_proc_info_t filt_procs[] = {
    {"filt_activate_tmp_filters_wrapper", 0, KERN_PROC(filt_activate_tmp_filters_wrapper)},
    {"filt_kill_tmp_filters_wrapper", 0, KERN_PROC(filt_kill_tmp_filters_wrapper)},
    {"filt_push_static_filter_wrapper", 0, KERN_PROC(filt_push_static_filter_wrapper)},
    {"sfilt_kill_by_handle_wrapper", 0, KERN_PROC(sfilt_kill_by_handle_wrapper)},
    {"sfilt_push_bundle_wrapper", 0, KERN_PROC(sfilt_push_bundle_wrapper)},
    {"sfilt_push_tmp_bundle_wrapper", 0, KERN_PROC(sfilt_push_tmp_bundle_wrapper)},
    {"dfilt_kill_by_handle_request_wrapper", 0, KERN_PROC(dfilt_kill_by_handle_request_wrapper)},
    {"dfilt_kill_by_handle_wrapper", 0, KERN_PROC(dfilt_kill_by_handle_wrapper)},
    {"dfilt_push_bundle_wrapper", 0, KERN_PROC(dfilt_push_bundle_wrapper)},
    {"filt_push_eth_filter_wrapper", 0, KERN_PROC(filt_push_eth_filter_wrapper)},
    {"efilt_kill_by_handle_wrapper", 0, KERN_PROC(efilt_kill_by_handle_wrapper)},
    {"efilt_kill_all_filters_wrapper", 0, KERN_PROC(efilt_kill_all_filters_wrapper)},
};
static const exported_module_t filt_module = {"filt", 12, filt_procs};

/* ---- module filt_stat ---- */
void filt_stat_record(filt_t* f, uint8_t out[FILT_STAT_RECORD_SIZE]) {
    ki_memset(out, 0, FILT_STAT_RECORD_SIZE);
    for (int i = 0; i < FILT_CTR_COUNT; i++) wire_store_u64(out + 8 * i, (uint64_t)KI_ATOMIC64_CELL_GET(&f->ctr[i]));
    wire_store_u32(out + 64, __atomic_load_n(&f->cache_count, __ATOMIC_RELAXED));
    wire_store_u32(out + 76, filt_is_dynamic(f) ? dfilt_remaining(filt_dynamic(f)) : 0);
}

static int filter_stat(uint8_t* block, int dynamic) {
    if (kapi_ask_in_len(block) != 8 || kapi_ask_capacity(block) != FILT_STAT_RECORD_SIZE - 8) return 0;
    uint32_t h[2];
    handle_of(kapi_ask_input(block), h);
    filt_t* f = dynamic ? dfilt_find_by_handle(h) : sfilt_find_by_handle(h, 0);
    if (!f) return 0;
    filt_stat_record(f, kapi_ask_answer(block));
    filt_put(f);
    kapi_ask_set_answer_len(block, FILT_STAT_RECORD_SIZE);
    return 1;
}

FILT_PROC(sfilt_stat_get_wrapper) {
    UNUSED_ARGS;
    return filter_stat(block, 0);
}

FILT_PROC(dfilt_stat_get_wrapper) {
    UNUSED_ARGS;
    return filter_stat(block, 1);
}

FILT_PROC(filth_stats_get_wrapper) {
    UNUSED_ARGS;
    if (kapi_ask_capacity(block) != FILTH_STATS_SIZE - 8) return 0;
    filth_stats_get(kapi_ask_answer(block));
    kapi_ask_set_answer_len(block, FILTH_STATS_SIZE);
    return 1;
}

static const exported_proc_info_t filt_stat_procs[] = {
    {"sfilt_stat_get_wrapper", 0, KERN_PROC(sfilt_stat_get_wrapper)},
    {"dfilt_stat_get_wrapper", 0, KERN_PROC(dfilt_stat_get_wrapper)},
    {"filth_stats_get_wrapper", 0, KERN_PROC(filth_stats_get_wrapper)},
};
static const exported_module_t filt_stat_module = {"filt_stat", 3, filt_stat_procs};

int mrv_fwrap_init(void) {
    kern_wrap_require_module(&fwrap_required);
    if (!kern_wrap_expose_module(&filt_stat_module)) return 0;
    return kern_wrap_expose_module(&filt_module);
}

void mrv_fwrap_fini(void) {}
