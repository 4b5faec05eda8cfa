/* The module host: "loading the module" is starting this program with the
 * module parameters as name=value arguments. It loads the module, serves its
 * device until SIGINT or SIGTERM, then unloads it. Host options (not module
 * parameters) start with "--":
 *   --nfqueue=N        capture real traffic through NFQUEUE queue N
 *   --nfqueue-mark=M   the mark of packets the host sends itself (default 0x4b4d)
 *   --no-forward       do not queue forwarded packets
 *   --plugin-dir=DIR   where kernel crypto plug-ins are loaded from (default: the product's lib/) */
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include "kdev/kdev_host.h"
#include "kmod/kmod_host.h"
#include "prodinfo.h"
#include "ki/ki_nfqueue.h"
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

typedef struct host_options {
    int nfqueue; /* -1: no capture back end */
    uint32_t mark;
    int forward;
    const char* plugin_dir;
} host_options_t;

static int number(const char* text, uint32_t* out) {
    char* end;
    unsigned long v = strtoul(text, &end, 0);
    if (!*text || *end || v > 0xFFFFFFFFul) return 0;
    *out = (uint32_t)v;
    return 1;
}

static int host_option(const char* arg, host_options_t* o) {
    uint32_t v;
    if (strncmp(arg, "--nfqueue=", 10) == 0 && number(arg + 10, &v) && v <= 65535) {
        o->nfqueue = (int)v;
        return 1;
    }
    if (strncmp(arg, "--nfqueue-mark=", 15) == 0 && number(arg + 15, &v) && v) {
        o->mark = v;
        return 1;
    }
    if (strncmp(arg, "--plugin-dir=", 13) == 0 && arg[13]) {
        o->plugin_dir = arg + 13;
        return 1;
    }
    if (strcmp(arg, "--no-forward") == 0) {
        o->forward = 0;
        return 1;
    }
    fprintf(stderr, "pktcore: bad option '%s'\n", arg);
    return 0;
}

static int set_params(int argc, char** argv, host_options_t* opts) {
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "--", 2) == 0) {
            if (!host_option(argv[i], opts)) return 0;
            continue;
        }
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
    host_options_t opts = {-1, 0x4b4d, 1, NULL};
    if (!set_params(argc, argv, &opts)) return 1;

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
    char path[4096], err[256] = "";
    kdev_server_t* dev = NULL;
    if (!kdev_device_path("pktcore", path, sizeof path))
        snprintf(err, sizeof err, "the device path is too long");
    else
        dev = kdev_server_start(path, &pktcore_dev_ops, err, sizeof err);
    if (!dev || !kmod_host_start(opts.plugin_dir ? opts.plugin_dir : agentLibDir(), err, sizeof err)) {
        fprintf(stderr, "pktcore: %s\n", err);
        if (dev) kdev_server_stop(dev);
        cleanup_module();
        return 1;
    }
    if (opts.nfqueue >= 0) {
        ki_nfq_config_t cfg = {(uint16_t)opts.nfqueue, opts.mark, opts.forward, 1};
        if (ki_nfq_start(&cfg, err, sizeof err) != 0) {
            fprintf(stderr, "pktcore: %s\n", err);
            kdev_server_stop(dev);
            cleanup_module();
            return 1;
        }
        fprintf(stderr, "pktcore: capturing through NFQUEUE %d\n", opts.nfqueue);
    }
    int sig = 0;
    sigwait(&stop, &sig);
    kdev_server_stop(dev);
    kmod_host_stop();
    /* No new packets first; the module then hands back what it holds. */
    if (opts.nfqueue >= 0) ki_nfq_quiesce();
    cleanup_module();
    if (opts.nfqueue >= 0) ki_nfq_stop();
    closelog();
    return 0;
}
