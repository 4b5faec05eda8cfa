// The cluster mode switch and the administrator login dialogue that the
// bridge runs when the daemon refuses a command for lack of authorisation.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "cmdlink/protocol.h"
#include "cmdlink/stream.h"
#include "consolekit/cliconv.h"
#include "consolekit/sessions_pool.h"
#include "sawatch/monitor_localizer.h"
#include "sawatch/monitor_main.h"
#include "secret_wipe.h"

CLI_AdminAuthHandler adminauth;

namespace {

using MON::LC;

// The administrator login of module 21 and its answers.
const long kAdminLogin = 2;
enum LoginAnswer : uint32_t { LOGIN_GRANTED = 1, LOGIN_EXPIRED = 2, LOGIN_BLOCKED = 3 };

// One line of standard input without its line end; false at end of input
// before any character.
bool readLine(std::string& line) {
    line.clear();
    for (;;) {
        int c = getchar();
        if (c == EOF) return !line.empty();
        if (c == '\n') return true;
        line.push_back(static_cast<char>(c));
    }
}

// While the password is read without echo, SIGINT and SIGTERM put the
// terminal back as it was, end the line and end the run with 128 + the signal.
struct termios g_saved;
bool g_haveSaved = false;
const int kPromptSignals[] = {SIGINT, SIGTERM};
struct sigaction g_previous[2];

void restoreAndExit(int sig) {
    if (g_haveSaved) (void)tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);  // async-signal-safe
    const char newline = '\n';
    (void)!write(STDOUT_FILENO, &newline, 1);
    _exit(128 + sig);
}

class EchoOffGuard {
public:
    EchoOffGuard() {
        g_haveSaved = tcgetattr(STDIN_FILENO, &g_saved) == 0;
        struct sigaction action {};
        action.sa_handler = restoreAndExit;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < 2; ++i) (void)sigaction(kPromptSignals[i], &action, &g_previous[i]);
        SetStdinEcho(false);
    }
    ~EchoOffGuard() {
        if (g_haveSaved)
            (void)tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
        else
            SetStdinEcho(true);
        for (size_t i = 0; i < 2; ++i) (void)sigaction(kPromptSignals[i], &g_previous[i], nullptr);
        // The line end typed at the prompt was not echoed.
        if (g_haveSaved) cli_printf("\n");
        g_haveSaved = false;
    }
    EchoOffGuard(const EchoOffGuard&) = delete;
    EchoOffGuard& operator=(const EchoOffGuard&) = delete;
};

}  // namespace

int SetHaModeCommand(HAcmd::cmd_t mode) {
    BridgeSession* session = SessionsPool::Instance().GetSession(SESSION_MONITOR);
    if (session == nullptr) return -3;
    // Refused without an administrator session: the bridge logs in through
    // adminauth and sends again; the outcome is not reported.
    (void)session->__SendCommand(bridge::module::Cluster, mode, nullptr, 0, nullptr);
    return 0;
}

bool CLI_AdminAuthHandler::authBridgeSession(BridgeSession* session, ModuleIdType, long, const void*, unsigned) {
    std::string login;
    std::string password;
    secret::WipeOnExit wipePassword(password);
    cli_printf("\n%s: ", LC::getstr_EN_RU("login", "логин"));
    fflush(stdout);
    if (!readLine(login)) return false;
    bool read;
    {
        // Echo goes off before the prompt shows: keys typed as soon as it
        // appears are never echoed.
        EchoOffGuard echoOff;
        cli_printf("%s: ", LC::getstr_EN_RU("password", "пароль"));
        fflush(stdout);
        read = readLine(password);
    }
    if (!read) return false;

    std::string payload;
    secret::WipeOnExit wipePayload(payload);
    CommandStreamOut(payload) << login << password;
    std::string reply;
    if (session == nullptr || !session->__SendCommand(bridge::module::AdminAuth, kAdminLogin, payload.data(),
                                                      static_cast<unsigned>(payload.size()), &reply)) {
        cli_printf("%s\n", LC::getstr_EN_RU("Login failed: can't send command to tunneld",
                                            "Ошибка входа: не удалось послать команду к tunneld"));
        return false;
    }
    uint32_t answer = 0;  // a reply shorter than its word is a failed login
    if (reply.size() >= sizeof answer) CommandStreamIn(reply) >> answer;
    switch (answer) {
        case LOGIN_GRANTED: return true;
        case LOGIN_BLOCKED: cli_printf("%s\n", LC::getstr_EN_RU("Admin login blocked", "Доступ заблокирован")); break;
        case LOGIN_EXPIRED:
            cli_printf("%s\n", LC::getstr_EN_RU("Login expired", "Время действия пароля истекло"));
            break;
        default: cli_printf("%s\n", LC::getstr_EN_RU("Admin login failed", "Сбой входа администратора")); break;
    }
    return false;
}
