// The frame's syslog wrapper.
#include <syslog.h>

#include "frame/service_frame.h"

int system_log_init(const char* ident) {
    openlog(ident, 0, LOG_DAEMON);
    return 0;
}

void system_log_fini() { closelog(); }

void system_log_info_msg(const char* text) { syslog(LOG_INFO, "%s", text); }
void system_log_warn_msg(const char* text) { syslog(LOG_WARNING, "%s", text); }
void system_log_error_msg(const char* text) { syslog(LOG_ERR, "%s", text); }

void log_service_error(const char* text, int) { syslog(LOG_ERR, "%s", text); }
