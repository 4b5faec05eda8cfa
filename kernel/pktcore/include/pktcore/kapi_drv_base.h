/* The device channel: the object a writer descriptor opens and a reader
 * descriptor attaches to, with its queue of events for user space. */
#ifndef PKTCORE_KAPI_DRV_BASE_H
#define PKTCORE_KAPI_DRV_BASE_H

#include <stdint.h>
#include <sys/types.h>

#include "ki/ki.h"
#include "pktcore/kapi_ioctl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KAPI_EFAULT 14

typedef struct kapi_channel kapi_channel_t;
typedef struct kapi_qentry kapi_qentry_t;
typedef struct kapi_prep_event kapi_prep_event_t;

/* Read context: bytes written so far, capacity, user buffer. */
typedef struct kapi_read_ctx {
    uint32_t written;
    uint32_t capacity;
    void* ubuf;
} kapi_read_ctx_t;

enum { KAPI_EV_WRITTEN = 0, KAPI_EV_TOO_SMALL = 1, KAPI_EV_FAULT = 2, KAPI_EV_FINISHED = 3 };

/* A prepared event writes itself into the read buffer (rc none: the channel closes). */
typedef int (*kapi_event_cb)(kapi_channel_t* ch, kapi_prep_event_t* ev, kapi_read_ctx_t* rc);
/* Called when a removal asked during a read is settled; nonzero: took the event over. */
typedef int (*kapi_removal_cb)(kapi_channel_t* ch, kapi_prep_event_t* ev, int written);
typedef void (*kapi_close_cb)(kapi_channel_t* ch);

struct kapi_qentry {
    kapi_event_cb callback; /* none for a plain message */
    kapi_qentry_t* next;
    kapi_qentry_t* prev;
};

/* Plain message: allocated by the poster, freed by the channel; data holds the
 * event as read (link word, payload). */
typedef struct kapi_msg {
    kapi_qentry_t q;
    uint32_t size;
    uint8_t data[];
} kapi_msg_t;

/* Prepared event: a static record of its subsystem, reused; idle (prev none),
 * queued, or being read (both links to itself). */
struct kapi_prep_event {
    kapi_qentry_t q;
    uint16_t module_id;
    uint16_t proc_word;
    kapi_removal_cb removal;
};

struct kapi_channel {
    kapi_channel_t* list_next;
    uint32_t queued_bytes;
    uint32_t dropped;
    uint32_t key;
    ki_spin_t* lock;
    uint32_t no_partner;
    kapi_qentry_t queue; /* sentinel of the FIFO */
    kapi_close_cb close_cb;
    kapi_event_cb event_cb;
    ki_event_t* wait;
    int32_t owner_tgid; /* process of the writer: only it may attach the reader */
};

/* Open descriptor of the device. */
typedef struct kapi_file {
    kapi_channel_t* ch;
} kapi_file_t;

kapi_msg_t* kapi_msg_alloc(uint32_t payload_size, unsigned context);
static inline uint8_t* kapi_msg_payload(kapi_msg_t* m) { return m->data + 4; }
void kapi_msg_free(kapi_msg_t* m);

int kapi_drv_base_init(uint32_t soft_limit, uint32_t extra);
void kapi_drv_base_fini(void);
int kapi_drv_base_open_channel(kapi_channel_t* ch, uint32_t key);
int kapi_drv_base_attach_reader(kapi_file_t* f, uint32_t key);
void kapi_drv_base_close_channel(kapi_channel_t* ch);
long kapi_drv_base_answer_user(kapi_channel_t* ch, void* uarg);
ssize_t kapi_drv_base_read(kapi_channel_t* ch, void* ubuf, size_t count);
uint32_t kapi_drv_base_top_msg_size(kapi_channel_t* ch);
/* 1 when a read would not block (an event waits or the partner is gone). */
int kapi_drv_base_poll(kapi_channel_t* ch, uint32_t timeout_usec);
/* Threads asleep in a read or poll of the newest listed channel opened with
 * key; -1 when no listed channel has it (tests wait for a reader to block). */
int kapi_drv_base_sleepers(uint32_t key);

int kapi_kernel_post_to_user(kapi_channel_t* ch, kapi_msg_t* msg, uint32_t* dropped_out, int forced);
void kapi_kernel_add_event(kapi_channel_t* ch, kapi_prep_event_t* ev);
int kapi_kernel_readd_event(kapi_channel_t* ch, kapi_prep_event_t* ev);
int kapi_kernel_try_remove_event(kapi_channel_t* ch, kapi_prep_event_t* ev, kapi_removal_cb rm);
int kapi_kernel_try_add_removed_event(kapi_channel_t* ch, kapi_prep_event_t* ev, kapi_removal_cb rm);
void _kapi_event_written(kapi_channel_t* ch, kapi_prep_event_t* ev);
/* Default channel event callback: the event's own callback. */
int kapi_default_event_cb(kapi_channel_t* ch, kapi_prep_event_t* ev, kapi_read_ctx_t* rc);

/* File operations of the device (what the device host calls). */
int kapi_drv_open(kapi_file_t** out);
void kapi_drv_release(kapi_file_t* f);
ssize_t kapi_drv_read(kapi_file_t* f, void* ubuf, size_t count);
long kapi_drv_ioctl(kapi_file_t* f, unsigned int cmd, unsigned long arg);
int kapi_drv_poll(kapi_file_t* f, uint32_t timeout_usec);

int kapi_init(uint32_t soft_limit, uint32_t extra);
void kapi_fini(void);
int kapi_attach(void);
void kapi_detach(void);

/* Crypto provider commands (the kernel crypto provider serves them). */
long kapi_drv_cp_process_command(unsigned int cmd, unsigned long arg);
int cpm_drv_init(void);
void cpm_drv_fini(void);

#ifdef __cplusplus
}
#endif

#endif
