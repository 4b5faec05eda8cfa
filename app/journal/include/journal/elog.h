// The event log service: started and stopped by the daemon's log stage, it
// applies the LOG group of the local parameters and runs every writer on the
// host's timer thread through the timer functions the host hands in.
#pragma once

#include "journal/log_catalogue.h"
#include "journal/service_timer.h"
#include "journal/snmp_writer.h"

// The kernel module's log settings; each returns non-zero on success.
struct _elog_kernel_callbacks {
    int (*set_log_level)(int level);
    int (*set_verbose_mode)(int on);
};

namespace elog {

JOURNAL_API bool init(const _elog_timer_callbacks* timers);
JOURNAL_API void fini();
JOURNAL_API bool init_kernel(const _elog_kernel_callbacks* kernel);
JOURNAL_API void fini_kernel();

}  // namespace elog
