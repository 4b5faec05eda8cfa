// The daemon listeners' base (RegisteredListener) and their check of a
// privileged command.
#pragma once

#include <unistd.h>

#include "cmdlink/registered_listener.h"
#include "cmdlink/server.h"

// Root, the daemon's own user, or a session that passes the administrator
// check (which answers the refusal on the session itself).
inline bool peer_may_act(BridgeSession& session, ModuleIdType module, long command) {
    const bridge::PeerCredentials& peer = session.Credentials();
    if (peer.known && (peer.uid == 0 || peer.uid == getuid())) return true;
    return _BridgeServerSide_AuthSession(session, module, command);
}
