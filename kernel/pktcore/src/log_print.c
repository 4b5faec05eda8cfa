/* The kernel log line: level prefix and running message number. Built into
 * every kernel module of the system. */
#include "pktcore/klog.h"

#include "ki/ki.h"

static ki_atomic_t g_msg_counter;

int ksystem_init(void) {
    KI_ATOMIC_SET(&g_msg_counter, 0);
    return 1;
}
void ksystem_fini(void) {}

static const char* level_prefix(int level) {
    static const char* const k_prefixes[] = {"<6>", "<4>", "<1>", "<0>"};
    return level >= 0 && level <= 3 ? k_prefixes[level] : "<unknown level>";
}

#define KLOG_MAX_FORMAT 1000u

void vlog_print_krnl(int level, const char* fmt, va_list ap) {
    const char* prefix = level_prefix(level);
    uint32_t number = (uint32_t)KI_ATOMIC_INC_RETURN(&g_msg_counter);
    size_t plen = ki_strlen(prefix);
    size_t flen = ki_strlen(fmt);
    if (plen + flen > KLOG_MAX_FORMAT) return;
    char line[KLOG_MAX_FORMAT + 16];
    int n = ki_snprintf(line, sizeof line, "%s%10u ", prefix, number);
    if (n < 0 || (size_t)n + flen >= sizeof line) return;
    ki_memcpy(line + n, fmt, flen + 1);
    ki_vprintk(line, ap);
}

void log_print_krnl(int level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog_print_krnl(level, fmt, ap);
    va_end(ap);
}
