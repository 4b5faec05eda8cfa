// Records written for the packet module and read from it (see kern_records.h).
#include "kernel/kern_records.h"

#include <string.h>

namespace {

bool put(uint8_t** c, serializer_ctx_t* s, const void* p, size_t n) { return s->write(c, s, p, n) != 0; }
bool put8(uint8_t** c, serializer_ctx_t* s, uint8_t v) { return put(c, s, &v, 1); }
bool put16(uint8_t** c, serializer_ctx_t* s, uint16_t v) {
    uint8_t b[2];
    ki_store_le16(b, v);
    return put(c, s, b, 2);
}
bool put32(uint8_t** c, serializer_ctx_t* s, uint32_t v) {
    uint8_t b[4];
    ki_store_le32(b, v);
    return put(c, s, b, 4);
}
bool put64(uint8_t** c, serializer_ctx_t* s, uint64_t v) {
    return put32(c, s, static_cast<uint32_t>(v)) && put32(c, s, static_cast<uint32_t>(v >> 32));
}
// A u32 kept in network order: its bytes as they lie in memory.
bool putRaw32(uint8_t** c, serializer_ctx_t* s, uint32_t v) { return put(c, s, &v, 4); }

bool putRange(uint8_t** c, serializer_ctx_t* s, const kern_sel_range_t& r) {
    return put32(c, s, r.addr_from) && put32(c, s, r.key_from) && put32(c, s, r.addr_to) && put32(c, s, r.key_to);
}

uint32_t get32(const uint8_t* p) { return ki_load_le32(p); }

void getRange(const uint8_t* p, kern_sel_range_t* r) {
    r->addr_from = get32(p);
    r->key_from = get32(p + 4);
    r->addr_to = get32(p + 8);
    r->key_to = get32(p + 12);
}

}  // namespace

bool export_sel_block_wire(uint8_t** c, serializer_ctx_t* s, const kern_sel_block_t* b) {
    if (!put32(c, s, b->count) || !put32(c, s, b->split)) return false;
    for (uint32_t i = 0; i < b->count; i++)
        if (!putRange(c, s, b->ranges[i])) return false;
    return true;
}

bool export_sfilter_info(uint8_t** c, serializer_ctx_t* s, const kern_sfilter_t* f) {
    if (!put32(c, s, f->cookie[0]) || !put32(c, s, f->cookie[1]) || !put32(c, s, f->flags) || !put8(c, s, f->action) ||
        !put8(c, s, f->log_level) || !export_sel_block_wire(c, s, &f->sel) || !put16(c, s, f->iface_count))
        return false;
    for (uint16_t i = 0; i < f->iface_count; i++)
        if (!put16(c, s, f->ifaces[i])) return false;
    if (!put32(c, s, f->name_len) || !put(c, s, f->name, f->name_len)) return false;
    bool procs = (f->flags & SFILT_HAS_PROCS) != 0;
    if (!put8(c, s, procs ? 1 : 0)) return false;
    if (!procs) return true;
    // Room for the total first; it is known once the texts are written.
    uint8_t* total_at = *c;
    if (!put(c, s, nullptr, 4)) return false;
    uint32_t total = 0;
    for (uint32_t i = 0; i < f->proc_count; i++) {
        size_t n = strlen(f->procs[i]) + 1;
        if (!put(c, s, f->procs[i], n)) return false;
        total += static_cast<uint32_t>(n);
    }
    if (total_at + 4 <= s->end) ki_store_le32(total_at, total);
    return true;
}

bool _export_sfilter(uint8_t** c, serializer_ctx_t* s, const kern_sfilter_t* f, uint8_t kind) {
    return put8(c, s, kind) && export_sfilter_info(c, s, f);
}

bool export_bundle(uint8_t** c, serializer_ctx_t* s, const kern_bundle_t* b) {
    if (!put32(c, s, b->sa_count)) return false;
    for (uint32_t i = 0; i < b->sa_count; i++)
        if (!put32(c, s, b->out_sa[i])) return false;
    for (uint32_t i = 0; i < b->sa_count; i++)
        if (!put32(c, s, b->in_sa[i])) return false;
    return export_sel_block_wire(c, s, &b->sel) && put32(c, s, b->flags);
}

bool export_niid_k_array(uint8_t** c, serializer_ctx_t* s, const niid_k_t* e, uint32_t count) {
    if (!put32(c, s, count)) return false;
    for (uint32_t i = 0; i < count; i++) {
        if (!put32(c, s, e[i].addr_count)) return false;
        for (uint32_t a = 0; a < e[i].addr_count; a++)
            if (!putRaw32(c, s, e[i].addr_list[a])) return false;
        uint32_t len = e[i].phys_name ? static_cast<uint32_t>(strlen(e[i].phys_name)) : 0;
        if (!put32(c, s, len) || !put(c, s, e[i].phys_name, len) || !put8(c, s, e[i].flags)) return false;
    }
    return true;
}

bool export_eth_filter(uint8_t** c, serializer_ctx_t* s, const kern_eth_filter_t* f) {
    return put32(c, s, f->cookie[0]) && put32(c, s, f->cookie[1]) && putRaw32(c, s, f->eth_word1) &&
           putRaw32(c, s, f->eth_word2) && put16(c, s, f->eth_half1) && put16(c, s, f->eth_half2) &&
           put8(c, s, f->eth_byte0) && put8(c, s, f->eth_byte1) && put8(c, s, f->eth_byte2) &&
           put8(c, s, f->eth_byte3) && put(c, s, f->match, sizeof f->match) && put(c, s, f->name, f->name_len);
}

bool export_fields_context_t(uint8_t** c, serializer_ctx_t* s, const kern_sa_context_t* x) {
    size_t text = x->rule_text ? strlen(x->rule_text) : 0;
    bool ok = put32(c, s, x->flags) && put32(c, s, x->sa_idx) && put32(c, s, x->spi) && put32(c, s, x->dpd_idle) &&
              put64(c, s, x->dpd_saref) && put32(c, s, x->remote_addr) && put16(c, s, x->remote_port) &&
              put32(c, s, x->soft_time) && put32(c, s, x->hard_time) && put64(c, s, x->soft_bytes) &&
              put64(c, s, x->hard_bytes) && put8(c, s, static_cast<uint8_t>(x->log_level)) &&
              put8(c, s, x->rule_text ? 1 : 0);
    if (ok && x->rule_text) ok = put32(c, s, static_cast<uint32_t>(text)) && put(c, s, x->rule_text, text);
    ok = ok && put64(c, s, x->ike_saref) && put64(c, s, 0) && put32(c, s, 0) && put8(c, s, x->tos) &&
         put16(c, s, x->local_port) && put32(c, s, x->local_addr) && put32(c, s, x->ikecfg_addr) &&
         put32(c, s, x->orig_local_addr) && put32(c, s, x->orig_remote_addr);
    if (!ok) return false;
    // The module reads selectors of inbound contexts only: an outbound one always says none.
    bool selector = x->selector && (x->flags & 3) == 0;
    if (!put8(c, s, selector ? 1 : 0)) return false;
    return !selector || export_sel_block_wire(c, s, x->selector);
}

bool ah_export_callback(uint8_t** c, serializer_ctx_t* s, const kern_sa_context_t* x) {
    return put32(c, s, x->replay_window) && export_fields_context_t(c, s, x) && put16(c, s, x->icv_len) &&
           put64(c, s, x->auth_handle);
}

bool esp_export_callback(uint8_t** c, serializer_ctx_t* s, const kern_sa_context_t* x) {
    return put32(c, s, x->replay_window) && export_fields_context_t(c, s, x) && put16(c, s, x->block_len) &&
           put16(c, s, x->iv_len) && put16(c, s, x->icv_len) && put64(c, s, x->cipher_handle) &&
           put64(c, s, x->auth_handle);
}

bool pcp_export_callback(uint8_t** c, serializer_ctx_t* s, const kern_sa_context_t* x) {
    return export_fields_context_t(c, s, x) && put64(c, s, x->comp_handle);
}

const mrv_pmodule_t _mrv_pmodule_tab[3] = {
    {"AH", 51, ah_export_callback},
    {"ESP", 50, esp_export_callback},
    {"IPcomp", 0x1006C, pcp_export_callback},
};

const mrv_pmodule_t* mrv_pmodule_by_proto(uint8_t proto) {
    for (const mrv_pmodule_t& m : _mrv_pmodule_tab)
        if ((m.proto & 0xFF) == proto) return &m;
    return nullptr;
}

bool export_sa_context(uint8_t** c, serializer_ctx_t* s, const kern_sa_context_t* x) {
    const mrv_pmodule_t* m = mrv_pmodule_by_proto(x->proto);
    return m && put8(c, s, x->proto) && put8(c, s, static_cast<uint8_t>(x->flags & 3)) && m->write(c, s, x);
}

bool import_memory(const uint8_t** cursor, const uint8_t* end, void* destination, size_t length) {
    if (*cursor > end || static_cast<size_t>(end - *cursor) < length) return false;
    if (destination && length) memcpy(destination, *cursor, length);
    *cursor += length;
    return true;
}

bool import_dfilter_info(const uint8_t** cursor, const uint8_t* end, kern_dfilter_info_t* r) {
    uint8_t b[DFILTER_INFO_SIZE];
    const uint8_t* c = *cursor;
    if (!import_memory(&c, end, b, sizeof b)) return false;
    if (b[4] < 1 || b[4] > 5 || b[5] > 3) return false;
    r->flags = get32(b);
    r->action = b[4];
    r->log_level = b[5];
    r->ttl = get32(b + 6);
    r->handle[0] = get32(b + 10);
    r->handle[1] = get32(b + 14);
    r->parent[0] = get32(b + 18);
    r->parent[1] = get32(b + 22);
    getRange(b + 26, &r->sel1.peer);
    getRange(b + 42, &r->sel1.local);
    getRange(b + 58, &r->sel2.peer);
    getRange(b + 74, &r->sel2.local);
    r->parent_is_static = b[90];
    *cursor = c;
    return true;
}
