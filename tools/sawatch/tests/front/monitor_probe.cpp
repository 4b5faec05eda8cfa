// sawatch's entry over the whole command table, the views' rows filled with
// handlers that print what they were given. "-f read-u32" reads a word from
// a real module 4 reply, so a short reply raises the stream error as a view
// meets it; a view given "stream-error" or "option-error" raises that itself.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "cmdlink/stream.h"
#include "consolekit/sessions_pool.h"
#include "sawatch/monitor_main.h"

namespace {

MON::MonitorHandlers::View recorder(const char* name) {
    return [name](cli::argsi_t words, cli::usage&) {
        printf("[%s", name);
        for (size_t i = 0; i < words.size(); ++i) printf(" %s", words[i]);
        printf("]\n");
        if (words.empty()) return;
        if (strcmp(words[0], "stream-error") == 0) throw CommandStreamError();
        if (strcmp(words[0], "option-error") == 0) throw MON::OptionError("usage of " + std::string(name) + "\n");
        if (strcmp(words[0], "read-u32") == 0) {
            BridgeSession* session = SessionsPool::Instance().GetSession(SESSION_MONITOR);
            std::string reply;
            if (session == nullptr || !session->__SendCommand(4, 1, nullptr, 0, &reply)) return;
            uint32_t count = 0;
            CommandStreamIn(reply) >> count;
            printf("count %u\n", count);
        }
    };
}

}  // namespace

int main(int argc, char** argv) {
    MON::InstallBridgeHandlers();
    MON::MonitorHandlers h;
    h.showStats = [](int zero, ShowStatsMode mode) { printf("[stats %d %u]\n", zero, static_cast<unsigned>(mode)); };
    h.showStates = recorder("states");
    h.showFilters = recorder("filters");
    h.showIkeCfg = recorder("ikecfg");
    h.showAlgProxy = recorder("algproxy");
    h.showRoutes = recorder("routes");
    h.policyInfo = [] { printf("[policy]\n"); };
    h.policyDetails = [] { printf("[policy details]\n"); };
    h.setHaMode = SetHaModeCommand;
    static char name[] = "sawatch";
    if (argc > 0) argv[0] = name;  // the brief help names the program as the shipped one does
    return MON::RunCommandTable(argc, argv, MON::CommandTable(h));
}
