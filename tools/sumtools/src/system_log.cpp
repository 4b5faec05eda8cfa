#include "system_log.h"

#include <syslog.h>

#include <string>

namespace {
// openlog keeps the pointer, so the identity must live until closelog.
std::string g_ident;
}  // namespace

int system_log_init(const char* name) {
    g_ident = name ? name : "";
    openlog(g_ident.c_str(), LOG_PID, LOG_DAEMON);
    return 0;
}

void system_log_fini() { closelog(); }

void system_log_info_msg(const char* text) { syslog(LOG_INFO, "%s", text); }

void system_log_error_msg(const char* text) { syslog(LOG_ERR, "%s", text); }
