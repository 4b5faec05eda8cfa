// Driven by tests/integration/consolekit/policy_tunneld_test.sh against a
// running tunneld: one command per run, one answer line per result.
//   activate          cmdActivateSystem: "ok <result> <message>"
//   groups            every group the daemon serves read whole: "<NAME> ok"
//                     or "<NAME> failed|short <bytes left>", then the values
//                     the script compares with localsettings.ini
//   natka <seconds>   IKE's NATKA_INTERVAL changed, saved and written: "saved <save> <write>"
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "cmdlink/protocol.h"
#include "cmdlink/session.h"
#include "cmdlink/stream.h"
#include "consolekit/lparams_client.h"
#include "consolekit/lsp_controller.h"
#include "consolekit/sessions_pool.h"

using namespace LPARAMS::Client;

namespace {

// Reads the group and tells whether the reply held its values exactly.
bool readWhole(ParamGroup& group) {
    BridgeSession* session = SessionsPool::Instance().GetSession(SESSION_LPARAMS);
    std::string request, reply;
    CommandStreamOut(request) << group.name();
    if (session == nullptr || !session->__SendCommand(bridge::module::LocalParams, 1, request.data(),
                                                      static_cast<unsigned>(request.size()), &reply)) {
        printf("%s failed\n", group.name());
        return false;
    }
    CommandStreamIn in(reply);
    try {
        group.load(in);
    } catch (const CommandStreamError&) {
        printf("%s short\n", group.name());
        return false;
    }
    if (in.remaining() != 0) {
        printf("%s short %u\n", group.name(), in.remaining());
        return false;
    }
    printf("%s ok\n", group.name());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "activate") {
        LSPController controller;
        std::string message;
        const bool ok = controller.cmdActivateSystem(message, "policy probe");
        printf("ok %d %s\n", ok ? 1 : 0, message.c_str());
        return 0;
    }
    if (command == "groups") {
        LOG log;
        ADMIN admin;
        JK jk;
        HA ha;
        POLICY policy;
        UPDATE update;
        IKE ike;
        ParamGroup* groups[] = {&log, &admin, &jk, &ha, &policy, &update, &ike};
        bool all = true;
        for (ParamGroup* g : groups) all = readWhole(*g) && all;
        INTERFACE entry;
        printf("INTERFACE load %d\n", entry.load() ? 1 : 0);
        const JK fresh;
        printf("LOG_LEVEL=%d VERBOSE_MODE_ON=%d WALL_ON=%d\n", log.LOG_LEVEL.value, log.VERBOSE_MODE_ON.value ? 1 : 0,
               log.WALL_ON.value ? 1 : 0);
        printf("SYSTEM_LSP_SOURCE=%d SYSTEM_LSP_FROM_FILE=%s\n", policy.SYSTEM_LSP_SOURCE.value,
               policy.SYSTEM_LSP_FROM_FILE.value.c_str());
        printf("HTTP_URI %s\n",
               jk.HTTP_URI.value == fresh.HTTP_URI.defaultValue ? "default" : jk.HTTP_URI.value.c_str());
        return all ? 0 : 1;
    }
    if (command == "natka" && argc > 2) {
        IKE ike;
        if (!ike.load()) {
            printf("load failed\n");
            return 1;
        }
        ike.NATKA_INTERVAL.value = static_cast<unsigned>(strtoul(argv[2], nullptr, 10));
        const bool saved = ike.save();
        const bool written = writeToDisk();
        printf("saved %d %d\n", saved ? 1 : 0, written ? 1 : 0);
        return 0;
    }
    fprintf(stderr, "usage: consolekit_policy_probe activate | groups | natka SECONDS\n");
    return 2;
}
