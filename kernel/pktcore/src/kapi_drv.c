/* The device's file operations: open, release, read, ioctl (and poll for the
 * device host). */
#include "pktcore/kapi_drv_base.h"
#include "pktcore/kapi_kernel.h"
#include "pktcore/kdisp.h"

static int g_registered;

int kapi_init(uint32_t soft_limit, uint32_t extra) {
    if (!cpm_drv_init()) return 0;
    if (!kapi_drv_base_init(soft_limit, extra)) {
        cpm_drv_fini();
        return 0;
    }
    return 1;
}

void kapi_fini(void) {
    kapi_drv_base_fini();
    cpm_drv_fini();
}

/* The character device "pktcore"; the host serves it once it is registered. */
int kapi_attach(void) {
    __atomic_store_n(&g_registered, 1, __ATOMIC_SEQ_CST);
    return 0;
}
void kapi_detach(void) { __atomic_store_n(&g_registered, 0, __ATOMIC_SEQ_CST); }

int kapi_drv_open(kapi_file_t** out) {
    *out = NULL;
    if (!__atomic_load_n(&g_registered, __ATOMIC_SEQ_CST)) return -19; /* ENODEV */
    kapi_file_t* f = _kdisp_zalloc(sizeof *f, 0);
    if (!f) return -12;
    ki_mod_inc_use_cnt();
    *out = f;
    return 0;
}

void kapi_drv_release(kapi_file_t* f) {
    if (!f) return;
    if (f->ch) kapi_drv_base_close_channel(f->ch);
    _ki_kfree(f);
    ki_mod_dec_use_cnt();
}

ssize_t kapi_drv_read(kapi_file_t* f, void* ubuf, size_t count) {
    if (!f->ch) return -KAPI_EFAULT;
    return kapi_drv_base_read(f->ch, ubuf, count);
}

int kapi_drv_poll(kapi_file_t* f, uint32_t timeout_usec) {
    if (!f->ch) return 1; /* a read fails at once */
    return kapi_drv_base_poll(f->ch, timeout_usec);
}

static long open_writer(kapi_file_t* f, uint32_t key) {
    if (f->ch) return -1;
    kapi_channel_t* ch = kapi_kernel_on_alloc();
    if (!ch) return -1;
    if (!_ki_event_alloc(&ch->wait, 1)) {
        kapi_kernel_on_free(ch);
        return -1;
    }
    if (!kapi_drv_base_open_channel(ch, key)) {
        _ki_event_free(ch->wait);
        kapi_kernel_on_free(ch);
        return -1;
    }
    if (!kapi_kernel_on_open(ch)) {
        /* In the list already: the regular close undoes everything. */
        kapi_drv_base_close_channel(ch);
        return -1;
    }
    f->ch = ch;
    return 0;
}

static long kapi_drv_ioctl_imp(kapi_file_t* f, unsigned int cmd, unsigned long arg) {
    switch (cmd) {
        case KAPI_IOCTL_BUILD: return KAPI_BUILD_NUMBER;
        case KAPI_IOCTL_TOP_SIZE: return f->ch ? (long)kapi_drv_base_top_msg_size(f->ch) : -1;
        case KAPI_IOCTL_OPEN_WRITER: return open_writer(f, (uint32_t)arg);
        case KAPI_IOCTL_ATTACH_READER:
            if (f->ch) return -1;
            return kapi_drv_base_attach_reader(f, (uint32_t)arg) ? 0 : -1;
        case KAPI_IOCTL_CALL:
            if (!f->ch) return -1;
            return kapi_drv_base_answer_user(f->ch, (void*)arg);
        default: return kapi_drv_cp_process_command(cmd, arg);
    }
}

long kapi_drv_ioctl(kapi_file_t* f, unsigned int cmd, unsigned long arg) {
    long r = kapi_drv_ioctl_imp(f, cmd, arg);
    return r < 0 ? -1 : r;
}
