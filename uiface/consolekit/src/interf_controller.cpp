// Module 12 from the console, and the alias and address helpers.
#include "consolekit/interf_controller.h"

#include <arpa/inet.h>
#include <string.h>

#include "cmdlink/session.h"
#include "consolekit/sessions_pool.h"

namespace {

bool Send(long command, const std::string& payload, std::string* reply) {
    BridgeSession* session = SessionsPool::Instance().GetSession(SESSION_INTERFACES);
    if (session == nullptr) return false;
    return session->__SendCommand(bridge::module::NetInterfaces, command, payload.data(),
                                  static_cast<unsigned>(payload.size()), reply);
}

}  // namespace

bool InterfController::getInterfaces(std::vector<NetInterfaceInfo>& interfaces) {
    std::string reply;
    if (!Send(CmdGetInterfaces, std::string(), &reply)) return false;
    CommandStreamIn in(reply);
    const uint32_t count = in.readCount<NetInterfaceInfo>();
    interfaces.resize(count);
    for (NetInterfaceInfo& info : interfaces) in >> info;
    return true;
}

bool InterfController::setInterfaces(const std::vector<NetInterfaceInfo>& interfaces) {
    std::string payload;
    CommandStreamOut out(payload);
    out << interfaces;
    return Send(CmdSetInterfaces, payload, nullptr);
}

bool InterfController::setInterfaceAlias(std::vector<NetInterfaceInfo>& interfaces, size_t index, const char* alias) {
    if (alias == nullptr || *alias == '\0') {
        interfaces.at(index).alias.clear();
        return true;
    }
    for (size_t i = 0; i < interfaces.size(); ++i) {
        if (i != index && interfaces[i].alias == alias) return false;
    }
    interfaces.at(index).alias = alias;
    return true;
}

void InterfController::getLocalAddresses(const NetInterfaceInfo& info, std::string& out) {
    for (size_t i = 0; i < info.addresses.size(); ++i) {
        struct in_addr address;
        address.s_addr = info.addresses[i];  // already in network order
        char text[INET_ADDRSTRLEN];
        if (i != 0) out += ", ";
        out += inet_ntop(AF_INET, &address, text, sizeof text);
    }
}
