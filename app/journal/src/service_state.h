// The state the event log service shares between its settings check, its
// timer procedures and its bridge listener.
#pragma once

#include <string>

#include "journal/elog.h"

namespace elog {

struct file_log_settings {
    std::string path;
    unsigned depth = 0;
    unsigned max_size = 0;
    bool active = false;
};

struct syslog_settings {
    int from = 0;
    int to = 0;
    unsigned facility = 0;
    bool active = false;
    bool single_line = false;
};

struct kernel_log_settings {
    bool verbose_applied = false;
    bool verbose = false;
    bool level_applied = false;
    int level = 0;
    int (*set_level)(int) = nullptr;
    int (*set_verbose)(int) = nullptr;
};

struct service_t {
    _elog_timer_callbacks timers{};
    file_log_settings file;
    syslog_settings syslog;
    kernel_log_settings kernel;
    _elog_kernel_callbacks pending{};
    int language = 0;
    int level = 0;
    bool verbose = false;
};

service_t& service();

// Applies the LOG group; only on the timer thread (or in init).
void check_log_settings();
// Queues message 23 with the given levels.
void log_levels(int level, bool verbose, int kernel_level, bool kernel_verbose);
// Arms the cleanup timer (bridge command 0).
void request_cleanup();

}  // namespace elog
