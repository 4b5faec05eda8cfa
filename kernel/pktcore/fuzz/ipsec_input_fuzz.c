/* Inbound IPsec packets of any content through the decapsulations of fixed
 * SAs: ESP with the NULL cipher (with and without integrity, with an
 * ESP-in-UDP header), AH, and IPComp with LZS and with deflate, so that the
 * padding, trailer, option and decompression readers meet arbitrary bytes.
 * data[0] picks the SA (and whether the packet is chained in two buffers),
 * the rest is the IPv4 packet as the dispatcher hands it over: a header whose
 * length lies within the packet. */
#include "pktcore/pmodule.h"
#include "sa_fuzz_common.h"

int LLVMFuzzerInitialize(int* argc, char*** argv);
int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

#define SA_COUNT 6
static in_out_context_t* g_sa[SA_COUNT];
static const uint32_t g_udp[SA_COUNT] = {0, 0, 8, 0, 0, 0};

int LLVMFuzzerInitialize(int* argc, char*** argv) {
    (void)argc;
    (void)argv;
    if (!sa_fuzz_load()) return -1;
    uint64_t null1 = sa_fuzz_open_builtin(CP_ALG_NULL), null2 = sa_fuzz_open_builtin(CP_ALG_NULL);
    uint64_t lzs = sa_fuzz_open_builtin(CP_ALG_LZS), def = sa_fuzz_open_builtin(CP_ALG_DEFLATE);
    const uint32_t leader = SA_F_LEADER, integ2 = 2u << SA_F_INTEG_SHIFT;
    sa_writer_t w;
    /* No replay mode: a number seen before must not hide the readers behind it. */
    sa_fuzz_inbound(&w, '2', leader | integ2, 0, 1, 0x11, 16, 16, 12, null1, null2);
    if (!mrv_sadb_add_sa(w.b, w.n)) return -1;
    sa_fuzz_inbound(&w, '2', leader, 0, 2, 0x12, 1, 8, 0, null1, 0);
    if (!mrv_sadb_add_sa(w.b, w.n)) return -1;
    sa_fuzz_inbound(&w, '2', leader | integ2 | (2u << SA_F_REPLAY_SHIFT), 64, 3, 0x13, 8, 8, 16, null1, null2);
    if (!mrv_sadb_add_sa(w.b, w.n)) return -1;
    sa_fuzz_inbound(&w, '3', leader, 0, 4, 0x14, 0, 0, 12, 0, null2);
    if (!mrv_sadb_add_sa(w.b, w.n)) return -1;
    sa_fuzz_inbound(&w, 'l', leader | SA_F_PARALLEL, 0, 5, 0x15, 0, 0, 0, lzs, 0);
    if (!mrv_sadb_add_sa(w.b, w.n)) return -1;
    sa_fuzz_inbound(&w, 'l', leader, 0, 6, 0x16, 0, 0, 0, def, 0);
    if (!mrv_sadb_add_sa(w.b, w.n)) return -1;
    for (uint32_t i = 0; i < SA_COUNT; i++)
        if (!(g_sa[i] = mrv_sadb_find_sa_by_idx(i + 1))) return -1;
    return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 21 || size > 70000) return 0;
    uint32_t pick = (data[0] & 0x7Fu) % SA_COUNT, chained = data[0] & 0x80u;
    const uint8_t* ip = data + 1;
    uint32_t len = (uint32_t)size - 1, h = (ip[0] & 0x0Fu) * 4u;
    if ((ip[0] >> 4) != 4 || h < 20 || h > len) return 0;
    uint32_t first = chained && len > h + 8 ? h + (len - h) / 2 : len;
    pcap_data_t* b = ki_alloc_skb(64 + first + 32, 1);
    if (!b) return 0;
    ki_skb_reserve(b, 64);
    ki_memcpy(ki_skb_put(b, first), ip, first);
    ki_skb_reset_network_header(b);
    if (first < len) {
        /* The rest as a further buffer with an IPv4 header of its own (a fragment). */
        pcap_data_t* f = ki_alloc_skb(20 + len - first, 1);
        if (!f) {
            _pcap_free_chain(b);
            return 0;
        }
        uint8_t* fh = ki_skb_put(f, 20 + len - first);
        ki_memcpy(fh, ip, 20);
        fh[0] = 0x45;
        ki_memcpy(fh + 20, ip + first, len - first);
        ki_skb_reset_network_header(f);
        b->next = f;
    }
    uint32_t st[2] = {0, 0};
    g_sa[pick]->c.pmodule->decapsulate(&b, g_udp[pick], g_sa[pick], st);
    _pcap_free_chain(b);
    return 0;
}
