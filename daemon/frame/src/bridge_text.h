// Texts for log messages about bridge sessions.
#pragma once

#include <sstream>
#include <string>

#include "cmdlink/session.h"

// The session's identity as the bridge writes it for logs.
inline std::string session_text(const BridgeSession& session) {
    std::ostringstream out;
    BridgeSession::log(out, session);
    return out.str();
}
