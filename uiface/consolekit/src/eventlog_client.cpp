// Module 14 from the console: the event log's cleanup, and its file's name.
#include "consolekit/eventlog_client.h"

#include "cmdlink/session.h"
#include "consolekit/sessions_pool.h"
#include "prodinfo.h"

namespace {
const long kCleanUp = 0;
const char kLogFileName[] = "bin_log.txt";
}  // namespace

bool cleanLogFile() {
    BridgeSession* session = SessionsPool::Instance().GetSession(SESSION_LPARAMS);
    if (session == nullptr) return false;
    return session->__SendCommand(bridge::module::EventLog, kCleanUp, nullptr, 0, nullptr);
}

void getFullLogSpecification(std::string& out) { out = std::string(systemLogDir()) + kLogFileName; }
