/* The module host: "loading the module" is starting this program with the
 * module parameters as name=value arguments, as insmod takes them. It loads
 * the module, serves its device and, normally, captures the host's IPv4
 * traffic through NFQUEUE, until SIGINT or SIGTERM; then it unloads it.
 * Host options start with "--"; they are all in k_options below. The
 * program's main (host_main.c) runs it with the dispatcher; the tests' host
 * runs it with one of their dispatch modes. */
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include "kdev/kdev_host.h"
#include "ki/ki.h"
#include "ki/ki_nfqueue.h"
#include "kmod/kmod_host.h"
#include "pktcore/host.h"
#include "pktcore/pcap.h"
#include "pktcore/pktcore.h"
#include "pktcore/pktcore_dev.h"
#include "prodinfo.h"

#define DEFAULT_MARK 0x4b4du
#define DEFAULT_PACKET_NICE (-10)

typedef struct host_options {
    int capture;                                 /* NFQUEUE capture (the normal operation) */
    uint32_t queue;                              /* first queue of the range */
    uint32_t mark;                               /* of the packets the host sends itself */
    int forward;                                 /* queue forwarded packets too */
    const char* plugin_dir;                      /* kernel crypto plug-ins; none: the product's lib/ */
    uint32_t reader_poll_usec, worker_poll_usec; /* see ki_set_reader_poll, ki_set_busy_poll */
    int packet_nice;                             /* see ki_set_packet_nice */
    int help;
} host_options_t;

static int number(const char* text, uint32_t* out) {
    char* end;
    unsigned long v = strtoul(text, &end, 0);
    if (!*text || *text == '-' || *end || v > 0xFFFFFFFFul) return 0;
    *out = (uint32_t)v;
    return 1;
}

static int set_no_capture(host_options_t* o, const char* v) {
    (void)v;
    o->capture = 0;
    return 1;
}
static int set_queue(host_options_t* o, const char* v) { return number(v, &o->queue) && o->queue <= 65535; }
static int set_mark(host_options_t* o, const char* v) { return number(v, &o->mark) && o->mark != 0; }
static int set_no_forward(host_options_t* o, const char* v) {
    (void)v;
    o->forward = 0;
    return 1;
}
static int set_plugin_dir(host_options_t* o, const char* v) {
    o->plugin_dir = v;
    return *v != 0;
}
static int set_reader_poll(host_options_t* o, const char* v) {
    return number(v, &o->reader_poll_usec) && o->reader_poll_usec <= KI_BUSY_POLL_MAX_USEC;
}
static int set_worker_poll(host_options_t* o, const char* v) {
    return number(v, &o->worker_poll_usec) && o->worker_poll_usec <= KI_BUSY_POLL_MAX_USEC;
}
static int set_packet_nice(host_options_t* o, const char* v) {
    char* end;
    long n = strtol(v, &end, 10);
    if (!*v || *end || n < -20 || n > 19) return 0;
    o->packet_nice = (int)n;
    return 1;
}
static int set_help(host_options_t* o, const char* v) {
    (void)v;
    o->help = 1;
    return 1;
}

/* The host's options: one table, read by the parser and the usage text. */
static const struct host_option {
    const char* name;
    const char* value; /* the value's name in the usage, none for a flag */
    const char* help;
    int (*set)(host_options_t* o, const char* value);
} k_options[] = {
    {"--no-capture", NULL, "do not capture traffic: only serve the device (tests)", set_no_capture},
    {"--nfqueue", "N", "first NFQUEUE queue of the range, one queue per worker CPU (default 0)", set_queue},
    {"--nfqueue-mark", "M", "mark of the packets the host sends itself, which the rules skip (default 0x4b4d)",
     set_mark},
    {"--no-forward", NULL, "do not queue forwarded packets (no bridge or forward hooks)", set_no_forward},
    {"--plugin-dir", "DIR", "where kernel crypto plug-ins are loaded from (default: the product's lib/)",
     set_plugin_dir},
    {"--reader-poll", "USEC",
     "an NFQUEUE reader that ran out of packets polls this long for more before it sleeps: lower latency "
     "(no idle CPU to wake on the next packet's path) for more CPU (0 to 10000, default 0: only one that "
     "took a run of packets since it last slept polls, briefly)",
     set_reader_poll},
    {"--worker-poll", "USEC", "the same for a worker (0 to 10000, default 0: the same)", set_worker_poll},
    {"--packet-nice", "N",
     "nice value of the workers and readers, which stand in for a kernel's packet path: on a busy machine "
     "they are not left waiting behind other programs (-20 to 19, default -10; 0 leaves them as the host)",
     set_packet_nice},
    {"--help", NULL, "show this text and exit", set_help},
};
#define OPTION_COUNT (sizeof k_options / sizeof k_options[0])

static void usage(FILE* out) {
    fprintf(out,
            "Usage: pktcore [PARAMETER=VALUE]... [OPTION]...\n"
            "Loads the packet module: serves its device, /var/run/tolvane/pktcore (under $TOLVANE_ROOT\n"
            "when set), and captures this host's IPv4 traffic through NFQUEUE, one queue per worker CPU,\n"
            "with iptables rules installed at start and removed at stop (needs root). Runs until SIGINT\n"
            "or SIGTERM, then unloads the module.\n\n"
            "Module parameters, as insmod takes them:\n");
    for (size_t i = 0; pktcore_param_info(i); i++) {
        const pktcore_param_info_t* p = pktcore_param_info(i);
        fprintf(out, "parm:           %s:%s (%s)\n", p->name, p->help, p->type);
    }
    fprintf(out, "\nOptions:\n");
    for (size_t i = 0; i < OPTION_COUNT; i++) {
        char left[40];
        snprintf(left, sizeof left, "%s%s%s", k_options[i].name, k_options[i].value ? "=" : "",
                 k_options[i].value ? k_options[i].value : "");
        fprintf(out, "  %-22s %s\n", left, k_options[i].help);
    }
}

static int host_option(const char* arg, host_options_t* o) {
    for (size_t i = 0; i < OPTION_COUNT; i++) {
        size_t n = strlen(k_options[i].name);
        if (strncmp(arg, k_options[i].name, n) != 0) continue;
        const char* value = NULL;
        if (k_options[i].value) {
            if (arg[n] != '=') continue;
            value = arg + n + 1;
        } else if (arg[n] != 0) {
            continue;
        }
        if (k_options[i].set(o, value)) return 1;
        fprintf(stderr, "pktcore: bad value in '%s'\n", arg);
        return 0;
    }
    fprintf(stderr, "pktcore: unknown option '%s' (see --help)\n", arg);
    return 0;
}

/* Module parameters first, in any order with the options: all of them are
 * read before the module loads. */
static int read_arguments(int argc, char** argv, host_options_t* opts) {
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-h") == 0 || strncmp(argv[i], "--", 2) == 0) {
            if (strcmp(argv[i], "-h") == 0) argv[i] = "--help";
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

/* Kernel log levels map one to one onto syslog priorities. */
static void log_sink(int level, const char* text, void* arg) {
    (void)arg;
    fputs(text, stderr);
    fflush(stderr);
    syslog(LOG_KERN | (level >= 0 ? level : LOG_WARNING), "%s", text);
}

/* One queue per worker; like the workers, no reader is bound to a CPU. */
static int start_capture(const host_options_t* o, char* err, size_t errlen) {
    int n = pcap_worker_count();
    if (n > KI_NFQ_MAX_QUEUES) n = KI_NFQ_MAX_QUEUES;
    if (o->queue + (uint32_t)n - 1 > 65535u) {
        snprintf(err, errlen, "NFQUEUE queues %u to %u: past 65535", o->queue, o->queue + (uint32_t)n - 1);
        return -1;
    }
    ki_nfq_config_t cfg = {(uint16_t)o->queue, (uint16_t)n, NULL, o->mark, o->forward, 1, pcap_ring_busy};
    if (ki_nfq_start(&cfg, err, errlen) != 0) return -1;
    fprintf(stderr, "pktcore: capturing through NFQUEUE %u-%u\n", o->queue, o->queue + (uint32_t)n - 1);
    return 0;
}

int pktcore_host_run(int argc, char** argv, const pcap_disp_override_t* dispatch) {
    host_options_t opts = {1, 0, DEFAULT_MARK, 1, NULL, 0, 0, DEFAULT_PACKET_NICE, 0};
    if (!read_arguments(argc, argv, &opts)) return 1;
    if (opts.help) {
        usage(stdout);
        return 0;
    }
    openlog("pktcore", LOG_NDELAY, LOG_KERN);
    ki_set_log_sink(log_sink, NULL);

    /* Every thread the module starts inherits the blocked set; only sigwait takes them. */
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, NULL);
    signal(SIGPIPE, SIG_IGN);

    ki_set_packet_nice(opts.packet_nice);
    ki_set_reader_poll(opts.reader_poll_usec);
    ki_set_busy_poll(opts.worker_poll_usec);
    int rc = init_module();
    if (rc != 0) {
        fprintf(stderr, "pktcore: loading failed (%d)\n", rc);
        return 1;
    }
    pcap_disp_set_override(dispatch);
    char path[4096], err[256] = "";
    /* Kernel crypto plug-ins are loaded into the host on request, as modprobe
     * would load them. Their loader starts first: a client that sees the
     * module's device may ask for a plug-in at once. */
    if (!kmod_host_start(opts.plugin_dir ? opts.plugin_dir : agentLibDir(), err, sizeof err)) {
        fprintf(stderr, "pktcore: %s\n", err);
        cleanup_module();
        return 1;
    }
    kdev_server_t* dev = NULL;
    if (!kdev_device_path("pktcore", path, sizeof path))
        snprintf(err, sizeof err, "the device path is too long");
    else
        dev = kdev_server_start(path, &pktcore_dev_ops, err, sizeof err);
    if (!dev) {
        fprintf(stderr, "pktcore: %s\n", err);
        kmod_host_stop();
        cleanup_module();
        return 1;
    }
    if (opts.capture && start_capture(&opts, err, sizeof err) != 0) {
        fprintf(stderr, "pktcore: %s\n", err);
        kdev_server_stop(dev);
        kmod_host_stop();
        cleanup_module();
        return 1;
    }
    int sig = 0;
    sigwait(&stop, &sig);
    kdev_server_stop(dev);
    kmod_host_stop();
    /* No new packets first; the module then hands back what it holds. */
    if (opts.capture) ki_nfq_quiesce();
    cleanup_module();
    if (opts.capture) {
        ki_nfq_stats_t st;
        ki_nfq_get_stats(&st);
        fprintf(stderr,
                "pktcore: NFQUEUE: %llu packets in %llu receive calls, %llu verdicts in %llu calls (%llu with bytes), "
                "%llu packets sent in %llu calls (%llu not sent)\n",
                (unsigned long long)st.packets, (unsigned long long)st.receive_calls, (unsigned long long)st.verdicts,
                (unsigned long long)st.verdict_calls, (unsigned long long)st.with_bytes, (unsigned long long)st.sent,
                (unsigned long long)st.send_calls, (unsigned long long)st.send_errors);
        ki_nfq_stop();
    }
    pcap_disp_set_override(NULL);
    closelog();
    return 0;
}
