/* The module host: "loading the module" is starting this program with the
 * module parameters as name=value arguments. It loads the module, serves its
 * device until SIGINT or SIGTERM, then unloads it. */
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include "kdev/kdev_host.h"
#include "ki/ki.h"
#include "pktcore/pktcore.h"
#include "pktcore/pktcore_dev.h"

/* Kernel log levels map one to one onto syslog priorities. */
static void log_sink(int level, const char* text, void* arg) {
    (void)arg;
    fputs(text, stderr);
    fflush(stderr);
    syslog(LOG_KERN | (level >= 0 ? level : LOG_WARNING), "%s", text);
}

static int set_params(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        char name[64];
        const char* eq = strchr(argv[i], '=');
        size_t n = eq ? (size_t)(eq - argv[i]) : strlen(argv[i]);
        if (n == 0 || n >= sizeof name) {
            fprintf(stderr, "pktcore: bad parameter '%s'\n", argv[i]);
            return 0;
        }
        memcpy(name, argv[i], n);
        name[n] = 0;
        int rc = pktcore_param_set(name, eq ? eq + 1 : NULL);
        if (rc == -2) {
            fprintf(stderr, "pktcore: Unknown parameter `%s'\n", name);
            return 0;
        }
        if (rc != 0) {
            fprintf(stderr, "pktcore: invalid value for parameter '%s'\n", name);
            return 0;
        }
    }
    return 1;
}

int main(int argc, char** argv) {
    openlog("pktcore", LOG_NDELAY, LOG_KERN);
    ki_set_log_sink(log_sink, NULL);
    if (!set_params(argc, argv)) return 1;

    /* Every thread the module starts inherits the blocked set; only sigwait takes them. */
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, NULL);
    signal(SIGPIPE, SIG_IGN);

    int rc = init_module();
    if (rc != 0) {
        fprintf(stderr, "pktcore: loading failed (%d)\n", rc);
        return 1;
    }
    char path[4096], err[256];
    kdev_server_t* dev = NULL;
    if (kdev_device_path("pktcore", path, sizeof path)) dev = kdev_server_start(path, &pktcore_dev_ops, err, sizeof err);
    if (!dev) {
        fprintf(stderr, "pktcore: %s\n", err);
        cleanup_module();
        return 1;
    }
    int sig = 0;
    sigwait(&stop, &sig);
    kdev_server_stop(dev);
    cleanup_module();
    closelog();
    return 0;
}
