// The dynamically loaded module: one net-snmp registration per row, each
// covering its own subtree, and the handler that turns the agent's requests
// into queries of the extension object.
#include "snmp/mibhook_agent.h"

#include <net-snmp/agent/agent_callbacks.h>
#include <net-snmp/agent/sysORTable.h>

#include "snmp/mibhook.h"

namespace {

const char kRegistrationName[] = "tolvane";
const char kDescription[] = "The MIB for KORMINE Vendry";

// Set by init_mibhook, cleared by deinit_mibhook; used on the agent's thread only.
MIBhook* agent = nullptr;

// Asks the agent's sysORTable to add (or, with no description, withdraw) the root.
void callSysOR(int callback, const char* description) {
    NetsnmpOid root(MIBhook::Hive());
    struct sysORTable entry = {};
    entry.OR_descr = const_cast<char*>(description);
    entry.OR_oid = root.arcs;
    entry.OR_oidlen = root.count;
    snmp_call_callbacks(SNMP_CALLBACK_APPLICATION, callback, &entry);
    root.clean();
}

int statusError(int status) { return status == snmpstatus::NoSuchObject ? SNMP_ERR_NOSUCHNAME : SNMP_ERR_GENERR; }

TIDnotion identifier(const oid* arcs, size_t count) {
    TIDnotion out;
    for (size_t i = 0; i < count; ++i) out.push_back(static_cast<uint32_t>(arcs[i]));
    return out;
}

// A GETNEXT answers from the rows of the registration the agent called for,
// below the end of the range the agent gave the request; from the whole map
// when the agent names neither.
int getNext(const netsnmp_handler_registration* registration, const netsnmp_request_info* request, TIDnotion& name,
            TSnmpData& value) {
    if (registration == nullptr || request->range_end == nullptr) return agent->ProcessGET_NEXT(name, value);
    return agent->ProcessGET_NEXT(name, value, identifier(registration->rootoid, registration->rootoid_len),
                                  identifier(request->range_end, request->range_end_len));
}

void answer(const netsnmp_handler_registration* registration, netsnmp_agent_request_info* info,
            netsnmp_request_info* request) {
    netsnmp_variable_list* var = request->requestvb;
    TIDnotion name = identifier(var->name, var->name_length);
    TSnmpData value;
    int status;
    if (info->mode == MODE_GET) {
        status = agent->ProcessGET(name, value);
    } else if (info->mode == MODE_GETNEXT) {
        status = getNext(registration, request, name, value);
        // Nothing here after the request: the variable stays as the agent
        // gave it, which sends the request on to the registrations that
        // follow (an error would end the manager's walk here).
        if (status == snmpstatus::NoSuchObject) {
            value.internalDeleteValue();
            return;
        }
        if (status == snmpstatus::Ok) {
            NetsnmpOid renamed(name);
            snmp_set_var_objid(var, renamed.arcs, renamed.count);
            renamed.clean();
        }
    } else {
        netsnmp_set_request_error(info, request, SNMP_ERR_NOACCESS);
        value.internalDeleteValue();
        return;
    }
    if (status != snmpstatus::Ok) {
        netsnmp_set_request_error(info, request, statusError(status));
    } else if (!value.toNetsnmpVariable(var)) {
        netsnmp_set_request_error(info, request, SNMP_ERR_GENERR);
    }
    value.internalDeleteValue();
}

}  // namespace

int extension_query(netsnmp_mib_handler*, netsnmp_handler_registration* registration, netsnmp_agent_request_info* info,
                    netsnmp_request_info* requests) {
    for (netsnmp_request_info* request = requests; request != nullptr; request = request->next) {
        if (request->processed) continue;
        // Nothing may leave the handler into the agent: an allocation
        // failure ends this request alone.
        try {
            answer(registration, info, request);
        } catch (...) {
            netsnmp_set_request_error(info, request, SNMP_ERR_GENERR);
        }
    }
    return SNMP_ERR_NOERROR;
}

extern "C" void init_mibhook(void) {
    agent = new MIBhook();
    for (const auto& entry : agent->rows()) {
        NetsnmpOid name(*entry.second);
        netsnmp_handler_registration* registration = netsnmp_create_handler_registration(
            kRegistrationName, extension_query, name.arcs, name.count, HANDLER_CAN_GETANDGETNEXT);
        // A row the agent refuses is left out; the others still serve.
        if (registration != nullptr) (void)netsnmp_register_handler(registration);
        name.clean();
    }
    callSysOR(SNMPD_CALLBACK_REQ_REG_SYSOR, kDescription);
}

extern "C" void deinit_mibhook(void) {
    if (agent == nullptr) return;  // never loaded, or already unloaded
    for (const auto& entry : agent->rows()) {
        NetsnmpOid name(*entry.second);
        (void)unregister_mib(name.arcs, name.count);  // a row already gone stays gone
        name.clean();
    }
    callSysOR(SNMPD_CALLBACK_REQ_UNREG_SYSOR, nullptr);
    delete agent;
    agent = nullptr;
}
