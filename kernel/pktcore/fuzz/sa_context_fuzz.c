/* SA contexts as the daemon sends them (the input of mrv_sadb_add_sa_wrapper:
 * protocol, kind, serialized context), installed into the loaded module and
 * then used: an installed outbound SA protects a packet, an inbound one takes
 * a packet back. The database is cleared after every input. Seeds name the
 * first three instances the target opens (NULL, NULL, LZS). */
#include "../src/sadb_internal.h"
#include "pktcore/pmodule.h"
#include "sa_fuzz_common.h"

int LLVMFuzzerInitialize(int* argc, char*** argv);
int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int LLVMFuzzerInitialize(int* argc, char*** argv) {
    (void)argc;
    (void)argv;
    if (!sa_fuzz_load()) return -1;
    /* 0x100001, 0x100002: NULL; 0x100003: LZS */
    if (!sa_fuzz_open_builtin(CP_ALG_NULL) || !sa_fuzz_open_builtin(CP_ALG_NULL) || !sa_fuzz_open_builtin(CP_ALG_LZS))
        return -1;
    return 0;
}

static int use(sa_node_t* n, void* arg) {
    (void)arg;
    __sa_base_t* c = sa_of_idx_node(n);
    if (sa_kind(c->flags) == SA_KIND_DEL) return 0;
    in_out_context_t* ctx = io_of(c);
    uint8_t pkt[120];
    for (unsigned i = 0; i < sizeof pkt; i++) pkt[i] = (uint8_t)(i * 13);
    pkt[0] = 0x45;
    ki_store_be16(pkt + 2, sizeof pkt);
    pkt[9] = 17;
    pcap_data_t* b = ki_alloc_skb(64 + sizeof pkt + 64, 1);
    if (!b) return 0;
    ki_skb_reserve(b, 64);
    ki_memcpy(ki_skb_put(b, sizeof pkt), pkt, sizeof pkt);
    ki_skb_reset_network_header(b);
    uint32_t st[2] = {0, 0};
    uint32_t udp = sa_udp_len(c->flags) == 16 ? 16 : sa_udp_len(c->flags) == 8 ? 8 : 0;
    if (sa_kind(c->flags) == SA_KIND_OUT)
        c->pmodule->encapsulate(&b, udp, ctx, &st[0]);
    else
        c->pmodule->decapsulate(&b, udp, ctx, st);
    _pcap_free_chain(b);
    return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1u << 16) return 0;
    if (mrv_sadb_add_sa(data, (uint32_t)size)) _btree_walk_recursive(_idx_tree.root, use, NULL);
    mrv_sadb_clear();
    if (sadb_context_count() != 0) __builtin_trap(); /* nothing may be left behind */
    return 0;
}
