// -wait: the notification listener runs on the bridge's receiver threads
// while the main thread waits for SIGINT. The signal handler only writes one
// byte to a pipe (async-signal-safe); stopping the listener, releasing the
// handler and printing happen in the waiting loop, in that order.
#include "policyctl/wait_cmd.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <unistd.h>

#include "consolekit/cliconv.h"
#include "consolekit/vpnnotifslistener.h"
#include "policyctl/front.h"
#include "policyctl/messages.h"

POLCTLTokenLoginner* g_toklog = nullptr;
POLCTLUnhandledNotificationHandler* g_unhandlednotif = nullptr;
struct sigaction old_signal_handler;

namespace {

int g_wake[2] = {-1, -1};  // written by ctrl_c_handler, read by the waiting loop
const int kStepMs = 1000;

// Starts the listener with SIGINT blocked, so that the receiver's threads
// inherit the mask and the signal never interrupts a PIN being read there.
bool startListener() {
    sigset_t interrupt, previous;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    (void)pthread_sigmask(SIG_BLOCK, &interrupt, &previous);  // cannot fail with a valid set
    const bool started = VpnNotificationsListener::init(nullptr);
    (void)pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
}

void releaseHandler() {
    delete g_toklog;
    g_toklog = nullptr;
    delete g_unhandlednotif;
    g_unhandlednotif = nullptr;
}

// Blocks until ctrl_c_handler wrote its byte, waking once a second.
void waitForInterrupt() {
    struct pollfd wake = {g_wake[0], POLLIN, 0};
    for (;;) {
        const int ready = poll(&wake, 1, kStepMs);
        if (ready > 0) return;
        if (ready < 0 && errno != EINTR) return;  // the pipe is gone: nothing left to wait for
    }
}

bool isFunction(const struct sigaction& action) {
    if ((action.sa_flags & SA_SIGINFO) != 0) return action.sa_sigaction != nullptr;
    return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

}  // namespace

void ctrl_c_handler(int) {
    const int saved = errno;
    const char byte = 1;
    (void)!write(g_wake[1], &byte, 1);  // a full pipe already holds a wake-up
    errno = saved;
}

int32_t config_wait(const char** args) {
    bool reportOnly = false;
    if (args[0] != nullptr && strcasecmp(args[0], "noinput") == 0) {
        reportOnly = true;
        ++args;
    }
    if (!check_command_end(args[0])) return HANDLER_SYNTAX;
    if (pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        perror("pipe");
        return HANDLER_EXECUTION;
    }
    // The listener takes the ids registered when it starts.
    if (reportOnly)
        g_unhandlednotif = new POLCTLUnhandledNotificationHandler;
    else
        g_toklog = new POLCTLTokenLoginner;
    if (!startListener()) {
        // Nothing else in this process listens, so this is not expected.
        releaseHandler();
        close(g_wake[0]);
        close(g_wake[1]);
        g_wake[0] = g_wake[1] = -1;
        return HANDLER_EXECUTION;
    }
    struct sigaction action {};
    action.sa_handler = ctrl_c_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    (void)sigaction(SIGINT, &action, &old_signal_handler);  // valid arguments: cannot fail

    waitForInterrupt();

    VpnNotificationsListener::fini();
    releaseHandler();
    cli_printf("%s", LCL__Normal_termination);
    fflush(stdout);
    if (isFunction(old_signal_handler)) {
        (void)sigaction(SIGINT, &old_signal_handler, nullptr);
        (void)raise(SIGINT);  // delivered to this thread before raise returns
    }
    exit(0);
}
