/* Load and unload of the module: the middle layer between the device, the
 * subsystems and the capture layer. */
#include "pktcore/kapi_drv_base.h"
#include "pktcore/kern_wrap.h"
#include "pktcore/pktcore.h"
#include "pktcore/subsystems.h"

void pktcore_params_apply(void);
void pktcore_params_report(void);

#define KAPI_SOFT_LIMIT 0x1FFFFFu
#define KAPI_HARD_EXTRA 4095u

static ki_kmem_cache_t* arp_pkt_cache;
static ki_kmem_cache_t* in_pkt_cache;
static ki_kmem_cache_t* out_pkt_cache;
static int g_bridge_hooks;

/* ---- packet rings ---- */
static void** g_rings[PKTCORE_RING_COUNT];
static uint32_t g_ring_slots;

int process_threads_init(void) {
    g_ring_slots = pkt_core_param_pkt_queue();
    for (int i = 0; i < PKTCORE_RING_COUNT; i++) {
        g_rings[i] = _ki_kzalloc(sizeof(void*) * g_ring_slots, 1);
        if (!g_rings[i]) {
            /* A ring without its slot array would fault at the first packet. */
            pcap_stop_threads();
            return 0;
        }
    }
    return 1;
}

void pcap_stop_threads(void) {
    for (int i = 0; i < PKTCORE_RING_COUNT; i++) {
        _ki_kfree(g_rings[i]);
        g_rings[i] = NULL;
    }
}

uint32_t pcap_ring_slots(void) { return g_rings[0] ? g_ring_slots : 0; }

/* ---- capture layer ---- */
void free_packet_caches(void) {
    ki_kmem_cache_destroy(out_pkt_cache);
    ki_kmem_cache_destroy(in_pkt_cache);
    ki_kmem_cache_destroy(arp_pkt_cache);
    out_pkt_cache = in_pkt_cache = arp_pkt_cache = NULL;
}

int pcap_init(uint32_t arp_size, uint32_t in_size, uint32_t out_size, int bridge) {
    if (arp_size) {
        arp_pkt_cache = ki_kmem_cache_create("arp_pkt_cache", arp_size + 24, 4);
        if (!arp_pkt_cache) return -1;
    }
    in_pkt_cache = ki_kmem_cache_create("in_pkt_cache", in_size + 24, 4);
    if (!in_pkt_cache) goto fail;
    out_pkt_cache = ki_kmem_cache_create("out_pkt_cache", out_size + 20, 4);
    if (!out_pkt_cache) goto fail;
    /* Worker threads and the capture hooks attach here once the capture layer exists. */
    g_bridge_hooks = bridge != 0;
    return 0;
fail:
    free_packet_caches();
    return -1;
}

void pcap_fini(void) {}

void hooks_fini(void) { g_bridge_hooks = 0; }

/* ---- load and unload ---- */
int pcap_wrap_init(void) {
    uint32_t policy = pkt_core_param_pcap_defcfg();
    _pkt_core_params.default_policy = policy == 0 ? 0 : policy == 1 ? 1 : 2;
    _pkt_core_params.filth_max_count = pkt_core_param_filth_max_count();
    _pkt_core_params.filth_line_size = pkt_core_param_filth_line_size();
    _pkt_core_params.diffserv = pkt_core_param_diffserv() ? 1 : 0;
    _pkt_core_params.features = pkt_core_param_features();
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
