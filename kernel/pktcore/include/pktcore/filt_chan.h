/* The filter database on the device channel: the procedure modules filt
 * and filt_stat the daemon calls, and the events and messages the kernel
 * posts to the daemon's module fwrap. */
#ifndef PKTCORE_FILT_CHAN_H
#define PKTCORE_FILT_CHAN_H

#include <stdint.h>

#include "pktcore/filt.h"
#include "pktcore/mod_serial.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Procedures of fwrap, as the kernel posts to them. */
enum {
    FWRAP_SFILT_BUNDLE_REQUEST = 0,
    FWRAP_SFILT_DESTROYED = 1,
    FWRAP_DFILT_BUNDLE_REQUEST = 2,
    FWRAP_DFILT_INFO = 3,
    FWRAP_DFILT_EXPIRED = 4,
    FWRAP_LOAD_MESSAGE = 5,
    FWRAP_LOAD_FAILED = 6,
    FWRAP_NOT_FOUND = 7,
    FWRAP_EFILT_DESTROYED = 8,
};

#define FILT_STAT_RECORD_SIZE 80u
#define FW_LOAD_MESSAGE_MAX 2000u

/* Requires fwrap, exposes filt_stat and then filt; 0 when an exposure fails. */
int mrv_fwrap_init(void);
void mrv_fwrap_fini(void);

/* Payload writing of an event handler: copies n bytes at the read context,
 * or counts them when they do not fit. A KAPI_EV_ result. */
int filt_event_write(kapi_read_ctx_t* rc, const void* data, uint32_t n);

/* The static filter's destroyed event: carries the handle, then frees the record. */
void notify_filt_destroyed_and_free(sfilt_t* f);
/* The dynamic filter's expired event: carries the handle and the store's list reference. */
void dyn_filter_expired_event(dfilt_t* f);
/* The description event of a new dynamic filter, made when the engine
 * builds the filter (it takes one reference on it when posted). */
dyn_info_event_t* alloc_dyn_filt_info_event(dfilt_t* f, unsigned alloc_context);
void free_dyn_filt_info_event(dyn_info_event_t* ev);
/* Posts it; consumed at once when no daemon takes it. */
void send_dyn_filt_info_event(dyn_info_event_t* ev);
/* The 91-byte dynamic filter description through a serializer. */
int export_dfilter(uint8_t** cursor, serializer_ctx_t* ser, dfilt_t* f);

/* Messages about procedure binding (posted only while a daemon is attached). */
void log_fw_proc_load_message(const char* filter, uint32_t filter_len, const char* proc, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void vlog_fw_proc_load_message(const char* filter, uint32_t filter_len, const char* proc, const char* fmt, va_list ap);
void log_fw_proc_load_failed(const char* filter, uint32_t filter_len, const char* proc, const char* options);
void log_fw_proc_not_found(const char* filter, uint32_t filter_len, const char* proc);

/* The filter's statistics record (80 bytes). */
void filt_stat_record(filt_t* f, uint8_t out[FILT_STAT_RECORD_SIZE]);

#ifdef __cplusplus
}
#endif

#endif
