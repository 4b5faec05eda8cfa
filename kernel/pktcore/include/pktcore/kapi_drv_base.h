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

/* A prepared event writes itself into the read buffer (rc none: the channel
 * closes). After KAPI_EV_WRITTEN or KAPI_EV_FINISHED the channel does not touch
 * the event again: a callback that keeps its record marks it written
 * (_kapi_event_written) before it answers, one that ends its record may free it. */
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

/* A plain message with room for payload_size bytes behind its link word;
 * context says where it is allocated (0 hook context, nonzero may sleep).
 * None when memory is short. The channel frees a queued message. */
kapi_msg_t* kapi_msg_alloc(uint32_t payload_size, unsigned context);
static inline uint8_t* kapi_msg_payload(kapi_msg_t* msg) { return msg->data + 4; }
void kapi_msg_free(kapi_msg_t* msg);

/* The channel base: its list, its mutex and the queue limits (soft_limit
 * bytes, refusals above soft_limit + extra). 1, or 0. */
int kapi_drv_base_init(uint32_t soft_limit, uint32_t extra);
void kapi_drv_base_fini(void);
/* Initialises ch (no partner yet, empty queue) under key and lists it
 * first. 1, or 0. */
int kapi_drv_base_open_channel(kapi_channel_t* ch, uint32_t key);
/* Gives the descriptor f the newest listed channel of the caller's process
 * opened with key that has no reader yet. 1, or 0. */
int kapi_drv_base_attach_reader(kapi_file_t* f, uint32_t key);
/* Closes one of ch's descriptors: the first close makes readers see the end
 * of file; the final one empties the queue and frees the channel. */
void kapi_drv_base_close_channel(kapi_channel_t* ch);
/* Runs the call block at user address uarg and copies the answer back: 0, or
 * -1 when the block, the procedure or the copy fails. */
long kapi_drv_base_answer_user(kapi_channel_t* ch, void* uarg);
/* Reads the next event into count bytes at user address ubuf, sleeping until
 * one is queued or the partner is gone: its size, 0 at the end of file, or
 * -KAPI_EFAULT (too small a buffer leaves the event first; interrupted). */
ssize_t kapi_drv_base_read(kapi_channel_t* ch, void* ubuf, size_t count);
/* The size of the next event, 0 when the queue is empty. */
uint32_t kapi_drv_base_top_msg_size(kapi_channel_t* ch);
/* 1 when a read would not block (an event waits or the partner is gone),
 * waiting up to timeout_usec for it; 0 when it timed out. */
int kapi_drv_base_poll(kapi_channel_t* ch, uint32_t timeout_usec);
/* Threads asleep in a read or poll of the newest listed channel opened with
 * key; -1 when no listed channel has it (tests wait for a reader to block). */
int kapi_drv_base_sleepers(uint32_t key);

/* Queues msg on ch within the limits (forced: always) and hands the count of
 * earlier refusals to *dropped_out when it was queued under the soft limit.
 * 1 queued, or 0 refused (msg freed, counted). Never sleeps. */
int kapi_kernel_post_to_user(kapi_channel_t* ch, kapi_msg_t* msg, uint32_t* dropped_out, int forced);
/* Appends the idle prepared event ev to ch's queue and wakes the readers. */
void kapi_kernel_add_event(kapi_channel_t* ch, kapi_prep_event_t* ev);
/* Appends ev when it is idle, or being read with no removal asked. 1, or 0. */
int kapi_kernel_readd_event(kapi_channel_t* ch, kapi_prep_event_t* ev);
/* Takes ev off the queue (1); for an event being read stores rm, to be called
 * when the read ends (-1); 0 for an idle event. */
int kapi_kernel_try_remove_event(kapi_channel_t* ch, kapi_prep_event_t* ev, kapi_removal_cb rm);
/* Appends ev when its stored removal callback is rm (a removal asked during a
 * read that has ended). 1, or 0. */
int kapi_kernel_try_add_removed_event(kapi_channel_t* ch, kapi_prep_event_t* ev, kapi_removal_cb rm);
/* Called by ev's callback once it wrote itself: a stored removal runs (and may
 * take the event over), otherwise ev becomes idle. */
void _kapi_event_written(kapi_channel_t* ch, kapi_prep_event_t* ev);
/* The default channel event callback: the event's own callback with rc. */
int kapi_default_event_cb(kapi_channel_t* ch, kapi_prep_event_t* ev, kapi_read_ctx_t* rc);

/* The device's file operations, as the device layer calls them: open gives a
 * descriptor without a channel (0, or -19 when the device is not registered,
 * -12); release closes its channel; read reads its channel's next event;
 * ioctl runs a command (its result, or -1); poll as kapi_drv_base_poll. */
int kapi_drv_open(kapi_file_t** out);
void kapi_drv_release(kapi_file_t* file);
ssize_t kapi_drv_read(kapi_file_t* file, void* ubuf, size_t count);
long kapi_drv_ioctl(kapi_file_t* file, unsigned int cmd, unsigned long arg);
int kapi_drv_poll(kapi_file_t* file, uint32_t timeout_usec);

/* The device's start and stop around the channel base: the kernel crypto
 * provider first (1, or 0 with nothing started). kapi_attach registers the
 * device (0, or a negative error) and kapi_detach removes it. */
int kapi_init(uint32_t soft_limit, uint32_t extra);
void kapi_fini(void);
int kapi_attach(void);
void kapi_detach(void);

/* The kernel crypto provider: every ioctl the channel does not handle goes
 * to it with its user argument (its result, -1 refused); its start (1, or 0)
 * and stop. */
long kapi_drv_cp_process_command(unsigned int cmd, unsigned long arg);
int cpm_drv_init(void);
void cpm_drv_fini(void);

#ifdef __cplusplus
}
#endif

#endif
