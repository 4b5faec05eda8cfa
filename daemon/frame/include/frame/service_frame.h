// The daemon's process shell: the Unix service frame that makes tunneld a
// single background instance, the main loop that runs the service timers,
// and the small system-log wrapper the frame reports its own failures with.
#pragma once

#include <sys/types.h>

#include "journal/service_timer.h"

extern const char* const service_name;        // "tunneld": syslog ident, lock and marker names
extern const char* const service_run_subdir;  // "tolvane/": under /var/run

// Runs the daemon: arguments, fork, signals, working directory, run
// directory, instance lock, the start stages, the main loop and the stop.
// 0 after an orderly stop; otherwise errno of the failed step, -1, or the
// status of the failed start.
int unix_service_main(int argc, char** argv);

// The process the service runs in; 0 before unix_service_main records it.
pid_t service_main_pid();

// Asks the main loop to stop (SIGINT to the service process).
void stop_service();
// Wakes the main loop so that it recomputes its sleep (SIGUSR1).
void force_recheck_pending_tasks();
void force_recheck_timers();

// Service timers, run on the main thread. The three queue operations are the
// event log's timer callbacks. add_timer queues at timer->due, add_delayed_timer
// at now + seconds; both return 1 when queued, 0 when it was already queued.
int add_timer(service_timer_t* timer);
int add_delayed_timer(service_timer_t* timer, int seconds);
// Removes a queued timer: 1 when it was queued, 0 otherwise. On return its
// callback is not running, unless the caller is that callback.
int del_timer_sync(service_timer_t* timer);
// Creates the timer locks: 1, or 0 with nothing created.
[[nodiscard]] int timers_init();
void timers_fini();
// Runs the due timers; returns the seconds until the next expiry (0 when
// already due, 3600 when nothing is queued).
int check_timers();

// Service callbacks of the frame: start (timers and the start table), stop,
// and one pass over the timers (its result is the main loop's sleep).
[[nodiscard]] int service_cb_initialize();
int service_cb_finalize();
[[nodiscard]] int service_cb_check_pending_tasks();

// syslog under the daemon facility; the texts are written with "%s".
int system_log_init(const char* ident);
void system_log_fini();
void system_log_info_msg(const char* text);
void system_log_warn_msg(const char* text);
void system_log_error_msg(const char* text);
// A frame failure at the error priority; the code is not written.
void log_service_error(const char* text, int code);

// The reply-buffer reallocator of the network-interface export: frees the
// previous block (whose 12-byte head precedes `old`), and for a size above 0
// returns a block with the size in its head's second and third words, or null.
void* reqreply_reallocator(void* context, void* old, unsigned kept, unsigned size);
