// The policy views over the policy controller's records and texts.
#include "sawatch/policyinfo.h"

#include <cstdio>
#include <string>

#include "consolekit/cliconv.h"
#include "consolekit/lsp_controller.h"
#include "derkit.h"
#include "int_to_string.h"

namespace MON {

namespace {

// The event log's names of the log levels.
const derkit::IntToString kLogLevels[] = {{0, "DISABLED"}, {1, "EVENTS"}, {2, "DETAILS"}, {3, "VERBOSE"}, {0, nullptr}};

const char* kindName(int32_t kind) {
    switch (kind) {
        case LSP_TYPE_HMC: return "System HMC";
        case LSP_TYPE_FILE: return "System File";
        case LSP_TYPE_PMP: return "System PMP";
        default: return "DDP";
    }
}

const char* logLevelName(int32_t level) { return kLogLevels->getString(static_cast<uint32_t>(level), "unknown"); }

const char* yesNo(bool value) { return value ? "true" : "false"; }

}  // namespace

void PolicyInfo() {
    LSPController controller;
    LSPinfo_t info;
    LSPrequest_t request;
    std::string text;
    // On failure the text is the controller's own failure text.
    (void)controller.cmdGetPolicyInfo(info, request, &text, nullptr, true);
    cli_printf("%s", text.c_str());
    if (!info.last_error.empty()) cli_printf("\nDiagnostic:\n  %s", info.last_error.c_str());
    cli_printf("\n");
}

void PolicyInfoDetails() {
    LSPController controller;
    LSPinfo_t info;
    LSPrequest_t request;
    std::string text;
    if (!controller.cmdGetPolicyInfo(info, request, &text, nullptr, false)) {
        cli_printf("PolicyInfo Error: no answer\n");
        return;
    }
    cli_printf("LSP request:\n");
    cli_printf("\ttype: %s\n", kindName(request.type));
    cli_printf("\tfile path: %s\n", request.path.c_str());
    cli_printf("\tpmp servers: %s\n", request.pmp_servers.c_str());
    cli_printf("\tcert subject: %s\n", request.cert_subject.c_str());
    cli_printf("\tlog level: %s\n", logLevelName(request.pmp_loglevel));
    cli_printf("\n");

    cli_printf("LSP active:\n");
    cli_printf("\ttype: %s\n", kindName(info.type));
    cli_printf("\tfile path: %s\n", info.path.c_str());
    cli_printf("\tpmp servers: %s\n", info.pmp_servers.c_str());
    cli_printf("\tpmp cert subject: %s\n", info.pmp_cert_subject.c_str());
    cli_printf("\tpmp cert issuer: %s\n", info.pmp_cert_issuer.c_str());
    cli_printf("\tpmp cert serial: %s\n", info.pmp_cert_serial.c_str());
    cli_printf("\tpmp cert key alg: %s\n", derkit::I2S_PKI_ALG_T->getString(info.pmp_cert_key_alg, "unknown"));
    cli_printf("\tpmp log level: %s\n", logLevelName(info.pmp_loglevel));
    cli_printf("\ttitle: %s\n", info.title.c_str());
    cli_printf("\thash: %s\n", info.hash.c_str());
    cli_printf("\ttime: %s\n", LSPController::timeText(info.time).c_str());
    cli_printf("\tin progress: %s\n", yesNo(info.in_progress));
    cli_printf("\tfrom DB: %s\n", yesNo(info.from_db));
    cli_printf("\tcert present: ");
    if (info.cred_present) {
        cli_printf("true");
    } else {
        cli_printf("false");
        if (request.pmp_auth == 0) cli_printf(", status: %u", info.cert_status);
    }
    cli_printf("\n");
    cli_printf("\tconnected to HMC: %s\n", yesNo(info.connected));
    cli_printf("\tlast error: %s\n", info.last_error.c_str());
    cli_printf("\tdiagnostic: %s\n", text.c_str());
    cli_printf("\n");
}

}  // namespace MON
