// Pushing a static filter, with the selectors and procedure texts the
// module's firewall procedures give back (see kern_calls.h).
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "journal/log_catalogue.h"
#include "journal/log_ids.h"
#include "journal/log_queue.h"
#include "kernel/kern_calls.h"

namespace {

// The result block: the result words, then the call block (head and capacity bytes).
struct PushBlock {
    filtw_sfilt_push_result_t result;
    uint8_t block[1];
};

PushBlock* allocBlock(uint32_t capacity) {
    auto* p = static_cast<PushBlock*>(calloc(1, offsetof(PushBlock, block) + KAPI_ASK_HEAD_SIZE + capacity));
    if (p) ki_store_le32(p->block + 8, capacity);
    return p;
}

// A wire selector block (count, split, ranges) that fits in [p, end): its size, or 0.
size_t wireBlockSize(const uint8_t* p, const uint8_t* end) {
    if (end - p < 8) return 0;
    uint32_t count = ki_load_le32(p), split = ki_load_le32(p + 4);
    if (split > count || count > static_cast<size_t>(end - p - 8) / 16) return 0;
    return 8 + static_cast<size_t>(count) * 16;
}

std::vector<kern_sel_range_t> rangesOf(const uint8_t* wire) {
    std::vector<kern_sel_range_t> r(ki_load_le32(wire));
    for (size_t i = 0; i < r.size(); i++) {
        const uint8_t* q = wire + 8 + i * 16;
        r[i] = {ki_load_le32(q), ki_load_le32(q + 4), ki_load_le32(q + 8), ki_load_le32(q + 12)};
    }
    return r;
}

bool sameWire(const uint8_t* a, const uint8_t* b) {
    uint32_t count = ki_load_le32(a);
    return count == ki_load_le32(b) && memcmp(a + 4, b + 4, 4 + static_cast<size_t>(count) * 16) == 0;
}

bool sameAsMemory(const uint8_t* wire, const kern_sel_block_t* m) {
    if (ki_load_le32(wire) != m->count || ki_load_le32(wire + 4) != m->split) return false;
    std::vector<kern_sel_range_t> r = rangesOf(wire);
    for (uint32_t i = 0; i < m->count; i++)
        if (r[i].addr_from != m->ranges[i].addr_from || r[i].key_from != m->ranges[i].key_from ||
            r[i].addr_to != m->ranges[i].addr_to || r[i].key_to != m->ranges[i].key_to)
            return false;
    return true;
}

std::string wireText(const uint8_t* wire, int mode) {
    std::vector<kern_sel_range_t> r = rangesOf(wire);
    kern_sel_block_t b = {ki_load_le32(wire + 4), static_cast<uint32_t>(r.size()), r.data()};
    std::vector<char> text(r.size() * SEL_RANGE_TEXT_MAX + 16);
    char* end = print_sel_block(&b, mode, text.data(), text.data() + text.size());
    return std::string(text.data(), end);
}

void logChanges(const kern_sfilter_t* f, const filtw_sfilt_push_result_t* r, bool auxiliary) {
    if (get_subsystem_log_level(0).level <= 1) return;
    std::string name(f->name, f->name_len);
    const char* suffix = auxiliary ? "(auxiliary)" : "";
    if (filtw_is_filter_selector_changed(r, &f->sel)) {
        std::string text = sameWire(r->out_sel, r->in_sel) ? wireText(r->out_sel, 0)
                                                           : wireText(r->out_sel, 1) + ", " + wireText(r->in_sel, -1);
        add_log_message(nullptr, LOG_MSG_DRV_PACKET_SELECTOR_FILTER_CHANGED, name.c_str(), suffix, text.c_str());
    }
    if (r->proc_texts)
        add_log_message(nullptr, LOG_MSG_DRV_REQUEST_LOAD_COPY_FILTER, name.c_str(), suffix, r->proc_texts);
}

// Points the result words into the answer; false when it is malformed.
bool parseAnswer(PushBlock* p) {
    uint32_t n = ki_load_le32(p->block);
    const uint8_t* a = p->block + 4;
    const uint8_t* end = a + n;
    if (n < 4 || ki_load_le32(a) != n) return false;
    const uint8_t* out = a + 4;
    size_t out_size = wireBlockSize(out, end);
    if (!out_size) return false;
    const uint8_t* in = out + out_size;
    size_t in_size = wireBlockSize(in, end);
    if (!in_size) return false;
    const uint8_t* texts = in + in_size;
    p->result.out_sel = out;
    p->result.in_sel = in;
    p->result.proc_texts = nullptr;
    p->result.length = static_cast<uint32_t>(end - out);
    if (texts < end) {
        if (end[-1] != 0) return false;  // the texts must end inside the answer
        p->result.proc_texts = reinterpret_cast<const char*>(texts);
    }
    return true;
}

}  // namespace

const void* filtw_push_static_filter(const kern_sfilter_t* filter, uint8_t kind, bool auxiliary) {
    // Sized first: a filter has no fixed bound.
    uint8_t none = 0;
    uint8_t* probe = &none;
    serializer_ctx_t account = {_account_serializer_export, &none};
    (void)_export_sfilter(&probe, &account, filter, kind);  // the counting pass has no end to reach
    uint32_t size = static_cast<uint32_t>(probe - &none);
    PushBlock* p = allocBlock(size);
    if (!p) return nullptr;
    uint8_t* cur = p->block + KAPI_ASK_HEAD_SIZE;
    serializer_ctx_t ser = {_simple_serializer_export, cur + size};
    if (!_export_sfilter(&cur, &ser, filter, kind)) {
        free(p);
        return nullptr;
    }
    ki_store_le32(p->block + 4, size);
    if (!app_wrap_ask_kernel(&_app_wrap_channel, &filt_required, 2, p->block)) {
        free(p);
        return nullptr;
    }
    if (!(filter->flags & SFILT_HAS_PROCS)) {
        free(p);
        return filter;
    }
    uint32_t n = ki_load_le32(p->block);
    if (n == 4 && ki_load_le32(p->block + 4) > size + 8) {
        // Too little room: the module dropped the filter and said how much it needs.
        uint32_t need = ki_load_le32(p->block + 4);
        uint32_t capacity = need - 8 > size ? need - 8 : size;
        PushBlock* q = allocBlock(capacity);
        if (!q) {
            free(p);
            return nullptr;
        }
        memcpy(q->block + KAPI_ASK_HEAD_SIZE, p->block + KAPI_ASK_HEAD_SIZE, size);
        ki_store_le32(q->block + 4, size);
        free(p);
        p = q;
        if (!app_wrap_ask_kernel(&_app_wrap_channel, &filt_required, 2, p->block)) {
            free(p);
            return nullptr;
        }
    }
    if (!parseAnswer(p)) {
        free(p);
        return nullptr;
    }
    logChanges(filter, &p->result, auxiliary);
    return &p->result;
}

void filtw_free_sfilt_push_result(const void* result) {
    // The result words open the block (offset 0).
    free(const_cast<void*>(result));
}

bool filtw_is_filter_selector_changed(const filtw_sfilt_push_result_t* r, const kern_sel_block_t* block) {
    return !sameWire(r->out_sel, r->in_sel) || !sameAsMemory(r->out_sel, block);
}

uint8_t* filtw_import_selectors_pair(const filtw_sfilt_push_result_t* r) {
    uint32_t a = ki_load_le32(r->out_sel), b = ki_load_le32(r->in_sel);
    auto* out = static_cast<uint8_t*>(malloc((static_cast<size_t>(a) + b + 1) * 16));
    if (!out) return nullptr;
    uint8_t* p = out;
    for (const uint8_t* wire : {r->out_sel, r->in_sel}) {
        uint32_t count = ki_load_le32(wire);
        ki_store_le32(p, ki_load_le32(wire + 4));  // split first in memory
        ki_store_le32(p + 4, count);
        memcpy(p + 8, wire + 8, static_cast<size_t>(count) * 16);
        p += 8 + static_cast<size_t>(count) * 16;
    }
    return out;
}
