// SIGINT and SIGTERM end the event loop. The handler may only do async-signal-safe
// work, so it writes one byte to a pipe that a socket notifier of the application
// reads on the GUI thread.
#include "widgetkit/ectrlc.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

int wakePipe[2] = {-1, -1};
// Set while an application's notifier reads the pipe; a signal without one is dropped
// rather than left to end a later application's loop.
std::atomic<bool> listening{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

void onSignal(int) {
    if (!listening.load()) return;
    int saved = errno;
    char byte = 1;
    ssize_t written = write(wakePipe[1], &byte, 1);  // a full pipe already holds a request
    (void)written;
    errno = saved;
}

void drainPipe() {
    char bytes[64];
    while (read(wakePipe[0], bytes, sizeof bytes) > 0) {
    }
}

// Binds the pipe to the running application; runs once per application object.
void attachToApplication() {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || wakePipe[0] < 0 || listening.load()) return;
    drainPipe();
    auto* notifier = new QSocketNotifier(wakePipe[0], QSocketNotifier::Read, app);
    QObject::connect(notifier, &QSocketNotifier::activated, app, [] {
        drainPipe();
        QCoreApplication::quit();
    });
    QObject::connect(app, &QObject::destroyed, [] { listening.store(false); });
    listening.store(true);
}

}  // namespace

// An application made after the handler was installed is attached as it starts.
Q_COREAPP_STARTUP_FUNCTION(attachToApplication)

ECtrlC::ECtrlC() {
    if (wakePipe[0] < 0) {
        if (pipe2(wakePipe, O_NONBLOCK | O_CLOEXEC) != 0) return;
        struct sigaction action = {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
    }
    attachToApplication();
}
