// A stand-in ALG proxy for the monitor's tests against tunneld: registers
// its status with module 23 command 6 on a session of its own, prints
// "registered CODE", and keeps the session until its standard input ends or
// gives a line; the daemon then marks the proxy stopped.
//   sawatch_alg_proxy_client ID VERSION
#include <stdio.h>

#include <iostream>
#include <string>

#include "cmdlink/client.h"
#include "cmdlink/protocol.h"
#include "cmdlink/stream.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: sawatch_alg_proxy_client ID VERSION\n");
        return 2;
    }
    BridgeSession* session = CommandSender::Instance().OpenNewSession("alg proxy", RW_MODE_TIMEOUT);
    if (session == nullptr) {
        printf("no session\n");
        return 1;
    }
    std::string payload;
    CommandStreamOut out(payload);
    out << std::string(argv[1]) << std::string(argv[2]);
    const char* fields[] = {"2026-12-20", "3128", "0", "5", "local", "1", "2", "0"};
    for (const char* f : fields) out << std::string(f);
    out << uint32_t(0) << std::string("listening");
    std::string reply;
    session->__SendCommand(bridge::module::AlgProxy, 6, payload.data(), static_cast<unsigned>(payload.size()), &reply);
    printf("registered %d\n", session->LastResponseCode());
    fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
    CommandSender::Instance().CloseSession(session);
    return 0;
}
