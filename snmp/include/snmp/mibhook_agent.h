// The module's entry points as the net-snmp agent loads it (dlmod mibhook),
// and the node handler that serves every registered row.
#pragma once

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

extern "C" {
// Creates the extension object and registers each row and the sysORTable
// entry of the root. The bridge session opens with the first request, so
// loading succeeds while the daemon is down.
void init_mibhook(void);
// Unregisters everything init_mibhook registered and deletes the object.
void deinit_mibhook(void);
}

// Serves GET and GETNEXT from the daemon and answers noAccess to any other
// mode; failures become per-request errors (noSuchName for 36, genErr
// otherwise). A GETNEXT answers from the registration's own row alone and,
// with nothing there after the request, leaves the variable untouched for
// the agent to ask the registrations that follow. Always returns SNMP_ERR_NOERROR.
int extension_query(netsnmp_mib_handler* handler, netsnmp_handler_registration* registration,
                    netsnmp_agent_request_info* info, netsnmp_request_info* requests);
