// The update service as the daemon starts and stops it. The library keeps the
// context it is given for its whole run: it may call the context's stop
// function to end the daemon, and may leave a command that the daemon runs
// through the shell as the very last step of its stop.
#pragma once

#include <stdint.h>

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

namespace update {

// What the library hands back with a status to report to the management
// server: the protocol version to post with, the agent text and the cookie.
struct pmp_params_t {
    uint16_t version = 0;
    std::string agent;
    std::string cookie;
};
typedef void (*status_callback_t)(const pmp_params_t& params);

// Installs the management client's status callback (null: none). The
// callback may be called from any thread until it is replaced.
void on_send_status(status_callback_t callback);

// This installation has no update source, so nothing ever reports a status
// by itself: tests read the installed callback and fire it.
status_callback_t installed_status_callback();
void fire_send_status(const pmp_params_t& params);

}  // namespace update
