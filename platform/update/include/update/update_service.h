// The update service as the daemon starts and stops it. The library keeps the
// context it is given for its whole run: it may call the context's stop
// function to end the daemon, and may leave a command that the daemon runs
// through the shell as the very last step of its stop.
#pragma once

#include <string>

struct UpdateSvcContext {
    std::string command;              // empty unless the library leaves one
    void (*stopService)() = nullptr;  // stops the daemon in an orderly way
};

// Starts the service with the daemon's context, which must outlive
// update_service_fini. 0 on success (the daemon's stage status).
int update_service_init(UpdateSvcContext* context);
// Stops the service; the context is no longer used afterwards.
void update_service_fini();
