// Bringing the kernel link up and down: the channel, every module linked and
// exported in a fixed order, the listener started, then the daemon announced.
#pragma once

#include "kernel/app_wrap.h"

// One stage of the link start and its finalisation.
struct app_subsystem_t {
    const char* name;
    bool (*init)();
    void (*fini)();
};
extern const app_subsystem_t app_subsystems[8];

// True when the link is up. On failure nothing stays open; *status is the
// device's 50, 52, 60 or 61 when the channel could not be opened and is
// left untouched otherwise.
[[nodiscard]] bool mrv_kern_init(app_wrap_lost_events_fn lost_events, MRV_STATUS* status);
// Takes the link down: stage finalisations, then the channel (the listener is joined).
void mrv_kern_fini();
// Logs the module's version text (message 12) when it has one.
void log_driver_info();

// The start stage "kernel modules": the link, the version message, and the
// kernel log setters handed to the event log. MRV_OK or the failing status.
[[nodiscard]] MRV_STATUS kern_link_stage_init();
void kern_link_stage_fini();
