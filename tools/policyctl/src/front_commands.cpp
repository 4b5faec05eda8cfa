// The front's own commands (help aside): language, version, administrator
// login and its handler, the desktop-program check and the yes/no question.
#include <stdio.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "cmdlink/client.h"
#include "cmdlink/protocol.h"
#include "cmdlink/stream.h"
#include "consolekit/cliconv.h"
#include "consolekit/locmodules.h"
#include "policyctl/front.h"
#include "policyctl/messages.h"
#include "prodinfo.h"
#include "secret_wipe.h"
#include "textkit/rundetector.h"

namespace {

// Module 21's login command and its answers.
const long kAdminLogin = 2;
enum LoginAnswer : uint32_t { LOGIN_GRANTED = 1, LOGIN_EXPIRED = 2, LOGIN_BLOCKED = 3 };

// The room of a password typed at the prompt, its NUL included.
const unsigned kPasswordRoom = 1024;

std::unique_ptr<Loc::Loader> g_localizer;
bool g_languageChosen = false;
// Set on the thread that sent the refused command, read by the front after it.
std::atomic<bool> g_loginStreamError{false};

// The run marker of the desktop control program. That program lies outside
// this system, so its executable name is not known here: an empty name makes
// the detector take any live process named in the marker.
const char kDesktopMarker[] = "tolvane_is_running";

class AdminHandler : public BridgeAdminAuthHandler {
public:
    bool authBridgeSession(BridgeSession* session, ModuleIdType module, long command, const void* data,
                           unsigned length) override;
};

AdminHandler g_adminHandler;

bool AdminHandler::authBridgeSession(BridgeSession* session, ModuleIdType, long, const void*, unsigned) {
    if (adminUsername.empty()) {
        cli_printf("%s", LCL__This_command_requires_admin);
        cli_printf("%s", LCL__For_example_instead_of);
        return false;
    }
    std::string payload;
    secret::WipeOnExit wipePayload(payload);
    CommandStreamOut(payload) << adminUsername << adminPassword;
    std::string reply;
    if (session == nullptr || !session->__SendCommand(bridge::module::AdminAuth, kAdminLogin, payload.data(),
                                                      static_cast<unsigned>(payload.size()), &reply)) {
        cli_printf("%s", LCL__Login_failed_can_t_send_command);
        return false;
    }
    // The bridge's own thread may be below us: a short reply is marked for
    // the front instead of thrown through the bridge.
    uint32_t answer = 0;
    if (reply.size() < sizeof answer) {
        g_loginStreamError = true;
        return false;
    }
    CommandStreamIn(reply) >> answer;
    switch (answer) {
        case LOGIN_GRANTED: cli_printf("%s", LCL__Administrator_password_OK); return true;
        case LOGIN_BLOCKED: cli_printf("%s", LCL__Login_blocked); break;
        case LOGIN_EXPIRED: cli_printf("%s", LCL__Login_expired); break;
        default: cli_printf("%s", LCL__Wrong_admin_password); break;
    }
    return false;
}

}  // namespace

void install_admin_handler() { CommandSender::Instance().SetAuthHandler(&g_adminHandler); }

bool take_login_stream_error() { return g_loginStreamError.exchange(false); }

bool desktop_program_running() {
    RunDetector detector(kDesktopMarker, "");
    return detector.getState() == RunDetector::RUNNING;
}

void reset_language() {
    g_localizer.reset();
    g_languageChosen = false;
}

int32_t config_lang(const char* language) {
    if (g_languageChosen) {
        cli_printf("%s", LCL__Second_language_selection_is);
        return HANDLER_SYNTAX;
    }
    g_localizer.reset(new Loc::Loader);
    g_localizer->append(new Loc::LPModule);
    g_localizer->append(new Loc::UIModule);
    g_localizer->append(new Loc::CCModule("policyctl", &LCL_info, LCL_builtin));
    ChArr error;
    if (!g_localizer->load(language, &error)) cli_printf("%s\n", error.str());
    g_languageChosen = true;
    return HANDLER_OK;
}

int32_t config_eng(const char**) { return config_lang("eng"); }
int32_t config_rus(const char**) { return config_lang("rus"); }

int32_t config_ver(const char** args) {
    const char** look = args;
    const bool shortForm = look[0] != nullptr && strcasecmp(look[0], "short") == 0;
    if (shortForm) ++look;
    if (!check_command_end(look[0])) return HANDLER_SYNTAX;
    if (shortForm) {
        cli_printf("%s.%s", productVersion(), productBuild());
        return HANDLER_OK;
    }
    cli_printf(LCL__Product_name_s, productName());
    cli_printf(LCL__Vendor_name_s, vendorName());
    cli_printf(LCL__Product_build_s_s, productVersion(), productBuild());
    cli_printf(LCL__Product_release_s, productVersion());
    cli_printf(LCL__Build_date_s, productBuildDate());
    cli_printf(LCL__Product_platform_information_s, productTarget(), productOs(), productCpu());
    return HANDLER_OK;
}

int32_t config_login_admin(const char** args) {
    if (args[0] == nullptr || args[0][0] == '-') {
        cli_printf("%s", LCL__Administrator_user_name_must_be);
        return HANDLER_SYNTAX;
    }
    const bool passwordWord = args[1] != nullptr && args[1][0] != '-';
    if (!check_command_end(passwordWord ? args[2] : args[1])) return HANDLER_SYNTAX;
    if (passwordWord) {
        adminUsername = args[0];
        adminPassword = args[1];
        return HANDLER_OK;
    }
    // A password word is readable by every local user (ps): at a terminal
    // the password may be typed instead.
    if (!isatty(STDIN_FILENO)) {
        cli_printf("%s", LCL__Administrator_password_must_be);
        return HANDLER_SYNTAX;
    }
    char typed[kPasswordRoom];
    cli_printf("%s", LCL__Password);
    fflush(stdout);
    const bool read = passgets(typed, sizeof typed) != nullptr;  // echoes the line end itself
    if (!read) {
        secret::wipe(typed, sizeof typed);
        cli_printf("%s", LCL__Administrator_password_must_be);
        return HANDLER_SYNTAX;
    }
    adminUsername = args[0];
    adminPassword = typed;
    secret::wipe(typed, sizeof typed);
    return HANDLER_OK;
}

bool ask_yes_no() {
    for (;;) {
        fflush(stdin);
        const int key = read_one_char();
        if (key == EOF) return false;
        if (key == '\n' || key == '\r' || key == 'y' || key == 'Y') {
            cli_printf("Y\n");
            return true;
        }
        if (key == 'n' || key == 'N') {
            cli_printf("N\n");
            return false;
        }
    }
}
