/* NAT header translation (see nat_xlate.h). */
#include "pktcore/nat_xlate.h"

#include "ki/ki_byteorder.h"
#include "pktcore/fw_procs.h"
#include "pktcore/ipcsum.h"
#include "pktcore/pcap_data.h"

#define P_ICMP 1u
#define P_TCP 6u
#define P_UDP 17u

#define IP4_FMT "%u.%u.%u.%u"
#define IP4_ARGS(a) \
    (unsigned)((a) >> 24), (unsigned)((a) >> 16 & 0xFF), (unsigned)((a) >> 8 & 0xFF), (unsigned)((a)&0xFF)

int nat_icmp_is_error(uint8_t type) { return type == 3 || type == 4 || type == 5 || type == 11 || type == 12; }

static uint32_t ihl(const uint8_t* ip) { return (uint32_t)(ip[0] & 0x0F) * 4u; }
/* A fragment other than the first: no transport header. A first fragment
 * carries the transport header, whose checksum covers the whole datagram, so
 * it is translated like a whole packet. */
static int later_fragment(const uint8_t* ip) { return (ki_load_be16(ip + 6) & 0x1FFFu) != 0; }
static int partial_csum(const fw_run_ctx_t* c) { return (c->pkt->flags & PCAP_F_CSUM_PARTIAL) != 0; }
static const char* dir_text(const fw_run_ctx_t* c) { return fwp_inbound(c) ? "dst" : "src"; }

/* RFC 1624 for a 32-bit field given as old and new bytes (memory order). */
static void csum_replace4(uint8_t* check, const uint8_t* old4, const uint8_t* new4) {
    ipcsum_replace2(check, ki_load_le16(old4), ki_load_le16(new4));
    ipcsum_replace2(check, ki_load_le16(old4 + 2), ki_load_le16(new4 + 2));
}
/* A field that holds the uncomplemented pseudo-header sum the device will finish. */
static void partial_replace4(uint8_t* check, const uint8_t* old4, const uint8_t* new4) {
    uint32_t s = (uint32_t)ki_load_le16(check) + (uint16_t)~ki_load_le16(old4) + ki_load_le16(new4) +
                 (uint16_t)~ki_load_le16(old4 + 2) + ki_load_le16(new4 + 2);
    ki_store_le16(check, ipcsum_fold(s));
}

/* The transport checksum of a TCP (check at 16) or UDP (check at 6) header
 * at l4 after the address changed from old4 to new4 and, unless port is
 * none, the 16-bit field port takes new_port (written here). */
static void l4_update(uint8_t proto, uint8_t* l4, const uint8_t* old4, const uint8_t* new4, uint8_t* port,
                      uint16_t new_port, int partial) {
    uint8_t* check = l4 + (proto == P_TCP ? 16 : 6);
    int zero_udp = proto == P_UDP && ki_load_le16(check) == 0;
    uint8_t np[2];
    ki_store_be16(np, new_port);
    if (!zero_udp) {
        if (partial) {
            if (old4) partial_replace4(check, old4, new4);
        } else {
            if (old4) csum_replace4(check, old4, new4);
            if (port) ipcsum_replace2(check, ki_load_le16(port), ki_load_le16(np));
            if (proto == P_UDP && ki_load_le16(check) == 0) ki_store_le16(check, 0xFFFF);
        }
    }
    if (port) ki_memcpy(port, np, 2);
}

static void set_ip_addr(uint8_t* ip, uint32_t off, const uint8_t* new4, int csum) {
    if (csum) csum_replace4(ip + 10, ip + off, new4);
    ki_memcpy(ip + off, new4, 4);
}

int nat_translate_addrs(pcap_head_t* pkt, uint8_t* ip, uint32_t new_be) {
    int in = (pkt->flags & PCAP_F_INBOUND) != 0;
    int csum = in || (pkt->flags & PCAP_F_OUT_CSUM_LATER) == 0;
    uint32_t off = in ? 16 : 12;
    uint8_t a[4];
    ki_memcpy(a, &new_be, 4);
    set_ip_addr(ip, off, a, csum);
    pcap_data_t* b = pcap_capture_of_head(pkt)->buf;
    while (_pcap_get_next_data(b)) {
        pcap_data_t** link = _pcap_get_next_data_ptr(b);
        if (!_pcap_next_ptr_is_writable(b) || !_pcap_header_cow(link)) return 0;
        b = *link;
        if (_pcap_fragment_size(b) < 20) return 0;
        set_ip_addr(_pcap_header_net(b), off, a, csum);
    }
    return 1;
}

static uint32_t be_of(uint32_t host) {
    uint8_t b[4];
    uint32_t v;
    ki_store_be32(b, host);
    ki_memcpy(&v, b, 4);
    return v;
}

/* The first n bytes of the packet linear and writable, or none. */
static uint8_t* head_writable(fw_run_ctx_t* c, uint32_t n) {
    return _pcap_try_linearize_header_writable(fwp_ref(c), n);
}

static int32_t fail(fw_run_ctx_t* c, const char* text) {
    FWP_LOG(c, 2, "%s", text);
    return FW_ERROR;
}

/* ---- TCP and UDP address and port ---- */
int32_t _napt_translate_tcp_udp(uint32_t addr_delta, uint16_t port_delta, fw_run_ctx_t* ctx) {
    static const char k_fail[] = "_napt_translate_tcp_udp(): failed to transform packet";
    if (!_pcap_header_cow(fwp_ref(ctx)))
        return fail(ctx, "_napt_translate_tcp_udp(): failed to make packet header writable");
    int in = fwp_inbound(ctx);
    uint32_t old_a = ctx->sel->local_addr, new_a = in ? old_a - addr_delta : old_a + addr_delta;
    uint16_t old_p = (uint16_t)ctx->sel->local_pp, new_p = (uint16_t)(in ? old_p - port_delta : old_p + port_delta);
    ctx->sel->local_addr = new_a;
    ctx->sel->local_pp = (ctx->sel->local_pp & 0xFFFF0000u) | new_p;
    uint8_t* ip = head_writable(ctx, 20);
    if (!ip) return fail(ctx, k_fail);
    uint32_t hl = ihl(ip);
    if (hl < 20) return fail(ctx, k_fail);
    int frag = later_fragment(ip);
    if (!frag && (ip[9] == P_TCP || ip[9] == P_UDP)) {
        ip = head_writable(ctx, hl + (ip[9] == P_TCP ? 18 : 8));
        if (!ip) return fail(ctx, k_fail);
        uint8_t na[4], *l4 = ip + hl;
        ki_store_be32(na, new_a);
        uint8_t* port = l4 + (in ? 2 : 0);
        old_p = ki_load_be16(port);
        l4_update(ip[9], l4, ip + (in ? 16 : 12), na, port, new_p, partial_csum(ctx));
    }
    if (!nat_translate_addrs(ctx->pkt, ip, be_of(new_a))) return fail(ctx, k_fail);
    if (frag)
        FWP_LOG(ctx, 0, "[NAT]: packet %s address translated from " IP4_FMT " to " IP4_FMT, dir_text(ctx),
                IP4_ARGS(old_a), IP4_ARGS(new_a));
    else
        FWP_LOG(ctx, 0, "[NAPT]: packet %s address:port translated from " IP4_FMT ":%u to " IP4_FMT ":%u",
                dir_text(ctx), IP4_ARGS(old_a), old_p, IP4_ARGS(new_a), new_p);
    return FW_NEXT;
}

/* ---- ICMP echo address and id ---- */
int32_t _napt_translate_icmp(uint32_t addr_delta, uint16_t id_delta, fw_run_ctx_t* ctx) {
    static const char k_fail[] = "_napt_translate_icmp(): failed to transform packet";
    if (!_pcap_header_cow(fwp_ref(ctx)))
        return fail(ctx, "_napt_translate_icmp(): failed to make packet header writable");
    int in = fwp_inbound(ctx);
    uint32_t old_a = ctx->sel->local_addr, new_a = in ? old_a - addr_delta : old_a + addr_delta;
    uint16_t old_id = (uint16_t)ctx->sel->local_pp, new_id = (uint16_t)(in ? old_id - id_delta : old_id + id_delta);
    ctx->sel->local_addr = new_a;
    ctx->sel->local_pp = (ctx->sel->local_pp & 0xFFFF0000u) | new_id;
    ctx->sel->remote_pp = (ctx->sel->remote_pp & 0xFFFF0000u) | new_id;
    uint8_t* ip = head_writable(ctx, 20);
    if (!ip) return fail(ctx, k_fail);
    uint32_t hl = ihl(ip);
    if (hl < 20) return fail(ctx, k_fail);
    int frag = later_fragment(ip);
    if (!frag && ip[9] == P_ICMP) {
        ip = head_writable(ctx, hl + 8);
        if (!ip) return fail(ctx, k_fail);
        uint8_t* id = ip + hl + 4;
        uint8_t ni[2];
        ki_store_be16(ni, new_id);
        old_id = ki_load_be16(id);
        if (!partial_csum(ctx)) ipcsum_replace2(ip + hl + 2, ki_load_le16(id), ki_load_le16(ni));
        ki_memcpy(id, ni, 2);
    }
    if (!nat_translate_addrs(ctx->pkt, ip, be_of(new_a))) return fail(ctx, k_fail);
    if (frag)
        FWP_LOG(ctx, 0, "[NAT]: packet %s address translated from " IP4_FMT " to " IP4_FMT, dir_text(ctx),
                IP4_ARGS(old_a), IP4_ARGS(new_a));
    else
        FWP_LOG(ctx, 0, "[NAPT]: packet %s address:id translated from " IP4_FMT ":%u to " IP4_FMT ":%u", dir_text(ctx),
                IP4_ARGS(old_a), old_id, IP4_ARGS(new_a), new_id);
    return FW_NEXT;
}

/* ---- the port alone ---- */
int32_t _napt_translate_tcp_udp_port(uint16_t port_delta, fw_run_ctx_t* ctx) {
    static const char k_fail[] = "_napt_translate_tcp_udp_port(): failed to transform packet";
    int in = fwp_inbound(ctx);
    uint16_t old_p = (uint16_t)ctx->sel->local_pp, new_p = (uint16_t)(in ? old_p - port_delta : old_p + port_delta);
    ctx->sel->local_pp = (ctx->sel->local_pp & 0xFFFF0000u) | new_p;
    const uint8_t* ro = fwp_ip(ctx, 20);
    if (!ro) return fail(ctx, k_fail);
    if (later_fragment(ro) || (ro[9] != P_TCP && ro[9] != P_UDP)) return FW_NEXT;
    if (!_pcap_header_cow(fwp_ref(ctx)))
        return fail(ctx, "_napt_translate_tcp_udp_port(): failed to make packet header writable");
    uint32_t hl = ihl(ro);
    if (hl < 20) return fail(ctx, k_fail);
    uint8_t* ip = head_writable(ctx, hl + (ro[9] == P_TCP ? 18 : 8));
    if (!ip) return fail(ctx, k_fail);
    uint8_t* port = ip + hl + (in ? 2 : 0);
    old_p = ki_load_be16(port);
    l4_update(ip[9], ip + hl, NULL, NULL, port, new_p, partial_csum(ctx));
    FWP_LOG(ctx, 0, "[NAPTP]: packet %s port translated from %u to %u", dir_text(ctx), old_p, new_p);
    return FW_NEXT;
}

/* ---- the address alone, with the ICMP error rules ---- */
/* The quoted header's address that faces the local side (destination for an
 * output error, source for an input one) set to new_a, with the quoted and
 * the ICMP checksums. ip: the outer header, at least hl + 28 bytes. */
static void translate_inner_addr(fw_run_ctx_t* ctx, uint8_t* ip, uint32_t hl, uint32_t new_a) {
    int in = fwp_inbound(ctx);
    uint8_t* icmp = ip + hl;
    uint8_t* q = icmp + 8;
    uint8_t* field = q + (in ? 12 : 16);
    uint32_t old_a = ki_load_be32(field);
    uint8_t na[4], old_qsum[2];
    ki_store_be32(na, new_a);
    ki_memcpy(old_qsum, q + 10, 2);
    int partial = partial_csum(ctx);
    if (!partial) csum_replace4(icmp + 2, field, na);
    set_ip_addr(q, in ? 12 : 16, na, 1);
    if (!partial) ipcsum_replace2(icmp + 2, ki_load_le16(old_qsum), ki_load_le16(q + 10));
    FWP_LOG(ctx, 0, "[NAT_ICMP_INNER]: inner packet %s address translated from " IP4_FMT " to " IP4_FMT,
            in ? "src" : "dst", IP4_ARGS(old_a), IP4_ARGS(new_a));
}

static _kpair_sel* filled_inner(fw_run_ctx_t* ctx) {
    if (!ctx->inner) return NULL;
    if (ctx->inner->remote_pp == 0) {
        const uint8_t* ip = fwp_ip(ctx, 20);
        if (!ip || !_icmp_unreach_fill_inner_selector(ctx->pkt, ip, ctx->inner)) return NULL;
    }
    return ctx->inner;
}

int32_t _nat_translate(uint32_t addr_delta, fw_run_ctx_t* ctx, int outer_src) {
    static const char k_fail[] = "_nat_translate(): failed to transform packet";
    if (!_pcap_header_cow(fwp_ref(ctx))) return fail(ctx, "_nat_translate(): failed to make packet header writable");
    int in = fwp_inbound(ctx);
    uint32_t old_a = ctx->sel->local_addr, new_a = in ? old_a - addr_delta : old_a + addr_delta;
    ctx->sel->local_addr = new_a;
    uint8_t* ip = head_writable(ctx, 20);
    if (!ip) return fail(ctx, k_fail);
    uint32_t hl = ihl(ip), outer = new_a;
    if (hl < 20) return fail(ctx, k_fail);
    int skip_outer = 0;
    uint8_t proto = ip[9];
    if (!later_fragment(ip) && (proto == P_TCP || proto == P_UDP)) {
        ip = head_writable(ctx, hl + (proto == P_TCP ? 18 : 8));
        if (!ip) return fail(ctx, k_fail);
        uint8_t na[4];
        ki_store_be32(na, new_a);
        l4_update(proto, ip + hl, ip + (in ? 16 : 12), na, NULL, 0, partial_csum(ctx));
    } else if (!later_fragment(ip) && proto == P_ICMP && fwp_size(ctx) >= hl + 28 &&
               (ip = head_writable(ctx, hl + 28)) && nat_icmp_is_error(ip[hl])) {
        const uint8_t* q = ip + hl + 8;
        uint32_t outer_local = ki_load_be32(ip + (in ? 16 : 12));
        uint32_t inner_local = ki_load_be32(q + (in ? 12 : 16));
        _kpair_sel* inner = filled_inner(ctx);
        if (ctx->inner && !inner) return fail(ctx, k_fail);
        if (inner) {
            uint32_t new_inner = in ? inner->local_addr - addr_delta : inner->local_addr + addr_delta;
            inner->local_addr = new_inner;
            translate_inner_addr(ctx, ip, hl, new_inner);
            if (new_inner != new_a) {
                /* The error came from (or goes to) another host: its outer header keeps that host. */
                ctx->sel->local_addr = old_a;
                if (in || !outer_src || outer_local == new_inner)
                    skip_outer = 1;
                else
                    outer = new_inner;
            }
        } else if (inner_local == outer_local) {
            translate_inner_addr(ctx, ip, hl, new_a);
        }
    } else if (!ip) {
        return fail(ctx, k_fail);
    }
    if (skip_outer) return FW_NEXT;
    if (!nat_translate_addrs(ctx->pkt, ip, be_of(outer))) return fail(ctx, k_fail);
    if (outer != new_a) ctx->sel->local_addr = outer;
    FWP_LOG(ctx, 0, "[NAT]: packet %s address translated from " IP4_FMT " to " IP4_FMT, dir_text(ctx), IP4_ARGS(old_a),
            IP4_ARGS(outer));
    return FW_NEXT;
}

/* ---- ICMP errors of the port-translating procedures ---- */
int32_t _napt_translate_icmp_unreach_tcp_udp_icmp(uint32_t addr_delta, uint16_t port_delta, fw_run_ctx_t* ctx,
                                                  int outer_src) {
    static const char k_lin[] = "_napt_translate_icmp_unreach(): failed to linearize packet header";
    static const char k_fail[] = "_napt_translate_icmp_unreach(): failed to transform packet";
    if (!_pcap_header_cow(fwp_ref(ctx))) return fail(ctx, k_lin);
    uint8_t* ip = head_writable(ctx, 20);
    if (!ip) return fail(ctx, k_lin);
    uint32_t hl = ihl(ip);
    if (hl < 20) return fail(ctx, k_fail);
    ip = head_writable(ctx, hl + 36);
    if (!ip || ip[9] != P_ICMP) return fail(ctx, k_lin);
    uint32_t qhl = ihl(ip + hl + 8);
    if (qhl < 20 || (qhl > 20 && !(ip = head_writable(ctx, hl + 8 + qhl + 8)))) return fail(ctx, k_lin);
    int in = fwp_inbound(ctx);
    uint8_t* icmp = ip + hl;
    uint8_t* q = icmp + 8;
    uint8_t* ql4 = q + qhl;
    uint8_t qproto = q[9];
    uint8_t* pfield = qproto == P_ICMP ? ql4 + 4 : ql4 + (in ? 0 : 2);
    uint8_t* afield = q + (in ? 12 : 16);
    uint16_t old_p = ki_load_be16(pfield), new_p = (uint16_t)(in ? old_p - port_delta : old_p + port_delta);
    uint32_t old_a = ki_load_be32(afield), new_a = in ? old_a - addr_delta : old_a + addr_delta;
    uint8_t np[2];
    ki_store_be16(np, new_p);
    const char* what = qproto == P_ICMP ? "id" : "port";
    if (addr_delta) {
        uint8_t na[4], old_qsum[2];
        ki_store_be32(na, new_a);
        ki_memcpy(old_qsum, q + 10, 2);
        csum_replace4(icmp + 2, afield, na);
        set_ip_addr(q, in ? 12 : 16, na, 1);
        ipcsum_replace2(icmp + 2, ki_load_le16(old_qsum), ki_load_le16(q + 10));
        ipcsum_replace2(icmp + 2, ki_load_le16(pfield), ki_load_le16(np));
        FWP_LOG(ctx, 0,
                "[NAPT_ICMP_INNER]: inner packet %s address:%s translated from " IP4_FMT ":%u to " IP4_FMT ":%u",
                in ? "src" : "dst", what, IP4_ARGS(old_a), old_p, IP4_ARGS(new_a), new_p);
    } else {
        ipcsum_replace2(icmp + 2, ki_load_le16(pfield), ki_load_le16(np));
        FWP_LOG(ctx, 0, "[NAPT_ICMP_INNERP]: inner packet %s %s translated from %u to %u", in ? "src" : "dst", what,
                old_p, new_p);
    }
    ki_memcpy(pfield, np, 2);
    if (ctx->inner && ctx->inner->remote_pp != 0) {
        ctx->inner->local_addr = new_a;
        ctx->inner->local_pp = (ctx->inner->local_pp & 0xFFFF0000u) | new_p;
        if (qproto == P_ICMP) ctx->inner->remote_pp = (ctx->inner->remote_pp & 0xFFFF0000u) | new_p;
    }
    uint32_t outer_local = ki_load_be32(ip + (in ? 16 : 12));
    int qualifies = in ? ki_load_be32(ip + 16) == old_a : outer_src;
    if (qualifies && outer_local != new_a) {
        if (!nat_translate_addrs(ctx->pkt, ip, be_of(new_a))) return fail(ctx, k_fail);
        ctx->sel->local_addr = new_a;
        FWP_LOG(ctx, 0, "[NAT_ICMP_OUTER]: outer packet %s address translated from " IP4_FMT " to " IP4_FMT,
                dir_text(ctx), IP4_ARGS(outer_local), IP4_ARGS(new_a));
    }
    return FW_NEXT;
}
