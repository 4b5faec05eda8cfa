/* The kernel side of the module link (see kern_wrap.h). */
#include "pktcore/kern_wrap.h"

#include <stddef.h>

#include "pktcore/kapi_kernel.h"
#include "pktcore/kdisp.h"

/* Kernel head, allocated in front of every channel. */
typedef struct kern_head {
    link_module_t** slots;
    uint32_t slot_count;
    ki_spin_t* slots_lock;
    KSYNC dropped_lock;
    struct {
        kapi_prep_event_t ev;
        uint32_t count;
        uint32_t resolved;
    } dropped;
    kapi_event_cb saved_event_cb;
    kapi_close_cb saved_close_cb;
    kapi_channel_t ch;
} kern_head_t;

static kern_head_t* head_of(kapi_channel_t* ch) { return (kern_head_t*)((char*)ch - offsetof(kern_head_t, ch)); }

static kern_head_t* __dmn_ch;
static kern_head_t* __admn_ch;
static kern_head_t* __ddmn_ch;
static ki_spin_t* dmn_lock;
static ki_atomic_t dmn_refc;
static ki_notify_t* dmn_notify;
static void (*on_daemon_connected)(void);
static void (*on_daemon_disconnected)(void);
static exported_modules_t exported_modules;
static required_module_t* requested_modules;
static uint32_t requested_count;

static int set_daemon_wrapper(kapi_channel_t* ch, uint8_t* block, const exported_proc_info_t* proc);

static const exported_proc_info_t kern_wrap_procs[] = {
    {"set_daemon_wrapper", 0, KERN_PROC(set_daemon_wrapper)},
};
static const exported_module_t kern_wrap_module = {"kern_wrap", 1, kern_wrap_procs};

int kern_wrap_expose_module(const exported_module_t* module) {
    return exported_modules_add(&exported_modules, module, NULL);
}

void kern_wrap_require_module(required_module_t* module) {
    module->next = requested_modules;
    requested_modules = module;
    module->index = requested_count++;
}

const exported_modules_t* kern_wrap_exported_modules(void) { return &exported_modules; }

int kern_wrap_init(void (*disconnected)(void), void (*connected)(void)) {
    if (!_ki_spin_lock_alloc(&dmn_lock, 1)) return 0;
    if (!_ki_notify_alloc(&dmn_notify, 1)) {
        _ki_spin_lock_free(dmn_lock);
        dmn_lock = NULL;
        return 0;
    }
    KI_ATOMIC_SET(&dmn_refc, 1);
    on_daemon_disconnected = disconnected;
    on_daemon_connected = connected;
    __dmn_ch = __admn_ch = __ddmn_ch = NULL;
    exported_modules.modules = NULL;
    exported_modules.count = 0;
    requested_modules = NULL;
    requested_count = 0;
    kern_wrap_require_module(&app_wrap_required);
    if (!kern_wrap_expose_module(&kern_wrap_module)) {
        kern_wrap_fini();
        return 0;
    }
    return 1;
}

void kern_wrap_fini(void) {
    exported_modules_free(&exported_modules);
    for (required_module_t* m = requested_modules; m; m = m->next) m->index = MOD_LINK_UNASSIGNED;
    requested_modules = NULL;
    requested_count = 0;
    _ki_notify_free(dmn_notify);
    _ki_spin_lock_free(dmn_lock);
    dmn_notify = NULL;
    dmn_lock = NULL;
}

/* ---- channel life ---- */
kapi_channel_t* kapi_kernel_on_alloc(void) {
    kern_head_t* h = _kdisp_zalloc(sizeof *h, 0);
    return h ? &h->ch : NULL;
}

void kapi_kernel_on_free(kapi_channel_t* ch) { _ki_kfree(head_of(ch)); }

static int kern_wrap_event_callback(kapi_channel_t* ch, kapi_prep_event_t* ev, kapi_read_ctx_t* rc) {
    kern_head_t* h = head_of(ch);
    if (rc) {
        uint8_t word[4];
        ki_store_le32(word, (uint32_t)ev->module_id | (uint32_t)ev->proc_word << 16);
        if (rc->written <= rc->capacity && rc->capacity - rc->written >= 4 &&
            ki_copy_to_user((uint8_t*)rc->ubuf + rc->written, word, 4))
            return KAPI_EV_FAULT;
        rc->written += 4; /* grows even when it does not fit: the size needed */
    }
    return h->saved_event_cb(ch, ev, rc);
}

static void dropped_add_back(kern_head_t* h, uint32_t n) {
    i_KSYNC_ENTER_DISP(h->dropped_lock);
    h->dropped.count += n;
    i_KSYNC_EXIT_DISP(h->dropped_lock);
}

static int dropped_ev_proc(kapi_channel_t* ch, kapi_prep_event_t* ev, kapi_read_ctx_t* rc) {
    kern_head_t* h = head_of(ch);
    if (!rc) return KAPI_EV_FINISHED;
    i_KSYNC_ENTER_DISP(h->dropped_lock);
    uint32_t n = h->dropped.count;
    h->dropped.count = 0;
    i_KSYNC_EXIT_DISP(h->dropped_lock);
    if (rc->written > rc->capacity || rc->capacity - rc->written < 4) {
        rc->written += 4;
        dropped_add_back(h, n);
        return KAPI_EV_TOO_SMALL;
    }
    uint8_t b[4];
    ki_store_le32(b, n);
    if (ki_copy_to_user((uint8_t*)rc->ubuf + rc->written, b, 4)) {
        dropped_add_back(h, n);
        return KAPI_EV_FAULT;
    }
    rc->written += 4;
    _kapi_event_written(ch, ev);
    return KAPI_EV_WRITTEN;
}

/* After a read during which a re-queue was asked: queue again while a count is left. */
static int on_dropped_event_removed(kapi_channel_t* ch, kapi_prep_event_t* ev, int written) {
    (void)written;
    kern_head_t* h = head_of(ch);
    i_KSYNC_ENTER_DISP(h->dropped_lock);
    uint32_t left = h->dropped.count;
    i_KSYNC_EXIT_DISP(h->dropped_lock);
    if (!left) return 0;
    return kapi_kernel_try_add_removed_event(ch, ev, on_dropped_event_removed);
}

int kapi_kernel_on_open(kapi_channel_t* ch) {
    kern_head_t* h = head_of(ch);
    if (!_ki_spin_lock_alloc(&h->slots_lock, 1)) return 0;
    if (!_KSYNC_INIT_USER(&h->dropped_lock)) goto fail_spin;
    if (!static_linked_modules_init(&h->slots, requested_count)) goto fail_mutex;
    h->slot_count = requested_count;
    h->dropped.ev.q.callback = dropped_ev_proc;
    h->dropped.ev.q.next = h->dropped.ev.q.prev = NULL;
    h->dropped.ev.module_id = 0xFFFF;
    h->dropped.ev.proc_word = 0xFFFF;
    h->dropped.ev.removal = NULL;
    h->dropped.count = 0;
    h->dropped.resolved = 0;
    h->saved_event_cb = ch->event_cb;
    ch->event_cb = kern_wrap_event_callback;
    return 1;
fail_mutex:
    i_KSYNC_DESTROY(h->dropped_lock);
    h->dropped_lock = NULL;
fail_spin:
    _ki_spin_lock_free(h->slots_lock);
    h->slots_lock = NULL;
    return 0;
}

void kapi_kernel_on_close(kapi_channel_t* ch, uint32_t emptied) {
    (void)emptied;
    kern_head_t* h = head_of(ch);
    if (h->saved_event_cb) ch->event_cb = h->saved_event_cb;
    __linked_modules_destroy(&h->slots, h->slot_count);
    if (h->dropped_lock) i_KSYNC_DESTROY(h->dropped_lock);
    if (h->slots_lock) _ki_spin_lock_free(h->slots_lock);
    h->dropped_lock = NULL;
    h->slots_lock = NULL;
}

/* ---- call dispatch ---- */
static required_module_t* find_required(const char* name) {
    for (required_module_t* m = requested_modules; m; m = m->next)
        if (ki_strcmp(m->name, name) == 0) return m;
    return NULL;
}

static int offer_module(kapi_channel_t* ch, const uint8_t* in, uint32_t len) {
    const uint8_t* cur = in;
    imported_mod_info_t* info = import_mod_info(&cur, in + len);
    if (!info) return 0;
    int ok = cur == in + len;
    required_module_t* req = ok ? find_required(info->name) : NULL;
    if (ok && req) {
        link_module_t* t = create_link_module(info, req);
        kern_head_t* h = head_of(ch);
        if (!t || req->index >= h->slot_count) {
            link_module_free(t);
            ok = 0;
        } else {
            _ki_spin_lock_disable_irq(h->slots_lock);
            link_module_t* old = h->slots[req->index];
            h->slots[req->index] = t;
            _ki_spin_unlock_enable_irq(h->slots_lock);
            link_module_free(old);
        }
    }
    free_imported_mod_info(info);
    return ok;
}

static int fetch_module(uint8_t* block, uint32_t len) {
    const char* name = (const char*)kapi_ask_input(block);
    if (len < 2 || name[0] == 0 || name[len - 1] != 0) return 0;
    uint32_t id;
    const exported_module_t* m = exported_modules_find_module(&exported_modules, name, &id);
    if (!m) return 0;
    uint8_t* start = kapi_ask_answer(block);
    serializer_ctx_t ser = {_simple_serializer_export, start + kapi_ask_answer_room(block)};
    uint8_t* cur = start;
    if (!export_mod_info(&cur, &ser, m, (uint16_t)id)) return 0;
    kapi_ask_set_answer_len(block, (uint32_t)(cur - start));
    return 1;
}

int kapi_kernel_on_ask(kapi_channel_t* ch, uint8_t* block) {
    uint32_t word = ki_load_le32(block);
    uint32_t in_len = kapi_ask_in_len(block);
    kapi_ask_set_answer_len(block, 0);
    if (PROC_LINK_MODULE(word) == 0xFFFFu) {
        if (word >> 16 == 0x8001u) return offer_module(ch, kapi_ask_input(block), in_len);
        if (word >> 16 == 0x8002u) return fetch_module(block, in_len);
        return 0;
    }
    uint32_t mod = PROC_LINK_MODULE(word);
    uint32_t proc = PROC_LINK_PROC(word);
    if (mod >= exported_modules.count) return 0;
    const exported_module_t* m = exported_modules.modules[mod];
    if (proc >= m->proc_count || !m->procs[proc].handler) return 0;
    return ((kern_proc_fn)m->procs[proc].handler)(ch, block, &m->procs[proc]);
}

/* ---- the daemon channel ---- */
static void daemon_on_close(kapi_channel_t* ch) {
    kern_head_t* h = head_of(ch);
    _ki_spin_lock_disable_irq(dmn_lock);
    __admn_ch = NULL;
    _ki_spin_unlock_enable_irq(dmn_lock);
    if (on_daemon_disconnected) on_daemon_disconnected();
    _ki_spin_lock_disable_irq(dmn_lock);
    __ddmn_ch = NULL;
    _ki_spin_unlock_enable_irq(dmn_lock);
    if (!KI_ATOMIC_DEC_AND_TEST(&dmn_refc)) {
        /* Operations still on the channel: wait for the last one to leave. */
        while (_ki_notify_wait_interruptible(dmn_notify) != 0) {
        }
        _ki_notify_reset(dmn_notify);
    }
    KI_ATOMIC_SET(&dmn_refc, 1);
    _ki_spin_lock_disable_irq(dmn_lock);
    __dmn_ch = NULL;
    _ki_spin_unlock_enable_irq(dmn_lock);
    if (h->saved_close_cb) h->saved_close_cb(ch);
}

static int set_daemon_wrapper(kapi_channel_t* ch, uint8_t* block, const exported_proc_info_t* proc) {
    (void)proc;
    if (kapi_ask_in_len(block) != 0) return 0;
    kern_head_t* h = head_of(ch);
    _ki_spin_lock_disable_irq(dmn_lock);
    if (__dmn_ch) {
        _ki_spin_unlock_enable_irq(dmn_lock);
        return 0;
    }
    __dmn_ch = __admn_ch = __ddmn_ch = h;
    _ki_spin_unlock_enable_irq(dmn_lock);
    if (on_daemon_connected) on_daemon_connected();
    h->saved_close_cb = ch->close_cb;
    ch->close_cb = daemon_on_close;
    return 1;
}

int kern_wrap_daemon_attached(void) {
    _ki_spin_lock_disable_irq(dmn_lock);
    int r = __admn_ch != NULL;
    _ki_spin_unlock_enable_irq(dmn_lock);
    return r;
}

/* Takes a use of the daemon channel (removal: the one still valid while it detaches). */
static kapi_channel_t* daemon_get(int for_removal) {
    _ki_spin_lock_disable_irq(dmn_lock);
    kern_head_t* h = for_removal ? __ddmn_ch : __admn_ch;
    if (h) KI_ATOMIC_INC(&dmn_refc);
    _ki_spin_unlock_enable_irq(dmn_lock);
    return h ? &h->ch : NULL;
}

static void daemon_put(void) {
    if (KI_ATOMIC_DEC_AND_TEST(&dmn_refc)) _ki_notify_wake_up_interruptible(dmn_notify);
}

static int link_word(kapi_channel_t* ch, required_module_t* m, uint32_t pos, uint32_t* word) {
    kern_head_t* h = head_of(ch);
    int ok = 0;
    _ki_spin_lock_disable_irq(h->slots_lock);
    link_module_t* t = m->index < h->slot_count ? h->slots[m->index] : NULL;
    if (t && pos < t->count) {
        *word = t->words[pos];
        ok = 1;
    }
    _ki_spin_unlock_enable_irq(h->slots_lock);
    return ok;
}

static void report_dropped(kapi_channel_t* ch, uint32_t n) {
    kern_head_t* h = head_of(ch);
    kapi_prep_event_t* ev = &h->dropped.ev;
    i_KSYNC_ENTER_DISP(h->dropped_lock);
    if (h->dropped.resolved) {
        if (kapi_kernel_try_remove_event(ch, ev, on_dropped_event_removed) != -1) kapi_kernel_add_event(ch, ev);
    } else if (_kern_wrap_prepare_event_for_user(ch, &app_wrap_required, 0, ev)) {
        h->dropped.resolved = 1;
        kapi_kernel_add_event(ch, ev);
    }
    h->dropped.count += n;
    i_KSYNC_EXIT_DISP(h->dropped_lock);
}

int _kern_wrap_post_to_user(kapi_channel_t* ch, required_module_t* m, uint32_t pos, kapi_msg_t* msg, int forced) {
    uint32_t word;
    if (!link_word(ch, m, pos, &word)) {
        kapi_msg_free(msg);
        return 0;
    }
    ki_store_le32(msg->data, word);
    uint32_t dropped = 0;
    int r = kapi_kernel_post_to_user(ch, msg, &dropped, forced);
    if (r && dropped) report_dropped(ch, dropped);
    return r;
}

int _kern_wrap_post_to_daemon(required_module_t* m, uint32_t pos, kapi_msg_t* msg, int forced) {
    kapi_channel_t* ch = daemon_get(0);
    if (!ch) {
        kapi_msg_free(msg);
        return 0;
    }
    int r = _kern_wrap_post_to_user(ch, m, pos, msg, forced);
    daemon_put();
    return r;
}

int _kern_wrap_prepare_event_for_user(kapi_channel_t* ch, required_module_t* m, uint32_t pos, kapi_prep_event_t* ev) {
    uint32_t word;
    if (!link_word(ch, m, pos, &word)) {
        ev->module_id = 0xFFFF;
        ev->proc_word = 0xFFFF;
        return 0;
    }
    ev->module_id = (uint16_t)(word & 0xFFFFu);
    ev->proc_word = (uint16_t)(word >> 16);
    return 1;
}

int _kern_wrap_prepare_event_for_daemon(required_module_t* m, uint32_t pos, kapi_prep_event_t* ev) {
    kapi_channel_t* ch = daemon_get(0);
    if (!ch) {
        ev->module_id = 0xFFFF;
        ev->proc_word = 0xFFFF;
        return 0;
    }
    int r = _kern_wrap_prepare_event_for_user(ch, m, pos, ev);
    daemon_put();
    return r;
}

void _kern_wrap_add_event_for_user(kapi_channel_t* ch, required_module_t* m, uint32_t pos, kapi_prep_event_t* ev) {
    if (_kern_wrap_prepare_event_for_user(ch, m, pos, ev))
        kapi_kernel_add_event(ch, ev);
    else
        ev->q.callback(ch, ev, NULL); /* not linked: let it finish */
}

int _kern_wrap_try_add_event_for_daemon(required_module_t* m, uint32_t pos, kapi_prep_event_t* ev) {
    kapi_channel_t* ch = daemon_get(0);
    if (!ch) return 0;
    _kern_wrap_add_event_for_user(ch, m, pos, ev);
    daemon_put();
    return 1;
}

void kern_wrap_add_prepared_event_for_user(kapi_channel_t* ch, kapi_prep_event_t* ev) { kapi_kernel_add_event(ch, ev); }

int kern_wrap_try_add_prepared_event_for_daemon(kapi_prep_event_t* ev) {
    kapi_channel_t* ch = daemon_get(0);
    if (!ch) return 0;
    kapi_kernel_add_event(ch, ev);
    daemon_put();
    return 1;
}

int kern_wrap_try_readd_event_for_user(kapi_channel_t* ch, kapi_prep_event_t* ev) {
    return kapi_kernel_readd_event(ch, ev);
}

int kern_wrap_try_readd_event_for_daemon(kapi_prep_event_t* ev) {
    kapi_channel_t* ch = daemon_get(0);
    if (!ch) return 0;
    int r = kapi_kernel_readd_event(ch, ev);
    daemon_put();
    return r;
}

int kern_wrap_try_remove_event_from_user(kapi_channel_t* ch, kapi_prep_event_t* ev, kapi_removal_cb rm) {
    return kapi_kernel_try_remove_event(ch, ev, rm);
}

int kern_wrap_try_remove_event_from_daemon(kapi_prep_event_t* ev, kapi_removal_cb rm) {
    kapi_channel_t* ch = daemon_get(1);
    if (!ch) return 0;
    int r = kapi_kernel_try_remove_event(ch, ev, rm);
    daemon_put();
    return r;
}

int kern_wrap_try_add_removed_event(required_module_t* m, uint32_t pos, kapi_channel_t* ch, kapi_prep_event_t* ev,
                                    kapi_removal_cb rm) {
    if (!_kern_wrap_prepare_event_for_user(ch, m, pos, ev)) return 0;
    return kapi_kernel_try_add_removed_event(ch, ev, rm);
}
