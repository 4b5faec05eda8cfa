// Bridge module 14: the tools' commands to the event log.
#pragma once

#include "cmdlink/server.h"
#include "journal/log_limiter.h"

namespace elog {

class VpnEventsLogger : public CommandListener {
public:
    static constexpr ModuleIdType kModule = 14;

    VpnEventsLogger() : CommandListener(kModule) {}
    ~VpnEventsLogger() override;

    // 0 cleans the log file (administrators only), 1 logs the current levels
    // (for a user outside the administrators' group once a minute).
    bool ExecCommand(BridgeSession& session, long command, const std::string& in, std::string& out) override;

private:
    PeerLogLimiter levelLines_;
};

}  // namespace elog
