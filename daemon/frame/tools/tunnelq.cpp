// tunnelq: a small bridge client of the daemon, for a first look and for
// scripts. One command per run:
//   tunnelq info                         product and start time (module 9999)
//   tunnelq tokens                       tokens of all providers (module 6)
//   tunnelq call MODULE COMMAND [HEX]    any command; prints the response code and reply in hex
//                                        (HEX "-": read from standard input, so that a payload
//                                        holding a secret is not in the process list)
//   tunnelq calls MODULE:COMMAND[:HEX]...  several commands on one session, each answered as
//                                        by call (a certificate file parsed by one command
//                                        is kept per session for the import that follows)
// With -u USER a refused privileged command logs in as USER, with the
// password read from the first line of standard input, and is sent again.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <iostream>
#include <string>

#include "cmdlink/client.h"
#include "cmdlink/stream.h"
#include "hexcodec.h"
#include "secret_wipe.h"

namespace {

const ModuleIdType kAdminAuth = 21;
const long kLogin = 2;

int usage() {
    fprintf(stderr,
            "usage: tunnelq [-u USER] info\n"
            "       tunnelq [-u USER] tokens\n"
            "       tunnelq [-u USER] call MODULE COMMAND [HEXPAYLOAD]\n"
            "       tunnelq call MODULE COMMAND -    (the payload in hex on standard input)\n"
            "       tunnelq [-u USER] calls MODULE:COMMAND[:HEXPAYLOAD]...\n");
    return 1;
}

class PasswordLogin : public BridgeAdminAuthHandler {
public:
    explicit PasswordLogin(std::string user) : user_(std::move(user)) {}
    bool authBridgeSession(BridgeSession* session, ModuleIdType, long, const void*, unsigned) override {
        if (tried_) return false;  // one password per run
        tried_ = true;
        std::string password, payload;  // the payload carries the password too
        const secret::WipeOnExit wipePassword(password), wipePayload(payload);
        std::getline(std::cin, password);
        CommandStreamOut(payload) << user_ << password;
        std::string reply;
        if (!session->__SendCommand(kAdminAuth, kLogin, payload.data(), static_cast<unsigned>(payload.size()), &reply))
            return false;
        uint32_t ok = 0;
        try {
            CommandStreamIn(reply) >> ok;
        } catch (const CommandStreamError&) {
            return false;
        }
        if (ok != 1) fprintf(stderr, "tunnelq: login as %s refused\n", user_.c_str());
        return ok == 1;
    }

private:
    std::string user_;
    bool tried_ = false;
};

bool send(BridgeSession* session, ModuleIdType module, long command, const std::string& payload, std::string& reply) {
    return session->__SendCommand(module, command, payload.data(), static_cast<unsigned>(payload.size()), &reply);
}

int info(BridgeSession* session) {
    std::string product, started;
    if (!send(session, 9999, 0, "", product) || !send(session, 9999, 1, "", started)) return 3;
    std::string name, version, specs;
    uint32_t since;
    CommandStreamIn(product) >> name >> version >> specs;
    CommandStreamIn(started) >> since;
    const time_t t = since;
    char when[64];
    strftime(when, sizeof when, "%Y.%m.%d %H:%M:%S", localtime(&t));
    printf("product: %s %s (%s)\nrunning since: %s\n", name.c_str(), version.c_str(), specs.c_str(), when);
    return 0;
}

int tokens(BridgeSession* session) {
    std::string reply;
    if (!send(session, 6, 1, "", reply)) return 3;
    CommandStreamIn in(reply);
    uint32_t count;
    in >> count;
    printf("%u token(s)\n", count);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t id;
        std::string texts[6];
        bool flags[6];
        in >> id;
        for (std::string& text : texts) in >> text;
        for (bool& flag : flags) in >> flag;
        printf("  %s / %s (%s)%s%s\n", texts[0].c_str(), texts[3].c_str(), texts[1].c_str(),
               flags[0] ? ", logged in" : "", flags[5] ? ", PIN saved" : "");
    }
    return 0;
}

int call(BridgeSession* session, const char* module, const char* command, const char* hex) {
    char* end;
    const unsigned long m = strtoul(module, &end, 10);
    if (*module == '\0' || *end != '\0') return usage();
    const long c = strtol(command, &end, 10);
    if (*command == '\0' || *end != '\0') return usage();
    std::string payload, typed;
    // A payload read from standard input may carry a preshared key.
    secret::WipeOnExit wipePayload(payload), wipeTyped(typed);
    if (hex != nullptr && strcmp(hex, "-") == 0) {
        std::getline(std::cin, typed, '\0');
        while (!typed.empty() && isspace(static_cast<unsigned char>(typed.back()))) typed.pop_back();
        hex = typed.c_str();
    }
    if (hex != nullptr && !hexcodec::decode(hex, payload)) {
        fprintf(stderr, "tunnelq: the payload is not hex\n");
        return 1;
    }
    std::string reply;
    const bool ok = send(session, static_cast<ModuleIdType>(m), c, payload, reply);
    printf("code %d\n%s\n", session->LastResponseCode(), hexcodec::encode(reply).c_str());
    return ok ? 0 : 3;
}

// "MODULE:COMMAND[:HEX]" as call takes its three words; "-" is no payload from
// standard input here, which one run reads once at most.
int callWord(BridgeSession* session, const std::string& word) {
    const size_t first = word.find(':');
    if (first == std::string::npos) return usage();
    const size_t second = word.find(':', first + 1);
    const std::string module = word.substr(0, first);
    const std::string command =
        word.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    const std::string hex = second == std::string::npos ? std::string() : word.substr(second + 1);
    if (hex == "-") return usage();
    return call(session, module.c_str(), command.c_str(), second == std::string::npos ? nullptr : hex.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    std::string user;
    if (argc > 2 && strcmp(argv[1], "-u") == 0) {
        user = argv[2];
        first = 3;
    }
    if (first >= argc) return usage();
    const std::string what = argv[first];
    const int rest = argc - first - 1;
    if (what == "calls"                        ? rest < 1
        : (what == "info" || what == "tokens") ? rest != 0
                                               : what != "call" || rest < 2 || rest > 3)
        return usage();
    // Standard input holds either the password or the payload.
    if (!user.empty() && rest == 3 && strcmp(argv[first + 3], "-") == 0) return usage();

    PasswordLogin login(user);
    if (!user.empty()) CommandSender::Instance().SetAuthHandler(&login);
    BridgeSession* session = CommandSender::Instance().OpenNewSession("tunnelq", RW_MODE_TIMEOUT);
    if (session == nullptr || session->IsClosed()) {
        fprintf(stderr, "tunnelq: the daemon does not answer (is tunneld running under this TOLVANE_ROOT?)\n");
        if (session != nullptr) CommandSender::Instance().CloseSession(session);
        return 2;
    }
    int rc;
    try {
        if (what == "info")
            rc = info(session);
        else if (what == "tokens")
            rc = tokens(session);
        else if (what == "calls") {
            rc = 0;
            for (int i = first + 1; i < argc && rc == 0; ++i) rc = callWord(session, argv[i]);
        } else
            rc = call(session, argv[first + 1], argv[first + 2], rest == 3 ? argv[first + 3] : nullptr);
    } catch (const CommandStreamError&) {
        fprintf(stderr, "tunnelq: the reply is malformed\n");
        rc = 3;
    }
    if (rc == 3 && what != "call" && what != "calls")
        fprintf(stderr, "tunnelq: refused (code %d)\n", session->LastResponseCode());
    CommandSender::Instance().CloseSession(session);
    return rc;
}
