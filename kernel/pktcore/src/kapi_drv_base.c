/* The channel base: channel list, key matching, the event queue with its
 * limits, reads, calls and close. */
#include "pktcore/kapi_drv_base.h"

#include "pktcore/kapi_kernel.h"
#include "pktcore/kdisp.h"
#include "pktcore/mod_serial.h"

static KSYNC g_kapi_mutex;
static kapi_channel_t* g_kapi_channels;
static struct {
    uint32_t hard;
    uint32_t soft;
} g_kapi_limits;

/* ---- queue helpers (channel lock held) ---- */
static int q_empty(kapi_channel_t* ch) { return ch->queue.next == &ch->queue; }
static void q_unlink(kapi_qentry_t* e) {
    e->prev->next = e->next;
    e->next->prev = e->prev;
}
static void q_push_back(kapi_channel_t* ch, kapi_qentry_t* e) {
    e->prev = ch->queue.prev;
    e->next = &ch->queue;
    ch->queue.prev->next = e;
    ch->queue.prev = e;
}
static void q_push_front(kapi_channel_t* ch, kapi_qentry_t* e) {
    e->next = ch->queue.next;
    e->prev = &ch->queue;
    ch->queue.next->prev = e;
    ch->queue.next = e;
}
static int ev_idle(kapi_prep_event_t* ev) { return ev->q.prev == NULL; }
static int ev_reading(kapi_prep_event_t* ev) { return ev->q.prev == &ev->q; }
static void ev_mark_reading(kapi_prep_event_t* ev) { ev->q.next = ev->q.prev = &ev->q; }
static void ev_mark_idle(kapi_prep_event_t* ev) { ev->q.next = ev->q.prev = NULL; }
static void lock(kapi_channel_t* ch) { _ki_spin_lock_disable_irq(ch->lock); }
static void unlock(kapi_channel_t* ch) { _ki_spin_unlock_enable_irq(ch->lock); }

kapi_msg_t* kapi_msg_alloc(uint32_t payload_size, unsigned context) {
    if (payload_size > 0x7FFFFFFFu - sizeof(kapi_msg_t) - 4) return NULL;
    kapi_msg_t* m = _kdisp_malloc(sizeof(kapi_msg_t) + 4 + payload_size, context);
    if (!m) return NULL;
    m->q.callback = NULL;
    m->q.next = m->q.prev = NULL;
    m->size = 4 + payload_size;
    return m;
}
void kapi_msg_free(kapi_msg_t* m) { _ki_kfree(m); }

int kapi_drv_base_init(uint32_t soft_limit, uint32_t extra) {
    if (!_KSYNC_INIT_USER(&g_kapi_mutex)) return 0;
    g_kapi_channels = NULL;
    g_kapi_limits.soft = soft_limit;
    g_kapi_limits.hard = soft_limit + extra;
    return 1;
}

void kapi_drv_base_fini(void) {
    i_KSYNC_DESTROY(g_kapi_mutex);
    g_kapi_mutex = NULL;
}

int kapi_default_event_cb(kapi_channel_t* ch, kapi_prep_event_t* ev, kapi_read_ctx_t* rc) {
    return ev->q.callback(ch, ev, rc);
}

int kapi_drv_base_open_channel(kapi_channel_t* ch, uint32_t key) {
    ch->key = key;
    ch->queued_bytes = 0;
    ch->dropped = 0;
    ch->queue.next = ch->queue.prev = &ch->queue;
    ch->queue.callback = NULL;
    ch->no_partner = 1;
    ch->event_cb = kapi_default_event_cb;
    ch->close_cb = NULL;
    ch->owner_tgid = ki_task_current()->tgid;
    if (!_ki_spin_lock_alloc(&ch->lock, 1)) return 0;
    i_KSYNC_ENTER_USER_DISABLE_DISP(g_kapi_mutex);
    ch->list_next = g_kapi_channels;
    g_kapi_channels = ch;
    i_KSYNC_EXIT_USER_ENABLE_DISP(g_kapi_mutex);
    return 1;
}

int kapi_drv_base_attach_reader(kapi_file_t* f, uint32_t key) {
    int ok = 0;
    int32_t tgid = ki_task_current()->tgid;
    i_KSYNC_ENTER_USER_DISABLE_DISP(g_kapi_mutex);
    /* Only the writer's own process sees its channel: another process cannot
     * read the events of a channel it did not open. */
    kapi_channel_t* ch = g_kapi_channels;
    while (ch && !(ch->key == key && ch->owner_tgid == tgid)) ch = ch->list_next;
    if (ch) {
        lock(ch);
        if (ch->no_partner) {
            ch->no_partner = 0;
            f->ch = ch;
            ok = 1;
        }
        unlock(ch);
    }
    i_KSYNC_EXIT_USER_ENABLE_DISP(g_kapi_mutex);
    return ok;
}

void kapi_drv_base_close_channel(kapi_channel_t* ch) {
    i_KSYNC_ENTER_USER_DISABLE_DISP(g_kapi_mutex);
    for (kapi_channel_t** p = &g_kapi_channels; *p; p = &(*p)->list_next) {
        if (*p == ch) {
            *p = ch->list_next;
            break;
        }
    }
    i_KSYNC_EXIT_USER_ENABLE_DISP(g_kapi_mutex);

    lock(ch);
    uint32_t had_partner = !ch->no_partner;
    ch->no_partner = 1;
    unlock(ch);
    if (had_partner) {
        /* The other descriptor stays: a blocked read sees the end once the queue is empty. */
        _ki_event_wake_up_interruptible(ch->wait);
        return;
    }
    if (ch->close_cb) ch->close_cb(ch);
    uint32_t emptied = 0;
    for (;;) {
        lock(ch);
        if (q_empty(ch)) {
            unlock(ch);
            break;
        }
        kapi_qentry_t* e = ch->queue.next;
        q_unlink(e);
        unlock(ch);
        emptied++;
        if (e->callback) {
            kapi_prep_event_t* ev = (kapi_prep_event_t*)e;
            ev_mark_idle(ev);
            ch->event_cb(ch, ev, NULL);
        } else {
            kapi_msg_free((kapi_msg_t*)e);
        }
    }
    _ki_spin_lock_free(ch->lock);
    ch->lock = NULL;
    kapi_kernel_on_close(ch, emptied);
    _ki_event_free(ch->wait);
    kapi_kernel_on_free(ch);
}

long kapi_drv_base_answer_user(kapi_channel_t* ch, void* uarg) {
    uint8_t head[KAPI_ASK_HEAD];
    if (ki_copy_from_user(head, uarg, sizeof head)) return -1;
    uint32_t in_len = ki_load_le32(head + 4);
    uint32_t capacity = ki_load_le32(head + 8);
    if (capacity < in_len || capacity > KAPI_MAX_CALL_CAPACITY) return -1;
    uint8_t* block = _kdisp_malloc(KAPI_ASK_HEAD + capacity + 1, 0);
    if (!block) return -1;
    ki_memcpy(block, head, sizeof head);
    long rc = -1;
    if (ki_copy_from_user(block + KAPI_ASK_HEAD, (uint8_t*)uarg + KAPI_ASK_HEAD, in_len) == 0 &&
        kapi_kernel_on_ask(ch, block)) {
        uint32_t answer = ki_load_le32(block);
        /* A procedure never answers past its area; refuse rather than copy beyond it. */
        if (answer <= capacity + 8 && ki_copy_to_user(uarg, block, 4 + answer) == 0) rc = 0;
    }
    _ki_kfree(block);
    return rc;
}

static int read_ready(void* arg) {
    kapi_channel_t* ch = arg;
    lock(ch);
    int r = !q_empty(ch) || ch->no_partner;
    unlock(ch);
    return r;
}

/* After a failed write into the buffer: back at the front, or to the removal
 * callback that was asked for meanwhile. 1 when the event went back. */
static int _kapi_drv_try_restore_event(kapi_channel_t* ch, kapi_prep_event_t* ev) {
    lock(ch);
    if (!ev_reading(ev)) {
        unlock(ch);
        return 0;
    }
    kapi_removal_cb rm = ev->removal;
    if (rm) {
        unlock(ch);
        if (!rm(ch, ev, 0)) {
            lock(ch);
            if (ev_reading(ev)) {
                ev_mark_idle(ev);
                ev->removal = NULL;
            }
            unlock(ch);
        }
        return 0;
    }
    q_push_front(ch, &ev->q);
    unlock(ch);
    _ki_event_wake_up_interruptible(ch->wait);
    return 1;
}

ssize_t kapi_drv_base_read(kapi_channel_t* ch, void* ubuf, size_t count) {
    uint32_t cap = count > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)count;
    for (;;) {
        if (_ki_event_wait_interruptible(ch->wait, read_ready, ch) != 0) return -KAPI_EFAULT;
        lock(ch);
        if (q_empty(ch)) {
            int eof = ch->no_partner;
            unlock(ch);
            if (eof) return 0;
            continue;
        }
        kapi_qentry_t* e = ch->queue.next;
        q_unlink(e);
        if (!e->callback) {
            kapi_msg_t* m = (kapi_msg_t*)e;
            ch->queued_bytes -= m->size;
            unlock(ch);
            if (cap >= m->size && ki_copy_to_user(ubuf, m->data, m->size) == 0) {
                ssize_t n = m->size;
                kapi_msg_free(m);
                return n;
            }
            lock(ch);
            q_push_front(ch, e);
            ch->queued_bytes += m->size;
            unlock(ch);
            _ki_event_wake_up_interruptible(ch->wait);
            return -KAPI_EFAULT;
        }
        kapi_prep_event_t* ev = (kapi_prep_event_t*)e;
        ev_mark_reading(ev);
        unlock(ch);
        kapi_read_ctx_t rc = {0, cap, ubuf};
        /* After 0 or 3 the event is its owner's again (it marked itself
         * written, or released a record that may hold it): not touched here. */
        int r = ch->event_cb(ch, ev, &rc);
        if (r == KAPI_EV_WRITTEN) return rc.written;
        if (r == KAPI_EV_FINISHED) continue;
        if (_kapi_drv_try_restore_event(ch, ev)) return -KAPI_EFAULT;
    }
}

uint32_t kapi_drv_base_top_msg_size(kapi_channel_t* ch) {
    lock(ch);
    if (q_empty(ch)) {
        unlock(ch);
        return 0;
    }
    kapi_qentry_t* e = ch->queue.next;
    if (!e->callback) {
        uint32_t n = ((kapi_msg_t*)e)->size;
        unlock(ch);
        return n;
    }
    kapi_prep_event_t* ev = (kapi_prep_event_t*)e;
    q_unlink(e);
    ev_mark_reading(ev);
    unlock(ch);
    kapi_read_ctx_t rc = {0, 0, NULL};
    int r = ch->event_cb(ch, ev, &rc);
    if (r == KAPI_EV_FINISHED) return 0;
    if (!_kapi_drv_try_restore_event(ch, ev)) return 0;
    return rc.written;
}

int kapi_drv_base_sleepers(uint32_t key) {
    int n = -1;
    i_KSYNC_ENTER_USER_DISABLE_DISP(g_kapi_mutex);
    kapi_channel_t* ch = g_kapi_channels;
    while (ch && ch->key != key) ch = ch->list_next;
    if (ch) n = _ki_event_sleepers(ch->wait);
    i_KSYNC_EXIT_USER_ENABLE_DISP(g_kapi_mutex);
    return n;
}

int kapi_drv_base_poll(kapi_channel_t* ch, uint32_t timeout_usec) {
    if (read_ready(ch)) return 1;
    if (timeout_usec == 0) return 0;
    return _ki_event_wait_interruptible_timeout(ch->wait, read_ready, ch, timeout_usec) == 0;
}

int kapi_kernel_post_to_user(kapi_channel_t* ch, kapi_msg_t* msg, uint32_t* dropped_out, int forced) {
    if (dropped_out) *dropped_out = 0;
    lock(ch);
    if (forced || ch->queued_bytes <= g_kapi_limits.soft) {
        if (dropped_out) *dropped_out = ch->dropped;
        ch->dropped = 0;
    } else if ((uint64_t)ch->queued_bytes + msg->size > g_kapi_limits.hard) {
        ch->dropped++;
        unlock(ch);
        kapi_msg_free(msg);
        return 0;
    }
    q_push_back(ch, &msg->q);
    ch->queued_bytes += msg->size;
    unlock(ch);
    _ki_event_wake_up_interruptible(ch->wait);
    return 1;
}

void kapi_kernel_add_event(kapi_channel_t* ch, kapi_prep_event_t* ev) {
    lock(ch);
    if (ev_idle(ev)) q_push_back(ch, &ev->q);
    unlock(ch);
    _ki_event_wake_up_interruptible(ch->wait);
}

int kapi_kernel_readd_event(kapi_channel_t* ch, kapi_prep_event_t* ev) {
    int ok = 0;
    lock(ch);
    if (ev_idle(ev) || (ev_reading(ev) && !ev->removal)) {
        q_push_back(ch, &ev->q);
        ok = 1;
    }
    unlock(ch);
    if (ok) _ki_event_wake_up_interruptible(ch->wait);
    return ok;
}

int kapi_kernel_try_remove_event(kapi_channel_t* ch, kapi_prep_event_t* ev, kapi_removal_cb rm) {
    int r = 0;
    lock(ch);
    if (ev_reading(ev)) {
        ev->removal = rm;
        r = -1;
    } else if (!ev_idle(ev)) {
        q_unlink(&ev->q);
        ev_mark_idle(ev);
        r = 1;
    }
    unlock(ch);
    return r;
}

int kapi_kernel_try_add_removed_event(kapi_channel_t* ch, kapi_prep_event_t* ev, kapi_removal_cb rm) {
    int ok = 0;
    lock(ch);
    if (ev->removal == rm && rm) {
        ev->removal = NULL;
        q_push_back(ch, &ev->q);
        ok = 1;
    }
    unlock(ch);
    if (ok) _ki_event_wake_up_interruptible(ch->wait);
    return ok;
}

void _kapi_event_written(kapi_channel_t* ch, kapi_prep_event_t* ev) {
    lock(ch);
    kapi_removal_cb rm = ev_reading(ev) ? ev->removal : NULL;
    unlock(ch);
    while (rm) {
        if (rm(ch, ev, 1)) return;
        lock(ch);
        kapi_removal_cb now = ev->removal;
        unlock(ch);
        rm = now != rm ? now : NULL;
    }
    lock(ch);
    if (ev_reading(ev)) {
        ev_mark_idle(ev);
        ev->removal = NULL;
    }
    unlock(ch);
}
