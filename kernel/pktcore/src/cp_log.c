/* The kernel crypto log: messages of the kernel crypto provider (and of the
 * kernel crypto plug-ins, which build this source too) at levels 0 (errors)
 * to 3 (traces), printed on the kernel log line at the info level. */
#include <stdarg.h>

#include "pktcore/cp_kernel.h"
#include "pktcore/klog.h"

static int cp_log_level = 1;

/* The module's start brings up the kernel log line before the provider. */
int CP_InitLog(void) {
    cp_log_level = 1;
    return CP_OK;
}

void CP_FinitLog(void) {}

int CP_SetLogLevel(int level) {
    cp_log_level = level;
    return CP_OK;
}

int CP_GetLogLevel(void) { return cp_log_level; }

int CP_Log_k_(int level, const char* fmt, ...) {
    if (level > cp_log_level) return CP_OK;
    va_list ap;
    va_start(ap, fmt);
    vlog_print_krnl(0, fmt, ap);
    va_end(ap);
    return CP_OK;
}
