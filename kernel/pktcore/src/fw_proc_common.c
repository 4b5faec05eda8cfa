/* What the firewall procedures share (see fw_procs.h). */
#include "ki/ki_byteorder.h"
#include "pktcore/filt_chan.h"
#include "pktcore/fw_procs.h"
#include "pktcore/ip_helpers.h"

const uint8_t* fwp_ip(fw_run_ctx_t* c, uint32_t n) { return _pcap_try_linearize_header(fwp_ref(c), n); }

uint32_t fwp_size(fw_run_ctx_t* c) { return _pcap_packet_size(*fwp_ref(c)); }

uint32_t fwp_ihl(fw_run_ctx_t* c) {
    const uint8_t* ip = fwp_ip(c, 20);
    if (!ip) return 0;
    uint32_t ihl = (uint32_t)(ip[0] & 0x0F) * 4u;
    return ihl >= 20 && ihl <= fwp_size(c) ? ihl : 0;
}

int fwp_copy(fw_run_ctx_t* c, uint32_t offset, void* to, uint32_t len) {
    if ((uint64_t)offset + len > fwp_size(c)) return 0;
    _pcap_copy_bits(*fwp_ref(c), (int32_t)offset, to, len);
    return 1;
}

int fwp_later_fragment(fw_run_ctx_t* c) {
    const uint8_t* ip = fwp_ip(c, 20);
    return ip && (ki_load_be16(ip + 6) & 0x1FFFu) != 0;
}

const _kpair_sel* fwp_test_sel(fw_run_ctx_t* c) {
    if (!c->inner) return c->sel;
    if (c->inner->remote_pp == 0) {
        const uint8_t* ip = fwp_ip(c, 20);
        if (ip) _icmp_unreach_fill_inner_selector(c->pkt, ip, c->inner);
    }
    return c->inner;
}

void fwp_points(const fw_run_ctx_t* c, const _kpair_sel* s, sel_point_t* from, sel_point_t* to) {
    if (fwp_inbound(c)) {
        *from = sel_remote(s);
        *to = sel_local(s);
    } else {
        *from = sel_local(s);
        *to = sel_remote(s);
    }
}

int fwp_pair_match(const fw_run_ctx_t* c, const _kpair_sel* s, const _sel_range* dst, const _sel_range* src) {
    sel_point_t from, to;
    fwp_points(c, s, &from, &to);
    return sel_range_holds(src, from) && sel_range_holds(dst, to);
}

static int any_holds(const _sel_range* r, uint32_t n, sel_point_t p) {
    for (uint32_t i = 0; i < n; i++)
        if (sel_range_holds(&r[i], p)) return 1;
    return 0;
}

int fwp_list_match(const fw_run_ctx_t* c, const _kpair_sel* s, const uint8_t* list, uint32_t bytes) {
    sel_point_t from, to;
    fwp_points(c, s, &from, &to);
    for (uint32_t at = 0; at + sizeof(fw_pair_hdr_t) <= bytes;) {
        const fw_pair_hdr_t* h = (const fw_pair_hdr_t*)(list + at);
        const _sel_range* r = (const _sel_range*)(h + 1);
        if (any_holds(r, h->nsrc, from) && any_holds(r + h->nsrc, h->total - h->nsrc, to)) return 1;
        at += (uint32_t)(sizeof *h + h->total * sizeof(_sel_range));
    }
    return 0;
}

int fwp_list_restricts_transport(const uint8_t* list, uint32_t bytes) {
    for (uint32_t at = 0; at + sizeof(fw_pair_hdr_t) <= bytes;) {
        const fw_pair_hdr_t* h = (const fw_pair_hdr_t*)(list + at);
        const _sel_range* r = (const _sel_range*)(h + 1);
        for (uint32_t i = 0; i < h->total; i++)
            if (fw_range_restricts_transport(&r[i])) return 1;
        at += (uint32_t)(sizeof *h + h->total * sizeof(_sel_range));
    }
    return 0;
}

void fwp_refuse(fw_load_ctx_t* ctx, int single_quotes, const char* err, const char* options, const char* const* lines) {
    char* text = _kdisp_malloc(FW_LOAD_MESSAGE_MAX, 0);
    if (!text) return;
    int n = ki_snprintf(
        text, FW_LOAD_MESSAGE_MAX,
        single_quotes ? "bad params (%s): '%s', correct format:\n" : "bad params (%s): \"%s\", correct format:\n", err,
        options);
    for (; lines && *lines && n >= 0 && (uint32_t)n < FW_LOAD_MESSAGE_MAX; lines++)
        n += ki_snprintf(text + n, FW_LOAD_MESSAGE_MAX - (uint32_t)n, "%s\n", *lines);
    _fw_log_message(2, ctx, "%s", text);
    _ki_kfree(text);
}

fw_cb_arg_t* fwp_alloc_with_list(fw_load_ctx_t* ctx, const char* value, int kind, const char* name, uint32_t head,
                                 uint32_t tail, uint32_t* list_bytes, const char** err, fw_err_t* e) {
    uint32_t bytes = FW_ANY_PAIR_BYTES;
    *err = NULL;
    if (value && (*err = fw_parse_ranges_pairs(value, kind, name, NULL, &bytes, e))) return NULL;
    fw_cb_arg_t* arg = fw_alloc_static_arg(ctx, head + bytes + tail);
    if (!arg) {
        *err = "memory allocation failed";
        return NULL;
    }
    uint8_t* list = (uint8_t*)fw_arg_data(arg) + head;
    if (value)
        fw_parse_ranges_pairs(value, kind, name, list, NULL, e);
    else
        fw_fill_any_pair(list);
    *list_bytes = bytes;
    return arg;
}

void fwp_addr_ranges(_sel_range* dst, _sel_range* src, const uint32_t d[2], const uint32_t s[2]) {
    src->low.addr = s[0];
    src->high.addr = s[1];
    dst->low.addr = d[0];
    dst->high.addr = d[1];
}
