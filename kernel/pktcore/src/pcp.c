/* The IPComp protocol module (RFC 3173): compression of outbound IPv4
 * payloads and their decompression inbound. A packet that would not get
 * smaller is sent as it is, without IPComp header. The compressor is a
 * kernel algorithm instance (deflate or LZS); each worker compresses into
 * its own scratch buffer, reused from packet to packet. */
#include "ki/ki_byteorder.h"
#include "pktcore/ip_helpers.h"
#include "pktcore/ipsec.h"
#include "pktcore/ipsec_status.h"
#include "pktcore/pmodule.h"

#define PCP_HEADER 4u
#define PCP_ALLOC_CONTEXT 1u
/* Scratch buffers by CPU; a worker sits on its CPU, others may meet there. */
#define PCP_SCRATCH_SLOTS 64u

typedef struct pcp_scratch {
    KDISP_MUTEX lock;
    uint32_t size;
    uint8_t* buf;
} pcp_scratch_t;

static pcp_scratch_t g_scratch[PCP_SCRATCH_SLOTS];

static void pcp_fini(void) {
    for (uint32_t i = 0; i < PCP_SCRATCH_SLOTS; i++) {
        pcp_scratch_t* s = &g_scratch[i];
        _ki_kfree(s->buf);
        if (s->lock) i_KDISP_MUTEX_DESTROY(s->lock);
        s->buf = NULL;
        s->size = 0;
        s->lock = NULL;
    }
}

static int pcp_init(void) {
    for (uint32_t i = 0; i < PCP_SCRATCH_SLOTS; i++) {
        if (!_KDISP_MUTEX_INIT_USER(&g_scratch[i].lock)) {
            pcp_fini();
            return 0;
        }
    }
    return 1;
}

static pcp_scratch_t* scratch_take(void) {
    pcp_scratch_t* s = &g_scratch[(uint32_t)ki_get_cpu() % PCP_SCRATCH_SLOTS];
    i_KDISP_MUTEX_ENTER(s->lock);
    return s;
}

static void scratch_give(pcp_scratch_t* s) {
    i_KDISP_MUTEX_EXIT(s->lock);
    ki_put_cpu();
}

/* At least need bytes in the scratch buffer: 1, or 0 (no memory). */
static int scratch_ensure(pcp_scratch_t* s, uint32_t need) {
    if (s->size >= need) return 1;
    _ki_kfree(s->buf);
    s->size = 0;
    if (!(s->buf = _kdisp_malloc(need, PCP_ALLOC_CONTEXT))) return 0;
    s->size = need;
    return 1;
}

static uint32_t pcp_get_spi(const uint8_t* hdr) { return ki_load_le16(hdr + 2); }

static uint32_t pcp_encap_size(uint32_t udp_len, uint32_t len, const in_out_context_t* ctx, uint32_t* fixed) {
    (void)udp_len;
    (void)ctx;
    if (fixed) *fixed = 0;
    return len;
}

static int pcp_open_ctx(in_out_context_t* ctx) {
    ctx->p.cipher = cpm_instance_get(ctx->p.cipher_handle);
    if (!ctx->p.cipher) return 0;
    if (sa_is_parallel(ctx) && !(ctx->p.cipher->info.Flags & CP_FLAG_MULTICORE)) {
        cpm_instance_put(ctx->p.cipher);
        ctx->p.cipher = NULL;
        return 0;
    }
    return 1;
}

static void pcp_close_ctx(in_out_context_t* ctx) { (void)ctx; }

static void pcp_close_crypto(in_out_context_t* ctx) {
    if (ctx->p.cipher) cpm_instance_put(ctx->p.cipher);
    ctx->p.cipher = NULL;
    ctx->p.cipher_handle = 0;
}

static void add_stat(ki_atomic64_t* cell, uint64_t n) {
    if (cell) _ki_atomic64_add(cell, (int64_t)n);
}

static int pcp_encapsulate(pcap_data_t** ref, uint32_t udp_len, in_out_context_t* ctx, uint32_t* status) {
    (void)udp_len;
    const int deferred = *status != 0;
    CP_KALG* comp = ctx->p.cipher;
    if (comp->fn.reopen(comp, NULL, 0) != CP_OK) {
        *status = PCP_ENC_RESTART;
        return SA_V_ALG_FAILED;
    }
    uint8_t* iph = _pcap_header_net(*ref);
    const uint32_t H = (iph[0] & 0x0Fu) * 4u, S = ki_load_be16(iph + 2);
    if (S < H || S > _pcap_packet_size(*ref) || S - H <= 3u) {
        *status = PCP_ENC_NOT_COMPRESSED;
        return SA_V_DONE;
    }
    const uint32_t N = S - H;
    if ((_pcap_packet_size(*ref) > S && !_pcap_trim_packet(ref, S)) || !(iph = _pcap_linearize_packet(ref, H, 0, 0))) {
        *status = PCP_ENC_NO_MEMORY;
        return SA_V_NO_MEMORY;
    }
    int soft;
    ipsec_traffic_add(ctx, N, &soft);
    pcp_scratch_t* s = scratch_take();
    if (!scratch_ensure(s, N - PCP_HEADER)) {
        scratch_give(s);
        *status = PCP_ENC_NO_MEMORY;
        return SA_V_NO_MEMORY;
    }
    uint32_t c = s->size;
    int rc = comp->fn.transform(comp, iph + H, N, s->buf, &c, NULL);
    if (rc != CP_OK || c + PCP_HEADER >= N) {
        scratch_give(s);
        *status = PCP_ENC_NOT_COMPRESSED;
        return SA_V_DONE;
    }
    uint8_t* hdr = iph + H;
    hdr[0] = iph[9];
    hdr[1] = 0;
    ki_store_le16(hdr + 2, ctx->c.spi); /* the CPI, in the SPI's first two bytes */
    ki_memcpy(hdr + PCP_HEADER, s->buf, c);
    scratch_give(s);
    add_stat(ctx->d.out.stats[SA_OUT_STAT_COMP_PACKETS], 1);
    add_stat(ctx->d.out.stats[SA_OUT_STAT_COMP_BEFORE], N);
    add_stat(ctx->d.out.stats[SA_OUT_STAT_COMP_AFTER], c + PCP_HEADER);
    ipsec_set_len_proto(iph, H + PCP_HEADER + c, 108, deferred);
    _pcap_pull_header_net_tail_writable(*ref, N - PCP_HEADER - c);
    return SA_V_DONE;
}

static int pcp_decapsulate(pcap_data_t** ref, uint32_t udp_len, in_out_context_t* ctx, uint32_t status[2]) {
    (void)udp_len;
    CP_KALG* comp = ctx->p.cipher;
    uint8_t* iph = _pcap_header_net(*ref);
    const uint32_t H = (iph[0] & 0x0Fu) * 4u, S = ki_load_be16(iph + 2);
    if (S < H || S - H <= 3u || S > _pcap_packet_size(*ref)) {
        status[0] = PCP_DEC_SHORT;
        return SA_V_MALFORMED;
    }
    const uint32_t N = S - H;
    /* The inner datagram must fit an IPv4 total length behind this header. */
    const uint32_t limit = IP_MAX_TOTAL - H;
    if (comp->fn.reopen(comp, NULL, 0) != CP_OK) {
        status[0] = PCP_DEC_RESTART;
        return SA_V_ALG_FAILED;
    }
    int soft;
    ipsec_traffic_add(ctx, N, &soft);
    if ((_pcap_packet_size(*ref) > S && !_pcap_trim_packet(ref, S)) || !(iph = _pcap_linearize_packet(ref, H, 0, 0))) {
        status[0] = PCP_DEC_NO_MEMORY;
        return SA_V_NO_MEMORY;
    }
    const uint8_t next = iph[H];
    pcp_scratch_t* s = scratch_take();
    uint32_t want = N, d;
    int rc;
    for (;;) {
        if (!scratch_ensure(s, want)) {
            scratch_give(s);
            status[0] = PCP_DEC_NO_MEMORY;
            return SA_V_NO_MEMORY;
        }
        const uint32_t cap = s->size < limit ? s->size : limit;
        d = cap;
        rc = comp->fn.inverse(comp, iph + H + PCP_HEADER, N - PCP_HEADER, s->buf, &d, NULL);
        if (rc != CP_BUFFER_TOO_SMALL) break;
        /* The inverse tells how much room it wants; past the limit the datagram is dropped. */
        if (cap >= limit || d <= cap) break;
        if (comp->fn.reopen(comp, NULL, 0) != CP_OK) {
            scratch_give(s);
            status[0] = PCP_DEC_RESTART;
            return SA_V_ALG_FAILED;
        }
        want = d < limit ? d : limit;
    }
    if (rc != CP_OK || d <= N) {
        scratch_give(s);
        status[0] = PCP_DEC_FAILED;
        return SA_V_NO_MEMORY;
    }
    if (!(iph = _pcap_expand_header_net_tail(ref, d - N))) {
        scratch_give(s);
        status[0] = PCP_DEC_NO_MEMORY;
        return SA_V_NO_MEMORY;
    }
    ki_memcpy(iph + H, s->buf, d);
    scratch_give(s);
    ipsec_set_len_proto(iph, H + d, next, 0);
    add_stat(ctx->d.in.stats[SA_IN_STAT_DECOMP_BYTES], S);
    return SA_V_DONE;
}

const pmodule_t pcp_pmodule = {
    "IPcomp",     0x1006Cu,      import_pcp_context, free_imported_pcp_context, pcp_init,
    pcp_fini,     pcp_get_spi,   pcp_encap_size,     pcp_encapsulate,           pcp_decapsulate,
    pcp_open_ctx, pcp_close_ctx, pcp_close_crypto,
};
