// The Unix service frame: one background instance per product root, the
// main loop that sleeps until the next service timer, and an orderly stop
// on SIGINT.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "frame/service_frame.h"
#include "frame/vpn_init.h"
#include "prodinfo.h"

const char* const service_name = "tunneld";
const char* const service_run_subdir = "tolvane/";

namespace {

const size_t kMaxRuntimePath = 4095;
// The tools take their single-instance locks in the run directory.
const mode_t kRunDirMode = 0755;
const mode_t kParentDirMode = 0755;
const mode_t kRunFileMode = 0640;

pid_t g_main_pid = 0;
volatile sig_atomic_t should_stop = 0;

void on_sigint(int) { should_stop = 1; }

// Logs the failure and gives the code to return: errno, or -1 without one.
int fail(const char* text) {
    const int code = errno != 0 ? errno : -1;
    log_service_error(text, code);
    return code;
}

// "/var/run/" under the product root, e.g. "/var/run/tolvane/tunneld_lock".
bool runtime_path(const std::string& tail, std::string& out) {
    out = std::string(productRootPrefix()) + "/var/run/" + tail;
    if (out.size() <= kMaxRuntimePath) return true;
    fprintf(stderr, "too big runtime path: %s\n", out.c_str());
    return false;
}

// Under a product root the levels above the run directory may be missing;
// in the real tree /var/run always exists.
void make_root_parents() {
    std::string path = productRootPrefix();
    if (path.empty()) return;
    for (const char* level : {"/var", "/var/run"}) {
        path = std::string(productRootPrefix()) + level;
        mkdir(path.c_str(), kParentDirMode);
    }
}

int parse_arguments(int argc, char** argv, bool& foreground) {
    foreground = false;
    if (argc > 2 || (argc == 2 && strcmp(argv[1], "-f") != 0)) {
        fprintf(stderr, "usage: %s [-f]\n", argv[0]);
        return -1;
    }
    foreground = argc == 2;
    return 0;
}

int detach() {
    errno = 0;
    pid_t child = fork();
    if (child < 0) return fail("fork failed");
    if (child > 0) _exit(0);
    if (setsid() < 0) return fail("setsid failed");
    int null = open("/dev/null", O_RDWR);
    if (null < 0) return fail("failed to open /dev/null");
    for (int fd = 0; fd <= 2; ++fd) {
        close(fd);
        dup2(null, fd);
    }
    if (null > 2) close(null);
    return 0;
}

int setup_signals() {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_sigint;
    sigemptyset(&action.sa_mask);
    errno = 0;
    if (sigaction(SIGINT, &action, nullptr) != 0) return fail("sigaction failed");
    // Every thread made later inherits the mask. SIGINT is blocked as well and
    // taken only by the main loop's wait, so a stop that arrives while timers
    // run is not consumed by the handler ahead of the wait.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGPIPE);
    sigaddset(&blocked, SIGINT);
    errno = pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    if (errno != 0) return fail("pthread_sigmask failed");
    return 0;
}

int change_to_program_dir() {
    char path[4096];
    errno = 0;
    ssize_t n = readlink("/proc/self/exe", path, sizeof path);
    bool ok = false;
    if (n < 1 || n > 4095) {
        fail("readlink failed");
    } else {
        path[n] = '\0';
        char* slash = strrchr(path, '/');
        if (path[0] == '/' && slash != nullptr) {
            slash[1] = '\0';
            ok = chdir(path) == 0;
            if (!ok) fail("chdir failed");
        }
    }
    if (ok) return 0;
    fprintf(stderr, "failed to change directory\n");
    return -1;
}

int make_run_dir() {
    std::string dir;
    if (!runtime_path(service_run_subdir, dir)) return -1;
    make_root_parents();
    errno = 0;
    if (mkdir(dir.c_str(), kRunDirMode) == 0) {
        // The process umask must not narrow what the tools rely on.
        chmod(dir.c_str(), kRunDirMode);
        return 0;
    }
    if (errno == EEXIST) return 0;
    return fail("failed to create run directory");
}

int take_instance_lock(std::string& lockPath, int& lockFd) {
    if (!runtime_path(std::string(service_run_subdir) + service_name + "_lock", lockPath)) return -1;
    errno = 0;
    lockFd = open(lockPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kRunFileMode);
    if (lockFd < 0) return fail("failed to open a lock file");
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(lockFd, F_SETLK, &lock) != 0) {
        const int code = fail("failed to obtain a lock, likely another instance of daemon is already running");
        close(lockFd);
        lockFd = -1;
        return code;
    }
    return 0;
}

int create_run_marker(std::string& markerPath) {
    if (!runtime_path(std::string(service_run_subdir) + service_name + "_is_running", markerPath)) return -1;
    int fd = open(markerPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kRunFileMode);
    if (fd < 0) {
        log_service_error("failed to create running file", errno);
        return -1;
    }
    close(fd);
    return 0;
}

void main_loop() {
    sigset_t wakeups;
    sigemptyset(&wakeups);
    sigaddset(&wakeups, SIGINT);
    sigaddset(&wakeups, SIGUSR1);
    while (!should_stop) {
        struct timespec wait = {service_cb_check_pending_tasks(), 0};
        // SIGUSR1, a timeout or an interruption: the queue is looked at again.
        if (sigtimedwait(&wakeups, nullptr, &wait) == SIGINT) break;
    }
}

}  // namespace

pid_t service_main_pid() { return g_main_pid; }

void stop_service() {
    if (g_main_pid > 0) kill(g_main_pid, SIGINT);
}

void force_recheck_pending_tasks() {
    if (g_main_pid > 0) kill(g_main_pid, SIGUSR1);
}

void force_recheck_timers() { force_recheck_pending_tasks(); }

int service_cb_initialize() {
    if (!timers_init()) return -1;
    const MRV_STATUS status = VPN_Init();
    if (status != MRV_OK) timers_fini();
    return status;
}

int service_cb_finalize() {
    VPN_Fini();
    timers_fini();
    return 0;
}

int service_cb_check_pending_tasks() { return check_timers(); }

int unix_service_main(int argc, char** argv) {
    bool foreground;
    int rc = parse_arguments(argc, argv, foreground);
    if (rc == 0 && !foreground) rc = detach();
    if (rc == 0) rc = setup_signals();
    if (rc == 0) rc = change_to_program_dir();
    if (rc == 0) rc = make_run_dir();
    std::string lockPath;
    int lockFd = -1;
    if (rc == 0) rc = take_instance_lock(lockPath, lockFd);
    if (rc != 0) return rc;

    g_main_pid = getpid();
    rc = service_cb_initialize();
    if (rc != 0) {
        log_service_error("initialization failed", rc);
        return rc;
    }
    std::string markerPath;
    if (create_run_marker(markerPath) != 0) {
        // Nothing may be left half running: the stages stop in order.
        service_cb_finalize();
        return -1;
    }

    main_loop();

    service_cb_finalize();
    unlink(markerPath.c_str());
    unlink(lockPath.c_str());
    close(lockFd);
    return 0;
}
