// Reporting threads pay one allocation, one copy and a short lock; the
// writers see the records in batches on the host's timer thread.
#include "journal/log_ids.h"
#include "journal/log_queue.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "message_hooks.h"
#include "text_format.h"

namespace {

struct record_t {
    record_t* next;
    log_msg_bits bits;
    uint32_t time;
    unsigned source_length;
    unsigned text_length;
    char* source() { return reinterpret_cast<char*>(this + 1); }
    char* text() { return source() + source_length + 1; }
};

void flush_queue_timer_proc(service_timer_t* timer);
void force_flush_queue_timer_proc(service_timer_t* timer);

struct queue_t {
    pthread_mutex_t lock;
    bool lock_made = false;
    log_queue_callbacks_t callbacks{};
    record_t* head = nullptr;
    record_t* tail = nullptr;
    unsigned queued = 0;  // a record being written still counts
    unsigned dropped = 0;
    bool flush_pending = false;
    bool force_pending = false;
    service_timer_t flush_timer = SERVICE_TIMER_INIT(flush_queue_timer_proc);
    service_timer_t force_flush_timer = SERVICE_TIMER_INIT(force_flush_queue_timer_proc);
};

queue_t g_queue;

// Writes the whole queue; returns the count taken.
unsigned take_queue(bool* pending) {
    pthread_mutex_lock(&g_queue.lock);
    record_t* list = g_queue.head;
    g_queue.head = g_queue.tail = nullptr;
    const unsigned taken = g_queue.queued;
    if (pending != nullptr) *pending = false;
    pthread_mutex_unlock(&g_queue.lock);

    if (list != nullptr) {
        while (list != nullptr) {
            record_t* next = list->next;
            if (g_queue.callbacks.write != nullptr)
                g_queue.callbacks.write(list->bits, list->time, list->source(), list->source_length, list->text(),
                                        list->text_length);
            free(list);
            list = next;
        }
        if (g_queue.callbacks.flush != nullptr) g_queue.callbacks.flush();
    }
    return taken;
}

void drain_from_timer(bool* pending) {
    const unsigned taken = take_queue(pending);
    pthread_mutex_lock(&g_queue.lock);
    g_queue.queued -= taken;
    const unsigned dropped = g_queue.dropped;
    g_queue.dropped = 0;
    pthread_mutex_unlock(&g_queue.lock);
    if (dropped != 0) add_log_message(nullptr, LOG_MSG_SYSTEM_ATTENTION_LOG_MESSAGES_LOST, dropped);
}

void flush_queue_timer_proc(service_timer_t*) { drain_from_timer(&g_queue.flush_pending); }
void force_flush_queue_timer_proc(service_timer_t*) { drain_from_timer(&g_queue.force_pending); }

}  // namespace

bool log_queue_init(const log_queue_callbacks_t* callbacks) {
    g_queue.callbacks = *callbacks;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    const bool made = pthread_mutex_init(&g_queue.lock, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    g_queue.lock_made = made;
    return made;
}

void log_queue_fini(void) {
    if (!g_queue.lock_made) return;
    // The lost-messages report arms a timer: report first, so that no timer
    // stays armed once the queue is gone.
    pthread_mutex_lock(&g_queue.lock);
    const unsigned dropped = g_queue.dropped;
    g_queue.dropped = 0;
    pthread_mutex_unlock(&g_queue.lock);
    if (dropped != 0) add_log_message(nullptr, LOG_MSG_SYSTEM_ATTENTION_LOG_MESSAGES_LOST, dropped);
    if (g_queue.callbacks.del_timer != nullptr) {
        g_queue.callbacks.del_timer(&g_queue.flush_timer);
        g_queue.callbacks.del_timer(&g_queue.force_flush_timer);
    }
    g_queue.flush_pending = g_queue.force_pending = false;
    // Written synchronously; the lock stays usable until the list is empty.
    take_queue(nullptr);
    g_queue.queued = 0;
    g_queue.lock_made = false;
    pthread_mutex_destroy(&g_queue.lock);
}

void add_formatted_message(const char* source, log_msg_bits bits, const char* text, unsigned length, bool forced) {
    if (!g_queue.lock_made) return;
    if (!forced && elog::hold_back_line()) return;
    if (source == nullptr) source = "";
    if (text == nullptr) length = 0;
    // A source may come from outside (a peer's name): it must not forge lines.
    std::string escaped;
    for (const char* p = source; *p; ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) {
            elog::append_escaped(escaped, source, strlen(source));
            source = escaped.c_str();
            break;
        }
    const size_t source_length = strlen(source);
    record_t* r = static_cast<record_t*>(malloc(sizeof(record_t) + source_length + length + 2));
    if (r == nullptr) return;
    r->next = nullptr;
    r->bits = bits;
    r->time = static_cast<uint32_t>(::time(nullptr));
    r->source_length = static_cast<unsigned>(source_length);
    r->text_length = length;
    memcpy(r->source(), source, source_length + 1);
    if (length != 0) memcpy(r->text(), text, length);
    r->text()[length] = '\0';

    service_timer_t* arm = nullptr;
    pthread_mutex_lock(&g_queue.lock);
    if (!forced && g_queue.queued >= LOG_QUEUE_LIMIT) {
        ++g_queue.dropped;
        pthread_mutex_unlock(&g_queue.lock);
        free(r);
        return;
    }
    if (g_queue.tail != nullptr)
        g_queue.tail->next = r;
    else
        g_queue.head = r;
    g_queue.tail = r;
    ++g_queue.queued;
    if (g_queue.queued >= LOG_QUEUE_FORCE_FLUSH) {
        if (!g_queue.force_pending) {
            g_queue.force_pending = true;
            g_queue.force_flush_timer.due = r->time;
            arm = &g_queue.force_flush_timer;
        }
    } else if (!g_queue.flush_pending) {
        g_queue.flush_pending = true;
        g_queue.flush_timer.due = r->time + 1;
        arm = &g_queue.flush_timer;
    }
    pthread_mutex_unlock(&g_queue.lock);
    if (arm != nullptr && g_queue.callbacks.set_timer != nullptr) g_queue.callbacks.set_timer(arm);
}

void add_log_message(const char* source, unsigned message, ...) {
    const log_msg_id id = static_cast<log_msg_id>(message);
    char text[8192];
    log_msg_bits bits = 0;
    va_list args;
    va_start(args, message);
    const int n = print_log_message(text, sizeof text, &bits, id, args);
    va_end(args);
    if (n <= 0) return;
    const unsigned length = static_cast<unsigned>(n) < sizeof text ? static_cast<unsigned>(n) : sizeof text - 1;
    add_formatted_message(source, bits, text, length, id == LOG_MSG_SYSTEM_ATTENTION_LOG_MESSAGES_LOST);
}
