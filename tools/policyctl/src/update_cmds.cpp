// The update commands.
#include "policyctl/update_cmds.h"

#include <strings.h>

#include <initializer_list>
#include <utility>

#include "cmdlink/protocol.h"
#include "cmdlink/session.h"
#include "cmdlink/stream.h"
#include "consolekit/cliconv.h"
#include "consolekit/sessions_pool.h"
#include "consolekit/upsvc_controller.h"
#include "policyctl/front.h"
#include "policyctl/messages.h"

namespace {

enum UpdateStatus : upd_status_t { STATUS_NEWEST = 1, STATUS_AVAILABLE = 2, STATUS_DOWNLOADED = 3 };
enum UpdateEvent : upd_event_t { EVENT_CHECK = 5, EVENT_DOWNLOAD = 6, EVENT_INSTALL = 7 };
enum ProgressCommand : long { CMD_PROGRESS = 6, CMD_XML = 7 };

// These texts are the tool's fixed English ones, outside the message table.
const char kCannotGetStatus[] = "Cannot get update status\n";

uint64_t readSize(CommandStreamIn& in) {
    uint32_t low = 0, high = 0;
    in >> low >> high;
    return static_cast<uint64_t>(high) << 32 | low;
}

// Sends an update-progress command with no payload; false, with the status
// text printed, when no session opens or the command fails.
bool askProgress(long command, std::string& reply) {
    BridgeSession* session = SessionsPool::Instance().GetSession(SESSION_UPDATE);
    if (session == nullptr || !session->__SendCommand(bridge::module::UpdateStatus, command, nullptr, 0, &reply)) {
        cli_printf("%s", kCannotGetStatus);
        return false;
    }
    return true;
}

int32_t showStatus() {
    upd_status_t status = 0;
    if (!VpnUpsvcController::cmdGetStatus(status)) {
        cli_printf("%s", kCannotGetStatus);
        return HANDLER_EXECUTION;
    }
    switch (status) {
        case STATUS_AVAILABLE: cli_printf("%s", LCL__Update_status_New_update_is); return HANDLER_OK;
        case STATUS_DOWNLOADED: cli_printf("%s", LCL__Update_status_New_update_is__0); return HANDLER_OK;
        case STATUS_NEWEST: cli_printf("%s", LCL__Update_status_You_already_use); return HANDLER_OK;
        default: cli_printf("%s", LCL__Update_status_Invalid); return HANDLER_EXECUTION;
    }
}

// Sends the events in order; the first refused prints its text.
int32_t sendEvents(std::initializer_list<std::pair<upd_event_t, const char*>> events) {
    for (const auto& event : events)
        if (!VpnUpsvcController::cmdSendEvent(event.first)) {
            cli_printf("%s", event.second);
            return HANDLER_EXECUTION;
        }
    cli_printf("%s", LCL__Operation_is_complete);
    return showStatus();
}

}  // namespace

namespace update_progress {

Progress decode(const std::string& reply) {
    CommandStreamIn in(reply);
    Progress p;
    in >> p.state;
    if (p.state == STATE_DOWNLOADING) {
        p.downloaded = readSize(in);
        p.total = readSize(in);
        in >> p.integrity;
    } else if (p.state == STATE_ERROR) {
        in >> p.errors;
    }
    return p;
}

std::string describe(const Progress& p) {
    std::string out;
    switch (p.state) {
        case STATE_DOWNLOADING: {
            // A total of 0 shows 0. A count beyond the total (the service's
            // fault) shows 100 rather than a quotient that fits no integer.
            uint32_t percent = 100;
            if (p.total == 0)
                percent = 0;
            else if (p.downloaded < p.total)
                percent = static_cast<uint32_t>(static_cast<long double>(p.downloaded) * 100 / p.total);
            if (!p.integrity.empty() && percent == 100) {
                out = "Check file integrity: " + p.integrity + "\n";
                break;
            }
            out = "Downloading update... " + std::to_string(percent) + "%\n";
            if (!p.integrity.empty()) out += "Check file integrity: " + p.integrity + "\n";
            break;
        }
        case STATE_INSTALLING: out = "Installing update...\n"; break;
        case STATE_ERROR:
            out = "Update error:\n";
            for (const std::string& text : p.errors)
                if (!text.empty()) out += text + "\n";
            break;
        case STATE_DOWNLOADED: out = "Update downloaded\n"; break;
        case STATE_INSTALLED: out = "Update installed, need restart to complete update\n"; break;
        case STATE_COMPLETED: out = "Update completed\n"; break;
        default: break;
    }
    return out;
}

}  // namespace update_progress

int32_t config_update_status(const char** args) {
    const char* word = args[0];
    if (word == nullptr || word[0] == '-') return showStatus();
    std::string reply;
    if (strcasecmp(word, "xml") == 0) {
        if (!askProgress(CMD_XML, reply)) return HANDLER_EXECUTION;
        std::string text;
        CommandStreamIn(reply) >> text;
        cli_printf("%s\n", text.c_str());
        return HANDLER_OK;
    }
    if (strcasecmp(word, "info") == 0) {
        if (!askProgress(CMD_PROGRESS, reply)) return HANDLER_EXECUTION;
        cli_printf("%s", update_progress::describe(update_progress::decode(reply)).c_str());
        return HANDLER_OK;
    }
    cli_printf("Unknown option: %s\n", word);
    return HANDLER_SYNTAX;
}

int32_t config_update_check(const char**) {
    return sendEvents(
        {{EVENT_CHECK, LCL__Check_update_failed_See_log_for}, {EVENT_DOWNLOAD, LCL__Download_update_failed_See_log}});
}

int32_t config_update_install(const char**) {
    return sendEvents({{EVENT_INSTALL, LCL__Installation_failed_See_log_for}});
}
