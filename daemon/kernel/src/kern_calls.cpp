// The calls of the packet module's procedures (see kern_calls.h).
#include "kernel/kern_calls.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <vector>

#include "kdev/kdev.h"

namespace {

uint32_t wallClock() { return static_cast<uint32_t>(time(nullptr)); }

// A zero-filled 412-byte block with the input and capacity set.
struct SmallAsk {
    uint8_t b[KAPI_SMALL_ASK_SIZE] = {};
    SmallAsk(uint32_t in_len, uint32_t capacity) {
        ki_store_le32(b + 4, in_len);
        ki_store_le32(b + 8, capacity);
    }
    uint8_t* in() { return b + KAPI_ASK_HEAD_SIZE; }
    uint32_t answerLength() const { return ki_load_le32(b); }
    const uint8_t* answer() const { return b + 4; }
    bool call(const required_module_t* m, uint32_t column) {
        return app_wrap_ask_kernel(&_app_wrap_channel, m, column, b);
    }
};

void put32(uint8_t* p, uint32_t v) { ki_store_le32(p, v); }
void put64(uint8_t* p, uint64_t v) {
    ki_store_le32(p, static_cast<uint32_t>(v));
    ki_store_le32(p + 4, static_cast<uint32_t>(v >> 32));
}

bool noInput(const required_module_t* m, uint32_t column) {
    SmallAsk a(0, 0);
    return a.call(m, column);
}

bool oneWord(const required_module_t* m, uint32_t column, uint32_t v) {
    SmallAsk a(4, 4);
    put32(a.in(), v);
    return a.call(m, column);
}

bool oneRef(const required_module_t* m, uint32_t column, uint64_t ref) {
    SmallAsk a(8, 8);
    put64(a.in(), ref);
    return a.call(m, column);
}

bool oneByte(const required_module_t* m, uint32_t column, uint8_t v) {
    SmallAsk a(1, 1);
    a.in()[0] = v;
    return a.call(m, column);
}

// A call whose answer must be exactly `size` bytes, copied to out.
bool exactAnswer(const required_module_t* m, uint32_t column, const void* in, uint32_t in_len, uint32_t capacity,
                 uint32_t size, uint8_t* out) {
    SmallAsk a(in_len, capacity);
    if (in_len) memcpy(a.in(), in, in_len);
    if (!a.call(m, column) || a.answerLength() != size) return false;
    memcpy(out, a.answer(), size);
    return true;
}

// A block of head plus `capacity` bytes holding the record one serialiser
// writes (after the prefix, within limit); false when it does not fit.
template <typename Write>
bool recordBlock(std::vector<uint8_t>& block, size_t block_size, uint32_t capacity, size_t prefix,
                 const uint8_t* prefix_bytes, size_t limit, Write write) {
    block.assign(block_size, 0);
    uint8_t* start = block.data() + KAPI_ASK_HEAD_SIZE;
    if (prefix) memcpy(start, prefix_bytes, prefix);
    uint8_t* cur = start + prefix;
    serializer_ctx_t ser = {_simple_serializer_export, start + limit};
    if (!write(&cur, &ser)) return false;
    ki_store_le32(block.data() + 4, static_cast<uint32_t>(cur - start));
    ki_store_le32(block.data() + 8, capacity);
    return true;
}

// The call of such a block. A bundle's block (8 KiB and more, one per child
// SA) allocated afresh cost more than its copies, so each thread keeps one;
// one grown past that for a large record goes again after its call.
template <typename Write>
bool recordCall(const required_module_t* m, uint32_t column, size_t block_size, uint32_t capacity, size_t prefix,
                const uint8_t* prefix_bytes, size_t limit, Write write) {
    const size_t kKept = 64 * 1024;
    thread_local std::vector<uint8_t> block;
    const bool ok = recordBlock(block, block_size, capacity, prefix, prefix_bytes, limit, write) &&
                    app_wrap_ask_kernel(&_app_wrap_channel, m, column, block.data());
    if (block.capacity() > kKept) std::vector<uint8_t>().swap(block);
    return ok;
}

}  // namespace

uint32_t (*kern_calls_clock)() = wallClock;

bool kmain_get_version(char* text, size_t size) {
    SmallAsk a(0, 248);
    if (!a.call(&kmain_required, 0)) return false;
    uint32_t n = a.answerLength();
    text[0] = 0;
    if (n > 0 && n <= 256 && a.answer()[n - 1] == 0 && size > 0) {
        strncpy(text, reinterpret_cast<const char*>(a.answer()), size - 1);
        text[size - 1] = 0;
    }
    return true;
}

bool klog_set_system_log_level(uint8_t level) { return oneByte(&klog_settings_required, 0, level); }
bool klog_change_verbose_mode(uint8_t on) { return oneByte(&klog_settings_required, 1, on); }

bool niid_update(const niid_k_t* entries, uint32_t count) {
    // Sized first: the table has no fixed bound.
    uint8_t none = 0;
    uint8_t* probe = &none;
    serializer_ctx_t account = {_account_serializer_export, &none};
    (void)export_niid_k_array(&probe, &account, entries, count);  // the counting pass has no end to reach
    size_t size = static_cast<size_t>(probe - &none);
    return recordCall(&niid_required, 0, KAPI_ASK_HEAD_SIZE + size, static_cast<uint32_t>(size), 0, nullptr, size,
                      [&](uint8_t** c, serializer_ctx_t* s) { return export_niid_k_array(c, s, entries, count); });
}

bool mrv_sadb_add_sa(const kern_sa_context_t* context) {
    bool loaded = false;
    mrv_sadb_add_sas(&context, &loaded, 1);
    return loaded;
}

namespace {

// filt's procedures that push a bundle onto a filter.
constexpr uint32_t kPushStatic = 4, kPushTemporary = 5, kPushDynamic = 8;

// The block of a bundle's push: the filter's handle, then the bundle.
constexpr size_t kPushBlock = 8212;
bool pushBlock(std::vector<uint8_t>& block, uint64_t handle, const kern_bundle_t* bundle) {
    uint8_t h[8];
    put64(h, handle);
    return recordBlock(block, kPushBlock, 8200, 8, h, 8 + 8192,
                       [&](uint8_t** c, serializer_ctx_t* s) { return export_bundle(c, s, bundle); });
}

// The contexts' loads, and a push behind them when one is given (then
// *pushed: it ran). Each context's block has room for the largest record
// (8 KiB and more): blocks of a fresh allocation each cost the daemon more
// than the call's copies, so every thread keeps its own. They hold the
// records' handles and addresses, no keys.
void addSas(const kern_sa_context_t* const* contexts, bool* loaded, unsigned n, const filtw_bundle_push_t* push,
            bool* pushed) {
    for (unsigned i = 0; i < n; ++i) loaded[i] = false;
    if (push != nullptr) *pushed = false;
    if (n + (push != nullptr ? 1 : 0) > KDEV_MAX_BATCH) return;
    thread_local std::vector<uint8_t> blocks[KDEV_MAX_BATCH];
    app_wrap_ask_t asks[KDEV_MAX_BATCH];
    unsigned at[KDEV_MAX_BATCH], count = 0;
    for (unsigned i = 0; i < n; ++i) {
        const kern_sa_context_t* c = contexts[i];
        // A protocol without its module, or a context past the record's room, is not sent.
        if (!mrv_pmodule_by_proto(c->proto) ||
            !recordBlock(blocks[i], SA_CONTEXT_MAX + KAPI_ASK_HEAD_SIZE, SA_CONTEXT_MAX, 0, nullptr, SA_CONTEXT_MAX,
                         [&](uint8_t** cur, serializer_ctx_t* s) { return export_sa_context(cur, s, c); }))
            continue;
        asks[count] = {&mrv_sa_required, 0, blocks[i].data(), false};
        at[count++] = i;
    }
    // A context not sent is a load that failed: the push does not go either.
    const bool pushNow = push != nullptr && count == n && pushBlock(blocks[n], push->handle, push->bundle);
    if (pushNow) asks[count++] = {&filt_required, push->dynamic ? kPushDynamic : kPushStatic, blocks[n].data(), true};
    if (count == 0) return;
    bool ran[KDEV_MAX_BATCH];
    app_wrap_ask_kernel_batch(&_app_wrap_channel, asks, ran, count);
    // Loaded on an empty answer.
    const unsigned loads = pushNow ? count - 1 : count;
    for (unsigned k = 0; k < loads; ++k) loaded[at[k]] = ran[k] && ki_load_le32(asks[k].block) == 0;
    if (pushNow) *pushed = ran[count - 1];
}

}  // namespace

void mrv_sadb_add_sas(const kern_sa_context_t* const* contexts, bool* loaded, unsigned n) {
    addSas(contexts, loaded, n, nullptr, nullptr);
}

void mrv_sadb_add_sas_then_push(const kern_sa_context_t* const* contexts, bool* loaded, unsigned n,
                                const filtw_bundle_push_t& push, bool* pushed) {
    addSas(contexts, loaded, n, &push, pushed);
}

bool mrv_sa_kill(uint32_t sa_index) { return oneWord(&mrv_sa_required, 1, sa_index); }

bool mrv_in_sa_kill(uint32_t word, uint8_t byte, uint8_t flag, uint32_t* value, bool* found) {
    SmallAsk a(6, 6);
    put32(a.in(), word);
    a.in()[4] = byte;
    a.in()[5] = flag ? 1 : 0;
    if (!a.call(&mrv_sa_required, 2)) return false;
    *found = a.answerLength() != 0;
    if (*found) *value = ki_load_le32(a.answer());
    return true;
}

bool mrv_out_sa_kill(uint32_t word1, uint32_t word2, uint16_t half, uint8_t byte, uint8_t flag, uint32_t* value,
                     bool* found) {
    SmallAsk a(12, 12);
    put32(a.in(), word1);
    put32(a.in() + 4, word2);
    ki_store_le16(a.in() + 8, half);
    a.in()[10] = byte;
    a.in()[11] = flag ? 1 : 0;
    if (!a.call(&mrv_sa_required, 3)) return false;
    *found = a.answerLength() != 0;
    if (*found) *value = ki_load_le32(a.answer());
    return true;
}

bool mrv_sadb_ike_sa_delete(uint64_t ref) { return oneRef(&mrv_sa_required, 5, ref); }

bool mrv_sadb_ike_sa_ref_has_any(uint64_t ref, bool* any) {
    SmallAsk a(8, 8);
    put64(a.in(), ref);
    if (!a.call(&mrv_sa_required, 6)) return false;
    *any = a.answerLength() > 0 && a.answer()[0] != 0;
    return true;
}

bool mrv_sadb_stop_dpd(uint64_t ref) { return oneRef(&mrv_sa_required, 7, ref); }

bool mrv_sadb_update_esp_udp_peer(uint64_t ref, uint32_t address, uint16_t port) {
    SmallAsk a(14, 14);
    put64(a.in(), ref);
    put32(a.in() + 8, address);
    ki_store_le16(a.in() + 12, port);
    return a.call(&mrv_sa_required, 8);
}

bool mrv_out_sadb_get_esp_udp_traffic_timestamp(uint32_t address1, uint16_t port1, uint32_t address2, uint16_t port2,
                                                uint32_t* time) {
    SmallAsk a(12, 12);
    put32(a.in(), address1);
    put32(a.in() + 4, address2);
    ki_store_le16(a.in() + 8, port1);
    ki_store_le16(a.in() + 10, port2);
    if (!a.call(&mrv_sa_required, 9) || a.answerLength() < 4) return false;
    uint32_t age = ki_load_le32(a.answer());
    if (age == 0xFFFFFFFFu)
        *time = 0;
    else if (age == 0xFFFFFFFEu)
        *time = 1;
    else
        *time = kern_calls_clock() - age;
    return true;
}

bool mrv_sadb_clear() { return noInput(&mrv_sa_required, 10); }

bool mrv_out_sa_exists_any(uint32_t word1, uint32_t word2, uint16_t half, uint8_t byte) {
    SmallAsk a(11, 11);
    put32(a.in(), word1);
    put32(a.in() + 4, word2);
    ki_store_le16(a.in() + 8, half);
    a.in()[10] = byte;
    return a.call(&mrv_sa_required, 11);
}

bool mrv_sadb_set_esp_udp_local_port(uint16_t port) {
    SmallAsk a(2, 2);
    ki_store_le16(a.in(), port);
    return a.call(&mrv_sa_required, 12);
}

bool mrv_in_sa_stat_get(uint32_t sa_index, uint8_t out[MRV_IN_SA_STAT_SIZE]) {
    SmallAsk a(4, 64);
    put32(a.in(), sa_index);
    if (!a.call(&sa_stat_required, 0)) return false;
    memcpy(out, a.answer(), MRV_IN_SA_STAT_SIZE);
    return true;
}

bool mrv_out_sa_stat_get(uint32_t sa_index, uint8_t out[MRV_OUT_SA_STAT_SIZE]) {
    SmallAsk a(4, 52);
    put32(a.in(), sa_index);
    if (!a.call(&sa_stat_required, 1)) return false;
    memcpy(out, a.answer(), MRV_OUT_SA_STAT_SIZE);
    return true;
}

void filtw_activate_tmp_filters() { noInput(&filt_required, 0); }
void filtw_kill_tmp_filters() { noInput(&filt_required, 1); }
bool filtw_delete_static_filter(uint64_t handle) { return oneRef(&filt_required, 3, handle); }

namespace {
bool pushBundle(uint32_t column, uint64_t handle, const kern_bundle_t* bundle) {
    thread_local std::vector<uint8_t> block;  // a bundle is at most 8 KiB: kept
    return pushBlock(block, handle, bundle) &&
           app_wrap_ask_kernel(&_app_wrap_channel, &filt_required, column, block.data());
}
}  // namespace

bool filtw_sfilt_push_bundle(uint64_t handle, const kern_bundle_t* bundle, bool temporary) {
    return pushBundle(temporary ? kPushTemporary : kPushStatic, handle, bundle);
}
bool filtw_delete_dynamic_filter_request(uint64_t handle) { return oneRef(&filt_required, 6, handle); }
bool filtw_delete_dynamic_filter(uint64_t handle) { return oneRef(&filt_required, 7, handle); }
bool filtw_dfilt_push_bundle(uint64_t handle, const kern_bundle_t* bundle) {
    return pushBundle(kPushDynamic, handle, bundle);
}

bool filtw_push_eth_filter(const kern_eth_filter_t* filter) {
    if (filter->name_len > ETH_FILTER_MAX_NAME) return false;
    return recordCall(&filt_required, 9, 1076, 1064, 0, nullptr, 1064,
                      [&](uint8_t** c, serializer_ctx_t* s) { return export_eth_filter(c, s, filter); });
}

bool filtw_delete_eth_filter(uint64_t handle) { return oneRef(&filt_required, 10, handle); }
void filtw_kill_all_eth_filters() { noInput(&filt_required, 11); }

bool filtw_static_filter_get_stat(uint64_t handle, uint8_t out[FILT_STATS_SIZE]) {
    uint8_t h[8];
    put64(h, handle);
    return exactAnswer(&filt_stat_required, 0, h, 8, 72, FILT_STATS_SIZE, out);
}

bool filtw_dynamic_filter_get_stat(uint64_t handle, uint8_t out[FILT_STATS_SIZE]) {
    uint8_t h[8];
    put64(h, handle);
    return exactAnswer(&filt_stat_required, 1, h, 8, 72, FILT_STATS_SIZE, out);
}

void mrv_filth_stats_get(uint8_t out[FILTH_STATS_SIZE]) {
    exactAnswer(&filt_stat_required, 2, nullptr, 0, 112, FILTH_STATS_SIZE, out);
}

bool mrv_disp_stat_get(uint8_t out[DISP_STATS_SIZE]) {
    return exactAnswer(&disp_stat_required, 0, nullptr, 0, 152, DISP_STATS_SIZE, out);
}

bool mrv_ldef_set(uint32_t code) { return oneWord(&ldef_required, 0, code); }

bool mrv_ldef_get(uint32_t* code) {
    uint8_t b[4];
    if (!exactAnswer(&ldef_required, 1, nullptr, 0, 0, 4, b)) return false;
    *code = ki_load_le32(b);
    return true;
}

bool pktcore_disp_ha_set_active() { return noInput(&ldef_required, 2); }
bool pktcore_disp_ha_set_passive() { return noInput(&ldef_required, 3); }
