// Bridge module 14: the tools' commands to the event log.
#pragma once

#include "cmdlink/server.h"

namespace elog {

class VpnEventsLogger : public CommandListener {
public:
    static constexpr ModuleIdType kModule = 14;

    VpnEventsLogger() : CommandListener(kModule) {}
    ~VpnEventsLogger() override;

    // 0 cleans the log file (administrators only), 1 logs the current levels.
    bool ExecCommand(BridgeSession& session, long command, const std::string& in, std::string& out) override;
};

}  // namespace elog
