// The stage "bridge server": the daemon's side of the bridge server (who
// counts as an administrator for its bounds, its troubles in the event log)
// and its start, which fails when another process holds the bridge's name.
#include <errno.h>
#include <string.h>
#include <time.h>

#include <string>

#include "basekit/accounts.h"
#include "cmdlink/protocol.h"
#include "cmdlink/server.h"
#include "frame/admin_auth.h"
#include "frame/stages.h"
#include "journal/log_ids.h"
#include "journal/log_message.h"
#include "settingstore/server.h"
#include "tracebuf.h"

namespace {

// How long the stage waits for the server's socket: 10 ms steps, 10 s in all.
const int kListenSteps = 1000;
const long kListenStepNs = 10 * 1000 * 1000;

bool privileged_peer(const bridge::PeerCredentials& peer) {
    return peer.known && basekit::is_administrator_uid(peer.uid, LPARAMS::server.ADMIN.ADMIN_GROUP.getValue());
}

void report(bridge::server::server_event_t event, int error, uint32_t uid, unsigned long count) {
    const uint32_t times = count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count);
    namespace message_t = elog::message_t;
    const uint32_t retryMs = bridge::server::kServerRetryMs;
    switch (event) {
        case bridge::server::server_event_t::accept_failing:
            TLogMessage(LOG_MSG_SYSTEM_COMMAND_BRIDGE_ACCEPTING_CONNECTION, no_log_ident())
                .addStr(strerror(error))
                .append_attr(message_t::attr_t::u32, &retryMs, sizeof retryMs)
                .append_attr(message_t::attr_t::u32, &times, sizeof times);
            break;
        case bridge::server::server_event_t::connection_refused:
        case bridge::server::server_event_t::receiver_refused:
        case bridge::server::server_event_t::descriptors_low: {
            const log_msg_id id = event == bridge::server::server_event_t::connection_refused
                                      ? LOG_MSG_ADMIN_COMMAND_BRIDGE_CONNECTION_USER
                                  : event == bridge::server::server_event_t::receiver_refused
                                      ? LOG_MSG_ADMIN_COMMAND_BRIDGE_RECEIVE_SESSION
                                      : LOG_MSG_SYSTEM_COMMAND_BRIDGE_CONNECTION_USER;
            TLogMessage(id, no_log_ident())
                .append_attr(message_t::attr_t::u32, &uid, sizeof uid)
                .append_attr(message_t::attr_t::u32, &times, sizeof times);
            break;
        }
    }
}

// Another process bound the name first (any user can): the daemon would
// serve no tool, and the tools would talk to that process. The holder's
// user, when the kernel tells it, goes to the event log and the start log.
MRV_STATUS name_taken() {
    const std::string name = bridge::SocketName();
    uint32_t uid;
    const std::string owner = bridge::server::AbstractNameHolder(name, uid) ? std::to_string(uid) : "?";
    TLogMessage(LOG_MSG_SYSTEM_COMMAND_BRIDGE_SOCKET_NAME, no_log_ident()).addStr(name).addStr(owner);
    const std::string text =
        "Command bridge: the socket name " + name + " is taken by another process (uid " + owner + ")";
    APPEND_CALLSTACK_INFO(text.c_str());
    BridgeServerSide_finit();
    return MRV_START_FAILED;
}

}  // namespace

MRV_STATUS x_BridgeServerSide_init() {
    bridge::server::server_ops_t ops;
    ops.privileged = privileged_peer;
    ops.report = report;
    bridge::server::SetServerOps(ops);
    BridgeServerSide_init();
    // The server binds its socket on its accepting thread. The stage ends once
    // a tool can connect, so the run marker never comes before the socket.
    for (int step = 0; step < kListenSteps; ++step) {
        const int status = bridge::server::ListenStatus();
        if (status == 0) break;
        if (status == EADDRINUSE) return name_taken();
        const struct timespec pause = {0, kListenStepNs};
        nanosleep(&pause, nullptr);
    }
    return MRV_OK;
}
