/* The report of packets lost to full rings: one event at a time carries the
 * whole count lost since the previous report. */
#include "ki/ki.h"
#include "pktcore/kern_wrap.h"
#include "pktcore/pcap.h"

static ki_atomic_t overflowed_count;
static ki_atomic_t may_add_overflow_event;
static kapi_prep_event_t overflow_event;

static int overflow_event_proc(kapi_channel_t* ch, kapi_prep_event_t* ev, kapi_read_ctx_t* rc) {
    (void)ch;
    (void)ev;
    uint32_t n = (uint32_t)KI_ATOMIC_XCHG(&overflowed_count, 0);
    if (!rc) {
        /* Discarded without a reader: the count waits for the next report. */
        KI_ATOMIC_ADD(&overflowed_count, n);
        KI_ATOMIC_SET(&may_add_overflow_event, 1);
        return KAPI_EV_FINISHED;
    }
    if (rc->written > rc->capacity || rc->capacity - rc->written < 4) {
        rc->written += 4;
        KI_ATOMIC_ADD(&overflowed_count, n);
        return KAPI_EV_TOO_SMALL;
    }
    uint8_t b[4];
    ki_store_le32(b, n);
    if (ki_copy_to_user((uint8_t*)rc->ubuf + rc->written, b, 4)) {
        KI_ATOMIC_ADD(&overflowed_count, n);
        return KAPI_EV_FAULT;
    }
    rc->written += 4;
    _kapi_event_written(ch, ev);
    KI_ATOMIC_SET(&may_add_overflow_event, 1);
    return KAPI_EV_WRITTEN;
}

int pcap_overflow_init(void) {
    ki_memset(&overflow_event, 0, sizeof overflow_event);
    overflow_event.q.callback = overflow_event_proc;
    overflow_event.module_id = 0xFFFF;
    overflow_event.proc_word = 0xFFFF;
    KI_ATOMIC_SET(&overflowed_count, 0);
    KI_ATOMIC_SET(&may_add_overflow_event, 1);
    return 1;
}

void pcap_wrap_overflow(void) {
    KI_ATOMIC_INC(&overflowed_count);
    if (KI_ATOMIC_XCHG(&may_add_overflow_event, 0) != 1) return;
    if (!_kern_wrap_try_add_event_for_daemon(&pcap_wrap_required, 0, &overflow_event))
        KI_ATOMIC_SET(&may_add_overflow_event, 1); /* no daemon: the next overflow tries again */
}

uint32_t pcap_overflowed_count(void) { return (uint32_t)KI_ATOMIC_GET(&overflowed_count); }
