// The log queue: reports from any thread, written in batches on the host's
// timer thread; and the printf-style report of a catalogue message.
#pragma once

#include <stdint.h>

#include "journal/log_catalogue.h"
#include "journal/service_timer.h"

struct log_queue_callbacks_t {
    int (*set_timer)(service_timer_t* timer);
    int (*del_timer)(service_timer_t* timer);
    void (*write)(log_msg_bits bits, uint32_t time, const char* source, unsigned source_length, const char* text,
                  unsigned text_length);
    void (*flush)(void);
};

constexpr unsigned LOG_QUEUE_LIMIT = 4000;
constexpr unsigned LOG_QUEUE_FORCE_FLUSH = 2000;

extern "C" {

JOURNAL_API bool log_queue_init(const log_queue_callbacks_t* callbacks);
JOURNAL_API void log_queue_fini(void);
JOURNAL_API void add_formatted_message(const char* source, log_msg_bits bits, const char* text, unsigned length,
                                       bool forced);
// `id` is a log_msg_id, declared unsigned: the parameter before "..." must be
// of a type that argument promotion leaves alone, or va_start is undefined.
JOURNAL_API void add_log_message(const char* source, unsigned id, ...);

}  // extern "C"
