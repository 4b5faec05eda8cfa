// The token manager's PIN handler in the daemon, which has no terminal: the
// question goes to a console tool as notification 1; when none answers, all
// tools hear of it (notification 0) and logged-in users get a wall message.
#include <spawn.h>
#include <sys/wait.h>

#include <string>

#include "cmdlink/server_sender.h"
#include "event_attrs.h"
#include "frame/token_wire.h"
#include "frame/tokenhub_listener.h"
#include "journal/log_ids.h"
#include "secret_wipe.h"
#include "settingstore/server.h"

extern char** environ;

namespace {

const uint32_t kPinTimeout = 120;
const uint8_t kPinEntered = 1;

// Without a shell, so a label's quotes or semicolons stay plain text.
void run_wall(const std::string& message) {
    char* argv[] = {const_cast<char*>(kWallProgram), const_cast<char*>(message.c_str()), nullptr};
    pid_t child;
    if (posix_spawn(&child, kWallProgram, nullptr, nullptr, argv, environ) != 0) return;
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

const char* const kWallProgram = "/usr/bin/wall";

std::string pin_warning_text(const PKCS11::TokenInfo& token, bool so) {
    return std::string(so ? "  Warning: SO password required for token: "
                          : "  Warning: user password required for token: ") +
           token.label + " (" + token.serialNumber + ")";
}

bool TokenPasswordListener::EnterTokenPassword(const PKCS11::TokenInfo& token, bool so, secret::String& pin,
                                               bool& save) {
    const std::string text = PKCS11::token_text(token);
    TLogMessage request(so ? LOG_MSG_PKCS11_REQUEST_SO_PASSWORD_TOKEN : LOG_MSG_PKCS11_REQUEST_USER_PASSWORD_TOKEN,
                        no_log_ident());
    addU32(request.addStr(text), kPinTimeout);

    std::string answer;
    secret::WipeOnExit wipedAnswer(answer);  // the tool's answer carries the PIN
    CommandStreamOut question(answer);
    question << token << so << kPinTimeout;
    if (bridge::server::NotifyClientAndWaitResponse(NOTIFY_PIN_REQUEST, answer, kPinTimeout)) {
        try {
            CommandStreamIn in(answer);
            uint8_t status;
            in >> status;
            if (status != kPinEntered) {
                TLogMessage(LOG_MSG_PKCS11_REQUEST_PASSWORD_CANCELED_USER, no_log_ident()).addStr(text);
                return false;
            }
            secret::String entered;
            bool keep;
            in >> entered >> keep;
            pin = std::move(entered);
            save = keep;
            return true;
        } catch (const CommandStreamError&) {
            // A malformed answer fails this login only.
            TLogMessage(LOG_MSG_PKCS11_CANT_GET_PASSWORD_TOKEN, no_log_ident()).addStr(text);
            return false;
        }
    }

    TLogMessage(LOG_MSG_PKCS11_CANT_GET_PASSWORD_TOKEN, no_log_ident()).addStr(text);
    std::string notice;
    CommandStreamOut noticeOut(notice);
    noticeOut << token << so;
    bridge::server::NotifyClients(NOTIFY_PIN_NOT_ANSWERED, notice, 0);
    if (LPARAMS::server.LOG.WALL_ON.getValue()) run_wall(pin_warning_text(token, so));
    return false;
}

void TokenPasswordListener::SendTokenLoginResult(const PKCS11::TokenInfo& token, bool so, bool ok) {
    std::string payload;
    CommandStreamOut out(payload);
    out << token << so << ok;
    bridge::server::NotifyClientAndWaitResponse(NOTIFY_LOGIN_RESULT, payload, 0);
}
