/* Captured packets of any content through both dispatchers. Inbound: the
 * header checks, the classification, ESP to this host with the SPI lookup
 * and the decapsulation of a fixed tunnel SA (NULL cipher and integrity),
 * ESP in UDP recognition, ICMP path MTU messages, fragments and their
 * reassembly, the inner packet's checks and the filter stage with its
 * bundle. Outbound, the same bytes as a packet the host sends: the header
 * checks, fragments decided on their first one or joined, the bundle's MTU
 * (fragmentation, ICMP answers) and the tunnel SA's encapsulation. The
 * input is the IPv4 packet as the capture hooks see it. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "ki/ki.h"
#include "ki/ki_byteorder.h"
#include "ki/ki_inject.h"
#include "pktcore/filt.h"
#include "pktcore/filt_bundle.h"
#include "pktcore/niid.h"
#include "sa_fuzz_common.h"

int LLVMFuzzerInitialize(int* argc, char*** argv);
int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static ki_net_device_t g_dev;

/* A set-up that fails leaves nothing to fuzz: say so rather than run empty. */
static int set_up_failed(int step) {
    fprintf(stderr, "pktcore_fuzz_disp_in: set-up step %d failed\n", step);
    return -1;
}

static int le_put(uint8_t* p, uint32_t v) {
    ki_store_le32(p, v);
    return 4;
}

int LLVMFuzzerInitialize(int* argc, char*** argv) {
    (void)argc;
    (void)argv;
    ki_set_log_sink(sa_fuzz_quiet, NULL);
    pktcore_param_set("threads_mask", "1");
    pktcore_param_set("pcap_defcfg", "0");
    ki_inject_start();
    if (init_module() != 0) return set_up_failed(1);
    uint64_t null1 = sa_fuzz_open_builtin(CP_ALG_NULL), null2 = sa_fuzz_open_builtin(CP_ALG_NULL);
    if (!null1 || !null2) return set_up_failed(2);
    const uint32_t flags = SA_F_LEADER | SA_F_TUNNEL | (2u << SA_F_INTEG_SHIFT);
    sa_writer_t w;
    sa_fuzz_context(&w, '2', 0, flags | SA_KIND_OUT, 0, 1, 0x11000000u, 0x100, 16, 16, 12, null1, null2);
    if (!mrv_sadb_add_sa(w.b, w.n)) return set_up_failed(3);
    sa_fuzz_context(&w, '2', 1, flags, 0, 2, 0x11000000u, 0x100, 16, 16, 12, null1, null2);
    if (!mrv_sadb_add_sa(w.b, w.n)) return set_up_failed(4);

    /* This host is 192.0.2.2 on fz0. */
    uint8_t t[64], *p = t;
    p += le_put(p, 1);
    p += le_put(p, 1);
    const uint8_t addr[4] = {192, 0, 2, 2};
    memcpy(p, addr, 4);
    p += 4;
    p += le_put(p, 3);
    memcpy(p, "fz0", 3);
    p += 3;
    *p++ = 1; /* captured */
    if (niid_update(t, (uint32_t)(p - t)) != 1) return set_up_failed(5);
    strcpy(g_dev.name, "fz0");
    g_dev.hard_header_len = 14;
    g_dev.has_header_ops = 1;
    g_dev.mtu = 1500;
    g_dev.ifindex = 2;

    /* One applying filter over everything, its bundle the tunnel SA. */
    sfilt_t* f = filt_alloc_sfilter(2, FILT_ACTION_APPLY_DROP, 0, 0, 0, "fz", 2);
    if (!f) return set_up_failed(6);
    f->f.handle[0] = 1;
    f->sel->split = 1;
    for (int i = 0; i < 2; i++) {
        f->sel->ranges[i].low.addr = f->sel->ranges[i].low.pp = 0;
        f->sel->ranges[i].high.addr = f->sel->ranges[i].high.pp = 0xFFFFFFFFu;
    }
    if (!filt_push_static_filter(f, FILT_KIND_ORDINARY, NULL)) return set_up_failed(7);
    uint8_t b[64];
    p = b;
    p += le_put(p, 1);
    p += le_put(p, 1);
    p += le_put(p, 2);
    p += le_put(p, 2);
    p += le_put(p, 1);
    for (int i = 0; i < 2; i++) {
        p += le_put(p, 0);
        p += le_put(p, 0);
        p += le_put(p, 0xFFFFFFFFu);
        p += le_put(p, 0xFFFFFFFFu);
    }
    p += le_put(p, 0);
    const uint32_t handle[2] = {1, 0};
    filt_t* found = sfilt_find_by_handle(handle, 0);
    if (!found || filt_attach_bundle(found, b, (uint32_t)(p - b), 0) != 1) return set_up_failed(8);
    return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65535) return 0;
    ki_inject_clear();
    ki_inject_packet(KI_NFPROTO_IPV4, KI_NF_INET_PRE_ROUTING, data, (uint32_t)size, 0, 0x0800, &g_dev, NULL, 1);
    /* A fragment the reassembler holds has no outcome until its datagram is done. */
    ki_inject_wait(1, 50);
    ki_inject_clear();
    ki_inject_packet(KI_NFPROTO_IPV4, KI_NF_INET_POST_ROUTING, data, (uint32_t)size, 0, 0x0800, NULL, &g_dev, 2);
    ki_inject_wait(1, 50);
    return 0;
}
