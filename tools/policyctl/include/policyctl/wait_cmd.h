// -wait [noinput]: the tool as the daemon's PIN agent until Ctrl-C, or with
// noinput only the report of PIN requests that no client answered.
#pragma once

#include <signal.h>

#include <cstdint>

#include "policyctl/pin_prompt.h"

// The handler -wait registered (the other one stays null).
extern POLCTLTokenLoginner* g_toklog;
extern POLCTLUnhandledNotificationHandler* g_unhandlednotif;
// SIGINT's action before -wait installed ctrl_c_handler.
extern struct sigaction old_signal_handler;

// Waits for the daemon's notifications; returns only -1 after wrong words.
// SIGINT stops the listener, releases the handler, prints "Normal
// termination." and ends the run with 0 (or hands the signal on to the
// handler that was there before).
int32_t config_wait(const char** args);
// The SIGINT handler of -wait: it only wakes the waiting loop.
void ctrl_c_handler(int sig);
