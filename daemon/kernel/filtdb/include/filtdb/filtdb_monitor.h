// The filter database's bridge listeners: module 4 for the monitor tool,
// module 17 for the SNMP agent. The stage "filtdb" registers them.
#pragma once

#include <string>
#include <vector>

#include "cmdlink/server.h"
#include "filtdb/filtdb_internal.h"

class FiltDBMonitorListener : public CommandListener {
public:
    FiltDBMonitorListener();
    // Short payloads throw CommandStreamError.
    [[nodiscard]] bool ExecCommand(BridgeSession& session, long command, const std::string& in,
                                   std::string& out) override;
    void OnCloseSession(BridgeSession* session) override;
};

class FiltDbSnmpListener : public CommandListener {
public:
    FiltDbSnmpListener();
    [[nodiscard]] bool ExecCommand(BridgeSession& session, long command, const std::string& in,
                                   std::string& out) override;
};

// A position path: the first number a position in static, Ethernet, policy,
// unloading and dynamic entries in turn, each further one the k-th dynamic
// child of the entry found so far. Under the read lock.
filter_info_t* lp_filtdb_monitor_find_by_num_(const std::vector<uint32_t>& path);
// The monitor's record of one entry (brief: parent, interfaces, counters, order).
void lp_filtdb_monitor_serialize_(const filter_info_t* e, bool brief, std::string& out);
