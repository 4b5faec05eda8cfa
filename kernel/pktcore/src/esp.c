/* The ESP protocol module (RFC 4303): encryption and integrity of outbound
 * IPv4 packets and their check and decryption inbound, in place, with room
 * for an ESP-in-UDP header between the IP header and the ESP header. The
 * algorithms are kernel algorithm instances named by the context; the module
 * never knows which cipher it drives. */
#include "ki/ki_byteorder.h"
#include "pktcore/ipsec_status.h"
#include "pktcore/ipsec.h"
#include "pktcore/pmodule.h"

#define ESP_MAX_ICV 32u
#define ESP_TFC_TARGET 800u

static int esp_init(void) { return 1; }
static void esp_fini(void) {}

static uint32_t esp_get_spi(const uint8_t* hdr) { return ki_load_le32(hdr); }

static uint32_t round_up(uint32_t n, uint32_t b) {
    if ((b & (b - 1)) == 0) return (n + b - 1) & ~(b - 1);
    return (n + b - 1) / b * b;
}

static uint32_t esp_encap_size(uint32_t udp_len, uint32_t len, const in_out_context_t* ctx, uint32_t* fixed) {
    const sa_proto_data_t* p = &ctx->p;
    if (fixed) *fixed = 8u + p->iv_len + p->icv_len;
    return udp_len + 8u + p->iv_len + p->icv_len + round_up(len + 2u, p->block);
}

static int instance_fits(const in_out_context_t* ctx, const CP_KALG* alg) {
    /* A parallel SA runs its instances on several workers at once. */
    return alg && (!sa_is_parallel(ctx) || (alg->info.Flags & CP_FLAG_MULTICORE));
}

static void esp_close_crypto(in_out_context_t* ctx) {
    if (ctx->p.integ) cpm_instance_put(ctx->p.integ);
    if (ctx->p.cipher) cpm_instance_put(ctx->p.cipher);
    ctx->p.integ = ctx->p.cipher = NULL;
    ctx->p.integ_handle = ctx->p.cipher_handle = 0;
}

static int esp_open_ctx(in_out_context_t* ctx) {
    sa_proto_data_t* p = &ctx->p;
    uint32_t im = sa_integ_mode(ctx->c.flags);
    if (p->iv_len % 4u || im > SA_INTEG_SEPARATE) return 0;
    if (im == SA_INTEG_NONE && p->icv_len != 0) return 0; /* an ICV area nobody would fill */
    if (im != SA_INTEG_NONE && p->icv_len > ESP_MAX_ICV) return 0;
    /* With extended sequence numbers the high word is written into the ICV field while it is computed. */
    if (im == SA_INTEG_SEPARATE && sa_replay_mode(ctx->c.flags) == SA_REPLAY_ESN && p->icv_len < 4) return 0;
    uint32_t b = p->block ? p->block : 1u;
    while (b % 4u) b *= 2u;
    if (b > 255u) return 0;
    p->block = (uint16_t)b;
    p->cipher = cpm_instance_get(p->cipher_handle);
    if (im == SA_INTEG_SEPARATE) p->integ = cpm_instance_get(p->integ_handle);
    if (!instance_fits(ctx, p->cipher) || (im == SA_INTEG_SEPARATE && !instance_fits(ctx, p->integ))) {
        if (p->integ) cpm_instance_put(p->integ);
        if (p->cipher) cpm_instance_put(p->cipher);
        p->integ = p->cipher = NULL;
        return 0;
    }
    return 1;
}

static void esp_close_ctx(in_out_context_t* ctx) { (void)ctx; }

static ki_atomic64_t* packet_counter(const in_out_context_t* ctx) {
    return sa_kind(ctx->c.flags) == SA_KIND_OUT ? ctx->d.out.stats[SA_OUT_STAT_PACKETS]
                                                : ctx->d.in.stats[SA_IN_STAT_PACKETS];
}

/* Traffic counter and the cipher's packet limit: 0 (with *soft), or 1 over a hard limit. */
static int traffic_checks(in_out_context_t* ctx, uint32_t amount, int* soft) {
    if (ipsec_traffic_add(ctx, amount, soft)) return 1;
    if (*soft) return 0;
    uint32_t limit = ctx->p.cipher->info.PacketLimit;
    if (!limit) return 0;
    ki_atomic64_t* pc = packet_counter(ctx);
    uint64_t sent = pc ? (uint64_t)_ki_atomic64_get(pc) : 0;
    if (sent > limit) return 1;
    *soft = sent > limit / 2u;
    return 0;
}

/* Feeds the associated data of a combined-mode cipher: SPI and sequence
 * number, or with extended numbers SPI, high word, low word, built in place
 * by borrowing the 4 bytes in front of the ESP header. */
static int feed_aad(CP_KALG* c, cp_ktransform_fn fn, uint8_t* esp, int esn, uint32_t high, uint32_t icv_len) {
    uint32_t out_len = icv_len;
    if (!esn) return fn(c, esp, 8, NULL, &out_len, esp + 8);
    uint8_t saved[4];
    ki_memcpy(saved, esp - 4, 4);
    ki_memcpy(esp - 4, esp, 4);
    ki_store_be32(esp, high);
    int rc = fn(c, esp - 4, 12, NULL, &out_len, esp + 8);
    ki_memcpy(esp, esp - 4, 4);
    ki_memcpy(esp - 4, saved, 4);
    return rc;
}

static int esp_encapsulate(pcap_data_t** ref, uint32_t udp_len, in_out_context_t* ctx, uint32_t* status) {
    const int deferred = *status != 0;
    const sa_proto_data_t* p = &ctx->p;
    const uint32_t flags = ctx->c.flags, im = sa_integ_mode(flags), V = p->iv_len, I = p->icv_len, B = p->block;
    const int esn = sa_replay_mode(flags) == SA_REPLAY_ESN;
    uint64_t seq;
    int seq_soft, soft = 0;
    if (ipsec_next_seq(ctx, 1, &seq, &seq_soft)) {
        *status = ESP_ENC_SEQ_EXHAUSTED;
        return SA_V_SEQ_EXHAUSTED;
    }
    uint8_t* iph = _pcap_header_net(*ref);
    const uint32_t H = (iph[0] & 0x0Fu) * 4u, S = ki_load_be16(iph + 2);
    if (S < H || _pcap_packet_size(*ref) < S || (_pcap_packet_size(*ref) > S && !_pcap_trim_packet(ref, S))) {
        *status = ESP_ENC_NO_BUFFER;
        return SA_V_NO_MEMORY;
    }
    const uint32_t T = (flags & SA_F_TFC) && S < ESP_TFC_TARGET ? ESP_TFC_TARGET - S : 0u;
    const uint32_t L = S - H + T, F = round_up(L + 2u, B) - L;
    const uint8_t next = iph[9];
    iph = _pcap_linearize_packet(ref, H, (int32_t)(udp_len + 8u + V), (int32_t)(F + I + T));
    if (!iph) {
        *status = ESP_ENC_NO_BUFFER;
        return SA_V_NO_MEMORY;
    }
    uint8_t* esp = iph + H + udp_len;
    uint8_t* data = esp + 8 + V;
    uint8_t* icv = data + L + F;
    ki_memset(data + (S - H), 0, T);
    for (uint32_t i = 0; i + 2 < F; i++) data[L + i] = (uint8_t)(i + 1);
    data[L + F - 2] = (uint8_t)(F - 2);
    data[L + F - 1] = next;
    ki_store_le32(esp, ctx->c.spi);
    ki_store_be32(esp + 4, (uint32_t)seq);
    CP_KALG* c = p->cipher;
    uint32_t n = L + F;
    if (im == SA_INTEG_COMBINED) {
        if (c->fn.reopen(c, NULL, 0) != CP_OK ||
            feed_aad(c, c->fn.transform, esp, esn, (uint32_t)(seq >> 32), I) != CP_OK) {
            *status = ESP_ENC_CIPHER;
            return SA_V_ALG_FAILED;
        }
        if (traffic_checks(ctx, L + F, &soft)) {
            *status = ESP_ENC_HARD_LIMIT;
            return SA_V_HARD_LIMIT;
        }
        uint32_t icv_len = I;
        if (c->fn.transform(c, data, L + F, data, &n, NULL) != CP_OK ||
            c->fn.transform(c, NULL, 0, icv, &icv_len, NULL) != CP_OK) {
            *status = ESP_ENC_CIPHER;
            return SA_V_ALG_FAILED;
        }
    } else {
        if (traffic_checks(ctx, L + F, &soft)) {
            *status = ESP_ENC_HARD_LIMIT;
            return SA_V_HARD_LIMIT;
        }
        if (c->fn.transform(c, data, L + F, data, &n, esp + 8) != CP_OK) {
            *status = ESP_ENC_CIPHER;
            return SA_V_ALG_FAILED;
        }
        if (im == SA_INTEG_SEPARATE) {
            uint32_t covered = 8u + V + L + F, icv_len = I;
            if (esn) {
                ki_store_be32(icv, (uint32_t)(seq >> 32));
                covered += 4u;
            }
            if (p->integ->fn.transform(p->integ, esp, covered, icv, &icv_len, NULL) != CP_OK) {
                *status = ESP_ENC_INTEGRITY;
                return SA_V_ALG_FAILED;
            }
        }
    }
    ipsec_set_len_proto(iph, S + udp_len + 8u + V + T + F + I, 50, deferred);
    if (seq_soft) {
        *status = ESP_ENC_SEQ_SOFT;
        return SA_V_SEQ_SOFT;
    }
    return soft ? SA_V_SOFT_LIMIT : SA_V_DONE;
}

static int replayed(in_out_context_t* ctx, uint32_t status[2], uint32_t seq) {
    status[0] = seq;
    status[1] = ipsec_ctx_window_top(ctx);
    return SA_V_REPLAY;
}

static int esp_decapsulate(pcap_data_t** ref, uint32_t udp_len, in_out_context_t* ctx, uint32_t status[2]) {
    const sa_proto_data_t* p = &ctx->p;
    const uint32_t flags = ctx->c.flags, im = sa_integ_mode(flags), V = p->iv_len, I = p->icv_len, B = p->block;
    const int esn = sa_replay_mode(flags) == SA_REPLAY_ESN;
    uint8_t* iph = _pcap_header_net(*ref);
    const uint32_t H = (iph[0] & 0x0Fu) * 4u, S = ki_load_be16(iph + 2);
    if (S < H + udp_len + 8u + I + round_up(V + 2u, B) || S > _pcap_packet_size(*ref)) {
        status[0] = ESP_DEC_MALFORMED;
        return SA_V_MALFORMED;
    }
    if (!(iph = _pcap_linearize_packet(ref, H, 0, 0))) {
        status[0] = ESP_DEC_NO_BUFFER;
        return SA_V_NO_MEMORY;
    }
    uint8_t* esp = iph + H + udp_len;
    uint8_t* data = esp + 8 + V;
    const uint32_t ct_len = S - H - udp_len - 8u - V - I;
    uint8_t* icv = data + ct_len;
    uint32_t seq[2] = {ki_load_be32(esp + 4), 0};
    const uint32_t number = seq[0];
    if (sa_replay_mode(flags) != SA_REPLAY_NONE && ipsec_ctx_check_replay(ctx, seq)) {
        status[0] = number;
        status[1] = seq[0];
        return SA_V_REPLAY;
    }
    CP_KALG* c = p->cipher;
    uint32_t n = ct_len, icv_len = I;
    int soft = 0;
    if (im == SA_INTEG_SEPARATE) {
        uint8_t received[ESP_MAX_ICV];
        uint32_t covered = 8u + V + ct_len;
        ki_memcpy(received, icv, I);
        if (esn) {
            ki_store_be32(icv, seq[1]);
            covered += 4u;
        }
        int rc = p->integ->fn.transform(p->integ, esp, covered, NULL, &icv_len, received);
        if (rc != CP_OK) {
            status[0] = rc == CP_NOT_EQUAL ? ESP_DEC_ICV : rc == CP_WEAK_KEY ? ESP_DEC_WEAK_KEY : ESP_DEC_INTEGRITY;
            return rc == CP_NOT_EQUAL ? SA_V_ICV_MISMATCH : rc == CP_WEAK_KEY ? SA_V_WEAK_KEY : SA_V_ALG_FAILED;
        }
        if (traffic_checks(ctx, ct_len, &soft)) {
            status[0] = ESP_DEC_HARD_LIMIT;
            return SA_V_HARD_LIMIT;
        }
        if (c->fn.inverse(c, data, ct_len, data, &n, esp + 8) != CP_OK) {
            status[0] = ESP_DEC_CIPHER;
            return SA_V_ALG_FAILED;
        }
    } else if (im == SA_INTEG_COMBINED) {
        if (c->fn.reopen(c, NULL, 0) != CP_OK || feed_aad(c, c->fn.inverse, esp, esn, seq[1], I) != CP_OK) {
            status[0] = ESP_DEC_CIPHER;
            return SA_V_ALG_FAILED;
        }
        if (traffic_checks(ctx, ct_len, &soft)) {
            status[0] = ESP_DEC_HARD_LIMIT;
            return SA_V_HARD_LIMIT;
        }
        /* The cipher compares the ICV itself (libcrypto verifies tags but does not expose them). */
        uint8_t computed[ESP_MAX_ICV];
        if (c->fn.inverse(c, data, ct_len, data, &n, NULL) != CP_OK) {
            status[0] = ESP_DEC_CIPHER;
            return SA_V_ALG_FAILED;
        }
        int rc = c->fn.inverse(c, NULL, 0, computed, &icv_len, icv);
        if (rc != CP_OK) {
            status[0] = rc == CP_NOT_EQUAL ? ESP_DEC_ICV : ESP_DEC_CIPHER;
            return rc == CP_NOT_EQUAL ? SA_V_ICV_MISMATCH : SA_V_ALG_FAILED;
        }
    } else {
        if (traffic_checks(ctx, ct_len, &soft)) {
            status[0] = ESP_DEC_HARD_LIMIT;
            return SA_V_HARD_LIMIT;
        }
        if (c->fn.inverse(c, data, ct_len, data, &n, esp + 8) != CP_OK) {
            status[0] = ESP_DEC_CIPHER;
            return SA_V_ALG_FAILED;
        }
    }
    const uint32_t P = data[ct_len - 2];
    const uint8_t next = data[ct_len - 1];
    if (P + 2u > ct_len) {
        status[0] = ESP_DEC_MALFORMED;
        return SA_V_MALFORMED;
    }
    const uint8_t* pad = data + ct_len - 2u - P;
    for (uint32_t i = 0; i < P; i++) {
        if (pad[i] != (uint8_t)(i + 1)) {
            status[0] = ESP_DEC_PADDING;
            return SA_V_MALFORMED;
        }
    }
    const uint32_t total = S - udp_len - 8u - V - (P + 2u) - I;
    const uint32_t cut_tail = _pcap_packet_size(*ref) - S + P + 2u + I;
    ipsec_set_len_proto(iph, total, next, 0);
    _pcap_pull_header_net_writable(*ref, H, udp_len + 8u + V, cut_tail);
    if (sa_replay_mode(flags) != SA_REPLAY_NONE && ipsec_ctx_update_replay(ctx, seq))
        return replayed(ctx, status, number);
    return soft ? SA_V_SOFT_LIMIT : SA_V_DONE;
}

const pmodule_t esp_pmodule = {
    "ESP",
    50,
    import_esp_context,
    free_imported_esp_context,
    esp_init,
    esp_fini,
    esp_get_spi,
    esp_encap_size,
    esp_encapsulate,
    esp_decapsulate,
    esp_open_ctx,
    esp_close_ctx,
    esp_close_crypto,
};
