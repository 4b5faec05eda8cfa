// The update service as the daemon starts and stops it. The library keeps the
// context it is given for its whole run: it may call the context's stop
// function to end the daemon, and may leave a command that the daemon runs
// through the shell as the very last step of its stop.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "journal/log_message.h"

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

// What the management server asks of the service.
enum Command : int { CMD_CHECK = 0, CMD_DOWNLOAD = 1, CMD_INSTALL = 2, CMD_OTHER = 5 };

// A command to carry out on the service's own time; the caller counts it as
// handled once this returns. Here nothing is fetched or installed: the call
// is recorded and the status texts tell what would have been done.
void process_async(Command command, const std::vector<std::string>& arguments, const std::string& command_id,
                   uint16_t version, const std::string& agent, const std::string& cookie, const TLogIdent& ident);
// The service's two status texts for the JK.Header of an agent's policy
// request ("name=value"; an empty one is not sent); full asks for the
// texts that go only with a connection's first request.
void get_status(bool full, std::string& first, std::string& second);
// Appends the service's status as one XML element and a line feed.
void get_status_xml(std::string& text);

// The calls the service received, oldest first, for tests (only the latest
// MAX_RECORDED_CALLS: the daemon asks for the status texts with every
// policy request); cleared by clear_recorded_calls, which also forgets the
// last command.
constexpr size_t MAX_RECORDED_CALLS = 256;
struct recorded_call_t {
    std::string function;  // "process_async", "get_status" or "get_status_xml"
    Command command = CMD_CHECK;
    std::vector<std::string> arguments;
    std::string command_id;
    uint16_t version = 0;
    std::string agent;
    std::string cookie;
    bool full = false;
};
std::vector<recorded_call_t> recorded_calls();
void clear_recorded_calls();

}  // namespace update
