/* Load and unload of the module: the middle layer between the device, the
 * subsystems and the capture layer. */
#include "pktcore/kapi_drv_base.h"
#include "pktcore/kern_wrap.h"
#include "pktcore/pcap.h"
#include "pktcore/pktcore.h"
#include "pktcore/subsystems.h"

void pktcore_params_apply(void);
void pktcore_params_report(void);

#define KAPI_SOFT_LIMIT 0x1FFFFFu
#define KAPI_HARD_EXTRA 4095u

static int g_bridge_hooks;
static int g_arp_hooks;

int pcap_create_caches(int arp);

/* Packet caches, worker threads and hooks; undone in reverse on a failure. */
int pcap_init(uint32_t arp_size, uint32_t in_size, uint32_t out_size, int bridge) {
    (void)in_size;
    (void)out_size;
    /* The records are host structures: their sizes come from their layout. */
    if (!pcap_create_caches(arp_size != 0)) {
        free_packet_caches();
        return -1;
    }
    int rc = pcap_spawn_threads(pkt_core_param_threads_mask());
    if (rc != 0) {
        free_packet_caches();
        return rc;
    }
    g_arp_hooks = arp_size != 0;
    rc = pcap_hooks_init(g_arp_hooks);
    if (rc == 0 && bridge) {
        rc = pcap_br_hooks_init();
        if (rc != 0)
            pcap_hooks_fini(g_arp_hooks);
        else
            g_bridge_hooks = 1;
    }
    if (rc != 0) {
        pcap_stop_workers();
        free_packet_caches();
        return rc;
    }
    return 0;
}

void pcap_fini(void) {}

void hooks_fini(void) {
    if (g_bridge_hooks) pcap_br_hooks_fini();
    g_bridge_hooks = 0;
    pcap_hooks_fini(g_arp_hooks);
}

/* ---- load and unload ---- */
int pcap_wrap_init(void) {
    uint32_t policy = pkt_core_param_pcap_defcfg();
    _pkt_core_params.default_policy = policy == 0 ? 0 : policy == 1 ? 1 : 2;
    _pkt_core_params.filth_max_count = pkt_core_param_filth_max_count();
    _pkt_core_params.filth_line_size = pkt_core_param_filth_line_size();
    _pkt_core_params.diffserv = pkt_core_param_diffserv() ? 1 : 0;
    _pkt_core_params.features = pkt_core_param_features();
    pcap_overflow_init();
    if (!ksystem_init()) return -1;
    pktcore_params_report();
    if (!kapi_init(KAPI_SOFT_LIMIT, KAPI_HARD_EXTRA)) {
        ksystem_fini();
        return -1;
    }
    if (!mrv_kern_init(&_pkt_core_params)) {
        kapi_fini();
        ksystem_fini();
        return -1;
    }
    int rc = pcap_init(8, 48, 104, 1);
    if (rc != 0) {
        mrv_kern_fini();
        kapi_fini();
        ksystem_fini();
        return rc;
    }
    kern_wrap_require_module(&pcap_wrap_required);
    return 0;
}

void pcap_wrap_fini(void) {
    pcap_fini();
    mrv_kern_fini();
    kapi_fini();
    ksystem_fini();
}

int init_module(void) {
    ki_mod_set_unloading(0);
    pktcore_params_apply();
    if (!process_threads_init()) return -12; /* ENOMEM */
    int rc = pcap_wrap_init();
    if (rc != 0) {
        pcap_stop_threads();
        return rc;
    }
    rc = kapi_attach();
    if (rc < 0) {
        hooks_fini();
        pcap_stop_threads();
        pcap_wrap_fini();
        free_packet_caches();
        return rc;
    }
    return 0;
}

void cleanup_module(void) {
    kapi_detach();
    ki_mod_set_unloading(1);
    hooks_fini();
    pcap_stop_threads();
    pcap_wrap_fini();
    free_packet_caches();
}
