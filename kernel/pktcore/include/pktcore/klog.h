/* The kernel log line: "<level prefix>", the message number right-aligned in
 * 10 characters, a blank and the text. */
#ifndef PKTCORE_KLOG_H
#define PKTCORE_KLOG_H

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Resets the message counter (the first message is number 1). */
int ksystem_init(void);
void ksystem_fini(void);
void log_print_krnl(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void vlog_print_krnl(int level, const char* fmt, va_list ap);

#ifdef __cplusplus
}
#endif

#endif
