// A daemon listener that removes its module from the bridge only when it was
// the one that registered it, so a refused duplicate never takes the
// registered listener's module away.
#pragma once

#include <unistd.h>

#include "cmdlink/server.h"

class RegisteredListener : public CommandListener {
public:
    using CommandListener::CommandListener;
    ~RegisteredListener() override { Unregister(); }

    // False when another listener holds the module id.
    bool Register() {
        try {
            AddCommandListener(this);
        } catch (...) {
            return false;
        }
        registered_ = true;
        return true;
    }
    // Once it returns no command of the module is running.
    void Unregister() {
        if (registered_) DelCommandListener(this);
        registered_ = false;
    }

private:
    bool registered_ = false;
};

// Root, the daemon's own user, or a session that passes the administrator
// check (which answers the refusal on the session itself).
inline bool peer_may_act(BridgeSession& session, ModuleIdType module, long command) {
    const bridge::PeerCredentials& peer = session.Credentials();
    if (peer.known && (peer.uid == 0 || peer.uid == getuid())) return true;
    return _BridgeServerSide_AuthSession(session, module, command);
}
