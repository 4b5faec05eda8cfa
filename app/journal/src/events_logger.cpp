#include "events_logger.h"

#include "service_state.h"
#include "settingstore/server.h"

namespace elog {

namespace {
enum : long { kCleanLogFile = 0, kLogLevels = 1 };
}

VpnEventsLogger::~VpnEventsLogger() { DelCommandListener(this); }

bool VpnEventsLogger::ExecCommand(BridgeSession& session, long command, const std::string&, std::string&) {
    switch (command) {
        case kCleanLogFile:
            if (!_BridgeServerSide_AuthSession(session, kModule, kCleanLogFile)) return false;
            // The work belongs to the timer thread, where the writers run.
            request_cleanup();
            return true;
        case kLogLevels: {
            // The configured values, not the applied ones.
            auto& g = LPARAMS::server.LOG;
            const PeerLogLimiter::Scope lines(levelLines_, session);
            log_levels(g.LOG_LEVEL.getValue(), g.VERBOSE_MODE_ON.getValue(), g.LOG_LEVEL_KERNEL.getValue(),
                       g.VERBOSE_MODE_ON_KERNEL.getValue());
            return true;
        }
        default: return false;
    }
}

}  // namespace elog
