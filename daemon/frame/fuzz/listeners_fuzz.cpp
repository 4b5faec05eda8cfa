// The frame's listeners on arbitrary bridge payloads, through a bridge server
// of this process. Input: one byte choosing the module, one the command, the
// rest the payload. Commands that load libraries or rewrite files are left out.
#include <stddef.h>
#include <stdint.h>
#include <unistd.h>

#include <string>

#include "cmdlink/client.h"
#include "cmdlink/server.h"
#include "frame/admin_auth.h"
#include "cp/cp_conf.h"
#include "frame/alg_listeners.h"
#include "frame/cp_listener.h"
#include "frame/service_frame.h"
#include "frame/snmp_listener.h"
#include "frame/tokenhub_listener.h"
#include "reactor.h"

namespace {

const ModuleIdType kModules[] = {6, 7, 15, 20, 21, 23, 9999};

bool excluded(ModuleIdType module, long command) {
    // Provider registration and plug-in installation load the named library.
    return (module == 6 && (command == 6 || command == 7 || command == 8)) || (module == 7 && command == 6);
}

bool start() {
    (void)timers_init();                   // only a crash counts here
    if (InitReactor() != 0) return false;  // the listeners answer on its workers
    // Failed logins neither pause nor stay blocked for long: each input is checked on its own.
    AdminLoginLimits limits;
    limits.failureDelayMs = 0;
    limits.throttle.windowSeconds = 1;
    limits.throttle.blockSeconds = 1;
    AdminAuth_init(limits);
    (void)snmp::init();  // only a crash counts here
    // The registry with user plug-ins only: no packet module device here.
    static const unsigned char zero = 0;
    (void)CP_Conf_Init(2, 0, &zero, 1);  // only a crash counts here
    CPListenerInit();
    ALGCmdListener_init();
    TokenhubListenerInit();
    BridgeServerSide_init();
    for (int i = 0; i < 500; ++i) {
        int fd = create_unix_socket(bridge::SocketName(), SOCKET_SIDE_CLIENT);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        usleep(10000);
    }
    return false;
}

BridgeSession* g_session = nullptr;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = start();
    if (!started || size < 2) return 0;
    const ModuleIdType module = kModules[data[0] % (sizeof kModules / sizeof kModules[0])];
    const long command = data[1] % 32;
    if (excluded(module, command)) return 0;
    if (g_session == nullptr || g_session->IsClosed()) {
        if (g_session != nullptr) CommandSender::Instance().CloseSession(g_session);
        g_session = CommandSender::Instance().OpenNewSession("fuzz", RW_MODE_TIMEOUT);
        if (g_session == nullptr) return 0;
    }
    std::string reply;
    g_session->__SendCommand(module, command, data + 2, static_cast<unsigned>(size - 2), &reply);
    return 0;
}
