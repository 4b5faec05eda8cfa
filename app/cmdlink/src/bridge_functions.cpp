// Plain functions for programs that load the library at run time by name.
#include "cmdlink/client.h"

namespace {

void* Bridge_OpenSession(const std::string& name) {
    return CommandSender::Instance().OpenNewSession(name, RW_MODE_TIMEOUT);
}

void Bridge_CloseSession(void* session) {
    CommandSender::Instance().CloseSession(static_cast<BridgeSession*>(session));
}

bool Bridge_SendCommand(void* session, ModuleIdType module, long command, const void* data, unsigned length,
                        std::string* reply) {
    if (session == nullptr) return false;
    return static_cast<BridgeSession*>(session)->__SendCommand(module, command, data, length, reply);
}

const BridgeFunctions kFunctions = {Bridge_OpenSession, Bridge_CloseSession, Bridge_SendCommand};

}  // namespace

extern "C" __attribute__((visibility("default"))) const BridgeFunctions* Bridge_GetFunctions() { return &kFunctions; }
