/* The AH protocol module (RFC 4302): authentication of outbound IPv4
 * packets and its check inbound, in place. The ICV covers the whole packet
 * with the mutable header fields and mutable options zeroed. */
#include "ki/ki_byteorder.h"
#include "pktcore/ipsec.h"
#include "pktcore/ipsec_status.h"
#include "pktcore/pmodule.h"

/* Adds and checks AH on an IPv4 packet in place. Both directions follow the same path: bring the
   packet into one writable piece, save the IP header, zero what may change on the way, run the
   integrity transform over the whole packet, then put the saved header back. ah_open_ctx must have
   succeeded first, since both directions call through ctx->p.integ and rely on its limit on the
   ICV length. With ESN, the high half of the sequence number is placed behind the packet for the
   transform and is cut off afterwards. */
#define AH_MAX_ICV 32u
#define IP_MAX_HEADER 60u

static int ah_init(void) { return 1; }
static void ah_fini(void) {}
/* Read little-endian to match ah_encapsulate, which stores ctx->c.spi with ki_store_le32; both
   sides must keep the same order. */
static uint32_t ah_get_spi(const uint8_t* hdr) { return ki_load_le32(hdr + 4); }

static uint32_t ah_encap_size(uint32_t udp_len, uint32_t len, const in_out_context_t* ctx, uint32_t* fixed) {
    (void)udp_len;
    if (fixed) *fixed = 12u + ctx->p.icv_len;
    return len + ctx->p.icv_len + 12u;
}

/* Turns the stored handle into an instance reference that ah_close_crypto gives back. A parallel
   SA needs an instance with the multicore flag; otherwise the reference is returned here and integ
   is reset to NULL. */
static int ah_open_ctx(in_out_context_t* ctx) {
    /* The header is a whole number of 32-bit words (RFC 4302 section 2.2): no padding is added. */
    if (ctx->p.icv_len > AH_MAX_ICV || ctx->p.icv_len % 4u) return 0;
    ctx->p.integ = cpm_instance_get(ctx->p.integ_handle);
    if (!ctx->p.integ) return 0;
    if (sa_is_parallel(ctx) && !(ctx->p.integ->info.Flags & CP_FLAG_MULTICORE)) {
        cpm_instance_put(ctx->p.integ);
        ctx->p.integ = NULL;
        return 0;
    }
    return 1;
}

static void ah_close_ctx(in_out_context_t* ctx) { (void)ctx; }

static void ah_close_crypto(in_out_context_t* ctx) {
    if (ctx->p.integ) cpm_instance_put(ctx->p.integ);
    ctx->p.integ = NULL;
    ctx->p.integ_handle = 0;
}

/* IPv4 options by number (the low 5 bits of the type): the type byte each
 * must carry and whether routers may change it (RFC 4302 appendix A). */
static const struct {
    /* Includes the upper three bits: option 2 must arrive as 130, so a type byte of 2 is refused. */
    uint8_t type;
    uint8_t mutable_;
} k_options[22] = {
    {0, 0},  {1, 0},  {130, 0}, {131, 1}, {68, 1}, {133, 0}, {134, 0}, {7, 1},  {136, 1}, {137, 1}, {10, 1},
    {11, 1}, {12, 1}, {205, 1}, {142, 1}, {15, 1}, {144, 1}, {145, 1}, {82, 1}, {147, 1}, {148, 0}, {149, 0},
};

/* Zeroes the mutable header fields and options of the header at iph (h
 * bytes): 0, or AH_BAD_OPTION. */
static uint32_t zero_mutable(uint8_t* iph, uint32_t h) {
    iph[1] = 0;
    iph[6] = iph[7] = 0;
    iph[8] = 0;
    iph[10] = iph[11] = 0;
    for (uint32_t at = 20; at < h;) {
        uint8_t type = iph[at], number = type & 0x1Fu;
        /* End of options: the bytes behind it stay as they are and go into the ICV unchanged. */
        if (type == 0) break;
        int known = number < sizeof k_options / sizeof k_options[0];
        if (known && k_options[number].type != type) return AH_BAD_OPTION;
        /* Options 0 and 1 are a single byte; the others have a length byte that counts the type
           byte too. */
        uint32_t len = 1;
        if (number > 1) {
            if (at + 1 >= h) return AH_BAD_OPTION;
            len = iph[at + 1];
            /* A zero length would keep the loop at the same place for ever, and a longer one would
               zero bytes beyond the header. */
            if (len == 0 || at + len > h) return AH_BAD_OPTION;
        }
        /* An option number of 22 or above is not in the table and is treated as mutable; type and
           length bytes are zeroed as well. */
        if (!known || k_options[number].mutable_) ki_memset(iph + at, 0, len);
        at += len;
    }
    return 0;
}

static int ah_encapsulate(pcap_data_t** ref, uint32_t udp_len, in_out_context_t* ctx, uint32_t* status) {
    (void)udp_len;
    /* The status is an input too, so it is read before a failure path overwrites it. */
    const int deferred = *status != 0;
    const uint32_t flags = ctx->c.flags, I = ctx->p.icv_len;
    const int esn = sa_replay_mode(flags) == SA_REPLAY_ESN, tail = esn ? 4 : 0;
    uint64_t seq;
    int seq_soft, soft = 0;
    if (ipsec_next_seq(ctx, sa_replay_mode(flags) != SA_REPLAY_NONE, &seq, &seq_soft)) {
        *status = AH_ENC_SEQ_EXHAUSTED;
        return SA_V_SEQ_EXHAUSTED;
    }
    uint8_t* iph = _pcap_header_net(*ref);
    const uint32_t H = (iph[0] & 0x0Fu) * 4u, S = ki_load_be16(iph + 2);
    /* Bytes behind the IP total length are trimmed first, because the ESN tail has to lie directly
       behind the packet. The header pointer is taken again from the linearize call, and the old
       one must not be used after it. */
    if (S < H || _pcap_packet_size(*ref) < S || (_pcap_packet_size(*ref) > S && !_pcap_trim_packet(ref, S)) ||
        !(iph = _pcap_linearize_packet(ref, H, (int32_t)(12u + I), tail))) {
        *status = AH_ENC_NO_BUFFER;
        return SA_V_NO_MEMORY;
    }
    const uint32_t total = S + 12u + I;
    uint8_t* ah = iph + H;
    /* The inner protocol has to be kept before ipsec_set_len_proto puts 51 in its place. */
    ah[0] = iph[9];
    /* Length in 32-bit words minus 2: a 12-byte ICV gives 24 / 4 - 2 = 4. */
    ah[1] = (uint8_t)((12u + I) / 4u - 2u);
    ah[2] = ah[3] = 0;
    ki_store_le32(ah + 4, ctx->c.spi);
    ki_store_be32(ah + 8, (uint32_t)seq);
    if (ipsec_traffic_add(ctx, total + (uint32_t)tail, &soft)) {
        *status = AH_ENC_HARD_LIMIT;
        return SA_V_HARD_LIMIT;
    }
    if (esn) ki_store_be32(iph + total, (uint32_t)(seq >> 32));
    /* Done before the header is saved, so that the restored copy has the new length and protocol. */
    ipsec_set_len_proto(iph, total, 51, deferred);
    uint8_t saved[IP_MAX_HEADER];
    ki_memcpy(saved, iph, H);
    uint32_t bad = zero_mutable(iph, H);
    if (bad) {
        ki_memcpy(iph, saved, H);
        *status = bad;
        return SA_V_ALG_FAILED;
    }
    ki_memset(ah + 12, 0, I);
    uint32_t icv_len = I;
    int rc = ctx->p.integ->fn.transform(ctx->p.integ, iph, total + (uint32_t)tail, ah + 12, &icv_len, NULL);
    /* Restored before rc is looked at, so a failed transform does not leave a zeroed header
       either. */
    ki_memcpy(iph, saved, H);
    if (rc != CP_OK) {
        *status = AH_INTEGRITY;
        return SA_V_ALG_FAILED;
    }
    if (esn) _pcap_pull_header_net_tail_writable(*ref, 4);
    if (seq_soft) {
        *status = AH_ENC_SEQ_SOFT;
        return SA_V_SEQ_SOFT;
    }
    return soft ? SA_V_SOFT_LIMIT : SA_V_DONE;
}

static int ah_decapsulate(pcap_data_t** ref, uint32_t udp_len, in_out_context_t* ctx, uint32_t status[2]) {
    (void)udp_len;
    const uint32_t flags = ctx->c.flags, I = ctx->p.icv_len;
    const int esn = sa_replay_mode(flags) == SA_REPLAY_ESN;
    uint8_t* iph = _pcap_header_net(*ref);
    const uint32_t H = (iph[0] & 0x0Fu) * 4u, S = ki_load_be16(iph + 2);
    /* Also guarantees that the AH fields and the ICV read below lie within the packet. */
    if (S < H + 12u + I || S > _pcap_packet_size(*ref)) {
        status[0] = AH_DEC_SHORT;
        return SA_V_MALFORMED;
    }
    if ((_pcap_packet_size(*ref) > S && !_pcap_trim_packet(ref, S)) ||
        !(iph = _pcap_linearize_packet(ref, H, 0, esn ? 4 : 0))) {
        status[0] = AH_DEC_NO_BUFFER;
        return SA_V_NO_MEMORY;
    }
    uint8_t* ah = iph + H;
    if ((ah[1] + 2u) * 4u != 12u + I) {
        status[0] = AH_DEC_LENGTH;
        return SA_V_AH_LENGTH;
    }
    uint32_t seq[2] = {ki_load_be32(ah + 8), 0};
    /* Kept apart because the replay functions get seq by pointer, while the reports need the
       number as received. */
    const uint32_t number = seq[0];
    if (sa_replay_mode(flags) != SA_REPLAY_NONE && ipsec_ctx_check_replay(ctx, seq)) {
        status[0] = number;
        status[1] = seq[0];
        return SA_V_REPLAY;
    }
    int soft = 0;
    if (ipsec_traffic_add(ctx, S + (esn ? 4u : 0u), &soft)) {
        status[0] = AH_DEC_HARD_LIMIT;
        return SA_V_HARD_LIMIT;
    }
    if (esn) ki_store_be32(iph + S, seq[1]);
    uint8_t saved[IP_MAX_HEADER], received[AH_MAX_ICV];
    ki_memcpy(saved, iph, H);
    uint32_t bad = zero_mutable(iph, H);
    if (bad) {
        ki_memcpy(iph, saved, H);
        status[0] = bad;
        return SA_V_ALG_FAILED;
    }
    /* The ICV counts as zero in its own calculation, so the received one is moved out before the
       field is cleared. */
    ki_memcpy(received, ah + 12, I);
    ki_memset(ah + 12, 0, I);
    uint32_t icv_len = I;
    int rc = ctx->p.integ->fn.transform(ctx->p.integ, iph, S + (esn ? 4u : 0u), NULL, &icv_len, received);
    ki_memcpy(iph, saved, H);
    if (rc != CP_OK) {
        status[0] = rc == CP_NOT_EQUAL ? AH_DEC_ICV : rc == CP_WEAK_KEY ? AH_DEC_WEAK_KEY : AH_INTEGRITY;
        return rc == CP_NOT_EQUAL ? SA_V_ICV_MISMATCH : rc == CP_WEAK_KEY ? SA_V_WEAK_KEY : SA_V_ALG_FAILED;
    }
    /* The window is updated only after the ICV has matched, so a damaged packet cannot move it.
       The update can still refuse the number although the earlier check let it through. */
    if (sa_replay_mode(flags) != SA_REPLAY_NONE && ipsec_ctx_update_replay(ctx, seq)) {
        status[0] = number;
        status[1] = ipsec_ctx_window_top(ctx);
        return SA_V_REPLAY;
    }
    /* ah[0] must be read before the pull below removes the AH header. */
    ipsec_set_len_proto(iph, S - 12u - I, ah[0], 0);
    _pcap_pull_header_net_writable(*ref, H, 12u + I, esn ? 4u : 0u);
    return soft ? SA_V_SOFT_LIMIT : SA_V_DONE;
}

const pmodule_t ah_pmodule = {
    "AH",        51,           import_ah_context, free_imported_ah_context, ah_init,
    ah_fini,     ah_get_spi,   ah_encap_size,     ah_encapsulate,           ah_decapsulate,
    ah_open_ctx, ah_close_ctx, ah_close_crypto,
};
