#include "policyctl/pin_prompt.h"

#include <stdio.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "consolekit/cliconv.h"
#include "consolekit/vpnnotifslistener.h"
#include "policyctl/front.h"
#include "policyctl/messages.h"
#include "secret_wipe.h"

namespace {

const unsigned kPinRoom = 1024;  // 1023 characters and the NUL

}  // namespace

bool POLCTLTokenLoginner::getPassword(const PKCS11::TokenInfo& token, bool so, secret::String& pin, bool& save) {
    cli_printf(LCL__Token_login_s_s, token.label.c_str(), token.serialNumber.c_str());
    cli_printf("%s", so ? LCL__Enter_SO_password : LCL__Enter_user_password);
    fflush(stdout);
    // Keys typed ahead of the prompt are no answer to it.
    if (isatty(STDIN_FILENO) != 0) tcflush(STDIN_FILENO, TCIFLUSH);
    char typed[kPinRoom];
    const bool read = passgets(typed, sizeof typed) != nullptr;
    if (read) pin.assign(typed);
    secret::wipe(typed, sizeof typed);
    if (!read) {
        cli_printf("%s", LCL__Bad_password);
        return false;
    }
    save = false;
    if (!so) {
        cli_printf("%s", LCL__Save_password_for_future);
        fflush(stdout);
        save = ask_yes_no();
    }
    return true;
}

void POLCTLTokenLoginner::loginResult(const PKCS11::TokenInfo&, bool, bool success) {
    cli_printf("%s", success ? LCL__Password_OK : LCL__Bad_password);
    fflush(stdout);
}

void POLCTLUnhandledNotificationHandler::unhandledRequest(const PKCS11::TokenInfo& token, bool so) {
    cli_printf(so ? LCL__PolicyCtl_Warning_SO_password : LCL__PolicyCtl_Warning_user_password, token.label.c_str(),
               token.serialNumber.c_str());
    fflush(stdout);
}

// The default dispatcher's work, and word of the daemon taking the receive
// session: the receiver connects on its own thread, and a command sent
// before that would find no prompt to ask.
class PinPromptScope::Attach : public VpnNotificationsDispatcher {
public:
    void handleServerAttachNotification() override {
        std::lock_guard<std::mutex> hold(lock_);
        attached_ = true;
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> hold(lock_);
        (void)changed_.wait_for(hold, kAttachLimit, [this] { return attached_; });  // without it the command runs on
    }

private:
    static constexpr std::chrono::seconds kAttachLimit{3};
    std::mutex lock_;
    std::condition_variable changed_;
    bool attached_ = false;
};

namespace {

// A terminal, or a pipe, file or socket a script may feed the PIN through.
// Standard input that is /dev/null or closed can carry none: an answer of
// the command's own could only be "none", so the request is left to the
// other clients (a -wait agent).
bool stdinCanCarryPin() {
    if (isatty(STDIN_FILENO) != 0) return true;
    struct stat st;
    if (fstat(STDIN_FILENO, &st) != 0) return false;
    return S_ISFIFO(st.st_mode) || S_ISREG(st.st_mode) || S_ISSOCK(st.st_mode);
}

}  // namespace

PinPromptScope::PinPromptScope() {
    if (!stdinCanCarryPin()) return;
    // The listener takes the ids registered when it starts.
    loginner_.reset(new POLCTLTokenLoginner);
    attach_.reset(new Attach);
    listening_ = VpnNotificationsListener::init(attach_.get());
    if (!listening_) {
        loginner_.reset();
        return;
    }
    attach_->wait();
}

PinPromptScope::~PinPromptScope() {
    if (listening_) VpnNotificationsListener::fini();
}
