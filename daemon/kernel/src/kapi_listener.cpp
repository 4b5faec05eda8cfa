// The kernel-event listener thread (see kapi_listener.h).
#include "kernel/kapi_listener.h"

#include <stdlib.h>

namespace {
constexpr size_t LISTENER_STACK = 0x100000;
}

kapi_listener_t* kapi_app_listener_create(app_wrap_channel_t* channel) {
    auto* l = static_cast<kapi_listener_t*>(calloc(1, sizeof(kapi_listener_t)));
    if (!l) return nullptr;
    l->channel = channel;
    l->buffer = kapi_event_buf_alloc(KAPI_FIRST_EVENT_CAPACITY);
    pthread_attr_t attr;
    bool started = false;
    if (l->buffer && pthread_attr_init(&attr) == 0) {
        started = pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM) == 0 &&
                  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE) == 0 &&
                  pthread_attr_setstacksize(&attr, LISTENER_STACK) == 0 &&
                  pthread_create(&l->thread, &attr, thr_listen, l) == 0;
        pthread_attr_destroy(&attr);
    }
    if (started) return l;
    kapi_event_buf_free(l->buffer);
    free(l);
    return nullptr;
}

void kapi_app_listener_destroy(kapi_listener_t* l) {
    pthread_join(l->thread, nullptr);
    kapi_event_buf_free(l->buffer);
    free(l);
}

void* thr_listen(void* arg) {
    auto* l = static_cast<kapi_listener_t*>(arg);
    while (kapi_app_listener_wait_and_process_kernel_msg(l->channel, &l->buffer)) {
    }
    return nullptr;
}

bool kapi_app_listener_wait_and_process_kernel_msg(app_wrap_channel_t* channel, kapi_event_buf_t** buffer) {
    kapi_event_t ev;
    int r = kapi_app_read_kernel_msg(channel, buffer, &ev);
    if (r == 1) return false;
    if (r == 2) kapi_app_dispatch_event(channel, &ev);
    return true;
}

void kapi_app_dispatch_event(app_wrap_channel_t* channel, const kapi_event_t* ev) {
    uint32_t id = PROC_LINK_MODULE(ev->word);
    if (id >= channel->exported.count) return;
    const exported_module_t* m = channel->exported.modules[id];
    uint32_t proc = PROC_LINK_PROC(ev->word);
    if (proc >= m->proc_count) return;
    auto handler = reinterpret_cast<app_wrap_handler_fn>(m->procs[proc].handler);
    if (handler) handler(channel, ev->payload, ev->length);
}
