// The kernel-event listener: one thread reads the module's events and runs
// the handler of the exported module and procedure each one names.
#pragma once

#include <pthread.h>

#include "kernel/app_wrap.h"

struct kapi_listener_t {
    app_wrap_channel_t* channel;
    kapi_event_buf_t* buffer;  // replaced when an event is larger
    pthread_t thread;
};

// Starts the thread (1 MiB stack) over a 65540-byte buffer; none on failure.
kapi_listener_t* kapi_app_listener_create(app_wrap_channel_t* channel);
// Waits for the thread to end (the channel's writer must be closed first) and frees it.
void kapi_app_listener_destroy(kapi_listener_t* listener);
void* thr_listen(void* listener);
// Reads and handles one event; false once the channel has ended.
[[nodiscard]] bool kapi_app_listener_wait_and_process_kernel_msg(app_wrap_channel_t* channel,
                                                                 kapi_event_buf_t** buffer);
// Runs the handler an event names; events naming no exported procedure are dropped.
void kapi_app_dispatch_event(app_wrap_channel_t* channel, const kapi_event_t* event);
